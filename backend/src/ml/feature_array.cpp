/*
 * Parses number lists straight from JSON text into a vector, without building a JSON value.
 * Control runs from the two public readers into one template, which walks the brackets and commas,
 * has the grammar scanner find the end of each number, and passes exactly that span to a converter
 * for the wanted precision. The grammar is checked first because std::from_chars also takes forms
 * that JSON forbids, such as "inf" or "1.". A refusal at any point cuts the output back to its
 * starting size.
 */
#include "ml/feature_array.hpp"

#include <charconv>
#include <algorithm>
#include <cmath>

namespace mavelin::ml {

namespace {

bool is_ws(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

void skip_ws(const char*& p, const char* end) noexcept {
    while (p < end && is_ws(*p)) ++p;
}

// The end of a JSON number starting at p, or null when none starts there.
const char* number_end(const char* p, const char* end) noexcept {
    if (p < end && *p == '-') ++p;
    if (p >= end) return nullptr;
    // A leading zero ends the integer part, so "01" stops after the 0 and read_array refuses it at
    // the 1, where it needs a comma or a bracket.
    if (*p == '0') {
        ++p;
    } else if (is_digit(*p)) {
        while (p < end && is_digit(*p)) ++p;
    } else {
        return nullptr;
    }
    if (p < end && *p == '.') {
        ++p;
        if (p >= end || !is_digit(*p)) return nullptr;
        while (p < end && is_digit(*p)) ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (p >= end || !is_digit(*p)) return nullptr;
        while (p < end && is_digit(*p)) ++p;
    }
    return p;
}

// Whether a well-formed JSON number out of double range lies below it (rather than above):
// the decimal order of its first significant digit plus its exponent is negative.
bool below_double_range(const char* p, const char* last) noexcept {
    if (*p == '-') ++p;
    // The power of ten of the first significant digit. For "0.001e-400" the three fraction digits
    // bring it to -3, and the exponent makes -403, so the value is too small; "12e400" gives 1 +
    // 400 = 401, too large.
    long long order = 0;
    bool seen_digit = false;
    for (; p < last && is_digit(*p); ++p) {
        if (*p != '0' || seen_digit) {
            if (seen_digit) ++order;
            seen_digit = true;
        }
    }
    if (p < last && *p == '.') {
        for (++p; p < last && is_digit(*p); ++p) {
            if (seen_digit) continue;
            --order;
            if (*p != '0') seen_digit = true;
        }
    }
    long long exponent = 0;
    bool negative = false;
    if (p < last && (*p == 'e' || *p == 'E')) {
        ++p;
        if (*p == '+' || *p == '-') negative = *p++ == '-';
        // The cap keeps an exponent of many digits from overflowing while leaving its sign
        // decisive.
        for (; p < last; ++p) exponent = std::min<long long>(exponent * 10 + (*p - '0'), 1'000'000'000);
    }
    return order + (negative ? -exponent : exponent) < 0;
}

// Expects a span that number_end has accepted. "1e-50" is outside float range but fits a double,
// so the cast yields zero; "1e-400" fits neither and becomes a zero that keeps its sign; "1e39" is
// refused.
bool to_float(const char* first, const char* last, float& out) noexcept {
    auto [ptr, ec] = std::from_chars(first, last, out);
    if (ec == std::errc() && ptr == last) return std::isfinite(out);
    // Out of single range: a tiny value becomes zero or a subnormal through the double;
    // a huge one stays refused.
    double d = 0;
    auto [dptr, dec] = std::from_chars(first, last, d);
    if (dec == std::errc::result_out_of_range && dptr == last && below_double_range(first, last)) {
        out = *first == '-' ? -0.0f : 0.0f;
        return true;
    }
    if (dec != std::errc() || dptr != last) return false;
    out = static_cast<float>(d);
    return std::isfinite(out);
}

bool to_double(const char* first, const char* last, double& out) noexcept {
    auto [ptr, ec] = std::from_chars(first, last, out);
    if (ec == std::errc() && ptr == last) return std::isfinite(out);
    if (ec == std::errc::result_out_of_range && ptr == last && below_double_range(first, last)) {
        out = *first == '-' ? -0.0 : 0.0;
        return true;
    }
    return false;
}

template <class T, class Convert>
bool read_array(std::string_view text, std::vector<T>& out, Convert convert) {
    // Values already in the vector belong to the caller, so a refusal removes only what this call
    // appended.
    const std::size_t old_size = out.size();
    const char* p = text.data();
    const char* end = p + text.size();
    auto refuse = [&] {
        out.resize(old_size);
        return false;
    };
    skip_ws(p, end);
    if (p >= end || *p != '[') return refuse();
    ++p;
    skip_ws(p, end);
    if (p < end && *p == ']') {
        ++p;
    } else {
        for (;;) {
            const char* num_end = number_end(p, end);
            if (!num_end) return refuse();
            T v = 0;
            if (!convert(p, num_end, v)) return refuse();
            out.push_back(v);
            p = num_end;
            skip_ws(p, end);
            if (p >= end) return refuse();
            if (*p == ']') {
                ++p;
                break;
            }
            if (*p != ',') return refuse();
            ++p;
            // After a comma the loop demands another number, so "[1,]" is refused: number_end
            // finds none at the bracket.
            skip_ws(p, end);
        }
    }
    skip_ws(p, end);
    return p == end ? true : refuse();
}

}  // namespace

bool read_feature_array(std::string_view text, std::vector<float>& out) { return read_array(text, out, to_float); }

bool read_number_array(std::string_view text, std::vector<double>& out) { return read_array(text, out, to_double); }

std::vector<double> uniform_chroma() { return std::vector<double>(12, 1.0 / 12.0); }

}  // namespace mavelin::ml
