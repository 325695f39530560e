#pragma once
// Writing tag fields into an audio file's primary tag (the kind TagLib names primary for
// the format, added when missing), then re-reading the file into its library row.
//
// The original is never written in place: the tags go into a copy in the same folder
// (for a link, the folder of the file it leads to, which keeps the link),
// which is flushed and renamed over the original with its mode kept, so a failed or
// interrupted save leaves the original byte for byte as it was. A file that another
// program changed, replaced or deleted while the copy was made and saved is left as that
// program left it, and the write fails. Writes of one path are
// serialised within the process (one lock per path); blocking file I/O on the caller's
// thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace mavelin::integrations {

// The values of the items behind the six fields (TITLE, ARTIST, ALBUM, DATE, TRACKNUMBER,
// GENRE) where they hold more than the field shows: several values, a full date, a number
// of tracks.
using TagItems = std::map<std::string, std::vector<std::string>>;

struct TagFields {
    std::optional<std::string> title, artist, album;
    std::optional<std::uint32_t> year, track;
    std::optional<std::string> genre;
    std::optional<std::string> date;  // recording date; written only when it names a year
    // The undo's: a field put back to what one of these items shows gets the item's values
    // in the primary tag, not only what the field shows.
    TagItems items = {};
};

// Which items are removed from the tag (before the present fields are set): the undo of a
// write that added a field the file did not have.
struct TagRemovals {
    bool title = false, artist = false, album = false, year = false, track = false, genre = false;
};

struct TagSnapshot;

// Runs under the file's lock as soon as the new tags are in place, before anything else
// follows the file, given the file's tags as they stood when the write took the file; must
// not throw. What logs a write goes here: a second write of the file waits for the lock, and
// so reads, and logs, what the first one wrote.
using TagsWritten = std::function<void(const TagSnapshot& before)>;

// Errors: "Failed to open file: ...", "Failed to read file: ...", "Failed to get tag",
// "Failed to write tags: ...". After a failure `written` is not called.
Result<void> write_file_tags(const std::string& path, const TagFields& fields, const TagRemovals& removals = {},
                             const TagsWritten& written = {});

// The lock of the tag writes of the file at `path` (of the file a link there leads to),
// held while this lives; taking it waits for a write under way. Whatever moves the file
// holds it: a write finishing after the move would put its copy back under the name the
// file has left, a second file beside the moved one, which lacks the new tags.
class TagWriteHold {
public:
    explicit TagWriteHold(const std::string& path);

private:
    std::shared_ptr<std::mutex> mutex_;
    std::unique_lock<std::mutex> lock_;
};

// The editable tags of one file as the tag that names the track holds them (the one the
// player shows): no display fallbacks, so a file without a title tag has no title.
struct TagSnapshot {
    std::optional<std::string> title, artist, album;
    std::optional<std::uint32_t> year, track_number;
    std::optional<std::string> genre;
    // What the fields do not show of their items: an undo from the fields alone would put
    // "1999" for "1999-05-12" and keep only the first of two artists.
    TagItems items = {};
};
MAVELIN_RECORD(TagSnapshot, title, artist, album, year, track_number, genre)

// The year the file shows once `fields` are written, where they set one: a date that names a
// year is written after the year and wins over it.
std::optional<std::uint32_t> year_once_written(const TagFields& fields);

// The snapshot of the file at `path`; all absent when it cannot be read.
TagSnapshot read_tag_snapshot(const std::string& path) noexcept;

// The fields `requested` holds as the file at `path` would show them once written into it:
// a tag may keep a value otherwise than it was given (an ID3v2 genre "17" reads as "Rock",
// an empty text takes the field out). Reads the file, writes nothing; all absent when it
// cannot be read.
TagSnapshot shown_once_written(const std::string& path, const TagSnapshot& requested) noexcept;

// Whether writing `fields` into the file at `path` would leave each tag the write saves
// holding what it holds now: a lookup run again on a track it wrote before has nothing to
// write. Reads the file, writes nothing; false when it cannot be read.
bool tags_already_hold(const std::string& path, const TagFields& fields) noexcept;

// The written form: compact JSON, all six keys in order, null for absent values, then
// "items" only when there are any.
std::string snapshot_text(const TagSnapshot& s);
// The read form: an object (keys in any order, unknown keys ignored, a key twice refused)
// or an array of six values. "items" that are not an object of six known names with
// lists of texts are left out. Throws Error with the JSON reader's message.
TagSnapshot parse_snapshot(std::string_view text);

}  // namespace mavelin::integrations
