#include "integrations/release_enrichment.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <thread>

#include "audio/quillet_bridge.hpp"
#include "core/ascii.hpp"
#include "core/text.hpp"
#include "integrations/metadata_edits.hpp"
#include "integrations/musicbrainz.hpp"
#include "net/http_client.hpp"
#include "net/service_hosts.hpp"
#include "platform/path_policy.hpp"
#include "stats/analysis_tables.hpp"
#include "stats/metadata_changes.hpp"

namespace mavelin::integrations {

namespace {

const json* member_of(const json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> text_at(const json& obj, const char* key) {
    const json* v = member_of(obj, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// A text the service may send empty: an empty one counts as none.
std::optional<std::string> nonempty_text_at(const json& obj, const char* key) {
    auto t = text_at(obj, key);
    if (t && t->empty()) return std::nullopt;
    return t;
}

std::vector<std::string> strings_of(const json* v) {
    std::vector<std::string> out;
    if (!v || !v->is_array()) return out;
    for (const auto& e : *v)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

// A list field is absent or non-empty, never an empty list.
std::optional<std::vector<std::string>> list_at(const json& obj, const char* key) {
    auto list = strings_of(member_of(obj, key));
    if (list.empty()) return std::nullopt;
    return list;
}

std::optional<std::uint64_t> unsigned_at(const json& obj, const char* key) {
    const json* v = member_of(obj, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

// The counts keep the low 32 bits of the integer the service sent.
std::optional<std::uint32_t> count_at(const json& obj, const char* key) {
    auto v = unsigned_at(obj, key);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

// "1999" or "+1999"; nothing else, and nothing beyond 32 bits.
std::optional<std::uint32_t> year_at(const json& obj, const char* key) {
    auto t = text_at(obj, key);
    if (!t) return std::nullopt;
    std::string_view s = *t;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

std::vector<std::string> collect_texts(const json& entries, const char* key) {
    std::vector<std::string> out;
    if (!entries.is_array()) return out;
    for (const auto& e : entries)
        if (auto t = text_at(e, key)) out.push_back(std::move(*t));
    return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string join(const std::vector<std::string>& parts, std::string_view sep, std::size_t from = 0) {
    std::string out;
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (i > from) out += sep;
        out += parts[i];
    }
    return out;
}

// Every request of the enrichment: its own client with the short time-out and the
// catalogue agent. Throws when the HTTP library cannot be set up.
net::HttpClient enrichment_client() {
    return net::builder()
        .connect_timeout(kEnrichRequestTimeout)
        .timeout(kEnrichRequestTimeout)
        .user_agent(net::catalogue_user_agent())
        .build();
}

// The parsed body of a 2xx answer, else nothing (a failure the caller words or skips).
Result<json> get_json(const net::HttpClient& client, const std::string& url) {
    net::Response resp;
    try {
        resp = client.get(url);
    } catch (const std::exception& e) {
        return fail(std::string("Discogs-Anfrage fehlgeschlagen: ") + e.what());
    }
    if (!resp.success()) return fail("Discogs antwortete " + net::status_text(resp.status));
    auto body = parse_lenient(resp.body);
    if (!body) return fail("Discogs-Antwort ist kein JSON");
    return std::move(*body);
}

// Whether a hit's credit, the part of its title before " - " ("Artist - Release"), names
// the artist: alone, or first of several joined ("Artist & Guest"), ignoring ASCII case and
// what the catalogue adds to a name, its number among several of the name ("Artist (2)")
// and the star of a credit under another spelling ("Artist*").
bool credited_to(const json& hit, std::string_view artist) {
    const auto title = text_at(hit, "title");
    if (!title || artist.empty()) return false;
    const auto dash = title->find(" - ");
    if (dash == std::string::npos) return false;
    std::string credit;
    const std::string_view raw = std::string_view(*title).substr(0, dash);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '*') continue;
        if (raw[i] == ' ' && i + 2 < raw.size() && raw[i + 1] == '(') {
            std::size_t j = i + 2;
            while (j < raw.size() && raw[j] >= '0' && raw[j] <= '9') ++j;
            if (j > i + 2 && j < raw.size() && raw[j] == ')') {
                i = j;
                continue;
            }
        }
        credit += raw[i];
    }
    credit = ascii_lower(credit);
    const std::string name = ascii_lower(artist);
    if (!credit.starts_with(name)) return false;
    const std::string_view rest = std::string_view(credit).substr(name.size());
    if (rest.empty()) return true;
    for (std::string_view joiner : {" & ", ", ", " and ", " + ", " / ", " x ", " vs", " feat", " ft.", " with "})
        if (rest.starts_with(joiner)) return true;
    return false;
}

bool has_results(const json& answer) {
    const json* r = member_of(answer, "results");
    return r && r->is_array() && !r->empty();
}

// The hit of the track's own release. Discogs ranks a song's samplers beside it, a
// greatest-hits set often first; taken, its year and date went into the file as when the
// song came out. The first hit whose formats name no compilation, else the first.
const json& own_release_hit(const json& results) {
    for (const auto& hit : results) {
        const auto formats = strings_of(member_of(hit, "format"));
        if (std::find(formats.begin(), formats.end(), "Compilation") == formats.end()) return hit;
    }
    return results.front();
}

// Which of the found genre and year the file keeps as the user has it. Every play looks
// the track up again, so a genre or year the user typed in the tag dialog (or took from a
// suggestion) was written over by the catalogue's on the next play, and one they took back
// with the undo came back with it. The log tells: the newest write that set the field
// either still shows in the file and set something else than the lookup found the time
// before (it was not the lookup's own), or was undone and set just what is found now.
struct KeptByUser {
    bool genre = false, year = false;
};

KeptByUser kept_by_user(stats::StatsDatabase& db, const std::string& path, const TagFields& found) noexcept {
    std::vector<stats::MetadataChange> log;
    stats::CachedGenresAndYear earlier;
    try {
        // A row another program left unreadable says nothing of the user's own writes; it
        // must not cost them every edit the other rows show.
        log = stats::tag_changes_of(db, path, stats::Unreadable::Skip);
        earlier = stats::cached_genres_and_year(db, path);
    } catch (const std::exception&) {
        return {};
    }
    const TagSnapshot now = read_tag_snapshot(path);
    auto kept = [&](auto field, const auto& found_value, const auto& found_before) {
        for (const auto& c : log) {
            TagSnapshot set;
            try {
                set = parse_snapshot(c.new_value.value_or(""));
            } catch (const Error&) {
                continue;
            }
            if (!(set.*field)) continue;
            if (c.undone) return set.*field == found_value;
            return shown_once_written(path, set).*field == now.*field && set.*field != found_before;
        }
        return false;
    };
    const std::optional<std::uint32_t> year_before =
        earlier.year && *earlier.year >= 0 && *earlier.year <= std::numeric_limits<std::uint32_t>::max()
            ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*earlier.year))
            : std::nullopt;
    return {found.genre && kept(&TagSnapshot::genre, found.genre, earlier.genres),
            found.year && kept(&TagSnapshot::year, found.year, year_before)};
}

}  // namespace

void real_sleep(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

std::string normalize_artist_name(std::string_view name) {
    std::string s(name);
    for (;;) {
        const auto open = s.find('(');
        if (open == std::string::npos) break;
        const auto close = s.find(')', open);
        if (close == std::string::npos) break;
        s.erase(open, close - open + 1);
    }
    for (std::string_view word : {"feat.", "ft.", "featuring", "prod.", "produced by"}) {
        const std::string lower = ascii_lower(s);
        const auto at = lower.find(word);
        if (at != std::string::npos) s.resize(at);
    }
    return std::string(trim_unicode(s));
}

std::vector<std::string> collect_json_names(const json& entries) { return collect_texts(entries, "name"); }
std::vector<std::string> collect_json_uris(const json& entries) { return collect_texts(entries, "uri"); }

void read_discogs_hit(const json& hit, EnrichedMetadata& m) {
    if (!hit.is_object()) return;
    m.genres = list_at(hit, "genre");
    m.styles = list_at(hit, "style");
    const auto labels = strings_of(member_of(hit, "label"));
    if (!labels.empty()) m.label = labels.front();
    m.catalog_number = text_at(hit, "catno");
    m.country = text_at(hit, "country");
    m.year = year_at(hit, "year");
    m.release_title = text_at(hit, "title");
    m.thumb_url = nonempty_text_at(hit, "thumb");
    m.cover_image_url = nonempty_text_at(hit, "cover_image");
    // Only a path on the site: a value that does not start with "/" could move the link
    // to another host ("@host/...").
    if (auto uri = text_at(hit, "uri"); uri && !uri->empty() && uri->front() == '/')
        m.discogs_url = net::service_base(net::Service::DiscogsSite) + *uri;
    const auto formats = strings_of(member_of(hit, "format"));
    if (!formats.empty()) m.format = formats.front();
    if (formats.size() >= 2) m.format_details = join(formats, ", ", 1);
    m.discogs_release_id = unsigned_at(hit, "id");
}

void read_discogs_release(const json& d, EnrichedMetadata& m) {
    if (!d.is_object()) return;
    if (auto g = list_at(d, "genres")) m.genres = std::move(g);
    if (auto s = list_at(d, "styles")) m.styles = std::move(s);
    if (const json* community = member_of(d, "community")) {
        if (auto v = count_at(*community, "have")) m.discogs_have = v;
        if (auto v = count_at(*community, "want")) m.discogs_want = v;
        if (const json* rating = member_of(*community, "rating")) {
            if (const json* avg = member_of(*rating, "average"); avg && avg->is_number())
                m.discogs_rating = avg->get<double>();
            if (auto v = count_at(*rating, "count")) m.discogs_rating_count = v;
        }
    }
    if (const json* credits = member_of(d, "extraartists"); credits && credits->is_array()) {
        std::vector<std::string> producers, writers;
        for (const auto& c : *credits) {
            const std::string name = text_at(c, "name").value_or("");
            const std::string role = ascii_lower(text_at(c, "role").value_or(""));
            if (contains(role, "producer") || contains(role, "mixed")) producers.push_back(name);
            if (contains(role, "written") || contains(role, "composed") || contains(role, "songwriter"))
                writers.push_back(name);
        }
        if (!producers.empty()) m.producers = std::move(producers);
        if (!writers.empty()) m.writers = std::move(writers);
    }
    if (const json* companies = member_of(d, "companies"); companies && companies->is_array())
        for (const auto& c : *companies)
            if (contains(text_at(c, "entity_type_name").value_or(""), "Recorded At"))
                m.recorded_at = text_at(c, "name");
    if (const json* images = member_of(d, "images"); images && images->is_array())
        for (const auto& img : *images)
            if (text_at(img, "type") == "primary") {
                if (!m.cover_image_url) m.cover_image_url = text_at(img, "uri");
                break;
            }
    if (const json* videos = member_of(d, "videos")) {
        auto uris = collect_json_uris(*videos);
        if (!uris.empty()) m.youtube_urls = std::move(uris);
    }
    if (const json* artists = member_of(d, "artists"); artists && artists->is_array() && !artists->empty())
        m.discogs_artist_id = unsigned_at(artists->front(), "id");
    if (auto released = text_at(d, "released")) m.release_date = audio::known_date_part(std::move(*released));
}

void read_musicbrainz_enrichment(const json& answer, EnrichedMetadata& m) {
    const json* recs = member_of(answer, "recordings");
    if (!recs || !recs->is_array() || recs->empty()) return;
    const json& first = recs->front();
    if (const json* tags = member_of(first, "tags")) {
        auto names = collect_json_names(*tags);
        if (!names.empty()) m.tags = std::move(names);
    }
    // The link is to the release the recording first came out on, as identification proposes.
    if (const json* releases = member_of(first, "releases"))
        if (const json* original = original_release(*releases))
            if (auto id = text_at(*original, "id"))
            m.musicbrainz_url = net::service_base(net::Service::MusicBrainzSite) + "/release/" + *id;
}

Result<json> discogs_search(const net::HttpClient& client, std::string_view query) {
    return get_json(client, net::service_base(net::Service::DiscogsApi) + "/database/search?" +
                                net::form_encode({{"q", std::string(query)}, {"type", "release"}, {"per_page", "5"}}));
}

namespace {

// What the enrichment found, and whether its release was found for this track: a hit of
// the second search, for the artist alone, is some release of the artist's, which tells
// their genres but not when this track came out.
struct Enrichment {
    EnrichedMetadata meta;
    bool release_of_track = false;
    bool discogs_answered = false;  // false: Discogs could not be asked, or found nothing
    // The search found a release whose detail could not be had this time (its rate limit):
    // nothing new about the fields only the detail gives.
    bool detail_missing = false;
    // false: no answer with a recording list (none at all, its rate limit's error, a page of
    // something in between), which says nothing about the recording
    bool musicbrainz_answered = false;
};

Result<Enrichment> discogs_stage(std::string_view artist, std::string_view title, const Sleeper& sleep) {
    std::optional<net::HttpClient> client;
    try {
        client = enrichment_client();
    } catch (const std::exception& e) {
        return fail(std::string("HTTP-Client: ") + e.what());
    }
    const std::string a = normalize_artist_name(artist);
    const std::string t = normalize_artist_name(title);
    // An empty search matches the whole catalogue: its first hit is any release at all.
    if (a.empty() && t.empty()) return fail("Discogs: nichts gefunden");
    // A title that is all brackets ("(Intro)") leaves the artist alone to search for: what
    // that finds is some release of theirs, not the track's, and asking twice finds no more.
    const bool artist_alone = t.empty();
    auto answer = discogs_search(*client, artist_alone ? a : a.empty() ? t : a + " " + t);
    if (!answer) return fail(answer.error());
    Enrichment found;
    found.release_of_track = !artist_alone && has_results(answer.value());
    if (!has_results(answer.value())) {
        // Nothing else to search for: the artist was searched already, or there is none.
        if (artist_alone || a.empty()) return fail("Discogs: nichts gefunden");
        sleep(kDiscogsPause);
        answer = discogs_search(*client, a);
        if (!answer) return fail(answer.error());
        if (!has_results(answer.value())) return fail("Discogs: nichts gefunden");
    }
    const json* results = &answer.value()["results"];
    // Searched for the artist alone, the catalogue finds whatever holds the name, someone
    // else's "Artist - Mirage" as readily as a release of theirs; another's genres would go
    // into the file. Only releases credited to the artist count.
    json theirs = json::array();
    if (!found.release_of_track) {
        for (const auto& hit : *results)
            if (credited_to(hit, a)) theirs.push_back(hit);
        if (theirs.empty()) return fail("Discogs: nichts gefunden");
        results = &theirs;
    }
    EnrichedMetadata& m = found.meta;
    read_discogs_hit(own_release_hit(*results), m);
    if (m.discogs_release_id) {
        sleep(kDiscogsPause);
        auto detail = get_json(*client, net::service_base(net::Service::DiscogsApi) + "/releases/" +
                                            std::to_string(*m.discogs_release_id));
        // A detail that cannot be had leaves what the hit gave.
        if (detail)
            read_discogs_release(detail.value(), m);
        else
            found.detail_missing = true;
    }
    return found;
}

Enrichment enrich_track(std::string_view artist, std::string_view title, const Sleeper& sleep) {
    auto discogs = discogs_stage(artist, title, sleep);
    const bool answered = discogs.ok();
    Enrichment found = answered ? std::move(discogs).value() : Enrichment{};
    found.discogs_answered = answered;
    EnrichedMetadata& m = found.meta;
    sleep(kMusicBrainzPause);
    std::optional<net::HttpClient> client;
    try {
        client = enrichment_client();
    } catch (const std::exception&) {
        return found;
    }
    // The names as given, unshortened: the recording search matches them as phrases.
    const std::string query = "recording:" + search_phrase(title) + " AND artist:" + search_phrase(artist);
    net::Response resp;
    try {
        resp = musicbrainz_get(*client, "/ws/2/recording?" +
                                            net::form_encode({{"query", query}, {"fmt", "json"}, {"limit", "3"}}));
    } catch (const std::exception&) {
        return found;
    }
    // The status plays no part: an error page is no JSON, and JSON without recordings
    // gives nothing.
    if (auto body = parse_lenient(resp.body)) {
        const json* recs = member_of(*body, "recordings");
        found.musicbrainz_answered = recs && recs->is_array();
        read_musicbrainz_enrichment(*body, m);
    }
    return found;
}

}  // namespace

Result<EnrichedMetadata> enrich_from_discogs(std::string_view artist, std::string_view title, const Sleeper& sleep) {
    auto found = discogs_stage(artist, title, sleep);
    if (!found) return fail(found.error());
    return std::move(found).value().meta;
}

EnrichedMetadata enrich_track_metadata(std::string_view artist, std::string_view title, const Sleeper& sleep) {
    return enrich_track(artist, title, sleep).meta;
}

Result<EnrichedMetadata> enrich_and_apply_task(std::string_view artist, std::string_view title,
                                               const std::string& path, bool write_to_file, stats::StatsDatabase& db,
                                               const Sleeper& sleep) {
    // A track of a music server, a paired device or a web stream has no file here to take
    // tags: its release data is cached all the same, as for a file it is when nothing
    // would be written.
    const bool to_file = write_to_file && platform::is_local_path(path);
    // The lookup takes seconds. The track's tags saved meanwhile (in the tag dialog, by
    // another tagger) are newer than what it finds, and are not written over.
    const TagSnapshot before = to_file ? read_tag_snapshot(path) : TagSnapshot{};
    const std::string tags_before = snapshot_text(before);
    Enrichment found = enrich_track(artist, title, sleep);
    EnrichedMetadata& meta = found.meta;
    // A file that cannot take the tags (made read-only, on a read-only share, a format
    // without a tag) still has its release found: thrown away, it would be looked up again
    // on every play and never reach what reads the cache.
    std::optional<std::string> write_failure;
    if (to_file && meta.genres && snapshot_text(read_tag_snapshot(path)) == tags_before) {
        TagFields fields;
        fields.genre = join(*meta.genres, ", ");
        // Another release's year and date would replace the file's own with wrong ones.
        if (found.release_of_track) {
            fields.year = meta.year;
            fields.date = meta.release_date;
        }
        // Discogs knows only the year (or month) of many releases: a file whose date says
        // the day within it keeps that day.
        if (const auto date = before.items.find("DATE");
            fields.date && date != before.items.end() && !date->second.empty() &&
            date->second.front().starts_with(*fields.date + "-"))
            fields.date.reset();
        const KeptByUser mine = kept_by_user(db, path, fields);
        if (mine.genre) fields.genre.reset();
        // The date tells the year too: one the user gave stays with it.
        if (mine.year) {
            fields.year.reset();
            fields.date.reset();
        }
        // Every play of the track looks it up again: a rewrite of what the file already says
        // would copy the whole file for nothing and log a change that then stands in the
        // way of undoing the user's own edit before it.
        const bool anything = fields.genre || fields.year || fields.date;
        if (anything && !tags_already_hold(path, fields)) {
            if (auto written = write_logged_tags(db, path, fields); !written) write_failure = written.error();
        }
    }
    try {
        // A catalogue out of reach this time (a time-out, its rate limit) is no news about the
        // release: what it found before stays beside what the other one tells now.
        stats::save_discogs_cache(db, path, meta,
                                  found.discogs_answered && !found.detail_missing ? stats::Absent::Null
                                                                                  : stats::Absent::KeepEarlier,
                                  found.musicbrainz_answered ? stats::Absent::Null : stats::Absent::KeepEarlier);
    } catch (const std::exception& e) {
        if (!write_failure) return fail(std::string("Discogs-Cache konnte nicht gespeichert werden: ") + e.what());
    }
    if (write_failure) return fail(*write_failure);
    return meta;
}

}  // namespace mavelin::integrations
