#pragma once
// The built-in decoder kind: FFmpeg linked into the core, limited to the built-in
// formats (MP3, FLAC, AAC and ALAC in MP4, Vorbis, WAV, AIFF, CAF, ADPCM, PCM).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/audio_source.hpp"
#include "audio/byte_reader.hpp"
#include "lib/ffmpeg/audio_decoder.hpp"

namespace mavelin::audio {

// Probes `reader` by content, unless `hint` chooses the demuxer (see
// ffmpeg::FormatContext::open_io). Throws mavelin::Error with the decoder's message when the
// container or codec is not one of the built-in formats or cannot be opened. `on_tags`, when
// given, hears each new set of the stream's own tags on the decoding thread (see
// ffmpeg::AudioDecoder::on_tags_changed); what it throws ends the stream. With
// Downmix::mono the decoder hands out one channel, the mean of the file's.
std::unique_ptr<Decoder> open_builtin_decoder(std::unique_ptr<ByteReader> reader, std::size_t buffer_size,
                                              ffmpeg::ContainerHint hint = {},
                                              std::function<void(const ffmpeg::StreamTags&)> on_tags = {},
                                              Downmix downmix = Downmix::none);

// What the headers of the local file at `path` say of its audio stream, as the built-in
// decoder would open it; nullopt when it cannot open the file. Nothing is decoded.
// Blocking file work on the caller's thread.
struct BuiltinStreamInfo {
    ffmpeg::AudioDecoder::CodecKind codec = ffmpeg::AudioDecoder::CodecKind::other;
    std::string codec_name;  // FFmpeg's short name: "opus", "adpcm_ima_wav" …
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
};
std::optional<BuiltinStreamInfo> builtin_stream_info(const std::string& path) noexcept;

}  // namespace mavelin::audio
