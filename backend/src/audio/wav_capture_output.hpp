#pragma once
// The test backend: every opened output writes what it plays to its own WAV file (32-bit
// float) at real-time pace, 10 ms per step. Devices exist by name until removed; removing
// one marks its open outputs lost and makes later opens fail, as a pulled plug would; with
// no device at all every open fails, as with no sound server.
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "audio/output_device.hpp"

namespace mavelin::audio {

class WavCaptureBackend : public OutputBackend, public std::enable_shared_from_this<WavCaptureBackend> {
public:
    // The first device is the default.
    WavCaptureBackend(std::filesystem::path dir, OutputFormat fmt,
                      std::vector<std::string> devices = {"WAV capture"});

    std::vector<std::string> device_names() override;
    Result<std::unique_ptr<AudioOutput>> open(const std::string* device_name) override;

    void remove_device(const std::string& name);
    // Plugs a device (back) in; an output lost before stays lost.
    void add_device(const std::string& name);
    bool present(const std::string& name) const;
    // The files written so far, in the order the outputs were opened.
    std::vector<std::filesystem::path> captures() const;

private:
    std::filesystem::path dir_;
    OutputFormat fmt_;
    mutable std::mutex mutex_;
    std::vector<std::string> devices_;
    std::vector<std::filesystem::path> files_;
};

// Reads a capture back (test helper): interleaved samples.
std::vector<float> read_float_wav(const std::filesystem::path& file, OutputFormat* fmt = nullptr);

}  // namespace mavelin::audio
