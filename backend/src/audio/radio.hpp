#pragma once
// Internet radio for the engine: one thread per station start that connects, prebuffers,
// decodes and plays on an output and sink of its own, and reconnects by itself until the
// engine's radio generation moves on. A second thread per connection (the ICY reader)
// copies the audio into the stream buffer and sends the stream titles.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/controller.hpp"
#include "audio/output_device.hpp"
#include "lib/ffmpeg/audio_decoder.hpp"

namespace mavelin::audio {

// How long the radio path waits; tests shorten nothing but may read them.
struct RadioTiming {
    static constexpr std::chrono::milliseconds kPrebufferPoll{50};
    static constexpr std::chrono::milliseconds kPoll{100};
    static constexpr std::chrono::seconds kPrebufferMax{7};
    static constexpr std::size_t kPrebufferBytes = 32767;
    static constexpr std::chrono::seconds kConnectTimeout{10};
    // No byte for this long (headers included) fails the request: a silent station must
    // not hold the thread for ever.
    static constexpr std::chrono::seconds kStallTimeout{15};
};

// What plays now by a stream's own tags (an Ogg station announces each song in the
// comment header of a new chain link): "artist - title" as ICY servers write it, the
// title alone without an artist, none without a title.
std::optional<std::string> stream_title_from_tags(const ffmpeg::StreamTags& tags);

// Reads the generation now and starts the detached, unnamed radio thread. Throws
// mavelin::Error when the thread cannot be created.
void spawn_radio_thread(RadioStart start, std::shared_ptr<OutputBackend> backend);

}  // namespace mavelin::audio
