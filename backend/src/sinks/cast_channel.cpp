#include "sinks/cast_channel.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/utf8.hpp"
#include "net/tcp_connect.hpp"
#include "sinks/cast_payload.hpp"

namespace mavelin::sinks {

namespace {

// The order receivers' certificates and handshakes are signed in: offered as listed.
constexpr const char* kCastSignatureSchemes =
    "rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512:ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:ed25519";

void write_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

CastDeadline after_ms(std::uint64_t ms) {
    const auto now = std::chrono::steady_clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(CastDeadline::max() - now);
    if (ms >= static_cast<std::uint64_t>(room.count())) return CastDeadline::max();
    return now + std::chrono::milliseconds(ms);
}

bool valid_dns_name(const std::string& s) {
    if (s.empty() || s.size() > 253) return false;
    std::size_t label = 0;
    for (char c : s) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok || ++label > 63) return false;
    }
    return true;
}

}  // namespace

void write_length_delimited(std::vector<std::uint8_t>& out, unsigned field, std::string_view bytes) {
    out.push_back(static_cast<std::uint8_t>(field * 8 + 2));
    write_varint(out, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> encode_cast_message(std::string_view source, std::string_view destination,
                                              std::string_view ns, std::string_view payload) {
    std::vector<std::uint8_t> out;
    out.reserve(payload.size() + 256);
    out.push_back(0x08);
    out.push_back(0x00);
    write_length_delimited(out, 2, source);
    write_length_delimited(out, 3, destination);
    write_length_delimited(out, 4, ns);
    out.push_back(0x28);
    out.push_back(0x00);
    write_length_delimited(out, 6, payload);
    return out;
}

std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t> bytes, std::size_t& pos) noexcept {
    if (pos >= bytes.size()) return std::nullopt;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < 10; ++i) {
        if (pos >= bytes.size()) return std::nullopt;
        const std::uint8_t b = bytes[pos++];
        if (i == 9) {
            if (b & 0x80) return std::nullopt;
            return value | (static_cast<std::uint64_t>(b & 0x01) << 63);
        }
        value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) return value;
    }
    return std::nullopt;
}

std::optional<std::string> decode_cast_payload(std::span<const std::uint8_t> message) {
    if (message.empty()) return std::nullopt;
    std::size_t pos = 0;
    const std::size_t end = message.size();
    auto advance = [&](std::uint64_t n) {
        if (n > end - pos) {
            pos = end;
            return false;
        }
        pos += static_cast<std::size_t>(n);
        return true;
    };
    for (;;) {
        auto key = read_varint(message, pos);
        if (!key) return std::nullopt;
        const auto field = static_cast<std::uint32_t>(*key >> 3);
        const auto wire = static_cast<unsigned>(*key & 0x07);
        if (field == 6 && wire == 2) {
            auto len = read_varint(message, pos);
            if (!len || *len > end - pos) return std::nullopt;
            std::string_view text(reinterpret_cast<const char*>(message.data() + pos), static_cast<std::size_t>(*len));
            if (!is_valid_utf8(text)) return std::nullopt;
            return std::string(text);
        }
        switch (wire) {
            case 0:
                if (!read_varint(message, pos)) return std::nullopt;
                break;
            case 1:
                advance(8);
                break;
            case 2: {
                auto len = read_varint(message, pos);
                if (!len) return std::nullopt;
                advance(*len);
                break;
            }
            case 5:
                advance(4);
                break;
            default:
                return std::nullopt;
        }
        if (pos >= end) return std::nullopt;
    }
}

Result<std::shared_ptr<const openssl::TlsClientConfig>> cast_tls_connector() {
    static const auto verifier = std::make_shared<const NoCertVerify>();
    openssl::TlsClientOptions o;
    o.min_version = openssl::kTls12;
    o.max_version = openssl::kTls13;
    o.signature_schemes = kCastSignatureSchemes;
    o.verifier = verifier;
    try {
        return openssl::TlsClientConfig::create(o);
    } catch (const openssl::Error& e) {
        return fail(e.what());
    }
}

