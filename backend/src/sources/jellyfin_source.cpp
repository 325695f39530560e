#include "sources/jellyfin_source.hpp"

#include "core/hex.hpp"
#include "sources/answer_fields.hpp"
#include "sources/plex_signin.hpp"
#include "sources/source_http.hpp"
#include "sync/sync_context.hpp"

namespace mavelin::sources {

namespace {

// A member that is a non-empty array whose first element is a text.
std::optional<std::string> first_text(const json& item, std::string_view key) {
    const json* first = first_element(item, key);
    if (!first || !first->is_string()) return std::nullopt;
    return first->get<std::string>();
}

std::string image_url(const JellyfinConfig& config, std::string_view id) {
    return config.base_url + "/Items/" + percent_encode(id) + "/Images/Primary?api_key=" +
           percent_encode(config.access_token);
}

const json* items_of(const json& answer) { return array_member(answer, "Items"); }

// What the universal stream may send as the file itself, in the server's profile form
// (container, then "|" and the codecs allowed in it): the formats the player decodes over
// HTTP (audio/builtin_decoder.hpp). The server transcodes a file only when it matches
// none; without the list it matched none ever, and every track came as an MP3 made for
// this play: lossless files lossy, the file's tags gone and no byte ranges to seek in.
// Opus in Ogg is left out: the player's HTTP decoder does not take it, the server's MP3
// of it plays.
constexpr std::string_view kDirectContainers =
    "mp3,flac,ogg|vorbis,m4a|aac|alac,mp4|aac|alac,aac,wav,aiff";

}  // namespace

std::string jellyfin_device_id(const settings::SettingsDatabase& settings) {
    return std::string(kClientIdentifier) + "-" + sync::load_or_create_device_id(settings);
}

std::string emby_authorization(const std::optional<std::string>& token, std::string_view device_id) {
    std::string v = "MediaBrowser ";
    if (token) v += "Token=\"" + *token + "\", ";
    v += "Client=\"" + std::string(kProductName) + "\", Device=\"Desktop\", DeviceId=\"" + std::string(device_id) +
         "\", Version=\"4.0.0\"";
    return v;
}

SourceArtist jellyfin_artist_from_item(const json& item) {
    return {text_member(item, "Id").value_or(""), text_member(item, "Name").value_or(""),
            int32_member(item, "ChildCount")};
}

SourceAlbum jellyfin_album_from_item(const JellyfinConfig& config, const json& item) {
    SourceAlbum a;
    auto id = text_member(item, "Id");
    a.id = id.value_or("");
    a.title = text_member(item, "Name").value_or("");
    a.artist = text_member(item, "AlbumArtist");
    if (id) a.cover_art_url = image_url(config, *id);
    a.year = int32_member(item, "ProductionYear");
    a.track_count = int32_member(item, "ChildCount");
    return a;
}

SourceTrack jellyfin_track_from_item(const JellyfinConfig& config, const json& item) {
    SourceTrack t;
    t.id = text_member(item, "Id").value_or("");
    t.title = text_member(item, "Name").value_or("Untitled");
    t.artist = first_text(item, "Artists");
    t.album = text_member(item, "Album");
    if (auto ticks = int64_member(item, "RunTimeTicks")) t.duration = static_cast<double>(*ticks) / 10'000'000.0;
    t.year = int32_member(item, "ProductionYear");
    t.genre = first_text(item, "Genres");
    t.track_number = int32_member(item, "IndexNumber");
    t.disc_number = int32_member(item, "ParentIndexNumber");
    t.album_id = text_member(item, "AlbumId");
    t.artist_id = text_member(item, "AlbumArtistId");
    t.cover_art_url = image_url(config, t.id);
    if (const json* source = first_element(item, "MediaSources"))
        if (auto bps = int64_member(*source, "Bitrate")) t.bitrate = low32(*bps / 1000);
    t.file_format = text_member(item, "Container");
    return t;
}

JellyfinSource::JellyfinSource(JellyfinConfig config, bool is_emby, std::string device_id)
    : config_(std::move(config)), client_(source_client()), is_emby_(is_emby), device_id_(std::move(device_id)) {}

std::string JellyfinSource::display_name() const {
    return (is_emby_ ? "Emby — " : "Jellyfin — ") + config_.base_url;
}

json JellyfinSource::get(const std::string& path) const {
    net::Request request;
    request.url = config_.base_url + path;
    request.headers = {{"X-Emby-Authorization", emby_authorization(config_.access_token, device_id_)},
                       {"X-Emby-Token", config_.access_token}};
    request.same_origin_redirects = true;
    net::Response response;
    try {
        response = send_checked(client_, request);
    } catch (const net::HttpError& e) {
        throw transport_error(e, config_.base_url, path + ": ");
    }
    if (!response.success()) throw_http_status(path, response.status);
    return decode_body(response.body);
}

SourceTestResult JellyfinSource::test_connection() {
    const json answer = get("/System/Info");
    SourceTestResult r;
    r.ok = true;
    r.server_name = text_member(answer, "ServerName");
    if (!r.server_name) r.server_name = config_.server_name;
    r.server_version = text_member(answer, "Version");
    if (!r.server_version) r.server_version = config_.server_version;
    r.message = std::string(kConnectionOk);
    return r;
}

std::vector<SourceArtist> JellyfinSource::list_artists(std::uint64_t limit) {
    const json answer = get("/Users/" + config_.user_id + "/Items?IncludeItemTypes=MusicArtist&Recursive=true&Limit=" +
                            std::to_string(limit) + "&SortBy=SortName");
    std::vector<SourceArtist> out;
    if (const json* items = items_of(answer))
        for (const auto& i : *items) out.push_back(jellyfin_artist_from_item(i));
    return out;
}

std::vector<SourceAlbum> JellyfinSource::artist_albums(std::string_view artist_id) {
    const json answer = get("/Users/" + config_.user_id + "/Items?IncludeItemTypes=MusicAlbum&AlbumArtistIds=" +
                            percent_encode(artist_id) + "&Recursive=true&SortBy=PremiereDate,SortName");
    std::vector<SourceAlbum> out;
    if (const json* items = items_of(answer))
        for (const auto& i : *items) out.push_back(jellyfin_album_from_item(config_, i));
    return out;
}

std::vector<SourceTrack> JellyfinSource::tracks_of(const json& answer) const {
    std::vector<SourceTrack> out;
    if (const json* items = items_of(answer)) {
        out.reserve(items->size());
        for (const auto& i : *items) out.push_back(jellyfin_track_from_item(config_, i));
    }
    return out;
}

std::vector<SourceTrack> JellyfinSource::album_tracks(std::string_view album_id) {
    return tracks_of(get("/Users/" + config_.user_id + "/Items?ParentId=" + percent_encode(album_id) +
                         "&SortBy=ParentIndexNumber,IndexNumber"));
}

std::vector<SourceTrack> JellyfinSource::search(std::string_view query, std::uint64_t limit) {
    return tracks_of(get("/Users/" + config_.user_id + "/Items?SearchTerm=" + percent_encode(query) +
                         "&IncludeItemTypes=Audio&Recursive=true&Limit=" + std::to_string(limit)));
}

std::string JellyfinSource::stream_url(std::string_view track_id) {
    return config_.base_url + "/Audio/" + percent_encode(track_id) + "/universal?UserId=" +
           percent_encode(config_.user_id) + "&api_key=" + percent_encode(config_.access_token) +
           "&MaxStreamingBitrate=1411000&Container=" + percent_encode(kDirectContainers);
}

JellyfinConfig jellyfin_authenticate(std::string_view base_url, const std::string& username, const std::string& password,
                                     std::string_view device_id) {
    const auto client = strict_client(kSourceRequestTimeout);
    const std::string base = typed_server_address(base_url);
    net::Request request;
    request.method = "POST";
    request.url = base + "/Users/AuthenticateByName";
    json body = json::object();
    body["Pw"] = password;
    body["Username"] = username;
    request.body = dump(body);
    request.headers = {{"Content-Type", "application/json"}, {"X-Emby-Authorization", emby_authorization(std::nullopt, device_id)}};
    // A 307 or 308 sends the body again, password and all: only to the server typed. A
    // redirect elsewhere (a proxy moving plain HTTP to HTTPS included) also ends every
    // later request of the source, which follows none: it is refused here, where the
    // address can still be corrected, not after a sign-in that seemed to work.
    request.same_origin_redirects = true;
    net::Response response;
    try {
        response = send_checked(client, request);
    } catch (const net::HttpError& e) {
        throw transport_error(e, base, "Auth request failed: ");
    }
    if (!response.success()) {
        // A refused sign-in is reported by its status: Emby answers a wrong password in
        // plain text and Jellyfin with an empty body, and a reader's complaint about either
        // would hide that the password was wrong.
        std::optional<std::string> message;
        try {
            message = text_member(decode_body(response.body), "ErrorMessage");
        } catch (const Error&) {
        }
        throw Error(net::status_description(response.status) + ": " + message.value_or("auth failed"));
    }
    const json answer = decode_body(response.body);
    auto token = text_member(answer, "AccessToken");
    if (!token) throw Error("missing AccessToken");
    // The token goes verbatim into header values of every later request.
    if (!is_header_safe(*token)) throw Error("invalid AccessToken");
    const json* user = member_of(answer, "User");
    auto user_id = user ? text_member(*user, "Id") : std::nullopt;
    if (!user_id) throw Error("missing User.Id");
    return {base, *user_id, *token, text_member(answer, "ServerName"), text_member(answer, "ServerVersion")};
}

SourceTestResult configure_jellyfin_kind(const settings::SettingsDatabase& settings, std::string_view kind,
                                         std::string_view base_url, const std::string& username,
                                         const std::string& password) {
    auto config = jellyfin_authenticate(base_url, username, password, jellyfin_device_id(settings));
    save_source_config(settings, kind, config);
    return {true, config.server_name, config.server_version, "Login erfolgreich"};
}

}  // namespace mavelin::sources
