// Stored times come back from files that other programs and imported snapshots wrote:
// any text either does not parse or names an instant whose stored and read-back forms
// both parse to that same instant, and a date reads only when it writes back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto t = mavelin::parse_rfc3339(text)) {
        if (mavelin::parse_rfc3339(mavelin::rfc3339_utc(*t)) != t) std::abort();
        if (mavelin::parse_rfc3339(mavelin::rfc3339_z(*t)) != t) std::abort();
    }
    if (const auto d = mavelin::parse_date(text)) {
        if (mavelin::date_text(*d) != text) std::abort();
    }
    return 0;
}
