#pragma once
// Message digests through OpenSSL's EVP interface. Nothing here knows what is digested.
// Every function builds its own context, so all of them may be called from any thread.
// They throw mavelin::Error with OpenSSL's message when the library refuses (which only
// happens when it is broken or out of memory).
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mavelin::openssl {

// MD5 (RFC 1321) of the bytes, as 32 lower-case hex digits.
std::string md5_hex(std::string_view data);
// SHA-256 of the bytes, as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);
// SHA-256 of the bytes, raw.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);

}  // namespace mavelin::openssl
