/*
 * Serves the music source calls for Plex by sending a GET for each listing, search or stream
 * lookup and mapping the JSON that comes back. Requests go through PlexSource::get, which adds the
 * token, turns failures into Error texts and decodes the body; the free functions then each map a
 * single "Metadata" entry. The "ratingKey" ids handed out in one answer are what the caller passes
 * back for the next step, from artist to albums to tracks to a stream address. Between calls the
 * source holds just its configuration and HTTP client.
 */
#include "sources/plex_source.hpp"

#include "core/hex.hpp"
#include "sources/answer_fields.hpp"
#include "sources/source_http.hpp"

namespace mavelin::sources {

namespace {

// The entries of a listing: "MediaContainer"."Metadata" when it is an array.
const json* metadata_of(const json& answer) {
    // Null covers a missing container as well as a missing list; the callers take both for an
    // empty listing, not an error.
    const json* container = member_of(answer, "MediaContainer");
    return container ? array_member(*container, "Metadata") : nullptr;
}

std::optional<double> plex_duration(const json& entry) {
    // Milliseconds become seconds: 215500 gives 215.5. Zero or a negative value counts as unknown.
    auto ms = int64_member(entry, "duration");
    if (!ms || *ms <= 0) return std::nullopt;
    return static_cast<double>(*ms) / 1000.0;
}

// The server names a track's album artist "grandparentTitle" (the track's parent is its
// album, the album's its artist) and the track's own artist, where it differs, such as on a
// compilation, "originalTitle": a hit of a sampler by "Various Artists" is by whoever sings
// it, and so is its play.
std::optional<std::string> plex_track_artist(const json& entry) {
    // An empty "originalTitle" must not win, or the track would lose the album artist it can fall
    // back to.
    if (auto own = text_member(entry, "originalTitle"); own && !own->empty()) return own;
    return text_member(entry, "grandparentTitle");
}

}  // namespace

std::optional<std::string> plex_art_url(const PlexConfig& config, const json& entry) {
    auto thumb = text_member(entry, "thumb");
    if (!thumb) return std::nullopt;
    // The token is escaped so that a character such as "&" cannot cut the query value short. The
    // finished address contains the token and is as secret as the token itself.
    return config.server_url + *thumb + "?X-Plex-Token=" + percent_encode(config.auth_token);
}

SourceArtist plex_artist_from_metadata(const json& entry) {
    return {text_member(entry, "ratingKey").value_or(""), text_member(entry, "title").value_or(""),
            int32_member(entry, "childCount")};
}

SourceAlbum plex_album_from_metadata(const PlexConfig& config, const json& entry) {
    SourceAlbum a;
    a.id = text_member(entry, "ratingKey").value_or("");
    a.title = text_member(entry, "title").value_or("");
    // An album's parent is its artist, whereas a track's parent is its album, so the same member
    // fills different fields in the two mappings.
    a.artist = text_member(entry, "parentTitle");
    a.cover_art_url = plex_art_url(config, entry);
    a.year = int32_member(entry, "year");
    a.track_count = int32_member(entry, "leafCount");
    return a;
}

SourceTrack plex_track_from_metadata(const PlexConfig& config, const json& entry) {
    SourceTrack t;
    t.id = text_member(entry, "ratingKey").value_or("");
    // Just an absent title gets the placeholder; an empty one is kept.
    t.title = text_member(entry, "title").value_or("Untitled");
    t.artist = plex_track_artist(entry);
    t.album = text_member(entry, "parentTitle");
    t.duration = plex_duration(entry);
    t.year = int32_member(entry, "year");
    if (const json* genre = first_element(entry, "Genre")) t.genre = text_member(*genre, "tag");
    t.track_number = int32_member(entry, "index");
    t.disc_number = int32_member(entry, "parentIndex");
    t.album_id = text_member(entry, "parentRatingKey");
    t.artist_id = text_member(entry, "grandparentRatingKey");
    t.cover_art_url = plex_art_url(config, entry);
    // The first "Media" is also the one stream_url plays, so bitrate and format describe the file
    // that is heard.
    if (const json* media = first_element(entry, "Media")) {
        t.bitrate = int32_member(*media, "bitrate");
        t.file_format = text_member(*media, "container");
    }
    return t;
}

PlexSource::PlexSource(PlexConfig config) : config_(std::move(config)), client_(source_client()) {}

std::string PlexSource::display_name() const {
    return "Plex — " + config_.server_name.value_or(config_.server_url);
}

json PlexSource::get(const std::string& path) const {
    net::Request request;
    request.url = config_.server_url + path;
    request.headers = {{"Accept", "application/json"}, {"X-Plex-Token", config_.auth_token}};
    // Keeps the token header from following a redirect to another host.
    request.same_origin_redirects = true;
    net::Response response;
    try {
        response = send_checked(client_, request);
    } catch (const net::HttpError& e) {
        // The path appears just in failures that transport_error has no wording of its own for;
        // the others name the server.
        throw transport_error(e, config_.server_url, path + ": ");
    }
    // Comes before decoding, because the body of an error status need not be JSON.
    if (!response.success()) throw_http_status(path, response.status);
    return decode_body(response.body);
}

SourceTestResult PlexSource::test_connection() {
    const json answer = get("/");
    const json* container = member_of(answer, "MediaContainer");
    SourceTestResult r;
    // Reaching this line is the test: get has thrown on any transport, status or decoding failure.
    // The stored name and version fill in for what the answer lacks.
    r.ok = true;
    r.server_name = container ? text_member(*container, "friendlyName") : std::nullopt;
    if (!r.server_name) r.server_name = config_.server_name;
    r.server_version = container ? text_member(*container, "version") : std::nullopt;
    if (!r.server_version) r.server_version = config_.server_version;
    r.message = std::string(kConnectionOk);
    return r;
}

std::vector<SourceArtist> PlexSource::list_artists(std::uint64_t limit) {
    if (!config_.music_section_id) throw Error("Kein Music-Section auf diesem Server");
    // Type 8 asks for artists. The limit is sent as the page size from offset 0, so this is the
    // first page and nothing is cut afterwards.
    const json answer = get("/library/sections/" + percent_encode(*config_.music_section_id) +
                            "/all?type=8&X-Plex-Container-Size=" + std::to_string(limit) + "&X-Plex-Container-Start=0");
    std::vector<SourceArtist> out;
    if (const json* entries = metadata_of(answer))
        for (const auto& e : *entries) out.push_back(plex_artist_from_metadata(e));
    return out;
}

std::vector<SourceAlbum> PlexSource::artist_albums(std::string_view artist_id) {
    const json answer = get("/library/metadata/" + percent_encode(artist_id) + "/children");
    std::vector<SourceAlbum> out;
    if (const json* entries = metadata_of(answer))
        for (const auto& e : *entries) out.push_back(plex_album_from_metadata(config_, e));
    return out;
}

std::vector<SourceTrack> PlexSource::album_tracks(std::string_view album_id) {
    const json answer = get("/library/metadata/" + percent_encode(album_id) + "/children");
    std::vector<SourceTrack> out;
    if (const json* entries = metadata_of(answer))
        for (const auto& e : *entries) out.push_back(plex_track_from_metadata(config_, e));
    return out;
}

std::vector<SourceTrack> PlexSource::search(std::string_view query, std::uint64_t limit) {
    const json answer = get("/search?query=" + percent_encode(query) + "&limit=" + std::to_string(limit));
    // The server-wide search takes "limit" as a wish: a server that passes it over answers
    // every match, and a short query became a list of thousands of hits.
    std::vector<SourceTrack> out;
    if (const json* entries = metadata_of(answer))
        for (const auto& e : *entries) {
            // Counts kept tracks, not entries read: with limit 2, an artist followed by three
            // tracks gives the first two tracks. Limit 0 gives none.
            if (out.size() >= limit) break;
            if (text_member(e, "type") == "track") out.push_back(plex_track_from_metadata(config_, e));
        }
    return out;
}

std::string PlexSource::stream_url(std::string_view track_id) {
    const json answer = get("/library/metadata/" + percent_encode(track_id));
    const json* container = member_of(answer, "MediaContainer");
    // A gap at any level passes null down the chain, so every incomplete answer ends in the one
    // error below.
    const json* entry = container ? first_element(*container, "Metadata") : nullptr;
    const json* media = entry ? first_element(*entry, "Media") : nullptr;
    const json* part = media ? first_element(*media, "Part") : nullptr;
    auto key = part ? text_member(*part, "key") : std::nullopt;
    if (!key) throw Error("Keine Audio-Part gefunden");
    return config_.server_url + *key + "?X-Plex-Token=" + percent_encode(config_.auth_token);
}

}  // namespace mavelin::sources
