/*
 * Feeds the same real signal to the real and the complex forward transform and checks that bins 0
 * to n/2 agree.
 */
#include "lib/fftw/fft.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace mavelin::fftw {
namespace {

TEST(RealForwardFft, GivesTheHalfSpectrumOfTheComplexTransform) {
    constexpr std::size_t n = 64;
    RealForwardFft real(n);
    ForwardFft full(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float x = std::sin(0.3f * static_cast<float>(i)) + 0.25f * static_cast<float>(i % 5);
        real.input()[i] = x;
        full.data()[i] = {x, 0.0f};
    }
    real.execute();
    full.execute();
    // For n = 64 this is 33 bins; with real input the remaining ones are conjugates of these.
    ASSERT_EQ(real.output().size(), n / 2 + 1);
    for (std::size_t k = 0; k <= n / 2; ++k) {
        EXPECT_NEAR(real.output()[k].real(), full.data()[k].real(), 1e-4) << k;
        EXPECT_NEAR(real.output()[k].imag(), full.data()[k].imag(), 1e-4) << k;
    }
    // Zero and odd lengths are refused.
    EXPECT_THROW(RealForwardFft(0), Error);
    EXPECT_THROW(RealForwardFft(7), Error);
}

}  // namespace
}  // namespace mavelin::fftw
