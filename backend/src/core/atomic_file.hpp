#pragma once
// Replacing a file so that a crash or a failed write never leaves it half-written: the
// bytes go to a temporary name in the same folder, are flushed, and the temporary file is
// renamed over the target. The temporary file is deleted on every failure path.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mavelin {

// Who a file that takes the target's place is for.
enum class FileOwner {
    Private,  // the program's own: a new file and a replaced one are kPrivateFileMode
    User,     // one the user named: a new file 0666 less the umask, a replaced one keeps its mode
};

// A replacement written piece by piece. The target stays as it was until commit(); one
// destroyed without a commit, or whose steps failed, leaves no temporary file behind. A
// temporary file of a name of its own is locked (flock) by its writer until the commit
// closes it or it is removed, so that one nobody holds is one a program that ended mid-write
// left behind (remove_stale_replacements).
class FileReplacement {
public:
    // Through a temporary file of a name of its own beside `target`.
    explicit FileReplacement(std::filesystem::path target, FileOwner access = FileOwner::Private) noexcept;
    // Through `temporary` (created or truncated), for files whose format names it. Two
    // writers of one target must not overlap: the caller serialises them.
    FileReplacement(std::filesystem::path target, std::filesystem::path temporary) noexcept;
    FileReplacement(FileReplacement&& other) noexcept;
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;
    FileReplacement& operator=(FileReplacement&&) = delete;
    ~FileReplacement();

    // The system's error text of the first step that failed (right after construction: the
    // making of the temporary file); later writes and the commit answer it again.
    const std::optional<std::string>& error() const noexcept { return error_; }
    // Writes from now on gather in memory and go out in blocks of at least `bytes`, for a
    // file made of many small pieces; the rest goes out at the commit. A failed write then
    // answers for the block it ended, not for the piece just given.
    void gather_writes(std::size_t bytes) noexcept { gather_ = bytes; }
    // The system's error text on failure, nullopt when all of `bytes` is written (or
    // gathered).
    std::optional<std::string> write(std::string_view bytes) noexcept;
    // Flushes the bytes and renames the temporary file over the target.
    std::optional<std::string> commit() noexcept;

private:
    void open(int flags, FileOwner access) noexcept;
    std::optional<std::string> fail(int err) noexcept;
    std::optional<std::string> write_through(std::string_view bytes) noexcept;
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    int fd_ = -1;
    std::optional<std::string> error_;
    std::size_t gather_ = 0;
    std::string gathered_;
};

// What a target's temporary names begin with: its whole name, or for a name too long to
// carry the mark and the number within one folder entry, its longest start that leaves them
// room, cut where a character starts.
std::string_view replacement_stem(std::string_view target_name) noexcept;

// The file beside `target` that stands in for it while it is written: its name with `suffix`
// behind it, the name shortened as replacement_stem does when both would not fit one folder
// entry.
std::filesystem::path name_beside(const std::filesystem::path& target, std::string_view suffix);

// Removes from `folder` the temporary files that replacements through a name of their own
// ("<stem>.tmp-<digits>", the stem as replacement_stem gives it) left when their program
// ended mid-write (a crash, a kill, a power cut), for the stems that `ours` accepts; one that
// a writer of any process still holds stays. Never throws.
void remove_stale_replacements(const std::filesystem::path& folder,
                               const std::function<bool(std::string_view stem)>& ours) noexcept;

// A new file beside `target` under a temporary name of its own (as FileReplacement names
// them), open for writing with `mode` and held (flock) for as long as it is open, so that
// remove_stale_replacements leaves it alone; its name in `made`. -1 with errno set when none
// could be made.
int open_held_temporary(const std::filesystem::path& target, mode_t mode, std::filesystem::path& made) noexcept;

// Gives a file about to take the place of another (`replaced`, as stat read it) that
// file's owner where the system lets this user (root alone may), else its group (any member
// may): a file of a folder that several users share stays theirs to write. Refusals (a file
// system without owners) are ignored. Call it before setting the mode, which a change of
// owner may narrow.
void keep_owner_of_replaced(int fd, const struct stat& replaced) noexcept;

// Removes from `folder` the regular files whose names `ours` accepts and, where given, whose
// content `looks_ours` accepts (read from the start through the descriptor it is handed),
// unless a writer of any process holds them locked (flock): the leftovers of writers that
// ended mid-write. Never throws.
void remove_unheld_files(const std::filesystem::path& folder, const std::function<bool(std::string_view name)>& ours,
                         const std::function<bool(int fd)>& looks_ours = {}) noexcept;

// The system's error text on failure, nullopt on success. Does not create the folder.
std::optional<std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes) noexcept;

// The same through a temporary file of a fixed name (created or truncated), for files whose
// format names their temporary file. Two writers of one target must not overlap: the caller
// serialises them.
std::optional<std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                 const std::filesystem::path& temporary) noexcept;

}  // namespace mavelin
