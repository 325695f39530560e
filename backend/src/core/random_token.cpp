#include "core/random_token.hpp"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/hex.hpp"

namespace mavelin {

namespace {
void fill_random(unsigned char* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::getrandom(data + got, size - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error(fmt::format("getrandom: {}", std::strerror(errno)));
        }
        got += static_cast<std::size_t>(n);
    }
}
}  // namespace

std::string random_token(std::size_t length) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string bytes(length, '\0');
    fill_random(reinterpret_cast<unsigned char*>(bytes.data()), length);
    // 64 divides 256: the low six bits of a uniform byte are a uniform index.
    for (char& c : bytes) c = kAlphabet[static_cast<unsigned char>(c) & 63];
    return bytes;
}

std::uint32_t random_below(std::uint32_t bound) {
    // The largest multiple of bound that fits; draws at or above it are thrown away.
    const std::uint64_t limit = (std::uint64_t{1} << 32) / bound * bound;
    for (;;) {
        std::uint32_t v = 0;
        fill_random(reinterpret_cast<unsigned char*>(&v), sizeof v);
        if (v < limit) return v % bound;
    }
}

std::string random_alnum(std::size_t length) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    out.reserve(length);
    // 62 does not divide 256: bytes of 248 and above are drawn again so that every
    // character stays equally likely.
    unsigned char buf[64];
    while (out.size() < length) {
        fill_random(buf, sizeof buf);
        for (unsigned char b : buf) {
            if (b >= 248) continue;
            out.push_back(kAlphabet[b % 62]);
            if (out.size() == length) break;
        }
    }
    return out;
}

std::string random_token() {
    std::array<unsigned char, 32> bytes;
    fill_random(bytes.data(), bytes.size());
    return to_hex(bytes);
}

std::string random_uuid() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

}  // namespace mavelin
