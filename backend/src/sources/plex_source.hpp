#pragma once
// The Plex Media Server source: JSON answers of the server's API, every request carrying
// the account token in "X-Plex-Token"; stream and artwork addresses carry it in their
// query, as the server asks.
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "sources/music_source.hpp"
#include "sources/source_config.hpp"

namespace mavelin::sources {

struct PlexConfig {
    std::string auth_token;
    std::string server_url;  // used as stored: no "/" added or removed
    std::optional<std::string> server_name;
    std::optional<std::string> server_version;
    std::optional<std::string> music_section_id;
};
MAVELIN_RECORD(PlexConfig, auth_token, server_url, server_name, server_version, music_section_id)
template <>
struct ConfigTraits<PlexConfig> {
    static constexpr std::string_view name = "PlexConfig";
    static constexpr std::size_t fields = 5;
};

// Mappings of one "Metadata" entry; they never fail.
SourceArtist plex_artist_from_metadata(const json& entry);
SourceAlbum plex_album_from_metadata(const PlexConfig& config, const json& entry);
SourceTrack plex_track_from_metadata(const PlexConfig& config, const json& entry);
// The server address, the entry's "thumb" and the escaped token; absent without a "thumb".
std::optional<std::string> plex_art_url(const PlexConfig& config, const json& entry);

class PlexSource : public MusicSource {
public:
    explicit PlexSource(PlexConfig config);

    SourceKind kind() const noexcept override { return SourceKind::Plex; }
    std::string display_name() const override;
    SourceTestResult test_connection() override;
    std::vector<SourceArtist> list_artists(std::uint64_t limit) override;
    std::vector<SourceAlbum> artist_albums(std::string_view artist_id) override;
    std::vector<SourceTrack> album_tracks(std::string_view album_id) override;
    std::vector<SourceTrack> search(std::string_view query, std::uint64_t limit) override;
    std::string stream_url(std::string_view track_id) override;

    // The answer to a GET of `path` (after the server address). Throws mavelin::Error:
    // "<path>: <transport failure>", "<path> HTTP <status>", or the decoding failure.
    json get(const std::string& path) const;

private:
    PlexConfig config_;
    net::HttpClient client_;
};

}  // namespace mavelin::sources
