#include "stats/audio_hash.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "core/credential_free_path.hpp"
#include "core/hex.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace mavelin::stats {

namespace {
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

constexpr std::size_t kLongBlock = 65536, kShortBlock = 1280;

std::uint64_t fnv1a(std::uint64_t h, std::uint8_t byte) noexcept { return (h ^ byte) * kFnvPrime; }

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        for (size_t k = 1; k <= n; ++k) {
            if (i + k >= s.size()) return false;
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}
}  // namespace

std::optional<std::string> compute_audio_hash(std::string_view path) noexcept {
    try {
        std::string p(path);
        struct stat st{};
        if (::stat(p.c_str(), &st) != 0) return std::nullopt;
        auto size = static_cast<std::uint64_t>(st.st_size);
        if (size < 4096) return std::nullopt;
        Fd f{::open(p.c_str(), O_RDONLY | O_CLOEXEC)};
        if (f.fd < 0) return std::nullopt;
        std::uint64_t offset, length;
        if (size >= 65793) {
            offset = size - 65792;
            length = kLongBlock;
        } else {
            offset = size - kShortBlock;
            length = kShortBlock;
        }
        std::vector<std::uint8_t> buf(length, 0);
        // A disk that fails part-way through the block answers the bytes before the failure
        // as if the block ended there, and only the next read fails: the block is read to its
        // end, so that a hash of part of it never stands for the file. Only a file that
        // became shorter meanwhile gives less.
        std::size_t got = 0;
        while (got < buf.size()) {
            const ssize_t n = ::pread(f.fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::nullopt;
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got < 512) return std::nullopt;
        std::uint64_t h = kFnvOffset;
        for (std::size_t i = 0; i < got; ++i) h = fnv1a(h, buf[i]);
        return fmt::format("{:016x}_{}", h, size);
    } catch (...) {
        return std::nullopt;
    }
}

void define_uniform_block_hash(sqlite::Connection& conn) {
    // Defining it again would wait for every running statement of the connection.
    auto st = conn.prepare("SELECT 1 FROM pragma_function_list WHERE name = ?1");
    st.bind(1, kUniformBlockHashFunction);
    if (st.step()) return;
    conn.define_flag_function(kUniformBlockHashFunction, &audio_hash_of_uniform_block);
}

bool audio_hash_of_uniform_block(std::string_view hash) noexcept {
    // Both block lengths for each of the 256 byte values, sorted for a binary search.
    static const std::array<std::uint64_t, 512> uniform = [] {
        std::array<std::uint64_t, 512> out{};
        for (unsigned v = 0; v < 256; ++v) {
            std::uint64_t h = kFnvOffset;
            for (std::size_t i = 1; i <= kLongBlock; ++i) {
                h = fnv1a(h, static_cast<std::uint8_t>(v));
                if (i == kShortBlock) out[2 * v] = h;
            }
            out[2 * v + 1] = h;
        }
        std::sort(out.begin(), out.end());
        return out;
    }();
    const std::string_view hex = hash.substr(0, hash.find('_'));
    if (hex.size() != 16) return false;
    std::uint64_t h = 0;
    for (char c : hex) {
        const int d = hex_digit_value(c);
        if (d < 0) return false;
        h = (h << 4) | static_cast<std::uint64_t>(d);
    }
    return std::binary_search(uniform.begin(), uniform.end(), h);
}

std::optional<std::string> path_file_name(std::string_view path) {
    // A remote source's reference ends in its server's track id, and two servers number their
    // tracks alike: track 123 of one is no copy of track 123 of another.
    if (path.starts_with(kSourceScheme)) return std::nullopt;
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
    auto pos = path.find_last_of("/\\");
    std::string_view name = pos == std::string_view::npos ? path : path.substr(pos + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    if (!valid_utf8(name)) return std::nullopt;
    return std::string(name);
}

}  // namespace mavelin::stats
