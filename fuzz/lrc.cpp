// LRC text comes from side files, tags and the online service: any bytes parse without a
// crash into lines sorted by time, never an empty list.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lyrics/lyrics.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto lines = mavelin::lyrics::parse_lrc(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!lines) return 0;
    if (lines->empty()) std::abort();
    if (!std::is_sorted(lines->begin(), lines->end(), [](const auto& a, const auto& b) { return a.time < b.time; }))
        std::abort();
    for (const auto& l : *lines)
        // The largest tag, moved later by the largest offset taken.
        if (!(l.time >= 0 && l.time < 1000 * 60 + 100 + 600)) std::abort();
    return 0;
}
