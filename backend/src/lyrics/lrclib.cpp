#include "core/hex.hpp"
#include "lyrics/lrclib.hpp"

#include <cmath>
#include <limits>

#include "net/service_hosts.hpp"

namespace mavelin::lyrics {

namespace {

std::optional<json> get_json(const net::HttpClient& client, const std::string& path_and_query, LookupReach* reach) {
    try {
        const net::Response r = client.get(net::service_base(net::Service::Lrclib) + path_and_query);
        if (reach) (r.status == 429 || r.status >= 500 ? reach->busy : reach->answered) = true;
        if (!r.success()) return std::nullopt;
        return parse_strict(r.body);
    } catch (const std::exception& e) {
        if (reach) reach->failed(e);
        return std::nullopt;
    }
}

std::string names_query(std::string_view artist, std::string_view title) {
    return "artist_name=" + percent_encode(artist) + "&track_name=" + percent_encode(title);
}

// A hit's length in whole seconds, cut toward zero; what does not fit counts as 0.
std::int64_t hit_seconds(const json& hit) {
    if (!hit.is_object()) return 0;
    auto it = hit.find("duration");
    if (it == hit.end() || !it->is_number()) return 0;
    if (it->is_number_integer()) {
        if (it->is_number_unsigned())
            return std::int64_t(std::min<std::uint64_t>(it->get<std::uint64_t>(), std::uint64_t(INT64_MAX)));
        return it->get<std::int64_t>();
    }
    const double d = std::trunc(it->get<double>());
    if (!std::isfinite(d) || std::fabs(d) >= 9.0e18) return 0;
    return std::int64_t(d);
}

// The record's lyrics; a record without any that is flagged "instrumental" is noted in `reach`.
// Only the exact lookup's record counts so: a search hit may be another version of the song
// under the same names (an album's instrumental mix), and says nothing of the user's one.
std::optional<LyricsResult> record_lyrics(const json& record, LookupReach* reach) {
    auto r = lyrics_from_lrclib_json(record);
    if (!r && reach && record.is_object())
        if (auto it = record.find("instrumental"); it != record.end() && it->is_boolean() && it->get<bool>())
            reach->instrumental = true;
    return r;
}

}  // namespace

void LookupReach::failed(const std::exception& e) noexcept {
    // Only a transport failure says nothing was reached; a body that does not parse was an answer.
    if (auto* h = dynamic_cast<const net::HttpError*>(&e)) {
        if (h->unreachable()) unreachable = true;
        else answered = true;
    }
}

std::optional<LyricsResult> lrclib_get(const net::HttpClient& client, std::string_view artist, std::string_view title,
                                       const std::optional<std::string>& album, std::optional<std::uint32_t> duration,
                                       LookupReach* reach) {
    std::string query = names_query(artist, title);
    if (album && !album->empty()) query += "&album_name=" + percent_encode(*album);
    if (duration) query += "&duration=" + std::to_string(*duration);
    auto body = get_json(client, "/api/get?" + query, reach);
    if (!body) return std::nullopt;
    return record_lyrics(*body, reach);
}

std::optional<std::size_t> choose_search_hit(const json& hits, std::optional<std::uint32_t> duration) {
    if (!hits.is_array() || hits.empty()) return std::nullopt;
    if (!duration) return 0;
    std::size_t best = 0;
    std::uint64_t best_diff = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t i = 0; i < hits.size(); ++i) {
        const std::int64_t s = hit_seconds(hits[i]);
        const std::int64_t d = std::int64_t(*duration);
        // Unsigned arithmetic: |s - d| stays below 2^64 for any s, and the wrap gives it exactly.
        const std::uint64_t diff = s >= d ? std::uint64_t(s) - std::uint64_t(d) : std::uint64_t(d) - std::uint64_t(s);
        if (diff < best_diff) {
            best = i;
            best_diff = diff;
        }
    }
    return best;
}

std::optional<LyricsResult> lrclib_search(const net::HttpClient& client, std::string_view artist,
                                          std::string_view title, std::optional<std::uint32_t> duration,
                                          LookupReach* reach) {
    auto hits = get_json(client, "/api/search?" + names_query(artist, title), reach);
    if (!hits) return std::nullopt;
    auto pick = choose_search_hit(*hits, duration);
    if (!pick) return std::nullopt;
    return lyrics_from_lrclib_json((*hits)[*pick]);
}

}  // namespace mavelin::lyrics
