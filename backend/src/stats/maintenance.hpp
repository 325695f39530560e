#pragma once
// Background maintenance of the statistics store: a few seconds after opening, hash
// every row that has no audio hash yet, then fold rows that describe the same recording
// into one. The merge is also offered to the user.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/sqlite/database.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::stats {

// Starts the unnamed, detached maintenance thread (5 s, backfill, 2 s, merge, rebase).
void start_stats_maintenance(std::shared_ptr<sqlite::Database> holder);

// The thread's body.
void stats_maintenance_thread(StatsDatabase db);

// The thread's merge: merge_duplicate_rows, its failure dropped without a message.
void merge_duplicates_at_start(StatsDatabase& db);

// Hashes every row without an audio hash: chunks of 20, hashing unlocked, each chunk's
// writes one announced write (StatsDatabase::write), 50 ms apart. Returns the number of
// hashes written.
std::size_t backfill_audio_hashes(StatsDatabase db);

// One row of a merge group.
struct MergeRow {
    std::string path;
    std::uint32_t play_count = 0, skip_count = 0, complete_count = 0;
    double total_play_time = 0.0;
    std::uint8_t rating = 0;
    std::optional<std::string> last_played, first_played;
    double duration = 0.0;
    std::optional<std::string> title, artist, album, album_artist;
    std::optional<std::string> rating_updated_at;
};

// A rating with the time it was set (none for one set before times were kept).
struct TimedRating {
    std::uint8_t rating = 0;
    std::optional<std::string> at;
};

// The rating the one row left of two rows of a song keeps, `dst` being the row that stays:
// the only one set (stars taken off with a time count as set), else the later change (a time
// beats none; equal times keep `dst`), else, with no times at all, the higher one.
TimedRating merged_rating(const TimedRating& src, const TimedRating& dst);

struct MergedCounters {
    std::uint32_t play_count = 0, skip_count = 0, complete_count = 0;
    double total_play_time = 0.0;
};

// Per counter, the larger of the group's session sums and the largest stored value.
MergedCounters session_aggregates_for_path(Connection& conn, const std::vector<MergeRow>& rows);

// Moves every row the duplicate's path holds (sessions, events, release cache, tags,
// feedback, fingerprints and the rest of PATH_COLUMNS; the change log only when the
// duplicate's file is gone) to the survivor, then deletes the duplicate's track_stats row. Throws on a failure of the sessions, events or delete step.
void absorb_duplicate_row(Connection& conn, const std::string& survivor, const std::string& duplicate);

// What paired devices know of a row through its recording's registers: the rating and the
// tags in force on it.
struct RowMarks {
    std::optional<std::string> audio_hash;
    std::uint8_t rating = 0;
    std::set<std::string> tags;
};
RowMarks read_row_marks(Connection& conn, const std::string& path);

// After the row of another recording was merged into the one at `path` (whose marks were
// `before`), tells the sync store of the rating and the tags the row gained, as changes made
// here: its recording's registers hold only what it had. `unhashed_joined`: a row without a
// hash was among them, whose sessions and feedback no page could carry until now.
void announce_merged_marks(Connection& conn, const std::string& path, const RowMarks& before,
                           bool unhashed_joined = false);

// The SQL function that keys a name as the merge and the duplicate finder compare names:
// as it is stored now (stored_track_name: trimmed, composed), ASCII letters lowered as
// SQL's LOWER does; '' for a blank name.
inline constexpr const char* kMergeNameKey = "mavelin_merge_name_key";
// Defines it on `conn`, unless it has it. Throws sqlite::Error.
void define_merge_name_key(Connection& conn);

// A row a merge took away, and the row that took in its history.
struct MergedRow {
    std::string path;
    std::string into;
};

// Merges duplicate rows on a connection the caller holds locked, inside one savepoint
// (an error leaves the store as before). Returns the number of rows removed, and adds them
// to `merged` when given.
std::uint32_t merge_duplicates(Connection& conn, std::vector<MergedRow>* merged = nullptr);

// The merge of the user and of the start-up: one announced write ("Lock poisoned"), merges,
// rebases the sync counters when rows went, and announces the rows merged away as moves
// into the rows kept (announce_path_moves) once it is committed. Throws the error whose
// text follows "Merge failed: ". Returns the rows merged away.
std::vector<MergedRow> merge_duplicate_rows(StatsDatabase& db);
// The same, counted.
std::uint32_t merge_duplicate_tracks(StatsDatabase& db);

// Two durations that describe the same recording (both known, within 2 s).
bool durations_agree(double a, double b) noexcept;

}  // namespace mavelin::stats
