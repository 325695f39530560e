#pragma once
// The statistics store (stats.db): one long-lived connection behind one lock, its schema
// and migrations, and the pieces every operation of the store shares: the track record,
// the reading of stored times and the list of columns that hold a track path.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "lib/sqlite/database.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace mavelin::stats {

using sqlite::Connection;
using sqlite::Statement;

// Poison texts: most operations say "Database lock poisoned"; the ones that name
// kLockPoisoned or kTagLockPoisoned say so in their header.
inline constexpr const char* kLockPoisoned = "Lock poisoned";
inline constexpr const char* kTagLockPoisoned = "lock";

// A read-only connection on the store's file that reads its pages straight from the map:
// through each connection's own cache, readers beside each other would take turns at the
// library's shared allocator. Throws sqlite::Error.
Connection open_mapped_reader(const std::string& file);

// Read-only connections on the store's file for one read split across threads, opened at
// first use and kept for the next: opening one and reading the schema costs milliseconds.
// One caller at a time holds them all.
class StoreReaders {
public:
    // Calls f(std::span<Connection>) with `n` read-only connections on `file`, holding them
    // until it returns. Connections opened on another file, or on one since replaced under
    // that name, are closed first. Throws sqlite::Error when one cannot be opened, and what
    // `f` throws. A connection is left as `f` leaves it: `f` ends what it begins.
    template <class F>
    decltype(auto) with(const std::string& file, std::size_t n, F&& f) {
        std::lock_guard lock(mutex_);
        open_for(file, n);
        return std::forward<F>(f)(std::span<Connection>(conns_.data(), n));
    }

private:
    void open_for(const std::string& file, std::size_t n);

    std::mutex mutex_;
    std::string file_;
    std::uint64_t file_id_[2] = {0, 0};
    std::vector<Connection> conns_;
};

struct KeptGlobalStats;  // time_stats.hpp

// The shared handle: copies refer to the same connection and lock.
class StatsDatabase {
public:
    explicit StatsDatabase(std::shared_ptr<sqlite::Database> holder);
    // With the global statistics an opening read early, and the marks they hold for.
    StatsDatabase(std::shared_ptr<sqlite::Database> holder, KeptGlobalStats kept);

    // Runs f(Connection&) under the lock; throws sqlite::PoisonedError(poison_text) when
    // the lock is poisoned. See lib/sqlite/database.hpp for what poisons it.
    template <class F>
    decltype(auto) locked(F&& f, const char* poison_text = sqlite::kDatabasePoisoned) const {
        return holder_->locked(std::forward<F>(f), poison_text);
    }
    // A write transaction under the lock (sqlite::Database::write): what the history writes
    // goes through it, so that the background build's connection neither refuses it nor
    // keeps it waiting past one of the build's steps.
    template <class F>
    decltype(auto) write(F&& f, const char* poison_text = sqlite::kDatabasePoisoned,
                         sqlite::Database::ForeignKeys keys = sqlite::Database::ForeignKeys::Enforced) const {
        return holder_->write(std::forward<F>(f), poison_text, keys);
    }
    bool poisoned() const noexcept { return holder_->poisoned(); }
    const std::shared_ptr<sqlite::Database>& holder() const noexcept { return holder_; }
    // The kept readers of the store's file (shared by copies), for reads in parts.
    StoreReaders& readers() const noexcept { return *readers_; }
    // get_global_stats' kept answer (shared by copies); only ever used under the lock.
    KeptGlobalStats& kept_global_stats() const noexcept { return *kept_global_; }

private:
    std::shared_ptr<sqlite::Database> holder_;
    std::shared_ptr<StoreReaders> readers_;
    std::shared_ptr<KeptGlobalStats> kept_global_;
};

// Called between two batches of a long read that takes the lock per batch: the mutex goes
// to whoever takes it first once it is free, and without a pause the next batch would take
// it back before a caller woken by its release (play recording) gets to run. Sleeps.
void let_waiting_callers_in() noexcept;

