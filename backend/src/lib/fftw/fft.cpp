/*
 * Plans, runs and frees FFTW transforms, complex in place and real to half spectrum. Constructors
 * allocate and plan under one shared mutex, and destructors take it again to tear down. execute()
 * reruns the stored plan on the very buffers it was planned with.
 */
#include "lib/fftw/fft.hpp"

#include <mutex>

#include <fftw3.h>

namespace mavelin::fftw {

namespace {
std::mutex& planner_mutex() {
    static std::mutex m;
    return m;
}
}  // namespace

ForwardFft::ForwardFft(std::size_t size) : size_(size) {
    if (size == 0) throw Error("FFT size must be above 0");
    std::lock_guard lock(planner_mutex());
    buffer_ = reinterpret_cast<std::complex<float>*>(fftwf_alloc_complex(size));
    if (!buffer_) throw Error("FFTW could not allocate its buffer");
    // Passing io as both input and output makes the transform in place, so execute() overwrites
    // the samples with the result.
    auto* io = reinterpret_cast<fftwf_complex*>(buffer_);
    fftwf_plan plan = fftwf_plan_dft_1d(static_cast<int>(size), io, io, FFTW_FORWARD, FFTW_ESTIMATE);
    if (!plan) {
        fftwf_free(buffer_);
        throw Error("FFTW could not plan the transform");
    }
    plan_ = plan;
}

ForwardFft::~ForwardFft() {
    std::lock_guard lock(planner_mutex());
    fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
    fftwf_free(buffer_);
}

void ForwardFft::execute() noexcept { fftwf_execute(static_cast<fftwf_plan>(plan_)); }

RealForwardFft::RealForwardFft(std::size_t size) : size_(size) {
    if (size == 0 || size % 2 != 0) throw Error("real FFT size must be even and above 0");
    std::lock_guard lock(planner_mutex());
    in_ = fftwf_alloc_real(size);
    // The spectrum of real input is conjugate-symmetric, so size / 2 + 1 bins hold it all: 8
    // points give 5.
    out_ = reinterpret_cast<std::complex<float>*>(fftwf_alloc_complex(size / 2 + 1));
    fftwf_plan plan = nullptr;
    if (in_ && out_)
        plan = fftwf_plan_dft_r2c_1d(static_cast<int>(size), in_, reinterpret_cast<fftwf_complex*>(out_),
                                     FFTW_ESTIMATE);
    // Also reached when an allocation failed, as plan is then still null. A throwing constructor
    // runs no destructor, so both buffers are freed here.
    if (!plan) {
        fftwf_free(in_);
        fftwf_free(out_);
        throw Error(in_ && out_ ? "FFTW could not plan the transform" : "FFTW could not allocate its buffer");
    }
    plan_ = plan;
}

RealForwardFft::~RealForwardFft() {
    std::lock_guard lock(planner_mutex());
    fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
    fftwf_free(in_);
    fftwf_free(out_);
}

void RealForwardFft::execute() noexcept { fftwf_execute(static_cast<fftwf_plan>(plan_)); }

}  // namespace mavelin::fftw
