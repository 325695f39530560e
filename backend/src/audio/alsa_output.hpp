#pragma once
// The ALSA backend: used when no sound server answers. Devices are the PCMs the ALSA
// configuration announces, known by their PCM name; the default device is the
// configuration's "default" PCM. A device runs at the rate and channel count nearest 48 kHz
// stereo that it takes, in its own sample format. Each output has its own writer thread,
// which renders the mixer and writes to the PCM; a PCM that cannot be recovered marks the
// output's device lost.
#include <memory>

#include "audio/output_device.hpp"

namespace mavelin::audio {

class AlsaBackend : public OutputBackend {
public:
    std::vector<std::string> device_names() override;
    Result<std::unique_ptr<AudioOutput>> open(const std::string* device_name) override;
};

}  // namespace mavelin::audio