struct OpenStatsOptions {
    // Tests open without the background maintenance thread.
    bool start_maintenance = true;
    // The query indexes and summaries (query_indexes.hpp) at opening; the desktop program
    // builds them in the background instead (QueryStructureBuild).
    bool build_query_structures = true;
    // With build_query_structures false: the indexes of the large tables and the sync
    // feed's back-fill are left to the background build as well, which the caller starts
    // (QueryStructureBuild); on a large store of an older version they are most of the
    // first opening. So is the copy of the write-ahead log into the file: the connection's
    // commits only append to the log until the build, given the store, has checkpointed it
    // and switched the automatic checkpoints back on (resume_automatic_checkpoints).
    bool defer_to_background = false;
    // The played and rated rows without an audio hash are hashed at the opening. Only the
    // desktop program tells paired devices of such a row (its sync set-up takes up what its
    // opening hashed); another program leaves them to its next opening, or their plays,
    // numbered while no track key named them, would never reach the paired devices.
    bool hash_at_opening = true;
    // Called once the file is open and the sessions are being read ahead, before the
    // opening's first change to the store (the pre-migration backup goes to the disk then).
    std::function<void()> before_changes;
};

// SQLite's own limit of the write-ahead log, in pages, at which a commit checkpoints it.
inline constexpr int kAutoCheckpointPages = 1000;
// Switches the automatic checkpoints of the store's connection back on (after an opening
// with defer_to_background). Throws what the lock throws.
void resume_automatic_checkpoints(StatsDatabase& db);

// An empty database in memory with every table, index, view and trigger that the opening
// and the background build give the store, those of other areas' extensions included.
// Throws sqlite::Error.
sqlite::Connection reference_schema();

// The file of the store in a database folder.
std::filesystem::path stats_db_file(const std::filesystem::path& dir);

// Creates or migrates <dir>/stats.db and starts the maintenance thread. Throws
// sqlite::Error for the fatal steps (open, pragmas, creation batch, fingerprint batch), and
// mavelin::Error with stats_db_refusal's sentence before it opens a file that is not ours.
std::shared_ptr<sqlite::Database> open_stats_db(const std::filesystem::path& dir, OpenStatsOptions opts = {});

// open_stats_db wrapped into the shared handle; throws mavelin::Error
// "Failed to create stats database: <error>".
std::shared_ptr<StatsDatabase> create_stats_database(const std::filesystem::path& dir, OpenStatsOptions opts = {});

// An empty store in memory, with the whole schema, for a reader of a folder that has no
// statistics yet. Throws sqlite::Error.
std::shared_ptr<StatsDatabase> empty_stats_database();
// Whether the folder has no statistics store at all (nothing under its name): only the
// desktop program's first start may make one there, as it carries an earlier installation's
// history or a backup's snapshot over only while the file is absent. False when the folder
// itself is not there: that is a store out of reach, not one left for the first start.
bool stats_db_absent(const std::filesystem::path& dir);
// stats_db_absent, or a file of no bytes without a log that holds any (a creation cut
// short, a file touched by hand): no statistics either, nothing for a reader to open.
bool stats_db_holds_nothing(const std::filesystem::path& dir);
// Why <dir>/stats.db is not for the opening to create or migrate, and stays as it is
// (sqlite::store_file_refusal; every store of ours has its track table): a link to nothing,
// or another program's database. Nullopt for anything else, a file that does not read as a
// database at all included: its opening reports that. Never throws.
std::optional<std::string> stats_db_refusal(const std::filesystem::path& dir) noexcept;
// stats_db_refusal of a store file under any name (one the user names to be read).
std::optional<std::string> stats_file_refusal(const std::filesystem::path& file) noexcept;

