#pragma once
// The Logitech Media Server source: every question goes as one command array to the
// server's JSON-RPC endpoint; stream and cover addresses are built without a request. The
// stream address of a server with an account carries it as the address's user information.
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "sources/music_source.hpp"
#include "sources/source_config.hpp"

namespace mavelin::sources {

struct LmsConfig {
    std::string base_url;
    std::optional<std::string> username;  // HTTP Basic, with the password
    std::optional<std::string> password;
};
MAVELIN_RECORD(LmsConfig, base_url, username, password)
template <>
struct ConfigTraits<LmsConfig> {
    static constexpr std::string_view name = "LmsConfig";
    static constexpr std::size_t fields = 3;
};

// Mappings of one element of a result loop; they never fail. `base` is the base address
// without trailing "/".
SourceArtist lms_artist_from_json(const json& item);
SourceAlbum lms_album_from_json(std::string_view base, const json& item);
SourceTrack lms_track_from_json(std::string_view base, const json& item);

class LmsSource : public MusicSource {
public:
    explicit LmsSource(LmsConfig config);

    SourceKind kind() const noexcept override { return SourceKind::Lms; }
    std::string display_name() const override;
    SourceTestResult test_connection() override;
    std::vector<SourceArtist> list_artists(std::uint64_t limit) override;
    std::vector<SourceAlbum> artist_albums(std::string_view artist_id) override;
    std::vector<SourceTrack> album_tracks(std::string_view album_id) override;
    std::vector<SourceTrack> search(std::string_view query, std::uint64_t limit) override;
    std::string stream_url(std::string_view track_id) override;

    // The "result" member of the server's answer to one command array. Throws
    // mavelin::Error: "LMS RPC: …", "LMS HTTP …", the decoding failure, or "LMS response
    // has no result".
    json rpc(const json& command) const;

private:
    // A user name that is not empty and a password (an empty one too): the account the
    // server is asked with.
    bool signs_in() const noexcept;

    LmsConfig config_;
    std::string base_;  // base_url without trailing "/"
    net::HttpClient client_;
};

// Checks the address with a status request and stores it only when the server answered.
SourceTestResult configure_lms_source(const settings::SettingsDatabase& settings, std::string_view base_url,
                               const std::optional<std::string>& username, const std::optional<std::string>& password);

}  // namespace mavelin::sources
