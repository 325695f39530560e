// Stored feature lists come back from stats.db, which other programs and older versions
// may have written: whatever the text, the reader either refuses it and leaves its output
// as it was, or accepts exactly what a JSON reader takes for an array of numbers, with the
// same values in single precision (and, read at double precision, the same doubles).
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "ml/feature_array.hpp"

namespace {

// Equal, or neighbours: a decimal near a tie may round once directly and once via double.
bool close(float a, float b) { return a == b || std::nextafter(a, b) == b; }
// Below the normal range the reader gives zero where the reference may keep a subnormal.
bool close(double a, double b) {
    return a == b || (std::fabs(a) < DBL_MIN && std::fabs(b) < DBL_MIN);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<float> out{1.5f};
    const bool ok = mavelin::ml::read_feature_array(text, out);
    if (!ok && out != std::vector<float>{1.5f}) std::abort();

    const auto reference = mavelin::json::parse(text, nullptr, false);
    // The reference stops at a NUL byte as if the text ended there; no stored text holds one.
    bool reference_ok = reference.is_array() && text.find('\0') == std::string_view::npos;
    std::vector<float> expected{1.5f};
    if (reference_ok) {
        for (const auto& v : reference) {
            if (!v.is_number()) {
                reference_ok = false;
                break;
            }
            const float f = static_cast<float>(v.get<double>());
            if (!std::isfinite(v.get<double>()) || !std::isfinite(f)) {
                reference_ok = false;
                break;
            }
            expected.push_back(f);
        }
    }
    // The reference also reads values past double range as infinite and refuses them above;
    // the two must agree on everything else.
    if (ok != reference_ok) std::abort();
    if (ok) {
        if (out.size() != expected.size()) std::abort();
        for (std::size_t i = 0; i < out.size(); ++i)
            if (!close(out[i], expected[i])) std::abort();
    }

    // At double precision only values beyond double range are refused, which the reference
    // reads as infinite.
    std::vector<double> wide{1.5};
    const bool wide_ok = mavelin::ml::read_feature_array(text, wide);
    if (!wide_ok && wide != std::vector<double>{1.5}) std::abort();
    bool wide_reference_ok = reference.is_array() && text.find('\0') == std::string_view::npos;
    std::vector<double> expected_wide{1.5};
    if (wide_reference_ok) {
        for (const auto& v : reference) {
            if (!v.is_number() || !std::isfinite(v.get<double>())) {
                wide_reference_ok = false;
                break;
            }
            expected_wide.push_back(v.get<double>());
        }
    }
    if (wide_ok != wide_reference_ok) std::abort();
    if (wide_ok) {
        if (wide.size() != expected_wide.size()) std::abort();
        for (std::size_t i = 0; i < wide.size(); ++i)
            if (!close(wide[i], expected_wide[i])) std::abort();
    }
    return 0;
}
