#pragma once
// The Jellyfin and Emby source: the two servers speak one API, so one implementation
// serves both, told apart only by its kind, its label and the key its connection is
// stored under. A sign-in exchanges user name and password for an access token once;
// the password is never stored.
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "sources/music_source.hpp"
#include "sources/source_config.hpp"

namespace mavelin::sources {

struct JellyfinConfig {
    std::string base_url;
    std::string user_id;
    std::string access_token;
    std::optional<std::string> server_name;
    std::optional<std::string> server_version;
};
MAVELIN_RECORD(JellyfinConfig, base_url, user_id, access_token, server_name, server_version)
template <>
struct ConfigTraits<JellyfinConfig> {
    static constexpr std::string_view name = "JellyfinConfig";
    static constexpr std::size_t fields = 5;
};

// The "DeviceId" this installation signs in and asks with: the server keeps one sign-in
// per user and device id and ends the user's earlier ones of the same id at each sign-in,
// so two computers with one id signed each other out. The client identifier, "-" and the
// installation's sync device id (created and stored when there is none yet).
std::string jellyfin_device_id(const settings::SettingsDatabase& settings);

// The "X-Emby-Authorization" value; with a token only for the source's own requests.
std::string emby_authorization(const std::optional<std::string>& token, std::string_view device_id);

// Mappings of one element of "Items"; they never fail.
SourceArtist jellyfin_artist_from_item(const json& item);
SourceAlbum jellyfin_album_from_item(const JellyfinConfig& config, const json& item);
SourceTrack jellyfin_track_from_item(const JellyfinConfig& config, const json& item);

class JellyfinSource : public MusicSource {
public:
    JellyfinSource(JellyfinConfig config, bool is_emby, std::string device_id);

    SourceKind kind() const noexcept override { return is_emby_ ? SourceKind::Emby : SourceKind::Jellyfin; }
    std::string display_name() const override;
    SourceTestResult test_connection() override;
    std::vector<SourceArtist> list_artists(std::uint64_t limit) override;
    std::vector<SourceAlbum> artist_albums(std::string_view artist_id) override;
    std::vector<SourceTrack> album_tracks(std::string_view album_id) override;
    std::vector<SourceTrack> search(std::string_view query, std::uint64_t limit) override;
    std::string stream_url(std::string_view track_id) override;

    // The answer to a GET of `path` (after the base address). Throws mavelin::Error:
    // "<path>: <transport failure>", "<path> HTTP <status>", or the decoding failure.
    json get(const std::string& path) const;

private:
    std::vector<SourceTrack> tracks_of(const json& answer) const;
    JellyfinConfig config_;
    net::HttpClient client_;
    bool is_emby_;
    std::string device_id_;
};

// Signs in and returns the complete connection; the password goes into the request body
// only. Throws mavelin::Error with the exact text.
JellyfinConfig jellyfin_authenticate(std::string_view base_url, const std::string& username, const std::string& password,
                                     std::string_view device_id);

// The sign-in and the store under "jellyfin" or "emby"; answers "Login erfolgreich".
SourceTestResult configure_jellyfin_kind(const settings::SettingsDatabase& settings, std::string_view kind,
                                         std::string_view base_url, const std::string& username,
                                         const std::string& password);

}  // namespace mavelin::sources
