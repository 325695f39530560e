#pragma once
// The Cast v2 channel: length-prefixed CastMessage frames over TLS, each carrying one JSON
// text on a namespace between a sender and a receiver id. One short connection per
// operation: connect, a few messages, drop; the receiver's heartbeat is answered while
// it lasts. Only the six fields we write are known; no protocol-buffer library. Every call
// blocks its thread, each wait bounded as stated.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "lib/openssl/tls_client.hpp"

namespace mavelin::sinks {

inline constexpr const char* kCastSender = "sender-0";
inline constexpr const char* kCastPlatform = "receiver-0";
inline constexpr const char* kCastConnectionNs = "urn:x-cast:com.google.cast.tp.connection";
inline constexpr const char* kCastHeartbeatNs = "urn:x-cast:com.google.cast.tp.heartbeat";
inline constexpr const char* kCastReceiverNs = "urn:x-cast:com.google.cast.receiver";
inline constexpr const char* kCastMediaNs = "urn:x-cast:com.google.cast.media";
inline constexpr std::uint32_t kMaxCastFrame = 262'144;
// A receiver that accepts TCP but never finishes TLS gives the command up after this.
inline constexpr std::chrono::milliseconds kCastConnectBudget{5'000};

using CastDeadline = std::chrono::steady_clock::time_point;

// --- the message codec (pure) ---

// Appends field `field` (wire type 2): key byte, varint byte count, the bytes.
void write_length_delimited(std::vector<std::uint8_t>& out, unsigned field, std::string_view bytes);
// protocol_version 0, source, destination, namespace, payload_type 0, payload_utf8 — in
// this order, without the length prefix.
std::vector<std::uint8_t> encode_cast_message(std::string_view source, std::string_view destination,
                                              std::string_view ns, std::string_view payload);
// One base-128 varint of at most ten bytes at `pos`, advancing `pos` past what it took;
// none when the bytes end inside it or it runs longer.
std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t> bytes, std::size_t& pos) noexcept;
// The first field 6 of wire type 2 when it fits and is UTF-8; none for anything else.
std::optional<std::string> decode_cast_payload(std::span<const std::uint8_t> message);

// --- the connection ---

// Accepts every certificate a receiver presents: receivers carry device certificates of
// their own that no public root signs. Used by the Cast connector only.
class NoCertVerify final : public openssl::ServerCertificateVerifier {
public:
    std::string_view name() const noexcept override { return "NoCertVerify"; }
    bool accept(std::span<const std::vector<std::uint8_t>>) const noexcept override { return true; }
};

// TLS 1.2 and 1.3, the nine signature schemes receivers sign with, NoCertVerify, no client
// certificate, no ALPN. Fails with the library's text.
Result<std::shared_ptr<const openssl::TlsClientConfig>> cast_tls_connector();

class CastConnection {
public:
    explicit CastConnection(std::unique_ptr<openssl::TlsClientStream> tls) : tls_(std::move(tls)) {}
    openssl::TlsClientStream& stream() noexcept { return *tls_; }

private:
    std::unique_ptr<openssl::TlsClientStream> tls_;
};

// TCP and TLS to the receiver, both within kCastConnectBudget. Fails with "tcp connect
// {ip}: {error}", "servername: {reason}", "tls handshake: {error}" or the connector's text.
// No SNI is sent for an address.
Result<CastConnection> cast_connect(const std::string& ip, std::uint16_t port);

// One frame from "sender-0"; fails with the I/O error's own text.
Result<void> cast_send(CastConnection& c, std::string_view destination, std::string_view ns,
                       std::string_view payload);

// One frame's payload; none when the deadline passed first (the connection is then spent).
// A PING is answered with a PONG to the platform before it is handed on. Fails with "read
// len: …", "frame too large: N", "read msg: …", "no payload_utf8 in frame".
Result<std::optional<std::string>> read_cast_frame(CastConnection& c, CastDeadline deadline);

// Reads frames until one whose payload contains `needle` (a plain substring), within
// `budget_ms` in all; every other frame is dropped (a PING once answered). Fails with
// "timeout waiting for {needle}" or the read's text.
Result<std::string> await_cast_reply(CastConnection& c, std::string_view needle, std::uint64_t budget_ms);

}  // namespace mavelin::sinks