// For a caller that only reads (the console program's listings): a store whose schema and
// repairs are current (schema_is_current) is read through a read-only connection, with
// none of the opening's set-up: no schema steps, sync schema, hashing, query structures
// or maintenance thread. Such a connection sees what other connections have committed,
// their write-ahead log included. A missing or empty store (stats_db_holds_nothing) is
// read as empty_stats_database, and the folder is left as it is. An older or unreadable store gets the full
// create_stats_database (with `opts`) instead, with its throws.
std::shared_ptr<StatsDatabase> open_stats_database_for_reading(const std::filesystem::path& dir,
                                                               OpenStatsOptions opts = {});
// Whether open_stats_database_for_reading takes <dir>/stats.db as it stands, without the
// full opening and so without changing it. Never throws; a failing question reads as false.
bool read_as_it_stands(const std::filesystem::path& dir) noexcept;

// Whether opening <dir>/stats.db would change its schema or run a one-off repair, its
// background build's rewrites of stored rows included: false only for a store whose
// schema, repairs, rewrites and sync schema are all current (read through a
// read-only connection, its write-ahead log included). A missing or unreadable file, and
// any error, give true.
bool opening_would_migrate(const std::filesystem::path& dir) noexcept;

// A stored time text read as RFC 3339 (offset required), in UTC; NULL and unparsable
// text give no time.
std::optional<Timestamp> parse_stored_time(const std::optional<std::string>& text) noexcept;

struct PathColumn {
    std::string_view table;
    std::string_view column;
};

// The 20 table/column pairs that hold a track path, in the order the path rewriting walks them.
inline constexpr std::array<PathColumn, 20> PATH_COLUMNS{{
    {"track_stats", "path"},
    {"play_sessions", "path"},
    {"playback_events", "path"},
    {"play_history", "path"},
    {"discogs_cache", "path"},
    {"track_features", "path"},
    {"track_embeddings", "path"},
    {"track_segments", "path"},
    {"track_feedback", "path"},
    {"track_tags", "path"},
    {"track_featured_artists", "path"},
    {"lyrics_embeddings", "path"},
    {"metadata_changes", "path"},
    {"recommendation_events", "path"},
    {"recommendation_impressions", "track_path"},
    {"recommendation_ignores", "path"},
    {"ai_lyrics", "track_path"},
    {"track_transitions", "from_path"},
    {"track_transitions", "to_path"},
    {"track_fingerprints", "path"},
}};

struct TrackStatsRow {
    std::string path;
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    std::uint32_t play_count = 0;
    std::uint32_t skip_count = 0;
    std::uint32_t complete_count = 0;
    double total_play_time = 0.0;
    double duration = 0.0;
    std::optional<Timestamp> first_played;
    std::optional<Timestamp> last_played;
    std::uint8_t rating = 0;
    std::uint32_t seek_forward_count = 0;
    std::uint32_t seek_backward_count = 0;
};
MAVELIN_RECORD(TrackStatsRow, path, title, artist, album, play_count, skip_count, complete_count, total_play_time,
               duration, first_played, last_played, rating, seek_forward_count, seek_backward_count)

// The 14 columns of TrackStatsRow, in order, for SELECT lists (prefix with a table alias
// through track_stats_columns("t.")).
inline constexpr std::string_view kTrackStatsColumns =
    "path, title, artist, album, play_count, skip_count, complete_count, total_play_time, duration, "
    "first_played, last_played, rating, seek_forward_count, seek_backward_count";
std::string track_stats_columns(std::string_view alias);

// Reads the 14 columns starting at `first`. A NULL counter reads as 0, the seconds as
// f64_or_zero reads them, a rating NULL or below 0 as unrated and one above 255 as 255.
// Throws sqlite::RowError for a counter that does not fit u32 or a path that is no text.
TrackStatsRow read_track_stats_row(const Statement& st, int first = 0);

// Reads seconds (a length, a listening time) where NULL means 0.0 (durations of old rows), as
// does a value that is not finite or below zero. Throws sqlite::RowError for a text or blob.
double f64_or_zero(const Statement& st, int col);

// "path = ?N" where names compare with case, "path = ?N COLLATE NOCASE" where they do not:
// the write-side path match of the path rewriting.
std::string same_path_sql(std::string_view column, int param);

}  // namespace mavelin::stats
