#include "radio/station_resolver.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "net/service_hosts.hpp"
#include "radio/station_url.hpp"

namespace mavelin::radio {

namespace {

struct Probe {
    StationUrl final_url;
    std::optional<std::string> content_type;
    std::optional<std::string> stream_name;
};

// The head of the station address; nullopt when it fails, is refused or shows no stream.
std::optional<Probe> probe_stream(const net::HttpClient& client, const StationUrl& url) {
    net::Response r;
    try {
        r = station_head(client, url.text);
    } catch (const net::HttpError&) {
        return std::nullopt;
    }
    if (!r.success()) return std::nullopt;
    auto final_url = parse_station_url(r.url);
    if (!final_url) return std::nullopt;
    Probe p{*final_url, r.plain_header("Content-Type"), r.plain_header("icy-name")};
    if (!looks_like_stream_url(p.final_url, p.content_type)) return std::nullopt;
    return p;
}

RadioBrowserStation standalone_record(const StationUrl& url, const Probe& p) {
    RadioBrowserStation s;
    std::optional<std::string> name;
    if (p.stream_name) {
        std::string trimmed(trim_unicode(*p.stream_name));
        if (is_usable_station_name(trimmed)) name = std::move(trimmed);
    }
    s.name = name ? *name : domain_to_unicode(strip_www(p.final_url.host));
    s.url = p.final_url.text;
    s.url_resolved = p.final_url.text;
    s.homepage = url.text;
    s.tags = "Custom";
    s.lastcheckok = 1;
    return s;
}

}  // namespace

net::Response station_head(const net::HttpClient& client, const std::string& url) {
    net::Request head;
    head.method = "HEAD";
    head.url = url;
    net::Response r = client.send(head);
    if (r.status < 400 || r.status > 599) return r;
    net::Request get;
    get.url = url;
    std::optional<net::Response> got;
    try {
        client.send(
            get,
            [&](const net::Response& h) {
                got = h;
                return false;  // a stream's body never ends: its head is all we need
            },
            [](std::string_view) { return false; });
    } catch (const net::HttpError&) {
        if (!got) throw;
    }
    return got ? *got : r;
}

RadioBrowserStation resolve_station_url(std::string_view raw_url) {
    const StationUrl url = normalize_station_url(raw_url);
    const std::string_view typed = trim_unicode(raw_url);
    const bool scheme_guessed = !has_web_scheme(typed);

    std::optional<net::HttpClient> built;
    try {
        built = net::builder()
                    .timeout(std::chrono::seconds(8))
                    .max_redirects(5)
                    .user_agent(net::catalogue_user_agent())
                    // The probe asks the station's own server, which may be an old-style one.
                    .accept_icy_status_line()
                    .build();
    } catch (const std::exception& e) {
        throw Error(std::string("HTTP-Client konnte nicht erstellt werden: ") + e.what());
    }
    const net::HttpClient& client = *built;

    StationUrl station = url;
    auto probe = probe_stream(client, url);
    if (!probe && scheme_guessed) {
        // Typed without a scheme: many stations' own servers speak plain HTTP only (an
        // Icecast on port 8000), and the address is the stream there.
        if (auto plain = parse_station_url("http://" + std::string(typed))) {
            if ((probe = probe_stream(client, *plain))) station = *plain;
        }
    }
    if (probe) {
        try {
            auto found = request_station_list(client, "/json/stations/byurl", {{"url", station.text}},
                                              StatusRule::Refuse4xx5xx);
            if (!found.empty()) {
                RadioBrowserStation s = std::move(found.front());
                s.url = station.text;
                // A playlist is where the address led, not a stream: the player reads streams
                // only, and the directory has resolved the playlist to its stream already.
                if (!s.url_resolved || s.url_resolved->empty() ||
                    !looks_like_playlist_url(probe->final_url, probe->content_type))
                    s.url_resolved = probe->final_url.text;
                return s;
            }
        } catch (const DirectoryFailure&) {
        }
        return standalone_record(station, *probe);
    }

    const auto names = station_name_from_url(url);
    if (names.empty()) throw Error("Aus der URL konnte kein Stationsname abgeleitet werden.");

    std::vector<RadioBrowserStation> found;
    // Offline, or with a directory that keeps silent, every search fails without an answer:
    // that, not "no station matches", is what the user needs to hear.
    bool directory_answered = false;
    std::optional<DirectoryFailure> unanswered;
    for (const auto& name : names) {
        try {
            auto page = request_station_list(client, "/json/stations/search",
                                             {{"name", name}, {"order", "votes"}, {"limit", "20"}},
                                             StatusRule::Refuse4xx5xx);
            directory_answered = true;
            std::move(page.begin(), page.end(), std::back_inserter(found));
        } catch (const DirectoryFailure& f) {
            if (f.kind == DirectoryFailure::Kind::Transport) unanswered = f;
            else directory_answered = true;
        }
    }
    if (!directory_answered && unanswered) throw Error(directory_failure_text(*unanswered));

    std::vector<std::pair<std::int64_t, std::size_t>> ranked;
    ranked.reserve(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) ranked.emplace_back(score_radio_candidate(found[i], url, names), i);
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

    const std::string host = to_lower_unicode(url.host);
    const RadioBrowserStation* previous = nullptr;
    for (const auto& [score, index] : ranked) {
        const auto& s = found[index];
        const bool repeat = previous && previous->url == s.url;
        previous = &s;
        if (repeat) continue;
        if (s.lastcheckok == 1) return s;
        if (s.homepage && to_lower_unicode(*s.homepage).find(host) != std::string::npos) return s;
    }
    throw Error("Keine passende Radio-Station gefunden. Du kannst Stream-URL und Namen manuell speichern.");
}

}  // namespace mavelin::radio
