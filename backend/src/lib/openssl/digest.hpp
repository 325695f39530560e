#pragma once
// Message digests through OpenSSL 3's EVP interface. Never fail for in-memory input
// (an OpenSSL failure here means the library is unusable and throws mavelin::Error).
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mavelin::openssl {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);
// The SHA-256 of the text's bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view text);
// The MD5 of the text's bytes as 32 lower-case hex digits.
std::string md5_hex(std::string_view text);

}  // namespace mavelin::openssl
