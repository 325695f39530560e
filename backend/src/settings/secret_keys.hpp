#pragma once
// Which settings keys name secrets. Secrets live in the credential store; the settings
// commands refuse these keys and a restored settings snapshot loses them.
#include <array>
#include <string_view>

namespace mavelin::settings {

// Exact, case-sensitive prefixes; the dot belongs to the prefix.
inline constexpr std::array<std::string_view, 6> kSecretKeyPrefixes{
    "apikeys.", "remote_api.", "subsonic_server.", "source.", "peer.", "test-secret.",
};

constexpr bool is_secret_key(std::string_view key) noexcept {
    for (auto prefix : kSecretKeyPrefixes) {
        if (key.starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace mavelin::settings
