/*
 * Turns finished report figures into what the page shows: the whole record into JSON text, tempo
 * counts into labelled buckets, and per-decade totals into a list. Totals keyed by decade_label
 * sit in a map sorted by DecadeOrder, so decade_shares only has to walk it to get time order.
 */
#include "report/report_data.hpp"

#include <charconv>
#include <optional>
#include <system_error>

#include <fmt/format.h>

namespace mavelin::report {

std::string report_data_json(const ReportData& data) {
    json j = data;
    return dump(j);
}

std::vector<BpmBucket> bpm_buckets(const BpmCounts& counts) {
    std::vector<BpmBucket> out;
    out.reserve(counts.size());
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const unsigned lo = 60 + 10 * static_cast<unsigned>(i);
        out.push_back({fmt::format("{}\u2013{}", lo, lo + 9), static_cast<double>(lo + 5), counts[i]});
    }
    return out;
}

bool DecadeOrder::operator()(std::string_view a, std::string_view b) const noexcept {
    const auto year_of = [](std::string_view label) {
        std::int64_t year = 0;
        const auto [end, ec] = std::from_chars(label.data(), label.data() + label.size(), year);
        // Parsing stops at the first non-digit, so "1980–1989" yields 1980; a label without a
        // leading number yields nullopt, which sorts before every year.
        return ec == std::errc() ? std::optional<std::int64_t>(year) : std::nullopt;
    };
    const auto ya = year_of(a), yb = year_of(b);
    if (ya != yb) return ya < yb;
    return a < b;
}

std::vector<DecadeShare> decade_shares(const DecadeTotals& per_label) {
    std::vector<DecadeShare> out;
    out.reserve(per_label.size());
    for (const auto& [label, totals] : per_label) out.push_back({label, totals.first, totals.second / 60.0});
    return out;
}

std::string decade_label(std::int32_t year) {
    // Widened first because decade + 9 would overflow 32 bits for years near the type's maximum.
    const std::int64_t decade = static_cast<std::int64_t>(year) / 10 * 10;
    return fmt::format("{}\u2013{}", decade, decade + 9);
}

}  // namespace mavelin::report
