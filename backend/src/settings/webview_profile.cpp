#include "settings/webview_profile.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/private_files.hpp"
#include "core/regular_file.hpp"
#include "core/time.hpp"
#include "platform/folders.hpp"
#include "settings/db_seed.hpp"

namespace mavelin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCarried[] = {kLocalStorageFolder, kIndexedDbFolder};

std::string sys_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A lock that another opener holds on `file`: a record lock (POSIX or open-file-description,
// as LevelDB and SQLite take them) or a whole-file flock. nullopt when free, and when the
// file cannot be opened at all: that is no program holding it (a file of another user's is
// one), and the copy says which file it could not read; the text of the lock otherwise.
std::optional<std::string> lock_held(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> held;
    struct flock probe{};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 0;
    probe.l_pid = 0;
    if (::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) {
        held = file.string() + " is locked by another process";
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) held = file.string() + " is locked by another process";
    } else {
        ::flock(fd, LOCK_UN);
    }
    ::close(fd);
    return held;
}

// The in-use test over every regular file of the old profile's carried folders. A folder
// that cannot be listed is left to the copy, which names it.
std::optional<std::string> profile_in_use(const fs::path& old_profile) {
    // The local storage's own lock first: its folder may be a link, which the walk below
    // does not follow.
    if (auto held = lock_held(old_profile / kLocalStorageFolder / "leveldb" / "LOCK")) return held;
    for (auto name : kCarried) {
        fs::path dir = old_profile / name;
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) continue;
        fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code sec;
            if (it->symlink_status(sec).type() != fs::file_type::regular) continue;
            if (auto held = lock_held(it->path())) return held;
        }
    }
    return std::nullopt;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

}  // namespace

fs::path webview_profile_dir(const fs::path& local_app_data) {
    return local_app_data / std::string(platform::kAppId) / kWebViewFolder / kWebViewProfile;
}

namespace {

// `ancestors`: the folders being copied on the way down to `from` (itself included), so that
// a link back to one of them is not followed round again.
Result<void> copy_dir_under(const fs::path& from, const fs::path& to, std::vector<FileIdentity>& ancestors) {
    std::error_code ec;
    // The profile holds the pages' cookies and stored state: the user's alone.
    if (!create_private_folders(to, ec)) return fail(ec.message());
    fs::directory_iterator it(from, ec), end;
    if (ec) return fail(ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec) return fail(ec.message());
        const fs::path& source = it->path();
        auto status = it->symlink_status(ec);
        if (ec) return fail(ec.message());
        fs::path target = to / source.filename();
        // A link to a folder stands for that folder (storage moved to another disk and
        // linked back): copied as one, so that the new profile holds the data and not a
        // way into the old profile.
        struct stat st {};
        const bool folder =
            (status.type() == fs::file_type::directory || status.type() == fs::file_type::symlink) &&
            ::stat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (folder) {
            const auto id = identity_of(st);
            if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) continue;
            ancestors.push_back(id);
            auto sub = copy_dir_under(source, target, ancestors);
            ancestors.pop_back();
            if (!sub) return sub;
            continue;
        }
        std::error_code cec;
        fs::copy_file(source, target, fs::copy_options::overwrite_existing, cec);
        // The copy is the web view's to write, whatever mode the old one came back with (a
        // restored backup, a read-only disk): kept read-only, the carried values stay frozen.
        if (!cec) fs::permissions(target, fs::perms(kPrivateFileMode), fs::perm_options::replace, cec);
        if (cec) return fail(source.string() + ": " + cec.message());
    }
    if (ec) return fail(ec.message());
    return {};
}

}  // namespace

Result<void> copy_dir_recursive(const fs::path& from, const fs::path& to) {
    std::vector<FileIdentity> ancestors;
    struct stat st {};
    if (::stat(from.c_str(), &st) == 0) ancestors.push_back(identity_of(st));
    return copy_dir_under(from, to, ancestors);
}

