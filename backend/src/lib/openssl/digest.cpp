#include "lib/openssl/digest.hpp"

#include <openssl/evp.h>

#include "core/error.hpp"
#include "core/hex.hpp"

namespace mavelin::openssl {

namespace {
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, const void* data, std::size_t size) {
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    if (!EVP_Digest(data, size, out.data(), &len, md, nullptr) || len != N) throw Error("digest failed");
    return out;
}
}  // namespace

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
    return digest<32>(EVP_sha256(), bytes.data(), bytes.size());
}

std::string sha256_hex(std::string_view text) { return to_hex(digest<32>(EVP_sha256(), text.data(), text.size())); }

std::string md5_hex(std::string_view text) { return to_hex(digest<16>(EVP_md5(), text.data(), text.size())); }

}  // namespace mavelin::openssl
