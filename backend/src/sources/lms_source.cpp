#include "sources/lms_source.hpp"

#include <span>

#include "core/base64.hpp"
#include "core/hex.hpp"
#include "sources/answer_fields.hpp"
#include "sources/source_http.hpp"

namespace mavelin::sources {

namespace {

// The id as compact JSON with the double quotes at either end removed: a text id without
// its quotes, a numeric one as its digits.
std::string lms_id(const json& item) {
    const json* id = member_of(item, "id");
    if (!id) return {};
    std::string text = dump(*id);
    std::string_view v = text;
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return std::string(v);
}

// The named loop of a result, or null when it is missing or no array.
const json* loop_of(const json& result, std::string_view name) { return array_member(result, name); }

std::optional<double> duration_of(const json& item) {
    if (auto n = number_member(item, "duration")) return n;
    auto text = text_member(item, "duration");
    if (!text || text->empty()) return std::nullopt;
    try {
        std::size_t used = 0;
        double d = std::stod(*text, &used);
        if (used != text->size()) return std::nullopt;
        return d;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// What a track listing asks for of each track: artist, album, duration, year, track number,
// bit rate and artwork.
constexpr std::string_view kTrackTags = "tags:a,l,d,y,t,r,K";

}  // namespace

SourceArtist lms_artist_from_json(const json& item) {
    return {lms_id(item), text_member(item, "artist").value_or(""), std::nullopt};
}

SourceAlbum lms_album_from_json(std::string_view base, const json& item) {
    SourceAlbum a;
    a.id = lms_id(item);
    a.title = text_member(item, "album").value_or("");
    a.artist = text_member(item, "artist");
    if (auto art = text_member(item, "artwork_track_id")) a.cover_art_url = std::string(base) + "/music/" + *art + "/cover.jpg";
    a.year = int32_or_digits_member(item, "year");
    return a;
}

SourceTrack lms_track_from_json(std::string_view base, const json& item) {
    SourceTrack t;
    t.id = lms_id(item);
    t.title = text_member(item, "title").value_or("Untitled");
    t.artist = text_member(item, "artist");
    t.album = text_member(item, "album");
    t.duration = duration_of(item);
    t.year = int32_member(item, "year");
    t.track_number = int32_member(item, "tracknum");
    t.album_id = text_member(item, "album_id");
    t.artist_id = text_member(item, "artist_id");
    t.cover_art_url = std::string(base) + "/music/" + t.id + "/cover.jpg";
    t.bitrate = int32_or_digits_member(item, "bitrate");
    return t;
}

LmsSource::LmsSource(LmsConfig config)
    : config_(std::move(config)), base_(strip_trailing_slashes(config_.base_url)), client_(source_client()) {}

std::string LmsSource::display_name() const { return "LMS — " + config_.base_url; }

bool LmsSource::signs_in() const noexcept {
    return config_.username && !config_.username->empty() && config_.password;
}

json LmsSource::rpc(const json& command) const {
    net::Request request;
    request.method = "POST";
    request.url = base_ + "/jsonrpc.js";
    json body = json::object();
    body["id"] = 1;
    body["method"] = "slim.request";
    body["params"] = json::array({"", command});
    request.body = dump(body);
    request.headers.push_back({"content-type", "application/json"});
    if (signs_in()) {
        const std::string pair = *config_.username + ":" + *config_.password;
        request.headers.push_back(
            {"authorization",
             "Basic " + base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size()))});
        // The account goes where the address leads and no further, and along when the server
        // moves that address to HTTPS on the same host, which curl's own following drops it on.
        request.same_origin_redirects = true;
    }
    net::Response response;
    try {
        response = send_checked(client_, request);
    } catch (const net::HttpError& e) {
        throw transport_error(e, base_, "LMS RPC: ");
    }
    if (!response.success()) throw_http_status("LMS", response.status);
    json answer = decode_body(response.body);
    const json* result = member_of(answer, "result");
    if (!result) throw Error("LMS response has no result");
    return *result;
}

SourceTestResult LmsSource::test_connection() {
    const json result = rpc(json::array({"serverstatus", 0, 1}));
    SourceTestResult r;
    r.ok = true;
    r.server_version = text_member(result, "version").value_or("?");
    r.server_name = text_member(result, "serverurl");
    if (!r.server_name) {
        if (const json* info = member_of(result, "info")) r.server_name = text_member(*info, "server");
    }
    r.message = std::string(kConnectionOk);
    return r;
}

std::vector<SourceArtist> LmsSource::list_artists(std::uint64_t limit) {
    const json result = rpc(json::array({"artists", 0, limit}));
    std::vector<SourceArtist> out;
    if (const json* loop = loop_of(result, "artists_loop"))
        for (const auto& item : *loop) out.push_back(lms_artist_from_json(item));
    return out;
}

std::vector<SourceAlbum> LmsSource::artist_albums(std::string_view artist_id) {
    const json result =
        rpc(json::array({"albums", 0, 200, "artist_id:" + std::string(artist_id), "tags:l,y,a"}));
    std::vector<SourceAlbum> out;
    if (const json* loop = loop_of(result, "albums_loop"))
        for (const auto& item : *loop) out.push_back(lms_album_from_json(base_, item));
    return out;
}

std::vector<SourceTrack> LmsSource::album_tracks(std::string_view album_id) {
    const json result =
        rpc(json::array({"titles", 0, 500, "album_id:" + std::string(album_id), kTrackTags}));
    std::vector<SourceTrack> out;
    if (const json* loop = loop_of(result, "titles_loop"))
        for (const auto& item : *loop) out.push_back(lms_track_from_json(base_, item));
    return out;
}

std::vector<SourceTrack> LmsSource::search(std::string_view query, std::uint64_t limit) {
    // The server's "search" answers a track with its id and title alone ("track_id",
    // "track"): a list of bare titles, no artist or album to tell one recording from another,
    // and queue entries without them or a length. "titles" with a search term finds the same
    // tracks and answers each as the album listing does.
    const json result = rpc(json::array({"titles", 0, limit, "search:" + std::string(query), kTrackTags}));
    std::vector<SourceTrack> out;
    if (const json* loop = loop_of(result, "titles_loop"))
        for (const auto& item : *loop) out.push_back(lms_track_from_json(base_, item));
    return out;
}

std::string LmsSource::stream_url(std::string_view track_id) {
    // A server with a password guards its downloads as it does its RPC, and the player's
    // reader sends no header of ours: the account rides in the address, which the player
    // sends as Basic authentication to this server only (never to one it redirects to).
    std::string base = base_;
    if (const auto scheme_end = base.find("://"); signs_in() && scheme_end != std::string::npos)
        base.insert(scheme_end + 3, percent_encode(*config_.username) + ":" + percent_encode(*config_.password) + "@");
    return base + "/music/" + std::string(track_id) + "/download";
}

SourceTestResult configure_lms_source(const settings::SettingsDatabase& settings, std::string_view base_url,
                               const std::optional<std::string>& username, const std::optional<std::string>& password) {
    LmsConfig config;
    config.base_url = typed_server_address(base_url);
    if (username && !username->empty()) config.username = username;
    if (password && !password->empty()) config.password = password;
    LmsSource source(config);
    auto result = source.test_connection();
    save_source_config(settings, "lms", config);
    return result;
}

}  // namespace mavelin::sources
