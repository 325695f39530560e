#pragma once
// Sums and products of counts that callers choose (a list size, a limit): they stop at the
// type's largest value instead of wrapping round to a small one.
#include <concepts>
#include <limits>

namespace mavelin {

template <std::unsigned_integral T>
constexpr T saturating_add(T a, T b) noexcept {
    const T max = std::numeric_limits<T>::max();
    return a > max - b ? max : static_cast<T>(a + b);
}

template <std::unsigned_integral T>
constexpr T saturating_mul(T a, T b) noexcept {
    const T max = std::numeric_limits<T>::max();
    return b != 0 && a > max / b ? max : static_cast<T>(a * b);
}

}  // namespace mavelin
