#include "integrations/musicbrainz.hpp"

#include <charconv>
#include <chrono>
#include <thread>

#include "audio/http_range_reader.hpp"
#include "integrations/filename_analysis.hpp"
#include "integrations/tag_writer.hpp"
#include "net/http_client.hpp"
#include "net/service_hosts.hpp"

namespace mavelin::integrations {

namespace {

constexpr std::chrono::seconds kSearchSpacing{1};
constexpr const char* kNotIdentified = "Track konnte nicht identifiziert werden";

std::optional<std::string> string_at(const json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// "1999", "+1999", "1999-05-02" give 1999; anything else in the year part gives none.
std::optional<std::uint32_t> year_of(std::string_view date) {
    std::string_view part = date.substr(0, date.find('-'));
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    return v;
}

}  // namespace

std::string search_phrase(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::vector<std::string> join_artist_credits(const json& credits) {
    std::vector<std::string> out;
    if (!credits.is_array()) return out;
    for (const auto& c : credits)
        if (auto n = string_at(c, "name")) out.push_back(*n);
    return out;
}

std::vector<IdentifyMatch> read_recording_matches(const json& answer) {
    std::vector<IdentifyMatch> out;
    if (!answer.is_object() || !answer.contains("recordings") || !answer["recordings"].is_array()) return out;
    const json& recs = answer["recordings"];
    for (std::size_t i = 0; i < recs.size() && i < 5; ++i) {
        const json& r = recs[i];
        double score = 0;
        if (r.is_object() && r.contains("score") && r["score"].is_number()) score = r["score"].get<double>();
        const double relative = score / 100.0;
        if (!(relative >= 0.5)) continue;
        IdentifyMatch m;
        m.title = string_at(r, "title");
        m.musicbrainz_id = string_at(r, "id");
        if (r.is_object() && r.contains("artist-credit") && r["artist-credit"].is_array()) {
            std::string joined;
            for (const auto& n : join_artist_credits(r["artist-credit"])) joined += (joined.empty() ? "" : " & ") + n;
            m.artist = joined;
        }
        if (r.is_object() && r.contains("releases") && r["releases"].is_array() && !r["releases"].empty()) {
            const json& rel = r["releases"][0];
            m.album = string_at(rel, "title");
            m.release_id = string_at(rel, "id");
            if (auto d = string_at(rel, "date")) m.year = year_of(*d);
        }
        m.score = relative;
        out.push_back(std::move(m));
    }
    return out;
}

Result<std::vector<IdentifyMatch>> musicbrainz_search_recording(const std::optional<std::string>& artist,
                                                                const std::optional<std::string>& title) {
    std::string query;
    if (artist && title)
        query = "artist:" + search_phrase(*artist) + " AND recording:" + search_phrase(*title);
    else if (artist)
        query = "artist:" + search_phrase(*artist);
    else if (title)
        query = "recording:" + search_phrase(*title);
    else
        return fail("No artist or title to search");
    net::Request req;
    req.url = net::service_base(net::Service::MusicBrainzApi) + "/ws/2/recording?" +
              net::form_encode({{"query", query}, {"fmt", "json"}, {"limit", "5"}});
    req.headers.push_back({"User-Agent", net::catalogue_user_agent()});
    net::Response resp;
    try {
        resp = net::blocking_client().send(req);
    } catch (const std::exception& e) {
        return fail(std::string("MusicBrainz request failed: ") + e.what());
    }
    try {
        return read_recording_matches(parse_strict(resp.body));
    } catch (const Error& e) {
        return fail(std::string("Failed to parse MusicBrainz response: ") + e.what());
    }
}

Result<std::vector<IdentifyMatch>> identify_track(const std::string& path) {
    // The web service declines (503) a request that follows the previous one from this
    // address within a second, so the file-name search waits that long after the answer
    // to the tag search.
    std::optional<std::chrono::steady_clock::time_point> answered;
    auto search = [&answered](const std::optional<std::string>& a, const std::optional<std::string>& t)
        -> std::optional<std::vector<IdentifyMatch>> {
        if (!a && !t) return std::nullopt;
        if (answered) std::this_thread::sleep_until(*answered + kSearchSpacing);
        auto r = musicbrainz_search_recording(a, t);
        answered = std::chrono::steady_clock::now();
        if (!r || r.value().empty()) return std::nullopt;
        return std::move(r).value();
    };
    // The file's own tags, not a display title made from its name: the name is the second try.
    const TagSnapshot tags = read_tag_snapshot(path);
    if (auto found = search(tags.artist, tags.title)) return std::move(*found);
    // A web address (a stream out of a playlist file) names no file: its last part is a
    // server's query, which may hold the user's credentials, and is never searched for.
    if (audio::is_http_address(path)) return fail(kNotIdentified);
    // The analysis always answers a title, possibly empty: an empty one names nothing.
    FilenameAnalysis name = analyze_filename(path);
    if (name.title && name.title->empty()) name.title.reset();
    if (auto found = search(name.artist, name.title)) return std::move(*found);
    return fail(kNotIdentified);
}

}  // namespace mavelin::integrations
