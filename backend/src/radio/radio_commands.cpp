// The radio panel's directory commands: the station search, the resolution of a typed
// address, and the two checks of the user's own stations. Each call builds its own client
// and keeps nothing.
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "ipc/command_registry.hpp"
#include "radio/radio_browser.hpp"
#include "radio/station_resolver.hpp"
#include "radio/station_url.hpp"

namespace mavelin::radio {

// The search filters; a text is sent unchanged (an empty one too), an absent one not at all.
struct RadioSearchParams {
    std::optional<std::string> name, country, countrycode, state, language, tag;
    std::optional<std::int32_t> bitrate_min, bitrate_max;
    std::optional<std::string> order;
    std::optional<std::int32_t> limit;
};

namespace {

constexpr std::array<std::string_view, 10> kSearchKeys{
    "name", "country", "countrycode", "state", "language", "tag", "bitrate_min", "bitrate_max", "order", "limit"};

template <class T>
void decode_param(const json& v, std::string_view key, std::optional<T>& out) {
    if (auto e = decode_value(v, out)) throw std::runtime_error(fmt::format("{}: {}", key, *e));
}

}  // namespace

void from_json(const json& j, RadioSearchParams& p) {
    std::array<const json*, kSearchKeys.size()> values{};
    if (j.is_array()) {
        if (j.size() != kSearchKeys.size())
            throw std::runtime_error(fmt::format("invalid length {}, expected struct RadioSearchParams with 10 elements", j.size()));
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = &j[i];
    } else if (j.is_object()) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            auto it = j.find(kSearchKeys[i]);
            if (it != j.end()) values[i] = &*it;
        }
    } else {
        throw std::runtime_error(fmt::format("invalid type: {}, expected struct RadioSearchParams", describe_json(j)));
    }
    auto text = [&](std::size_t i, std::optional<std::string>& out) {
        if (values[i]) decode_param(*values[i], kSearchKeys[i], out);
    };
    auto number = [&](std::size_t i, std::optional<std::int32_t>& out) {
        if (values[i]) decode_param(*values[i], kSearchKeys[i], out);
    };
    text(0, p.name), text(1, p.country), text(2, p.countrycode), text(3, p.state), text(4, p.language), text(5, p.tag);
    number(6, p.bitrate_min), number(7, p.bitrate_max), text(8, p.order), number(9, p.limit);
}

// The query of a search, in the directory's fixed order; nothing is validated or clamped.
QueryPairs search_query(const RadioSearchParams& p) {
    QueryPairs q;
    const std::pair<const char*, const std::optional<std::string>*> texts[] = {
        {"name", &p.name}, {"country", &p.country}, {"countrycode", &p.countrycode},
        {"state", &p.state}, {"language", &p.language}, {"tag", &p.tag}};
    for (const auto& [key, value] : texts)
        if (*value) q.emplace_back(key, **value);
    if (p.bitrate_min) q.emplace_back("bitrate_min", std::to_string(*p.bitrate_min));
    if (p.bitrate_max) q.emplace_back("bitrate_max", std::to_string(*p.bitrate_max));
    q.emplace_back("order", p.order.value_or("votes"));
    q.emplace_back("limit", std::to_string(p.limit.value_or(100)));
    return q;
}

// A station of the user's own list: [name, stream address], exactly two texts.
struct NamedStream {
    std::string name, url;
};

void from_json(const json& j, NamedStream& s) {
    if (!j.is_array()) throw std::runtime_error(fmt::format("invalid type: {}, expected a tuple of size 2", describe_json(j)));
    if (j.size() != 2) throw std::runtime_error(fmt::format("invalid length {}, expected a tuple of size 2", j.size()));
    for (const auto& v : j)
        if (!v.is_string()) throw std::runtime_error(fmt::format("invalid type: {}, expected a string", describe_json(v)));
    s.name = j[0].get<std::string>();
    s.url = j[1].get<std::string>();
}

