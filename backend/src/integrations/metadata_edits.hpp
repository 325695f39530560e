#pragma once
// Tag writes that the metadata-change log records, and the undo of a logged change (a tag
// write or a rename). Blocking file and database work on the caller's thread; the
// statistics connection is taken per statement.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "integrations/tag_writer.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::integrations {

// Captures the file's own tags, writes `fields`, mirrors title, artist and album into the
// statistics rows of the path and appends a "tag" entry (old and requested snapshot), all
// under the file's lock of write_file_tags, so entries follow the order of the writes. A
// failed write answers its error and leaves store and log untouched; a failure of the two
// store steps after a successful write is ignored.
Result<void> write_logged_tags(stats::StatsDatabase& db, const std::string& path, const TagFields& fields);

// The refusal of a tag entry's undo while a later tag write of the same file stands.
inline constexpr std::string_view kChangedSinceText =
    "Die Datei wurde danach noch einmal geändert — zuerst die neuere Änderung rückgängig machen.";

// Reverts entry `id`. A tag entry writes its old snapshot back into the fields the write
// set that still show its value (removing those the file had lacked), leaving those
// another program changed since, unless a later tag write of the file that set one of
// those fields stands (kChangedSinceText); a rename entry renames the file back, never replacing anything,
// once check_track_rename (against `data_folder` and `audio_extensions`) lets it and only
// while the entry's path (which follows the file) is still its new name.
Result<void> undo_metadata_change(stats::StatsDatabase& db, const std::filesystem::path& data_folder,
                                  const std::vector<std::string>& audio_extensions, std::int64_t id);

}  // namespace mavelin::integrations
