/*
 * Drives a soxr handle that may be null: default construction and being moved from both leave it
 * so, and the methods then do nothing.
 */
#include "lib/soxr/resampler.hpp"

#include <soxr.h>

namespace mavelin::soxr {

Resampler::Resampler(double input_rate, double output_rate, unsigned channels, Quality quality) {
    soxr_error_t err = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(quality == Quality::high ? SOXR_HQ : SOXR_LQ, 0);
    handle_ = soxr_create(input_rate, output_rate, channels, &err, &io, &q, nullptr);
    // A constructor that throws gets no destructor call, so a handle made despite the error is
    // freed here.
    if (err) {
        if (handle_) soxr_delete(handle_);
        handle_ = nullptr;
        throw Error(err);
    }
}

Resampler::~Resampler() {
    if (handle_) soxr_delete(handle_);
}

Resampler& Resampler::operator=(Resampler&& other) noexcept {
    if (this != &other) {
        // Overwriting the old handle without this would leak it.
        if (handle_) soxr_delete(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

std::pair<std::size_t, std::size_t> Resampler::process(const float* in, std::size_t in_frames, float* out,
                                                       std::size_t out_frames) noexcept {
    // Without a handle these zeros are the answer: nothing taken, nothing written.
    std::size_t idone = 0, odone = 0;
    if (handle_) soxr_process(handle_, in, in_frames, &idone, out, out_frames, &odone);
    return {idone, odone};
}

void Resampler::clear() noexcept {
    if (handle_) soxr_clear(handle_);
}

}  // namespace mavelin::soxr
