#pragma once
// An RAII handle of one libsoxr resampler: interleaved 32-bit float in and out, high
// quality unless asked for less. It knows nothing of tracks or sinks; it is moved, never copied, so one
// resampler can pass from one source to the next without an edge at the join.
// Not thread-safe: one thread drives a resampler at a time.
#include <cstddef>
#include <utility>

#include "core/error.hpp"

struct soxr;

namespace mavelin::soxr {

class Error : public mavelin::Error {
public:
    using mavelin::Error::Error;
};

// high: what a listener hears (20-bit precision); low: analysis input (16-bit, narrower
// pass band), several times cheaper.
enum class Quality { high, low };

class Resampler {
public:
    Resampler() noexcept = default;
    // Throws soxr::Error with the library's message when it cannot be made.
    Resampler(double input_rate, double output_rate, unsigned channels, Quality quality = Quality::high);
    ~Resampler();
    Resampler(Resampler&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Resampler& operator=(Resampler&& other) noexcept;
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    explicit operator bool() const noexcept { return handle_ != nullptr; }

    // Takes up to `in_frames` frames of `in` (nullptr: flush what is held) and writes up
    // to `out_frames` frames to `out`. Returns {frames taken, frames written}; allocates
    // nothing and never throws, so the output callback may call it.
    std::pair<std::size_t, std::size_t> process(const float* in, std::size_t in_frames, float* out,
                                                std::size_t out_frames) noexcept;
    // Forgets what it holds (after a seek).
    void clear() noexcept;

private:
    ::soxr* handle_ = nullptr;
};

}  // namespace mavelin::soxr
