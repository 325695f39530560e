#pragma once
// The PulseAudio backend (PipeWire serves the same API). Devices are sinks, known by their
// description; each output has its own connection, stream and render thread. A failed
// stream or connection, or the removal of the sink the stream plays on, marks the
// output's device lost.
#include <memory>

#include "audio/output_device.hpp"

namespace mavelin::audio {

class PulseBackend : public OutputBackend {
public:
    std::vector<std::string> device_names() override;
    std::unique_ptr<AudioOutput> open(const std::string* device_name) override;
};

}  // namespace mavelin::audio
