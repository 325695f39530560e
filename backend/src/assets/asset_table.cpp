#include "assets/asset_table.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "assets/asset_data.hpp"
#include "core/base64.hpp"
#include "core/hex.hpp"

namespace mavelin::assets {
namespace {

// The front end loads nothing from the Internet: scripts only from its own files (and
// the hashes added below), images, audio and connections only from itself, data and
// blob addresses and the loopback servers, fonts only from itself and data addresses.
// Our command channel needs no source of its own: the desktop window talks through a
// script message handler, the browser through its own origin ('self', which also covers
// the WebSocket of that origin).
constexpr std::string_view kBasePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: http://127.0.0.1:* http://localhost:*; "
    "media-src 'self' blob: http://127.0.0.1:* http://localhost:*; "
    "connect-src 'self' http://127.0.0.1:* http://localhost:*; font-src 'self' data:";

constexpr std::string_view kPage = "/index.html";


const Asset* exact(std::string_view key) noexcept {
    for (const Asset& a : generated::table())
        if (a.path == key) return &a;
    return nullptr;
}

// "'sha256-<standard Base64 of the digest>'" from the digest's hex form.
std::string hash_source(std::string_view hex) {
    std::array<std::uint8_t, 32> digest;
    if (hex.size() != 64) return {};
    for (size_t i = 0; i < 32; ++i) {
        int hi = hex_digit_value(hex[2 * i]), lo = hex_digit_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return {};
        digest[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return "'sha256-" + base64_encode(digest) + "'";
}

std::string build_policy() {
    std::string hashes;
    for (const Asset& a : generated::table())
        if (a.mime == "text/javascript") hashes += " " + hash_source(a.sha256);
    for (const auto& s : generated::inline_scripts())
        if (s.html_path == kPage) hashes += " " + hash_source(s.sha256);

    std::string policy(kBasePolicy);
    constexpr std::string_view kScriptSrc = "script-src 'self'";
    size_t at = policy.find(kScriptSrc);
    policy.insert(at + kScriptSrc.size(), hashes);
    return policy;
}

}  // namespace

const Asset* find_asset(std::string_view path) {
    // The query and fragment never name a file.
    if (size_t q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string p = percent_decode(path);
    if (p.empty() || p == "/") return exact(kPage);
    if (p.front() != '/') p.insert(p.begin(), '/');

    if (const Asset* a = exact(p)) return a;
    if (const Asset* a = exact(p + ".html")) return a;
    if (const Asset* a = exact(p + "/index.html")) return a;
    return exact(kPage);
}

std::string_view content_security_policy() {
    static const std::string policy = build_policy();
    return policy;
}

}  // namespace mavelin::assets
