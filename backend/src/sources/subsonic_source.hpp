#pragma once
// The Subsonic source: the REST API's JSON form, every address signed anew with a random
// salt and md5(password + salt) as the protocol asks; stream and cover addresses carry the
// same signature (never the password) and need no request of their own.
#include <functional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "sources/music_source.hpp"
#include "sources/source_config.hpp"

namespace mavelin::sources {

struct SubsonicConfig {
    std::string base_url;
    std::string username;
    std::string password;  // the protocol's token needs it in the clear; kept in the credential store
};
MAVELIN_RECORD(SubsonicConfig, base_url, username, password)
template <>
struct ConfigTraits<SubsonicConfig> {
    static constexpr std::string_view name = "SubsonicConfig";
    static constexpr std::size_t fields = 3;
};

// The protocol version every request names: the lowest with all the source uses (tokens
// came with 1.13.0). Servers refuse a client that names a newer minor version than their
// own ("Server must upgrade", code 30) on every request, so naming the newest shut out
// every server of 1.15 and before.
inline constexpr std::string_view kSubsonicApiVersion = "1.13.0";

// How a request proves the account: the protocol's token (md5 of password and salt) first;
// the password itself (hex-encoded, "p=enc:") only for servers that refuse tokens, such as
// those that check passwords against a directory.
enum class SubsonicLogin { Token, Password };

// Where the form a server took is kept beside the stored connection ("password" or
// "token"), so that stream addresses, which need no request of their own, use it too.
inline constexpr std::string_view kSubsonicLoginKey = "source.subsonic.login";

// The kept form (the token form where none is kept), and keeping one.
SubsonicLogin stored_subsonic_login(const settings::SettingsDatabase& settings);
void store_subsonic_login(const settings::SettingsDatabase& settings, SubsonicLogin login);

// The signed address of a method with its parameter text (possibly empty), with a fresh
// salt from the system's secure random source for the token form. Never fails but for a
// system without entropy (mavelin::Error).
std::string subsonic_auth_query(const SubsonicConfig& config, std::string_view method, std::string_view params,
                                SubsonicLogin login = SubsonicLogin::Token);

// Mappings of one element of an answer; they never fail.
SourceTrack subsonic_track_from_song(const SubsonicConfig& config, const json& song,
                                     SubsonicLogin login = SubsonicLogin::Token);
SourceAlbum subsonic_album_from_json(const SubsonicConfig& config, const json& album,
                                     SubsonicLogin login = SubsonicLogin::Token);

// Told the form a source changed to, on the thread of the request that changed it.
using SubsonicLoginKeeper = std::function<void(SubsonicLogin)>;

class SubsonicSource : public MusicSource {
public:
    // `keep_login`, when set, is told when a request had to change the form, so that the
    // addresses built later by other sources of the same connection sign with it too.
    explicit SubsonicSource(SubsonicConfig config, SubsonicLogin login = SubsonicLogin::Token,
                            SubsonicLoginKeeper keep_login = nullptr);

    SourceKind kind() const noexcept override { return SourceKind::Subsonic; }
    std::string display_name() const override;
    SourceTestResult test_connection() override;
    std::vector<SourceArtist> list_artists(std::uint64_t limit) override;
    std::vector<SourceAlbum> artist_albums(std::string_view artist_id) override;
    std::vector<SourceTrack> album_tracks(std::string_view album_id) override;
    std::vector<SourceTrack> search(std::string_view query, std::uint64_t limit) override;
    std::string stream_url(std::string_view track_id) override;

    // The "subsonic-response" envelope of the server's answer. Throws mavelin::Error:
    // "<method>: <transport failure>", "<method> HTTP <status>" for an error status
    // without an envelope, the decoding failure, "missing subsonic-response envelope",
    // or "Subsonic (<status>): <message>", with " (abgelehnte Anmeldungen:
    // Token, Passwort)" when the server refused the token (code 10 or 41) and then the
    // password. A token refused that way is asked again with the password, and the
    // source keeps the password form for its later requests and addresses.
    json request(std::string_view method, std::string_view params) const;
    // The form the source signs with now.
    SubsonicLogin login() const noexcept { return login_; }

private:
    SubsonicConfig config_;
    net::HttpClient client_;
    // Changed by request() only; a source is used by one thread at a time.
    mutable SubsonicLogin login_;
    SubsonicLoginKeeper keep_login_;
};

// Checks the account with a "ping" and stores it, with the login form that worked, only
// when the server accepted it.
SourceTestResult configure_subsonic_source(const settings::SettingsDatabase& settings, std::string_view base_url,
                                    const std::string& username, const std::string& password);

}  // namespace mavelin::sources
