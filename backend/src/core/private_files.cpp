/*
 * Creates folders and files with their private mode given in the creating call itself, so no later
 * chmod is needed. An entry already there counts as success only after a stat or lstat shows what
 * it is, and failures come back as values, not exceptions.
 */
#include "core/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/os_error.hpp"

namespace mavelin {

namespace fs = std::filesystem;

bool create_private_folders(const fs::path& folder, std::error_code& ec) noexcept {
    ec.clear();
    try {
        if (folder.empty()) {
            ec = std::make_error_code(std::errc::invalid_argument);
            return false;
        }
        // The missing levels, deepest first; each is made by mkdir itself so that no
        // moment passes in which it is open to others.
        std::vector<fs::path> missing;
        fs::path at = folder.lexically_normal();
        // "/a/b/" has an empty filename and becomes "/a/b"; otherwise the same folder would be
        // listed twice.
        if (!at.has_filename()) at = at.parent_path();
        struct stat st {};
        // With only /a present, /a/b/c collects /a/b/c, then /a/b, and stops at /a. A relative
        // path ends at the empty path.
        while (!at.empty() && ::stat(at.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                ec.assign(errno, std::generic_category());
                return false;
            }
            missing.push_back(at);
            if (at == at.parent_path()) break;
            at = at.parent_path();
        }
        // EEXIST passes because another thread or process may have made the level since the stat.
        for (auto it = missing.rbegin(); it != missing.rend(); ++it)
            if (::mkdir(it->c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) {
                ec.assign(errno, std::generic_category());
                return false;
            }
        // Also catches a plain file at this name, which the loops above let through.
        if (::stat(folder.c_str(), &st) != 0) {
            ec.assign(errno, std::generic_category());
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            ec = std::make_error_code(std::errc::not_a_directory);
            return false;
        }
        return true;
    } catch (...) {
        ec = std::make_error_code(std::errc::not_enough_memory);
        return false;
    }
}

bool create_private_file(const fs::path& file) noexcept {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    struct stat st {};
    // errno is tested first, before lstat can overwrite it.
    return errno == EEXIST && ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<mode_t> own_folder_in_shared_place(const fs::path& folder) noexcept {
    try {
        // mkdir never follows a link in the last component and fails on anything present.
        if (::mkdir(folder.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) return fail(os_error_text(errno));
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0) return fail(os_error_text(errno));
        if (S_ISLNK(st.st_mode)) return fail("Ordner " + folder.string() + " ist ein Verweis, kein Ordner");
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
            return fail("Ordner " + folder.string() + " gehört nicht diesem Benutzer");
        // An existing folder's mode is returned unchanged, 0755 for instance, so the caller has to
        // judge it.
        return static_cast<mode_t>(st.st_mode & 07777);
    } catch (...) {
        return fail(os_error_text(ENOMEM));
    }
}

}  // namespace mavelin
