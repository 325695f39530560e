#pragma once
// The PulseAudio backend (PipeWire serves the same API). Devices are sinks, known by their
// description (numbered where two share one); each output has its own connection, stream and render thread. A failed
// stream or connection, or the removal of the sink the stream plays on, marks the
// output's device lost.
//
// The playback stream exists only while there is sound to play: it opens when a sink of
// the output gets a source and closes once none has had one for the idle time. An idle
// program holds no stream, so the server can suspend the device.
#include <chrono>
#include <memory>

#include "audio/output_device.hpp"
#include "lib/pulse/pulse.hpp"

namespace mavelin::audio {

class PulseBackend : public OutputBackend {
public:
    // Long enough that the gap between two tracks, or a stop and the next play, keeps the
    // stream; a sound server suspends an idle device after about as long again.
    static constexpr std::chrono::milliseconds kIdleClose{5000};

    explicit PulseBackend(std::chrono::milliseconds idle_close = kIdleClose) noexcept : idle_close_(idle_close) {}
    std::vector<std::string> device_names() override;
    Result<std::unique_ptr<AudioOutput>> open(const std::string* device_name) override;

private:
    // The output on a connection made; throws pulse::Error when the server cannot give it.
    std::unique_ptr<AudioOutput> open_on(std::unique_ptr<pulse::MainLoop> loop, std::unique_ptr<pulse::Context> ctx,
                                         const std::string* device_name);

    std::chrono::milliseconds idle_close_;
};

}  // namespace mavelin::audio
