#pragma once
// A damaged store never keeps the program from starting: a store that does not open is
// tried without its write-ahead log, and when it fails alone too it is put aside whole and
// a new one takes its name. Nothing is deleted; each step leaves a line for the user that
// says what was moved where (DbOrigin::set_aside).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings/db_dir.hpp"

namespace mavelin::settings {

// True when an opening's error text says that the file's content cannot be read (SQLite's
// "malformed" and "not a database" answers, also from a schema step that hit a damaged
// page), as against a folder that cannot be written or a file locked by another program,
// which setting the file aside would not mend.
bool reads_as_damage(std::string_view error) noexcept;

// The damaged store `name` of `folder`, with its side files, moved to "<name>.damaged-<stamp>":
// where it went, or nullopt (logged) when it could not be moved.
std::optional<std::filesystem::path> set_aside_damaged(const std::filesystem::path& folder, std::string_view name,
                                                       std::string_view error);

// The line for the user (logged) of a damaged store set aside at `aside`; `replaced` when a
// copy from the folder's backup took its place, else a new store does.
std::string damaged_set_aside_line(std::string_view name, std::string_view error, const std::filesystem::path& aside,
                                   bool replaced);

// The steps for one store of the folder, one per failed opening, in this order: a file this
// start put into place goes back (undo_placed_database, whatever the error); a damaged
// store's log goes to "<name>-wal.stray-<stamp>"; the damaged file itself goes, with its
// side files, to "<name>.damaged-<stamp>", and what `replace` puts in its place (once) is
// the next file to open, itself taken back should it fail in turn. Each step logs and
// appends its lines for the user; false once none is left and the error stands.
class StoreRecovery {
public:
    // For the damaged store just set aside: the file it puts under the store's name, if any,
    // with its notices appended to the lines.
    using Replacement = std::function<std::optional<PlacedDatabase>(std::vector<std::string>& lines)>;

    StoreRecovery(std::filesystem::path folder, std::string name, const PlacedDatabase* placed,
                  Replacement replace = {});
    bool next_step(std::string_view error, std::vector<std::string>& lines);
    // The file put into place that is under the store's name now: the preparation's or the
    // replacement's, unless it was taken back.
    const PlacedDatabase* placed() const noexcept { return placed_ && !placed_undone_ ? &*placed_ : nullptr; }

    // Calls `open` (which throws on failure) until it succeeds, taking the steps in between;
    // their lines are appended to `lines`. Throws the last failure once no step is left.
    template <class Open>
    auto open(std::vector<std::string>& lines, Open&& open) -> decltype(open()) {
        for (;;) {
            try {
                return open();
            } catch (const std::exception& e) {
                if (!next_step(e.what(), lines)) throw;
            }
        }
    }

private:
    std::filesystem::path folder_;
    std::string name_;
    std::optional<PlacedDatabase> placed_;
    Replacement replace_;
    bool placed_undone_ = false;
    bool log_tried_ = false;
};

// StoreRecovery's steps for a store without a replacement.
template <class Open>
auto open_recovering(const std::filesystem::path& folder, std::string_view name, const PlacedDatabase* placed,
                     std::vector<std::string>& lines, Open&& open) -> decltype(open()) {
    return StoreRecovery(folder, std::string(name), placed).open(lines, std::forward<Open>(open));
}

}  // namespace mavelin::settings
