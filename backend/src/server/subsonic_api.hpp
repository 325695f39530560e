#pragma once
// The Subsonic-compatible API under "/rest/": the query read into ordered pairs, the
// admission of a request against the effective configuration, the envelopes and the
// methods (library reads, covers, the files themselves). Every Subsonic-level failure is
// HTTP 200 with the failure envelope, in the form the client asked for with "f"
// (server/subsonic_format.hpp).
//
// Threads: each request runs on a blocking-pool thread of its own; the library store's
// lock serialises the reads. No log line carries a query value.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/json.hpp"
#include "http/server.hpp"
#include "server/subsonic_config.hpp"

namespace mavelin::library {
class LibraryDatabase;
struct LibraryTrack;
}
namespace mavelin::settings {
class SettingsDatabase;
}

namespace mavelin::server {

class HttpStreamServer;

inline constexpr std::string_view kSubsonicApiVersion = "1.16.1";
inline constexpr std::string_view kSubsonicServerType = "Mavelin";
inline constexpr std::string_view kSubsonicServerVersion = MAVELIN_VERSION;
// Answered without credentials: a client asks it before it knows how to sign in.
inline constexpr std::string_view kSubsonicExtensionsMethod = "getOpenSubsonicExtensions";

struct SubsonicQuery {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::optional<std::string> u, p, t, s;  // the last pair of each key

    // The first pair with exactly this key.
    const std::string* first(std::string_view key) const noexcept;
};

// The query text after the URL's first "?" (or a form post's body). Pieces without "=" are skipped; values are
// percent-decoded, "+" read as a blank (clients send form-encoded queries; "%2B" stays
// "+"); a value that is not UTF-8 after decoding reads as empty.
SubsonicQuery parse_query_pairs(std::string_view query);

struct SubsonicRefusal {
    std::uint16_t code = 0;
    std::string message;
    bool operator==(const SubsonicRefusal&) const = default;
};

// Private IPv4, link-local and unique-local addresses (IPv4-mapped counted as IPv4);
// loopback and unspecified are not LAN peers.
bool is_lan_peer(const boost::asio::ip::address& peer) noexcept;

// None: admitted. Every credential comparison runs in constant time.
std::optional<SubsonicRefusal> authenticate_subsonic_request(const SubsonicServerConfig& config,
                                                             const SubsonicQuery& query,
                                                             const boost::asio::ip::address& peer);

// The envelopes as records, {"subsonic-response": {...}}; a payload object's members join
// the inner object.
sorted_json subsonic_ok_envelope(const sorted_json& payload);
sorted_json subsonic_error_response(std::uint16_t code, std::string_view message);

// What a method answers: a document (a success or a method's refusal) that the request's
// form decides how to write.
struct SubsonicDocument {
    sorted_json envelope;
};
struct SubsonicFile {
    std::filesystem::path path;
    bool attachment = false;  // sent under its own file name, to be saved (download)
};
struct SubsonicRaw {
    std::string body;
    std::string content_type;
};
using SubsonicReply = std::variant<SubsonicDocument, SubsonicFile, SubsonicRaw>;

SubsonicDocument subsonic_json_answer(const sorted_json& payload);

// Ids name their object: URL-safe Base64 without padding of "<kind>:<value>".
std::string make_subsonic_id(std::string_view kind, std::string_view value);
std::optional<std::pair<std::string, std::string>> parse_subsonic_id(std::string_view id);

// The song as the library knows it: a value the library lacks is left out, and "coverArt"
// is given only when `has_cover` (a picture would be found for it). Its path is given below
// the one of `music_folders` (the library's folder list) that holds it.
sorted_json subsonic_song_json(const library::LibraryTrack& track, bool has_cover,
                               const std::vector<std::string>& music_folders);

// One admitted method call.
SubsonicReply handle_subsonic_method(std::string_view method, const SubsonicQuery& query,
                                     library::LibraryDatabase& library);

// "/rest/ping.view" and "/rest/ping" both name "ping": leading "/rest/" and trailing
// ".view" repetitions removed, nothing decoded.
std::string subsonic_method_name(std::string_view path);

struct SubsonicContext {
    std::shared_ptr<library::LibraryDatabase> library;
    std::shared_ptr<settings::SettingsDatabase> settings;
};

// Answers one "/rest/" request through `exchange` (configuration, method, auth, record,
// method call, answer by kind). The parameters are the query's followed by those of a
// form-encoded body (a form post), so a parameter given in both is the query's, while
// credentials given in both are the body's.
void handle_subsonic_request(const http::Request& request, const http::Exchange& exchange, const SubsonicContext& ctx);

// Installs the pipeline into a running HTTP server's slot.
void set_subsonic_context(HttpStreamServer& server, SubsonicContext context);

}  // namespace mavelin::server
