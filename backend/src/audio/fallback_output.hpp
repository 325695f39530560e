#pragma once
// The system's output: several backends tried in order, the first that answers wins.
// PulseAudio (which PipeWire serves too) comes first; ALSA's default PCM takes over when
// no sound server can be reached. Every call asks the backends afresh, so a server that
// starts later is used from the next open on.
#include <memory>
#include <vector>

#include "audio/output_device.hpp"

namespace mavelin::audio {

class FallbackBackend : public OutputBackend {
public:
    explicit FallbackBackend(std::vector<std::shared_ptr<OutputBackend>> chain) : chain_(std::move(chain)) {}

    // The devices of the first backend that can list them. Throws mavelin::Error with each
    // backend's text, joined by " / ", when none can.
    std::vector<std::string> device_names() override;
    // nullptr: the first default device that opens. A name: the first backend that lists
    // it; its failure is final. Fails with the texts joined as above.
    Result<std::unique_ptr<AudioOutput>> open(const std::string* device_name) override;

private:
    std::vector<std::shared_ptr<OutputBackend>> chain_;
};

}  // namespace mavelin::audio
