#pragma once
// A damaged store never keeps the program from starting: a store that does not open is
// tried without its write-ahead log, and when it fails alone too it is put aside whole and
// a new one takes its name. Nothing is deleted; each step leaves a line for the user that
// says what was moved where (DbOrigin::set_aside).
#include <filesystem>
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

// The steps for one store of the folder, one per failed opening, in this order: a file this
// start put into place goes back (undo_placed_database, whatever the error); a damaged
// store's log goes to "<name>-wal.stray-<stamp>"; the damaged file itself goes, with its
// side files, to "<name>.damaged-<stamp>". Each step logs and returns its line for the user,
// or nullopt once none is left and the error stands.
class StoreRecovery {
public:
    StoreRecovery(std::filesystem::path folder, std::string name, const PlacedDatabase* placed);
    std::optional<std::string> next_step(std::string_view error);

private:
    std::filesystem::path folder_;
    std::string name_;
    const PlacedDatabase* placed_;
    bool placed_undone_ = false;
    bool log_tried_ = false;
};

// Calls `open` (which throws on failure) until it succeeds, taking StoreRecovery's steps in
// between; the lines of the steps taken are appended to `lines`. Throws the last failure
// once no step is left.
template <class Open>
auto open_recovering(const std::filesystem::path& folder, std::string_view name, const PlacedDatabase* placed,
                     std::vector<std::string>& lines, Open&& open) -> decltype(open()) {
    StoreRecovery recovery(folder, std::string(name), placed);
    for (;;) {
        try {
            return open();
        } catch (const std::exception& e) {
            auto line = recovery.next_step(e.what());
            if (!line) throw;
            lines.push_back(std::move(*line));
        }
    }
}

}  // namespace mavelin::settings
