#include "integrations/musicbrainz.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "audio/http_range_reader.hpp"
#include "core/credential_free_path.hpp"
#include "core/text.hpp"
#include "integrations/filename_analysis.hpp"
#include "integrations/tag_writer.hpp"
#include "net/http_client.hpp"
#include "net/service_hosts.hpp"

namespace mavelin::integrations {

namespace {

constexpr std::chrono::seconds kRequestSpacing{1};
// A longer Retry-After is not waited out: the user is waiting for this answer.
constexpr std::chrono::seconds kRetryCap{5};

// The service's rate, per base address (a test's fake has its own): while a request is
// out, the next caller waits, and after its answer the next one starts no sooner than
// `next`.
struct RateGate {
    std::mutex mutex;
    std::condition_variable cv;
    struct Turn {
        bool busy = false;
        std::chrono::steady_clock::time_point next{};
    };
    std::map<std::string, Turn> turns;
};

RateGate& rate_gate() {
    static RateGate gate;
    return gate;
}

// The wait a Retry-After header names, capped; a second when it names none.
std::chrono::seconds retry_pause(const net::Response& r) { return net::retry_pause(r, kRequestSpacing, kRetryCap); }

net::Response gated_get(const net::HttpClient& client, const std::string& base, const net::Request& req) {
    RateGate& gate = rate_gate();
    {
        std::unique_lock lock(gate.mutex);
        for (;;) {
            auto& turn = gate.turns[base];
            if (!turn.busy && std::chrono::steady_clock::now() >= turn.next) {
                turn.busy = true;
                break;
            }
            if (turn.busy)
                gate.cv.wait(lock);
            else
                gate.cv.wait_until(lock, turn.next);
        }
    }
    std::optional<net::Response> answer;
    std::exception_ptr failure;
    try {
        answer = client.send(req);
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard lock(gate.mutex);
        auto& turn = gate.turns[base];
        turn.busy = false;
        // Only an answer spends the rate: a request that got none leaves the next one free.
        if (answer)
            turn.next = std::chrono::steady_clock::now() + (answer->status == 503 ? retry_pause(*answer) : kRequestSpacing);
    }
    gate.cv.notify_all();
    if (failure) std::rethrow_exception(failure);
    return std::move(*answer);
}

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

// The credit as the service writes it: each name followed by its "joinphrase" (" feat. ",
// ", ", " & "), so "Artist feat. Guest" stays that and does not become "Artist & Guest";
// " & " between names whose credit gives no phrase.
std::string credited_artist(const json& credits) {
    std::vector<std::pair<std::string, std::optional<std::string>>> named;
    for (const auto& c : credits)
        if (auto n = string_at(c, "name")) named.emplace_back(std::move(*n), string_at(c, "joinphrase"));
    std::string out;
    for (std::size_t i = 0; i < named.size(); ++i) {
        out += named[i].first;
        if (i + 1 < named.size()) out += named[i].second && !named[i].second->empty() ? *named[i].second : " & ";
    }
    return out;
}

}  // namespace

net::Response musicbrainz_get(const net::HttpClient& client, std::string_view path_and_query) {
    const std::string base = net::service_base(net::Service::MusicBrainzApi);
    net::Request req;
    req.url = base + std::string(path_and_query);
    req.headers.push_back({"User-Agent", net::catalogue_user_agent()});
    net::Response r = gated_get(client, base, req);
    if (r.status != 503) return r;
    return gated_get(client, base, req);
}

std::string search_phrase(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

const json* original_release(const json& releases) {
    if (!releases.is_array() || releases.empty()) return nullptr;
    auto kind = [](const json& rel) {
        const json* group = rel.is_object() && rel.contains("release-group") ? &rel["release-group"] : nullptr;
        const auto status = string_at(rel, "status");
        if (status && *status != "Official") return 3;
        if (group && group->is_object() && group->contains("secondary-types") &&
            group->at("secondary-types").is_array() && !group->at("secondary-types").empty())
            return 2;
        const auto primary = group ? string_at(*group, "primary-type") : std::nullopt;
        return !primary || *primary == "Album" ? 0 : 1;
    };
    auto dated = [](const json& rel) -> std::optional<std::string> {
        auto d = string_at(rel, "date");
        if (d && !year_of(*d)) d.reset();
        return d;
    };
    const json* best = nullptr;
    int best_kind = 0;
    std::optional<std::string> best_date;
    for (const auto& rel : releases) {
        const int k = kind(rel);
        auto d = dated(rel);
        const bool better = !best || k < best_kind ||
                            (k == best_kind && d && (!best_date || *d < *best_date));
        if (better) {
            best = &rel;
            best_kind = k;
            best_date = std::move(d);
        }
    }
    return best;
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
        if (r.is_object() && r.contains("artist-credit") && r["artist-credit"].is_array())
            m.artist = credited_artist(r["artist-credit"]);
        if (r.is_object() && r.contains("releases") && r["releases"].is_array() && !r["releases"].empty()) {
            const json& rel = *original_release(r["releases"]);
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
                                                                const std::optional<std::string>& title,
                                                                long* status) {
    if (status) *status = 0;
    std::string query;
    if (artist && title)
        query = "artist:" + search_phrase(*artist) + " AND recording:" + search_phrase(*title);
    else if (artist)
        query = "artist:" + search_phrase(*artist);
    else if (title)
        query = "recording:" + search_phrase(*title);
    else
        return fail("No artist or title to search");
    net::Response resp;
    try {
        resp = musicbrainz_get(net::blocking_client(),
                               "/ws/2/recording?" + net::form_encode({{"query", query}, {"fmt", "json"}, {"limit", "5"}}));
    } catch (const std::exception& e) {
        return fail(std::string("MusicBrainz request failed: ") + e.what());
    }
    if (status) *status = resp.status;
    try {
        return read_recording_matches(parse_strict(resp.body));
    } catch (const Error& e) {
        return fail(std::string("Failed to parse MusicBrainz response: ") + e.what());
    }
}

Result<std::vector<IdentifyMatch>> identify_track(const std::string& path) {
    // The file-name search waits out the service's rate after the tag search (musicbrainz_get).
    // An artist alone names every recording of theirs, and the service's first would be
    // proposed (or written) as this file's title and album: a search needs a title.
    bool declined = false;
    bool unanswered = false;
    auto search = [&declined, &unanswered](const std::optional<std::string>& a, const std::optional<std::string>& t)
        -> std::optional<std::vector<IdentifyMatch>> {
        if (!t) return std::nullopt;
        long status = 0;
        auto r = musicbrainz_search_recording(a, t, &status);
        // A server error (its front while the service is down: 502, 504) says no more of the
        // track than a refusal does.
        declined = net::refused_for_now(status) || status >= 500;
        unanswered = !r && status == 0;
        if (!r || r.value().empty()) return std::nullopt;
        return std::move(r).value();
    };
    auto named = [](std::optional<std::string> s) {
        if (s && trim_unicode(*s).empty()) s.reset();
        return s;
    };
    // A web address (a stream out of a playlist file) names no file: its last part is a
    // server's query, which may hold the user's credentials, and is never searched for.
    // Nor is a remote source's reference, whose last part is the server's id of the track
    // ("4521"): searched for as a title, it found some recording of that name.
    const bool has_file_name = !audio::is_http_address(path) && !std::string_view(path).starts_with(kSourceScheme);
    const FilenameAnalysis name = has_file_name ? analyze_filename(path) : FilenameAnalysis{};
    const auto name_artist = named(name.artist);
    // The file's own tags, not a display title made from its name: the name is the second try.
    // A title alone names songs of many artists, and the service's first would be someone
    // else's: tags without an artist take the one the file name gives.
    const TagSnapshot tags = read_tag_snapshot(path);
    const auto tag_artist = named(tags.artist);
    const auto first_artist = tag_artist ? tag_artist : name_artist;
    const auto first_title = named(tags.title);
    if (auto found = search(first_artist, first_title)) return std::move(*found);
    if (declined) return fail(kMusicBrainzBusyText);
    if (unanswered) return fail(kMusicBrainzUnreachableText);
    if (!has_file_name) return fail(kNotIdentified);
    // A name such as "03 - Song" gives the title; the artist is then the tags' own. The same
    // names as the first search's would only find nothing again.
    const auto second_artist = name_artist ? name_artist : tag_artist;
    const auto second_title = named(name.title);
    if (first_title && second_artist == first_artist && second_title == first_title) return fail(kNotIdentified);
    if (auto found = search(second_artist, second_title)) return std::move(*found);
    return fail(declined ? kMusicBrainzBusyText : unanswered ? kMusicBrainzUnreachableText : kNotIdentified);
}

}  // namespace mavelin::integrations
