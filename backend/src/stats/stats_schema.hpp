#pragma once
// The schema of stats.db: the creation batch, the guarded migrations and the one-off
// repairs gated by PRAGMA user_version. Used only by the openings.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <string_view>

#include "lib/sqlite/sqlite.hpp"
#include "stats/time_stats.hpp"

namespace mavelin::stats {

// Whether the indexes of track_stats and play_sessions are built with the schema or
// afterwards (ensure_large_table_indexes); no answer depends on them.
enum class LargeTableIndexes { now, later };

// Steps 4 and 5 of the opening: the creation batch (throws), the triggers of earlier
// summary shapes dropped, and the migrations (only the fingerprint batch throws); then,
// unless `later`, the indexes of the large tables, whose failure is logged and fails nothing.
void create_and_migrate(sqlite::Connection& conn, LargeTableIndexes indexes = LargeTableIndexes::now);
// The indexes create_and_migrate left for later; idempotent, never throws (an index that
// cannot be created is logged). `stop` is asked between indexes. With `only`, just the
// index of that name.
void ensure_large_table_indexes(sqlite::Connection& conn, const std::function<bool()>& stop = {},
                                std::string_view only = {}) noexcept;
// An index built over an earlier form (its statement lacks `form`) is dropped, so that the
// build makes it again as it now stands; true when it was.
bool drop_earlier_index_form(sqlite::Connection& conn, std::string_view index, std::string_view form) noexcept;
// Whether the start-time index is there in its current form (stats/start_day.hpp); false
// when the question fails. Until the background build has made it, a reader that would
// find its rows through it in a few steps may take another way through the table.
bool start_index_built(sqlite::Connection& conn) noexcept;

class EarlySessionScan;

// What the repairs need to know of a file as it was before create_and_migrate added its
// columns. Each question that fails reads as false.
struct BeforeMigration {
    // No recorded play can name an album artist: a new file, or one whose sessions have no
    // such column yet.
    bool no_album_artists = false;
    // No track row can hold a hash: a new file, or one whose tracks have no such column yet.
    bool no_hashes = false;
    // No row can hold a time a paired device wrote: a new file.
    bool no_times = false;
};
BeforeMigration ask_before_migration(sqlite::Connection& conn) noexcept;

// The version-gated steps: hash reset below 4, play-count repair below 5. With `early`, the
// repair takes the sessions that scan read instead of reading them itself.
// With `before.no_album_artists`, a file the repairs leave at user_version 5 goes on to 6 at
// once: fill_album_artists would read every play to find none that names an album artist.
// With `before.no_hashes` the hash reset has nothing to reset and reads no row. With
// `before.no_times`, a file at 6 goes on to 7 at once: there is no time to rewrite.
void run_version_repairs(sqlite::Connection& conn, EarlySessionScan* early = nullptr, BeforeMigration before = {});

// The rated or played track rows without a hash, which the opening hashes at once:
// `count` such rows with a text path, and `paths` those of them whose folder is there (a
// moved or unplugged music folder leaves every row of it behind), in the table's order.
struct ImportantTracks {
    std::size_t count = 0;
    std::vector<std::string> paths;
};

// True when create_and_migrate and run_version_repairs would change nothing: every table
// and index of the batches is there (the indexes of the two large tables aside, which change
// no answer and which the desktop program's background build makes), every guarded
// migration's column too, no trigger of an earlier summary shape is left, and the repairs
// have run. Only reads, so a read-only connection can ask; a failing question reads as false.
bool schema_is_current(sqlite::Connection& conn) noexcept;
// True while the rewrites of stored rows that the background build owes an earlier
// version's file (fill_album_artists, store_times_in_utc_form) are still to run: a store
// current by schema_is_current may have them due. Only reads; a failing question reads as
// true.
bool row_rewrites_due(sqlite::Connection& conn) noexcept;

// The columns ("table.column") that the opening and the later steps read and that `conn`'s
// file lacks in a table it already has: such a file fails the opening ("no such column")
// and so every start. Empty for a file of any earlier version. Throws sqlite::Error when
// the file's schema cannot be read.
std::vector<std::string> columns_missing_for_opening(sqlite::Connection& conn);

// Gives the rows of an earlier version the album artist of their newest recorded play that
// names one, once (user_version 6, written only after the repairs of run_version_repairs).
// A pass over every play, so the desktop program runs it with the query structures; never
// throws, `stop` ends it (rolled back, run again at the next opening).
void fill_album_artists(sqlite::Connection& conn, const std::function<bool()>& stop = {}) noexcept;

// Writes the times that an earlier version kept as paired devices sent them, with their own
// offsets (the plays' starts and ends, the thumbs', the tracks' first and last plays), in
// the store's UTC form, once (user_version 7, written only after fill_album_artists): the
// statistics order and window times by their text. A pass over every play, run with the
// query structures; never throws, `stop` ends it (rolled back, run again at the next opening).
void store_times_in_utc_form(sqlite::Connection& conn, const std::function<bool()>& stop = {}) noexcept;

// The play-count repair alone; returns the number of rows changed. Throws on failure.
std::uint64_t repair_play_counts(sqlite::Connection& conn, EarlySessionScan* early = nullptr);

// The pass over every session that the play-count repair needs, and the judging of each
// track against its sessions, started on threads of its own when the opening of a file due
// the repair begins, so that they read while the opening migrates the schema instead of
// after it. Sound because nothing before the repair changes a session, or a track's path,
// counts, times, duration or rating: any snapshot of the readers holds the same sums and the
// same judgement (the one column that does change, the hash, the repair reads itself). No
// step before the repair inserts, deletes or rebuilds a track row either (the migrations
// only add columns, fill columns of their own and make indexes that cover none of the
// global statistics' columns; the extensions' migrations leave track_stats alone), so the
// global statistics are read beside them as well and hold when the repair writes nothing. A file
// not due the repair, in memory, or one that cannot be asked, gets an empty scan and the
// repair reads as before; so does one whose parts do not all read. The destructor waits for
// the readers.
class EarlySessionScan {
public:
    // Never throws; reads the versions on `conn` (the opening thread), the tracks and the
    // sessions on read-only connections of its own.
    static EarlySessionScan start(sqlite::Connection& conn) noexcept;
    EarlySessionScan(EarlySessionScan&&) noexcept;
    EarlySessionScan& operator=(EarlySessionScan&&) noexcept;
    ~EarlySessionScan();

