/*
 * Wraps file calls so that failures come back as values, and builds on them the handling of an
 * SQLite database as up to three files. The copying functions are layered: a path is opened and
 * passed on as a descriptor, the new file is created, and the descriptor-to-descriptor copy moves
 * the bytes. The renaming functions keep a database and its log under matching names. A
 * replacement calls set_aside first, then restore_set_aside on failure or discard_set_aside on
 * success; the only state between those calls is the names on the disk.
 */
#include "settings/db_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "core/os_error.hpp"
#include "core/private_files.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "platform/path_policy.hpp"

namespace mavelin::settings::files {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kSideSuffixes[] = {"-wal", "-shm"};
std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }
}  // namespace

bool is_regular(const fs::path& p) noexcept {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool is_directory(const fs::path& p) noexcept {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool present(const fs::path& p) noexcept {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

void remove_quietly(const fs::path& p) noexcept { (void)::unlink(p.c_str()); }

std::optional<std::string> remove_file(const fs::path& p) noexcept {
    if (::unlink(p.c_str()) == 0 || errno == ENOENT) return std::nullopt;
    return errno_text(errno);
}

std::optional<std::string> rename_replacing(const fs::path& from, const fs::path& to) noexcept {
    try {
        platform::rename_replace(from, to);
        return std::nullopt;
    } catch (const fs::filesystem_error& e) {
        // The bare reason, as what() of this type can also carry the paths. This handler must
        // stand before the general one, which would catch it too.
        return e.code().message();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

Result<std::string> read_bytes(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno_text(errno));
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail(errno_text(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::optional<std::string> copy_bytes(const fs::path& from, const fs::path& to) noexcept {
    // Copied by hand: the library's copy calls a full disk an input/output error, and the
    // system's own reason is what the user needs to hear.
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return os_error_text(errno);
    struct stat st {};
    // Only the permission bits pass to the copy: a mode of 0100644 masked with 0777 gives 0644,
    // without file type or set-id bits.
    auto err = ::fstat(in, &st) != 0 ? std::optional<std::string>(os_error_text(errno))
                                     : copy_bytes(in, to, st.st_mode & 0777);
    ::close(in);
    return err;
}

std::optional<std::string> copy_held_bytes(const sqlite::Connection& held, const fs::path& to, mode_t mode) noexcept {
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (out < 0) return os_error_text(errno);
    std::optional<std::string> failed;
    try {
        // The connection hands over the file in pieces and this handler writes each in full,
        // however many calls that takes. False reports a failed write, whose reason waits in
        // `failed` until the descriptor is closed.
        held.read_main_file([&](std::span<const char> piece) {
            for (std::size_t done = 0; done < piece.size();) {
                const auto w = ::write(out, piece.data() + done, piece.size() - done);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) {
                    failed = os_error_text(errno);
                    return false;
                }
                done += static_cast<std::size_t>(w);
            }
            return true;
        });
    } catch (const std::exception& e) {
        failed = e.what();
    }
    if (::close(out) != 0 && !failed) failed = os_error_text(errno);
    return failed;
}

std::optional<std::string> copy_bytes(int from_fd, int out) noexcept {
    struct stat st {};
    if (::fstat(from_fd, &st) != 0) return os_error_text(errno);
    // Given explicitly to both ways of copying, so the reading descriptor's own position is
    // neither used nor moved. It also carries the progress over when the kernel copy gives way to
    // the buffer.
    loff_t in_at = 0;
    while (in_at < st.st_size) {
        const auto n = ::copy_file_range(from_fd, &in_at, out, nullptr, static_cast<std::size_t>(st.st_size - in_at), 0);
        if (n > 0) continue;
        if (n == 0) break;
        if (errno == EINTR) continue;
        // These four mean that the kernel cannot copy between this pair of files; any other error,
        // such as a full disk, ends the copy here.
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return os_error_text(errno);
        // Across file systems, or where the kernel cannot: through a buffer.
        std::vector<char> buf(1 << 20);
        while (in_at < st.st_size) {
            const auto r = ::pread(from_fd, buf.data(), buf.size(), in_at);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return os_error_text(errno);
            if (r == 0) break;
            for (ssize_t done = 0; done < r;) {
                const auto w = ::write(out, buf.data() + done, static_cast<std::size_t>(r - done));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) return os_error_text(errno);
                done += w;
            }
            // Moved on only once the whole piece is written. With full reads, a file of 2.5 MiB is
            // read at 0, 1 MiB and 2 MiB, and each piece lands at the writing descriptor's current
            // position.
            in_at += r;
        }
    }
    return std::nullopt;
}

std::optional<std::string> copy_bytes(int from_fd, const fs::path& to, mode_t mode) noexcept {
    struct stat st {};
    if (::fstat(from_fd, &st) != 0) return os_error_text(errno);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (out < 0) return os_error_text(errno);
    if (auto failed = copy_bytes(from_fd, out)) {
        ::close(out);
        return failed;
    }
    if (::close(out) != 0) return os_error_text(errno);
    return std::nullopt;
}

std::optional<std::string> sync_file(const fs::path& p) noexcept {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error_text(errno);
    // fsync acts on the file, not just on writes made through this descriptor, so opening it for
    // reading is enough after another descriptor wrote it.
    const bool synced = ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    if (!synced) return os_error_text(err);
    return std::nullopt;
}

std::optional<std::string> write_bytes(const fs::path& p, std::string_view bytes) noexcept {
    // The mode counts only when the file is created; an existing one keeps its permissions. It is
    // emptied here, so a failed write below does not bring the old content back.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0) return errno_text(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return errno_text(err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return errno_text(errno);
    return std::nullopt;
}

std::string text(const fs::path& p) { return utf8_lossy(p.native()); }

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
    fs::path out = p;
    out += std::string(suffix);
    return out;
}

fs::path stamped_free_name(const fs::path& p, std::string_view what) {
    const auto base = with_suffix(p, std::string(what) + local_file_stamp());
    auto taken = [](const fs::path& c) {
        // The side names are tested too, because a database put under a free name would otherwise
        // meet a log or journal already lying beside it.
        for (std::string_view side : {std::string_view(), kSideSuffixes[0], kSideSuffixes[1], std::string_view("-journal")})
            if (present(with_suffix(c, side))) return true;
        return false;
    };
    auto name = base;
    // The number is appended to the base, not to the last try, so the third candidate ends in "-3"
    // rather than "-2-3".
    for (int n = 2; taken(name); ++n) name = with_suffix(base, "-" + std::to_string(n));
    return name;
}

std::optional<std::string> move_with_sides(const fs::path& from, const fs::path& to) {
    for (std::string_view side : {"-wal", "-shm"}) {
        const auto side_from = with_suffix(from, side);
        const auto side_to = with_suffix(to, side);
        if (!present(side_from)) {
            // A side file left at the target by an earlier database would otherwise be taken for
            // one of the database moving in.
            remove_quietly(side_to);
        } else if (auto err = rename_replacing(side_from, side_to)) {
            // Returning here leaves the main file and the index untouched. A log can hold rows
            // found nowhere else; the index holds none.
            if (side == "-wal") return err;
            remove_quietly(side_from);  // the index is rebuilt from the log
        }
    }
    // If the main file cannot follow, its log is handed back to it. The index stays behind, as
    // SQLite rebuilds it, and without a log the rename back simply finds nothing.
    if (auto err = rename_replacing(from, to)) {
        (void)rename_replacing(with_suffix(to, "-wal"), with_suffix(from, "-wal"));
        return err;
    }
    return std::nullopt;
}

std::optional<std::string> set_aside(const fs::path& db) noexcept {
    std::vector<std::pair<fs::path, fs::path>> moved;
    for (std::string_view suffix : {std::string_view(), kSideSuffixes[0], kSideSuffixes[1]}) {
        auto from = with_suffix(db, suffix);
        if (!present(from)) continue;
        // The log becomes "stats.db-wal.seed-old"; restore_set_aside and discard_set_aside build
        // the names in the same order.
        auto to = with_suffix(from, kSetAsideSuffix);
        try {
            platform::rename_no_replace(from, to);
            moved.emplace_back(from, to);
        } catch (const std::exception& e) {
            // A database and its log travel together or not at all.
            std::string err = dynamic_cast<const fs::filesystem_error*>(&e)
                                  ? static_cast<const fs::filesystem_error&>(e).code().message()
                                  : std::string(e.what());
            for (auto it = moved.rbegin(); it != moved.rend(); ++it) (void)rename_replacing(it->second, it->first);
            return err;
        }
    }
    return std::nullopt;
}

// Replaces whatever took the name meanwhile. A part without a kept copy is skipped, so this also
// works for a database that was never, or only partly, set aside.
void restore_set_aside(const fs::path& db) noexcept {
    for (std::string_view suffix : {std::string_view(), kSideSuffixes[0], kSideSuffixes[1]}) {
        auto final_name = with_suffix(db, suffix);
        auto kept = with_suffix(final_name, kSetAsideSuffix);
        if (present(kept)) (void)rename_replacing(kept, final_name);
    }
}

// For use once every replacement is in place, since nothing can be restored afterwards.
void discard_set_aside(const fs::path& db) noexcept {
    for (std::string_view suffix : {std::string_view(), kSideSuffixes[0], kSideSuffixes[1]})
        remove_quietly(with_suffix(with_suffix(db, suffix), kSetAsideSuffix));
}

}  // namespace mavelin::settings::files
