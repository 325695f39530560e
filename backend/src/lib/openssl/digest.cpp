#include "lib/openssl/digest.hpp"

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "core/error.hpp"

namespace mavelin::openssl {

namespace {

[[noreturn]] void throw_openssl(const char* what) {
    char buf[256] = {};
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw Error(std::string(what) + ": " + buf);
}

struct CtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// Digests `size` bytes into `out` (at least EVP_MAX_MD_SIZE bytes); returns the length.
unsigned digest(const EVP_MD* md, const void* data, std::size_t size, unsigned char* out) {
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx) throw_openssl("EVP_MD_CTX_new");
    unsigned len = 0;
    if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw_openssl("EVP_DigestInit_ex");
    if (EVP_DigestUpdate(ctx.get(), data, size) != 1) throw_openssl("EVP_DigestUpdate");
    if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) throw_openssl("EVP_DigestFinal_ex");
    return len;
}

std::string hex(const unsigned char* bytes, unsigned len) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 0xf];
    }
    return s;
}

}  // namespace

std::string md5_hex(std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    return hex(out, digest(EVP_md5(), data.data(), data.size(), out));
}

std::string sha256_hex(std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    return hex(out, digest(EVP_sha256(), data.data(), data.size(), out));
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    digest(EVP_sha256(), data.data(), data.size(), out);
    std::array<std::uint8_t, 32> r{};
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = out[i];
    return r;
}

}  // namespace mavelin::openssl
