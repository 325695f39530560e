#pragma once
// A thin RAII layer over libasound's PCM playback API and its device hints. It knows
// nothing of players: errors carry ALSA's own text. The library's own diagnostics on
// standard error are silenced once per process (every failure is reported as an Error).
// Not thread-safe: one thread drives a Pcm at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"

struct _snd_pcm;

namespace mavelin::alsa {

class Error : public mavelin::Error {
public:
    using mavelin::Error::Error;
};

// The names of the PCMs the configuration announces for playback (hints of interface
// "pcm" that are not capture-only), in its order. Throws Error.
std::vector<std::string> playback_pcm_names();

class Pcm {
public:
    // Opens `name` ("default": the configuration's default) for playback of interleaved
    // samples, with a device buffer of about `latency_us`. `rate` and `channels` are what
    // the caller would like: a device that takes other ones (a hardware device without
    // ALSA's converters) is opened at the rate and count nearest them, which rate() and
    // channels() then tell. The samples are written as 32-bit float whatever the device
    // takes; they are converted to its integer format where it has no float one. Never
    // blocks: writes that do not fit return short. A PCM that cannot be opened (none
    // configured, no device) is a failure with ALSA's text, not an exception: the system's
    // output tries it at every start where no sound server runs.
    static Result<std::unique_ptr<Pcm>> open(const std::string& name, unsigned rate, unsigned channels,
                                             unsigned latency_us);
    ~Pcm();
    Pcm(const Pcm&) = delete;
    Pcm& operator=(const Pcm&) = delete;

    unsigned rate() const noexcept { return rate_; }
    unsigned channels() const noexcept { return channels_; }
    std::size_t buffer_frames() const noexcept { return buffer_frames_; }
    std::size_t period_frames() const noexcept { return period_frames_; }

    // Writes up to `frames` frames and returns how many the device took (0 when its buffer
    // is full). An underrun or a suspend is recovered and the write retried; a device that
    // cannot be recovered (unplugged, failed) throws Error.
    std::size_t write(const float* data, std::size_t frames);
    // Frames the device buffer has room for now; `buffer_frames()` means it holds nothing.
    // Throws Error as `write` does.
    std::size_t room();
    // Waits up to `timeout_ms` for room. Throws Error as `write` does.
    void wait(int timeout_ms);

private:
    enum class Format { f32, s32, s16 };
    Pcm() noexcept = default;
    void recover_or_throw(long code);
    // `frames` frames of `data` in the device's format: `data` itself for float, else the
    // converted copy.
    const void* in_device_format(const float* data, std::size_t frames);

    _snd_pcm* pcm_ = nullptr;
    Format format_ = Format::f32;
    unsigned rate_ = 0;
    unsigned channels_ = 0;
    std::vector<std::int32_t> converted32_;
    std::vector<std::int16_t> converted16_;
    std::size_t buffer_frames_ = 0;
    std::size_t period_frames_ = 0;
};

}  // namespace mavelin::alsa
