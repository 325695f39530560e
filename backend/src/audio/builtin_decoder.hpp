#pragma once
// The built-in decoder kind: FFmpeg linked into the core, limited to the built-in
// formats (MP3, FLAC, AAC and ALAC in MP4, Vorbis, WAV, AIFF, CAF, ADPCM, PCM).
#include <memory>
#include <string_view>

#include "audio/audio_source.hpp"
#include "audio/byte_reader.hpp"

namespace mavelin::audio {

// Probes `reader` by content. Throws mavelin::Error with the decoder's message when the
// container or codec is not one of the built-in formats or cannot be opened.
// `format_hint` (a container name such as "mp3") is tried before probing.
std::unique_ptr<Decoder> open_builtin_decoder(std::unique_ptr<ByteReader> reader, std::size_t buffer_size,
                                              std::string_view format_hint = {});

}  // namespace mavelin::audio
