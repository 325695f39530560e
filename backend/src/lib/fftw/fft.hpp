#pragma once
// A thin RAII layer over FFTW3 (single precision): one forward complex transform of a
// fixed size with its own aligned buffer, planned once. FFTW's planner is not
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

}  // namespace mavelin::fftw