Result<CastConnection> cast_connect(const std::string& ip, std::uint16_t port) {
    auto connector = cast_tls_connector();
    if (!connector) return fail(connector.error());
    const auto deadline = std::chrono::steady_clock::now() + kCastConnectBudget;
    auto fd = net::tcp_connect(ip, port, deadline);
    if (!fd) return fail(fmt::format("tcp connect {}: {}", ip, fd.error()));
    // A command sends its frames back to back before it reads; under Nagle each later one
    // waits for the receiver's delayed acknowledgement. Frames are whole records already.
    const int one = 1;
    (void)::setsockopt(fd.value(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const bool address = net::is_ip_address(ip);
    if (!address && !valid_dns_name(ip)) {
        ::close(fd.value());
        return fail("servername: invalid DNS name");
    }
    try {
        return CastConnection(
            std::make_unique<openssl::TlsClientStream>(connector.value(), fd.value(), ip, !address, deadline));
    } catch (const openssl::Error& e) {
        return fail(fmt::format("tls handshake: {}", e.what()));
    }
}

Result<void> cast_send(CastConnection& c, std::string_view destination, std::string_view ns,
                       std::string_view payload) {
    const auto message = encode_cast_message(kCastSender, destination, ns, payload);
    const auto n = static_cast<std::uint32_t>(message.size());
    // Prefix and message go out as one TLS record: written apart, the second small segment
    // waits behind Nagle for the receiver's delayed acknowledgement (about 40 ms a frame).
    std::vector<std::uint8_t> frame;
    frame.reserve(4 + message.size());
    frame.insert(frame.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    frame.insert(frame.end(), message.begin(), message.end());
    // A receiver that stops reading must not hold the command for ever either.
    const auto deadline = std::chrono::steady_clock::now() + kCastConnectBudget;
    try {
        c.stream().write_all(frame, deadline);
    } catch (const openssl::Error& e) {
        return fail(e.what());
    }
    return {};
}

Result<std::optional<std::string>> read_cast_frame(CastConnection& c, CastDeadline deadline) {
    std::uint8_t prefix[4];
    try {
        c.stream().read_exact(prefix, deadline);
    } catch (const openssl::TimedOut&) {
        return std::optional<std::string>();
    } catch (const openssl::Error& e) {
        return fail(fmt::format("read len: {}", e.what()));
    }
    const std::uint32_t n = (std::uint32_t(prefix[0]) << 24) | (std::uint32_t(prefix[1]) << 16) |
                            (std::uint32_t(prefix[2]) << 8) | std::uint32_t(prefix[3]);
    if (n > kMaxCastFrame) return fail(fmt::format("frame too large: {}", n));
    std::vector<std::uint8_t> message(n, 0);
    try {
        c.stream().read_exact(message, deadline);
    } catch (const openssl::TimedOut&) {
        return std::optional<std::string>();
    } catch (const openssl::Error& e) {
        return fail(fmt::format("read msg: {}", e.what()));
    }
    auto payload = decode_cast_payload(message);
    if (!payload) return fail("no payload_utf8 in frame");
    // A receiver pings every few seconds and hangs up on a sender that stays silent for
    // about ten: a launch or a load waited for longer than that lost its connection. Each
    // ping is answered where it is read, whatever the reader is waiting for; a failed
    // answer shows on the next read.
    if (cast_json_string(*payload, "type") == "PING")
        (void)cast_send(c, kCastPlatform, kCastHeartbeatNs, R"({"type":"PONG"})");
    return std::optional<std::string>(std::move(*payload));
}

Result<std::string> await_cast_reply(CastConnection& c, std::string_view needle, std::uint64_t budget_ms) {
    const auto deadline = after_ms(budget_ms);
    const auto timeout = [&] { return fail(fmt::format("timeout waiting for {}", needle)); };
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) return timeout();
        auto frame = read_cast_frame(c, deadline);
        if (!frame) return fail(frame.error());
        if (!frame.value()) return timeout();
        if (frame.value()->find(needle) != std::string::npos) return std::move(*frame.value());
    }
}

}  // namespace mavelin::sinks