    // The important tracks as they stand after the version repairs: read beside the
    // sessions, with the hashes as the reset leaves them and the counts as the repair wrote
    // them. Nullopt when they were not read, or when a step it does not follow (a failed
    // reset or repair) may have changed them; the caller reads them itself then. Waits for
    // the readers; call once, after run_version_repairs, on the opening thread.
    std::optional<ImportantTracks> important_tracks();

    // The global statistics (read_global_stats) as the readers' snapshot holds them, with the
    // plan they were read by and the opening connection's data_version from before any
    // reader began. Nullopt when they were not read, or when the repair wrote a count or may
    // have (it failed part way). Whether they still hold at the opening's end is the caller's
    // to decide: its steps after the repair, other connections' commits, the plan, the
    // copies of recordings (`copies`, which the hash reset and the hashing change). Waits
    // for their reader; call once, after run_version_repairs and before important_tracks.
    struct GlobalStatsRead {
        GlobalStats stats;
        RecordingCopies copies;
        std::string plan;
        std::int64_t data_version = -1;
    };
    std::optional<GlobalStatsRead> global_stats();

    struct Scan;

private:
    explicit EarlySessionScan(std::unique_ptr<Scan> scan) noexcept;
    std::unique_ptr<Scan> scan_;
    friend std::uint64_t repair_play_counts(sqlite::Connection& conn, EarlySessionScan* early);
    friend void run_version_repairs(sqlite::Connection& conn, EarlySessionScan* early, BeforeMigration before);
};

// The important tracks among `st`'s rows, whose column 0 is the path of each rated or played
// row without a hash; a path that is no text is passed over. Looks at each folder once.
// Throws what stepping throws.
ImportantTracks read_important_tracks(sqlite::Statement& st);

}  // namespace mavelin::stats
