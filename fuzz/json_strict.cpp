// Command arguments arrive as JSON text from the page over the loopback bridge: any bytes
// are refused with an error or read as one value of valid UTF-8, and the value's written
// form reads back as the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    mavelin::json value;
    try {
        value = mavelin::parse_strict(text);
    } catch (const mavelin::Error&) {
        return 0;
    }
    if (!mavelin::is_valid_utf8(text)) std::abort();
    const auto written = mavelin::dump(value);
    try {
        if (mavelin::parse_strict(written) != value) std::abort();
    } catch (const mavelin::Error&) {
        std::abort();
    }
    return 0;
}