WebViewProfileHold& WebViewProfileHold::operator=(WebViewProfileHold&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

WebViewProfileHold::~WebViewProfileHold() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

bool marker_present(const fs::path& marker) {
    std::error_code ec;
    return fs::symlink_status(marker, ec).type() != fs::file_type::not_found && !ec;
}

// With the web view folder's lock held exclusively: from the in-use test on.
Result<bool> carry_over(const fs::path& old_profile, const fs::path& new_profile, const fs::path& marker) {
    std::error_code ec;
    if (auto busy = profile_in_use(old_profile))
        return fail("old profile is in use (is Mavelin 9.0 still running?): " + *busy);

    if (!create_private_folders(new_profile, ec)) return fail(ec.message());

    const std::string stamp = local_file_stamp();
    for (auto name_view : kCarried) {
        const std::string name(name_view);
        const fs::path source = old_profile / name;
        if (!fs::is_directory(source, ec)) continue;
        const fs::path copy = new_profile / (name + ".tmp");
        const fs::path target = new_profile / name;
        remove_quietly(copy);
        if (auto copied = copy_dir_recursive(source, copy); !copied) {
            remove_quietly(copy);
            return fail(name + ": " + copied.error());
        }
        if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
            std::error_code rec;
            fs::rename(target, new_profile / (name + ".fresh-" + stamp), rec);
            if (rec) {
                remove_quietly(copy);
                return fail(name + ": could not set aside the fresh profile: " + rec.message());
            }
        }
        std::error_code rec;
        fs::rename(copy, target, rec);
        if (rec) {
            remove_quietly(copy);
            return fail(name + ": " + rec.message());
        }
    }

    {
        std::ofstream out(marker, std::ios::binary | std::ios::trunc);
        out << settings::kPreviousAppId << '\n';
        out.flush();
        if (!out) return fail("marker: " + sys_text(errno ? errno : EIO));
    }
    return true;
}

int flock_retrying(int fd, int operation) {
    int rc;
    while ((rc = ::flock(fd, operation)) != 0 && errno == EINTR) {
    }
    return rc;
}

}  // namespace

Result<bool> migrate_webview_profile(const fs::path& local_app_data, WebViewProfileHold* hold) {
    const fs::path old_profile = local_app_data / std::string(settings::kPreviousAppId) / kWebViewFolder / kWebViewProfile;
    const fs::path new_webview = local_app_data / std::string(platform::kAppId) / kWebViewFolder;
    const fs::path new_profile = new_webview / kWebViewProfile;
    const fs::path marker = new_webview / kProfileMigratedMarker;

    std::error_code ec;
    if (!fs::is_directory(old_profile / kLocalStorageFolder, ec)) return false;
    if (marker_present(marker)) return false;

    if (!create_private_folders(new_webview, ec)) return fail(ec.message());
    WebViewProfileHold own(::open(new_webview.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (own.fd() < 0) return fail(new_webview.string() + ": " + sys_text(errno));
    auto result = [&]() -> Result<bool> {
        if (flock_retrying(own.fd(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            // Another copy of ours: one carrying over right now is done in a moment, and then
            // the marker tells; one that runs keeps its share, and its web view the folders.
            (void)flock_retrying(own.fd(), LOCK_SH);
            if (marker_present(marker)) return false;
            return fail("another copy of Mavelin is running on the web view profile");
        }
        // A folder that cannot be locked at all (a network share) is carried over as ever.
        return carry_over(old_profile, new_profile, marker);
    }();
    // A conversion: whoever waits for the carry-over finds its outcome now.
    (void)flock_retrying(own.fd(), LOCK_SH);
    if (hold) *hold = std::move(own);
    return result;
}

WebViewProfileHold carry_over_webview_profile() noexcept {
    WebViewProfileHold hold;
    try {
        auto local = platform::local_base();
        if (!local) return hold;
        auto result = migrate_webview_profile(*local, &hold);
        if (!result)
            log::error("[Mavelin v9] WebView profile not carried over (next start retries): {}", result.error());
        else if (result.value())
            log::info("[Mavelin v9] WebView profile carried over from {}", settings::kPreviousAppId);
    } catch (const std::exception& e) {
        log::error("[Mavelin v9] WebView profile not carried over (next start retries): {}", e.what());
    }
    return hold;
}

}  // namespace mavelin