/// Searches the Radio Browser directory with the panel's filters (order "votes" and limit
/// 100 unless given); answers the stations in the directory's order. Fails with
/// "Keine Verbindung zum Radio-Verzeichnis — offline?", "Radio-Verzeichnis antwortet
/// nicht", "Radio Browser Fehler: <status>" or "Radio Browser Antwort ungültig: …".
[[mavelin::command]]
auto search_radio_stations(RadioSearchParams params) -> Result<std::vector<RadioBrowserStation>> {
    try {
        return request_station_list(net::client(), "/json/stations/search", search_query(params), StatusRule::Only2xx);
    } catch (const DirectoryFailure& f) {
        return fail(directory_failure_text(f));
    }
}
MAVELIN_REGISTER_COMMAND(search_radio_stations, "params");

/// Turns a typed stream, playlist or web-page address into one station record (from the
/// directory, or built from the stream's own headers). Fails with the German texts of the
/// form ("Bitte eine URL eingeben.", "Die URL ist ungültig.", "Keine passende
/// Radio-Station gefunden. …").
[[mavelin::command]]
auto resolve_radio_station_url(std::string raw_url) -> Result<RadioBrowserStation> {
    return resolve_station_url(raw_url);
}
MAVELIN_REGISTER_COMMAND(resolve_radio_station_url, "rawUrl");

/// The directory's click count of each named station, as [name, count] pairs in argument
/// order; names the directory does not find are left out. A failed request logs
/// "Failed to refresh counts for <name>: …"; after an answer 429 or a directory not reached
/// the later names are not asked.
[[mavelin::command]]
auto refresh_radio_listener_counts(std::vector<std::string> station_names)
    -> std::vector<std::pair<std::string, std::int64_t>> {
    std::vector<std::pair<std::string, std::int64_t>> counts;
    if (station_names.empty()) return counts;
    const auto client = net::client();
    for (auto& name : station_names) {
        try {
            auto found = request_station_list(client, "/json/stations/search", {{"name", name}, {"limit", "1"}},
                                              StatusRule::Refuse4xx5xx);
            if (found.empty()) continue;
            counts.emplace_back(name, std::max<std::int64_t>(found.front().clickcount, 0));
        } catch (const DirectoryFailure& f) {
            if (f.kind != DirectoryFailure::Kind::Decode) log::error("Failed to refresh counts for {}: {}", name, f.what());
            // Too many requests, or no directory to be reached (each name would wait out the
            // time-out again): every later name would fare the same. A refusal of this
            // name's search alone leaves the others asked.
            if (f.kind == DirectoryFailure::Kind::Transport || f.status == 429) break;
        }
    }
    return counts;
}
MAVELIN_REGISTER_COMMAND(refresh_radio_listener_counts, "stationNames");

/// Whether each [name, stream address] still answers a HEAD request with 2xx (after
/// redirects; a GET's head where the server refuses HEAD): [name, address, reachable] in
/// argument order. Addresses that are not http or https URLs are reported as not reachable.
[[mavelin::command]]
auto verify_radio_streams(std::vector<NamedStream> urls) -> std::vector<std::tuple<std::string, std::string, bool>> {
    std::vector<std::tuple<std::string, std::string, bool>> out;
    if (urls.empty()) return out;
    // The stations' own servers answer: an old-style one starts with "ICY 200 OK", which
    // the player takes as a stream and the check must too.
    const auto client = net::builder().accept_icy_status_line().build();
    for (auto& s : urls) {
        bool ok = false;
        if (auto url = parse_station_url(s.url)) {
            try {
                ok = station_head(client, url->text).success();
            } catch (const net::HttpError&) {
            }
        }
        out.emplace_back(std::move(s.name), std::move(s.url), ok);
    }
    return out;
}
MAVELIN_REGISTER_COMMAND(verify_radio_streams, "urls");

}  // namespace mavelin::radio
