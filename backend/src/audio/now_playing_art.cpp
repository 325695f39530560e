#include "audio/now_playing_art.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "audio/cover_art.hpp"
#include "core/atomic_file.hpp"
#include "core/base64.hpp"
#include "core/hex.hpp"
#include "core/private_files.hpp"
#include "core/regular_file.hpp"
#include "ipc/runtime.hpp"
#include "platform/folders.hpp"

namespace mavelin::audio {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_generation{0};

// The clean-up of one call must never delete the file another call has just written, so
// the file work of all calls runs one at a time (the cover search beside it need not).
std::mutex& file_work_mutex() {
    static std::mutex m;
    return m;
}

// A few workers side by side: the search of one track's cover may hang (a paired device
// gone, a slow share) until its time-out, and the track played after it must not wait for
// that. Never destroyed: a worker may still run while static destructors would.
constexpr std::size_t kArtWorkers = 4;

ElasticPool& art_worker() {
    static ElasticPool* pool = new ElasticPool("now-playing-art", 0, kArtWorkers);
    return *pool;
}

// The cover file this process showed last, held open with a shared lock. Copies of the
// program running side by side (each on its own database folder) share the cache folder:
// the lock tells another copy's clean-up that the file is still shown, so that it does not
// take the picture away from this copy's overlay. Under file_work_mutex.
int g_shown_fd = -1;

void let_go_of_shown() noexcept {
    if (g_shown_fd >= 0) ::close(g_shown_fd);
    g_shown_fd = -1;
}

void hold_shown(const fs::path& file) noexcept {
    let_go_of_shown();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        ::close(fd);
        return;
    }
    g_shown_fd = fd;
}

// Whether another process holds a lock on `file`: a cover another copy shows, or the
// temporary file of its write under way. Never follows a link.
bool held_elsewhere(const fs::path& file) noexcept {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// Every entry but what another copy of the program still shows or writes; this process's
// own last cover goes with the rest.
void empty_folder(const fs::path& dir) {
    let_go_of_shown();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (const auto& entry : it) {
        if (held_elsewhere(entry.path())) continue;
        std::error_code rm;
        fs::remove(entry.path(), rm);
    }
}

// Whether `file` is a regular file holding exactly `bytes`; any trouble reading it is a no.
bool holds_bytes(const fs::path& file, const std::string& bytes) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec || size != bytes.size()) return false;
    try {
        return read_regular_file(file.string(), bytes.size()) == bytes;
    } catch (const Error&) {
        return false;
    }
}

}  // namespace

std::uint64_t next_now_playing_generation() noexcept { return g_generation.fetch_add(1) + 1; }
std::uint64_t now_playing_generation() noexcept { return g_generation.load(); }

std::uint64_t fnv1a_64(std::string_view text) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

std::string now_playing_cover_name(std::string_view track_path, bool png) {
    return fmt::format("cover-{:016x}.{}", fnv1a_64(track_path), png ? "png" : "jpg");
}

std::optional<fs::path> cache_now_playing_art(const fs::path& cache_root, std::string_view track_path,
                                              std::optional<std::uint64_t> generation) {
    auto art = find_cover_art(track_path);
    if (!art.ok() || !art.value()) return std::nullopt;
    auto bytes = base64_decode(art.value()->data);
    if (!bytes) return std::nullopt;
    const bool png = art.value()->mime_type.find("png") != std::string::npos;

    const fs::path dir = cache_root / "now-playing";
    std::error_code ec;
    create_private_folders(dir, ec);
    if (ec) return std::nullopt;
    const fs::path file = dir / now_playing_cover_name(track_path, png);

    std::lock_guard lock(file_work_mutex());
    // A worker whose search outlasted a newer call's leaves the folder alone: emptying it
    // would take away the file the overlay now shows.
    if (generation && *generation != now_playing_generation()) return std::nullopt;
    // The same picture already there (the track played again) is left as it is. One that
    // differs, a cover changed since or a file cut short, would stand for the track until
    // another track's cover pushed it out: it is written anew.
    if (holds_bytes(file, *bytes)) {
        hold_shown(file);
        return file;
    }
    // Temporary files of a write that crashed go with the rest.
    empty_folder(dir);
    if (write_file_atomically(file, *bytes)) return std::nullopt;
    hold_shown(file);
    return file;
}

std::optional<fs::path> cache_now_playing_art(std::string_view track_path, std::optional<std::uint64_t> generation) {
    auto root = platform::app_cache_dir();
    if (!root) return std::nullopt;
    return cache_now_playing_art(*root, track_path, generation);
}

std::string file_url(const fs::path& path) {
    const std::string text = path.string();
    std::string out = "file://";
    if (text.empty() || text.front() != '/') out += '/';
    // Each component as one escaped segment; the slashes between them stay.
    std::string_view rest(text);
    for (;;) {
        const auto slash = rest.find('/');
        out += percent_encode(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        out += '/';
        rest.remove_prefix(slash + 1);
    }
    return out;
}

void post_now_playing_art(std::string track_path, std::uint64_t generation,
                          std::function<void(const NowPlayingCover&)> on_ready, std::optional<fs::path> cache_root) {
    art_worker().post([track_path = std::move(track_path), generation, on_ready = std::move(on_ready),
                       cache_root = std::move(cache_root)] {
        auto file = cache_root ? cache_now_playing_art(*cache_root, track_path, generation)
                               : cache_now_playing_art(track_path, generation);
        if (!file) return;
        // A newer call came in while the file was made: only its worker may touch the
        // overlay. The file stays in the cache.
        if (now_playing_generation() != generation) return;
        if (on_ready) on_ready(NowPlayingCover{file_url(*file), file->string()});
    });
}

}  // namespace mavelin::audio
