#include "settings/stored_number.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>

#include "core/text.hpp"

namespace mavelin::settings {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Where a text the double cannot hold lies: above its largest value or below its smallest.
// The decimal order of the first significant digit, with the exponent, tells which.
// `t` is already known to be digits, an optional point and fraction, an optional exponent.
bool overflows(std::string_view t) noexcept {
    std::size_t point = std::min(t.find('.'), t.find_first_of("eE"));
    std::size_t mantissa_end = std::min(t.find_first_of("eE"), t.size());
    std::size_t first = t.find_first_of("123456789");
    if (first == std::string_view::npos || first >= mantissa_end) return false;
    // 10^(order-1) <= the mantissa < 10^order
    long order = first < point ? static_cast<long>(std::min(point, mantissa_end) - first)
                               : -static_cast<long>(first - point - 1);
    long exponent = 0;
    if (mantissa_end < t.size()) {
        std::string_view e = t.substr(mantissa_end + 1);
        bool negative = e.front() == '-';
        if (e.front() == '-' || e.front() == '+') e.remove_prefix(1);
        for (char c : e) exponent = std::min<long>(exponent * 10 + (c - '0'), 1'000'000);
        if (negative) exponent = -exponent;
    }
    return order + exponent > 0;
}

}  // namespace

std::optional<double> stored_number(std::string_view text, double lo, double hi) noexcept {
    std::string_view t = trim_unicode(text);
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    // digits with an optional point, or a point and digits; then an optional exponent
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++int_digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i])) ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < t.size() && (t[j] == '+' || t[j] == '-')) ++j;
        std::size_t exp_start = j;
        while (j < t.size() && is_digit(t[j])) ++j;
        if (j == exp_start) return std::nullopt;
        i = j;
    }
    if (i != t.size()) return std::nullopt;

    double v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
    if (ec == std::errc::result_out_of_range)
        v = overflows(t) ? std::numeric_limits<double>::infinity() : 0.0;
    else if (ec != std::errc() || end != t.data() + t.size())
        return std::nullopt;
    if (negative) v = -v;
    return std::clamp(v, lo, hi);
}

}  // namespace mavelin::settings
