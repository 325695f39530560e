#include "lib/openssl/digest.hpp"

#include <openssl/evp.h>

#include "core/hex.hpp"
#include "lib/openssl/error.hpp"

namespace mavelin::openssl {

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> digest(const void* data, std::size_t size, const EVP_MD* md, std::string_view name) {
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    if (!EVP_Digest(data, size, out.data(), &len, md, nullptr) || len != N) throw_last_error(name);
    return out;
}

// Each algorithm fetched once: the legacy EVP_md5()/EVP_sha256() handles make OpenSSL 3
// look the provider up again on every digest, which costs more than hashing a short text
// (a Subsonic answer signs one cover address per item; the fingerprint pass hashes every
// track).
const EVP_MD* fetched(const char* name, const EVP_MD* (*legacy)()) {
    const EVP_MD* f = EVP_MD_fetch(nullptr, name, nullptr);
    return f ? f : legacy();
}
const EVP_MD* fetched_md5() {
    static const EVP_MD* md = fetched("MD5", EVP_md5);
    return md;
}
const EVP_MD* fetched_sha256() {
    static const EVP_MD* md = fetched("SHA256", EVP_sha256);
    return md;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
    return digest<32>(data.data(), data.size(), fetched_sha256(), "SHA-256");
}

std::string sha256_hex(std::string_view data) {
    return to_hex(digest<32>(data.data(), data.size(), fetched_sha256(), "SHA-256"));
}

std::string md5_hex(std::string_view data) { return to_hex(digest<16>(data.data(), data.size(), fetched_md5(), "MD5")); }

}  // namespace mavelin::openssl
