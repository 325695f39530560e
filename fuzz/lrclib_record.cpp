// The online lyrics service's answers: any JSON as a record or a list of search hits reads
// without a crash, and a result has one of its two shapes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "lyrics/lrclib.hpp"

namespace {
void check(const std::optional<mavelin::lyrics::LyricsResult>& r) {
    if (!r) return;
    if (r->synced != r->lines.has_value() || r->synced == r->plain.has_value()) std::abort();
    if (r->lines && r->lines->empty()) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint32_t duration = data[0] | data[1] << 8 | data[2] << 16 | std::uint32_t(data[3]) << 24;
    auto j = mavelin::parse_lenient(std::string_view(reinterpret_cast<const char*>(data + 4), size - 4));
    if (!j) return 0;
    check(mavelin::lyrics::lyrics_from_lrclib_json(*j));
    for (auto d : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{duration}}) {
        auto pick = mavelin::lyrics::choose_search_hit(*j, d);
        if (!pick) continue;
        if (*pick >= j->size()) std::abort();
        check(mavelin::lyrics::lyrics_from_lrclib_json((*j)[*pick]));
    }
    return 0;
}
