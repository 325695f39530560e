#pragma once
// Message digests through OpenSSL's EVP interface, one call per whole input. Thread-safe;
// throws openssl::Error (lib/openssl/error.hpp) when OpenSSL fails, which only a broken
// installation does.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mavelin::openssl {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);
// Lower-case hexadecimal digits of the digests (64 for SHA-256, 32 for MD5).
std::string sha256_hex(std::string_view data);
std::string md5_hex(std::string_view data);

}  // namespace mavelin::openssl
