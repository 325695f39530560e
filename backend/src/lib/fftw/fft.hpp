#pragma once
// A thin RAII layer over FFTW3 (single precision): one forward complex transform of a
// fixed size with its own aligned buffer, planned once, and its real-input form. FFTW's planner is not
// thread-safe, so every plan is made and destroyed under one process-wide lock;
// executing a plan needs no lock. Nothing here knows about audio.
#include <complex>
#include <cstddef>
#include <span>

#include "core/error.hpp"

namespace mavelin::fftw {

class Error : public mavelin::Error {
public:
    using mavelin::Error::Error;
};

class ForwardFft {
public:
    // Plans an in-place forward transform of `size` points (FFTW_ESTIMATE: no timing runs).
    // Throws Error when FFTW cannot allocate or plan.
    explicit ForwardFft(std::size_t size);
    ~ForwardFft();
    ForwardFft(const ForwardFft&) = delete;
    ForwardFft& operator=(const ForwardFft&) = delete;

    std::size_t size() const noexcept { return size_; }
    // The transform's buffer: fill it, call execute(), read the unscaled result from it.
    std::span<std::complex<float>> data() noexcept { return {buffer_, size_}; }
    void execute() noexcept;

private:
    std::size_t size_;
    std::complex<float>* buffer_ = nullptr;
    void* plan_ = nullptr;
};

// A forward transform of `size` real points (size even): fill input(), call execute(), read
// the size / 2 + 1 unscaled bins of the half spectrum from output(). Same planning rules.
class RealForwardFft {
public:
    // Throws Error when the size is 0 or odd, or FFTW cannot allocate or plan.
    explicit RealForwardFft(std::size_t size);
    ~RealForwardFft();
    RealForwardFft(const RealForwardFft&) = delete;
    RealForwardFft& operator=(const RealForwardFft&) = delete;

    std::size_t size() const noexcept { return size_; }
    std::span<float> input() noexcept { return {in_, size_}; }
    std::span<const std::complex<float>> output() const noexcept { return {out_, size_ / 2 + 1}; }
    void execute() noexcept;

private:
    std::size_t size_;
    float* in_ = nullptr;
    std::complex<float>* out_ = nullptr;
    void* plan_ = nullptr;
};

}  // namespace mavelin::fftw
