#pragma once
// The peer API: what paired devices call on this device under "/api/v2/" (hello, pairing,
// the published player state and remote commands, the sync feed, the library). The LAN
// router hands it loopback requests only, that is those relayed by the TLS front. Every
// request is answered on the server thread that read it; nothing here logs (a request
// target may carry a token).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "http/server.hpp"
#include "library/library_records.hpp"
#include "peers/pairing_messages.hpp"
#include "peers/peer_api_context.hpp"
#include "peers/peer_library.hpp"
#include "peers/peer_records.hpp"

namespace mavelin::sync {
struct SyncContext;
}

namespace mavelin::peers {

inline constexpr std::size_t kPeerBodyLimit = 32u * 1024 * 1024;
// The unauthenticated pairing route takes no more than a pairing request can need.
inline constexpr std::size_t kPairBodyLimit = 64u * 1024;
// A remote command: the longest is a play list of up to 5000 paths.
inline constexpr std::size_t kCommandBodyLimit = 8u * 1024 * 1024;
inline constexpr std::uint64_t kSyncPullDefault = 500;
inline constexpr std::uint64_t kSyncPullMax = 2000;

inline constexpr std::string_view kNotReadyText = "Server nicht bereit";
inline constexpr std::string_view kSwitchedOffText = "Verbindungen sind auf diesem Gerät ausgeschaltet";
// A pairing request while this device shows no code (or the caller used up its tries).
inline constexpr std::string_view kPairingClosedText = "Kopplung ist auf dem anderen Gerät nicht geöffnet";
inline constexpr std::string_view kPairingExpiredText = "Code abgelaufen — bitte neu anzeigen lassen";
inline constexpr std::string_view kUnknownDeviceText = "unbekanntes Gerät — bitte neu koppeln";
inline constexpr std::string_view kLibraryUnavailableText = "Bibliothek nicht verfügbar";
inline constexpr std::string_view kNotInLibraryText = "nicht in der Bibliothek";

// A handler's failure with the status it is answered with.
struct StatusError {
    http::Status status;
    std::string message;
};
// The JSON text of a 200 answer, or the failure.
using StatusResult = std::variant<std::string, StatusError>;

// The answer conventions: JSON with "application/json; charset=utf-8" and
// "Access-Control-Allow-Origin: *"; a failure as {"error": message}.
http::Response peer_json_answer(unsigned version, http::Status status, std::string body);
http::Response peer_error_answer(unsigned version, http::Status status, std::string_view message);

// The LAN router's entry: 503 until a context is installed and the sync context is set.
void peer_api_entry(http::Request&& request, http::Exchange exchange);
void route_peer_api_request(http::Request&& request, const http::Exchange& exchange, const PeerApiContext& ctx,
                            sync::SyncContext& sc);

// The head check for "/api/v2/": a pairing request may bring kPairBodyLimit bytes, a
// remote command kCommandBodyLimit and a sync push kPeerBodyLimit, the last two only from a
// paired device (anyone else gets the router's 503 or 401 before a byte of the body is
// read; that check reads the settings, on the blocking pool); every other request
// server::kLanSmallBody. A longer body gets 413 "body too large".
void check_peer_api_head(const http::Request& head, http::HeadDecision decide);

std::optional<PeerRecord> authorize_peer(const http::Request& request, const PeerApiContext& ctx);
// The body, or "body too large" past `limit`.
Result<std::string_view> read_request_body(const http::Request& request, std::size_t limit = kPeerBodyLimit);
// The first "name=" value of the raw query, decoded as forms write it ("+" a blank); the empty text
// when the bytes are not UTF-8; nothing when no piece has that key.
std::optional<std::string> peer_api_query_value(std::string_view query, std::string_view name);
// Query numbers: optional sign, decimal digits, no overflow.
std::optional<std::uint64_t> parse_query_unsigned(std::string_view text) noexcept;
std::optional<std::int64_t> parse_query_signed(std::string_view text) noexcept;

Hello handle_hello(const PeerApiContext& ctx, const sync::SyncContext& sc);

// POST "/api/v2/pair" from `caller`, whose wrong codes are counted apart from others'.
StatusResult handle_pair_request(std::string_view body, const PeerApiContext& ctx, const sync::SyncContext& sc,
                                 const boost::asio::ip::address& caller);
// GET and POST "/api/v2/sync/changes"; the failure's message only.
Result<std::string> handle_sync_pull(const PeerApiContext& ctx, const sync::SyncContext& sc, std::int64_t since,
                                     std::uint64_t limit);
Result<std::string> handle_sync_push_from_peer(std::string_view body, const PeerApiContext& ctx,
                                               sync::SyncContext& sc, const PeerRecord& caller);
// GET "/api/v2/library/…" and HEAD "/api/v2/library/file"; answers the request itself.
void handle_library_request(const http::Request& request, const http::Exchange& exchange, const PeerApiContext& ctx,
                            std::string_view path, std::string_view query);
// Each track with the rating, audio hash and fingerprint id the statistics hold for its
// exact path (0 and nulls without a usable row). Never fails.
std::vector<PeerTrack> peer_library_ratings(const stats::StatsDatabase* stats,
                                            std::vector<library::LibraryTrack> tracks);
// POST "/api/v2/remote/command": nothing on success.
std::optional<StatusError> execute_remote_command(const PeerApiContext& ctx, std::string_view body);

}  // namespace mavelin::peers
