#pragma once
// The output device behind one interface. An `AudioOutput` is an open stream with its
// mixer and a `device_lost` flag that the output layer sets once the device has gone
// (stream failure, device removed); the flag is never reset, the engine replaces the
// whole output. Backends: PulseAudio (pulse_output.hpp), ALSA (alsa_output.hpp), the two
// in that order (fallback_output.hpp) and, for tests, a WAV file written at real-time
// pace (wav_capture_output.hpp).
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/mixer.hpp"
#include "audio/sink.hpp"
#include "core/error.hpp"

namespace mavelin::audio {

class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;

    OutputFormat format() const noexcept { return mixer_->format(); }
    Mixer& mixer() noexcept { return *mixer_; }
    bool device_lost() const noexcept { return lost_.load(std::memory_order_acquire); }

    // A new, empty sink already attached to this output's mixer.
    std::shared_ptr<Sink> new_sink();

protected:
    explicit AudioOutput(OutputFormat fmt) : mixer_(std::make_shared<Mixer>(fmt)) {}
    // Called from the output layer's own thread: logs the error, and marks the device
    // gone when `gone` says the device is no longer available.
    void report_stream_error(std::string_view error, bool gone) noexcept;

    std::shared_ptr<Mixer> mixer_;

private:
    std::atomic<bool> lost_{false};
};

class OutputBackend {
public:
    virtual ~OutputBackend() = default;
    // The display names of the output devices in the system's order. Throws mavelin::Error
    // with the library's text when they cannot be listed.
    virtual std::vector<std::string> device_names() = 0;
    // Opens the device of that display name, or the default device for nullptr. A device
    // that cannot be opened is a failure with the library's text, not an exception: with no
    // sound server, or no sound card at all, that is every start's first answer.
    virtual Result<std::unique_ptr<AudioOutput>> open(const std::string* device_name) = 0;
};

// The system's output: PulseAudio, and ALSA's default PCM when no sound server answers
// (fallback_output.hpp).
std::shared_ptr<OutputBackend> system_output_backend();

// By display name; absent or empty opens the default. A name that matches no device is
// logged and opens the default, and `stand_in`, when given, says so (false otherwise); a
// matching device that fails does not fall back. Throws mavelin::Error with the
// user-facing text.
std::unique_ptr<AudioOutput> open_output_device(OutputBackend& backend, const std::optional<std::string>& name,
                                                bool* stand_in = nullptr);
// Whether a device of that display name is listed now; false for an absent or empty name
// and when the list cannot be read.
bool output_device_listed(OutputBackend& backend, const std::optional<std::string>& name) noexcept;
// The default device, or the user-facing text of why it cannot be opened.
Result<std::unique_ptr<AudioOutput>> open_default_output(OutputBackend& backend);

}  // namespace mavelin::audio
