#pragma once
// The undo journal of the metadata workbench: one metadata_changes row per file rename or
// tag write, with the value before and after. Append-only; marking a row undone is the
// only update. Each operation is one statement under the store's lock ("Database lock
// poisoned") and throws sqlite::Error.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::stats {

struct MetadataChange {
    std::int64_t id = 0;
    std::int64_t ts = 0;  // seconds since 1970-01-01 UTC
    std::string op;       // "rename" or "tag"
    std::string path;
    std::optional<std::string> old_value;
    std::optional<std::string> new_value;
    bool undone = false;
};
MAVELIN_RECORD(MetadataChange, id, ts, op, path, old_value, new_value, undone)

// Returns the new row's id.
std::int64_t log_metadata_change(StatsDatabase& db, const std::string& op, const std::string& path,
                                 const std::string& old_value, const std::string& new_value);
std::optional<MetadataChange> metadata_change_by_id(StatsDatabase& db, std::int64_t id);
// An unknown id or a row already undone is a success that changes nothing.
void mark_metadata_change_undone(StatsDatabase& db, std::int64_t id);
// The tag writes of the file at `path`, newest first, undone ones included. Its entries
// follow the file through renames, so the path names the file. A row that cannot be read
// fails the call, or with Unreadable::Skip is left out.
enum class Unreadable { Fail, Skip };
std::vector<MetadataChange> tag_changes_of(StatsDatabase& db, const std::string& path,
                                           Unreadable unreadable = Unreadable::Fail);
// Newest first, undone rows included.
std::vector<MetadataChange> get_recent_metadata_changes(StatsDatabase& db, std::uint32_t limit);

}  // namespace mavelin::stats
