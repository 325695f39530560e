#include "stats/query_indexes.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "lib/sqlite/log_tie.hpp"
#include "core/panic_hook.hpp"
#include "stats/play_summaries.hpp"
#include "stats/schema_extensions.hpp"
#include "stats/start_day.hpp"
#include "stats/stats_schema.hpp"
#include "stats/track_resolution.hpp"

namespace mavelin::stats {

namespace {

constexpr const char* kSessionPathIndex = "CREATE INDEX IF NOT EXISTS idx_sessions_path ON play_sessions(path)";

// An index whose keys come in no order: SQLite's sorter keeps as much of them in memory as
// the connection's page cache holds and sorts that at once, and one sort of a million paths
// missed the processor's cache at every step. Sorted in runs of the default cache's size and
// merged, the path index of a million sessions took a third less CPU time; the start-time
// index, whose keys come almost in order, sorts faster whole and keeps the full cache.
void build_in_small_runs(Connection& conn, const char* sql) {
    constexpr std::int64_t kSqliteDefaultCache = -2000;  // KiB
    const auto cache = conn.query_int("PRAGMA main.cache_size").value_or(kSqliteDefaultCache);
    const auto set_cache = [&](std::int64_t kib) { conn.exec(fmt::format("PRAGMA main.cache_size = {}", kib)); };
    set_cache(kSqliteDefaultCache);
    try {
        conn.exec(sql);
    } catch (...) {
        set_cache(cache);
        throw;
    }
    set_cache(cache);
}

constexpr const char* kQueryIndexes[] = {
    // What no query reads, or reads as well from a wider index below, and costs its size
    // on every store and its upkeep on every play: the hour and weekday figures come from
    // the kept counts once the build is done (before it, one pass, as they would take
    // through these); nothing asks for a listening session or a source;
    // idx_track_stats_rating_plays and idx_track_stats_nocase_artist begin with the columns
    // of the rating and the case-blind path.
    // The plays of a path (the foreign key's check of a track row's sessions, every lookup
    // and rewrite of one path's plays) are found through idx_sessions_path, the path
    // alone: the earlier versions' own index, which a store that still has it keeps. With
    // the start and duration beside the path it was two thirds of the sessions' size, for
    // the windowed lists, which read the kept plays per day and path once the summaries
    // are built.
    "DROP INDEX IF EXISTS idx_sessions_weekday_hour",
    "DROP INDEX IF EXISTS idx_sessions_hour",
    "DROP INDEX IF EXISTS idx_sessions_weekday",
    "DROP INDEX IF EXISTS idx_sessions_source",
    "DROP INDEX IF EXISTS idx_sessions_listening_id",
    "DROP INDEX IF EXISTS idx_rating",
    "DROP INDEX IF EXISTS idx_track_stats_path_nocase",
    "DROP INDEX IF EXISTS idx_sessions_path_window",
    kSessionPathIndex,
    // Play days in order: a seek per distinct day for the streaks, and the window of days
    // the daily and monthly figures read, took an index of the day; the report's totals
    // took one of the completed plays and one of the durations. None is kept: the daily
    // and monthly figures read their window from the start-time index, the streaks the
    // kept play days, and the longest and the completed plays are kept beside the other
    // session summaries, where the three indexes cost a third of the sessions' size and
    // an entry each per play.
    "DROP INDEX IF EXISTS idx_sessions_play_date",
    "DROP INDEX IF EXISTS idx_sessions_day_cover",
    "DROP INDEX IF EXISTS idx_sessions_day",
    "DROP INDEX IF EXISTS idx_sessions_completed",
    "DROP INDEX IF EXISTS idx_sessions_duration",
    // The plays left open are found from the program's own position table, each looked up
    // by its id (open_plays.cpp, play_recording.cpp), so an index of the open rows served
    // no read; its build was a pass over every session.
    "DROP INDEX IF EXISTS idx_sessions_open",
    // Discovery counts by first play, keyed by its day as the start-time index is.
    "CREATE INDEX IF NOT EXISTS idx_track_stats_first_played ON track_stats(" MAVELIN_START_DAY("first_played") ")",
    // The predictor's volume engagement reads only the volume changes, grouped by path; with
    // the event type among its columns the index answers the query without the table.
    "DROP INDEX IF EXISTS idx_events_volume_change",
    "CREATE INDEX IF NOT EXISTS idx_events_volume_cover ON playback_events(path, value_before, value_after, "
    "event_type) WHERE event_type = 'volume_change'",
    // Only skipped tracks are ever listed by their skips: the rows never skipped, most of a
    // library, are left out.
    "CREATE INDEX IF NOT EXISTS idx_track_stats_skip_count ON track_stats(skip_count DESC) WHERE skip_count > 0",
    // The rated list in its order: the rating alone leaves every row of the top rating to
    // be sorted by plays before the first one is known.
    "CREATE INDEX IF NOT EXISTS idx_track_stats_rating_plays ON track_stats(rating DESC, play_count DESC)",
    // The kept totals of one artist or album, recomputed on every change of its rows, find
    // that group's rows through these; an artist's plays are joined by path from the first
    // alone. The rankings read the kept totals, so the counters need not be copied into
    // either: the covering forms were an eighth of what an upgrade added, to spare a
    // visit of a group's few rows per play.
    "DROP INDEX IF EXISTS idx_track_stats_artist_cover",
    "CREATE INDEX IF NOT EXISTS idx_track_stats_artist_key ON track_stats(artist, path)",
    "DROP INDEX IF EXISTS idx_track_stats_album_cover",
    "DROP INDEX IF EXISTS idx_track_stats_album_key_cover",
    "CREATE INDEX IF NOT EXISTS idx_track_stats_album_key ON track_stats(album, album_artist)",
    // The recent artist ranking of a long window reads every track's artist in the
    // case-blind order of the paths.
    "DROP INDEX IF EXISTS idx_track_stats_named_artist",
    "CREATE INDEX IF NOT EXISTS idx_track_stats_nocase_artist ON track_stats(path COLLATE NOCASE, artist)",
    // The tag suggestions look up an artist's other tracks with its letter case ignored.
    "CREATE INDEX IF NOT EXISTS idx_track_stats_artist_nocase ON track_stats(artist COLLATE NOCASE)",
    // The database browser lists every row in its view's order: these hold the rows in
    // that order, so the full listing is one pass with no sorting. The other views filter
    // the first in the same order. Each row's columns are read from the table: copies of
    // them here were a quarter of what an upgrade added, to spare the browser's listing of
    // 100k rows a few milliseconds.
    "CREATE INDEX IF NOT EXISTS idx_track_stats_browser_recent ON track_stats(last_played DESC, play_count DESC)",
    "CREATE INDEX IF NOT EXISTS idx_track_stats_browser_rated ON track_stats(rating_updated_at DESC, last_played DESC) WHERE rating > 0",
    // The recently rated list (a smart playlist in the order of the ratings' times) reads
    // its page off the front of this: the order in its own terms, then the stars and the
    // texts it filters on, so that a page neither sorts every rated row nor visits the wide
    // rows of those its stars or its search leave out.
    "CREATE INDEX IF NOT EXISTS idx_track_stats_recently_rated ON track_stats(rating_updated_at IS NULL, "
    "rating_updated_at DESC, rating DESC, path, title, artist, album)",
    // The newest plays are read off the front of the recent listing's index (it begins with
    // the last play), which leaves the index of the last play alone nothing to serve.
    "DROP INDEX IF EXISTS idx_last_played",
    // The Remote API's statistics sync pages are ordered by this change key and the path:
    // without it every page sorts the whole table. It replaces the index of the key alone.
    "CREATE INDEX IF NOT EXISTS idx_track_stats_change_key_path ON track_stats(COALESCE(rating_updated_at, last_played, ''), path)",
    "DROP INDEX IF EXISTS idx_track_stats_change_key",
    // The rows without a hash that are hashed at every opening (hash_important_tracks), by
    // themselves: through the index of the hashes each is a visit to its wide row. Keyed by
    // the hash, NULL in every entry, it holds the row ids alone and in row order, so the
    // paths are read off the table in one forward pass over those rows (a few milliseconds
    // more on a store none of whose rows is hashed); keyed by the path, a copy of every path
    // of a library that was never hashed, it took 3 MB per 100k tracks.
    "CREATE INDEX IF NOT EXISTS idx_track_stats_unhashed_important ON track_stats(audio_hash) "
    "WHERE audio_hash IS NULL AND (rating > 0 OR play_count > 0)",
    // A track's own tags, release data and sound, which the tag suggester looks up by path
    // with letter case ignored, once per track of a batch that holds the statistics lock:
    // through the exact-case indexes each lookup read every row of its table.
    "CREATE INDEX IF NOT EXISTS idx_tags_path_nocase ON track_tags(path COLLATE NOCASE)",
    "CREATE INDEX IF NOT EXISTS idx_discogs_path_nocase ON discogs_cache(path COLLATE NOCASE)",
    "CREATE INDEX IF NOT EXISTS idx_features_path_nocase ON track_features(path COLLATE NOCASE)",
    // The duplicate finder reads the named rows in its lowered-key order, what it lists from
    // the table (a tool run now and then, where the copies of the columns cost every store
    // 3.6 MB per 100k tracks).
    "CREATE INDEX IF NOT EXISTS idx_track_stats_duplicate_key ON track_stats(lower(trim(artist)), lower(trim(title)), rating DESC, play_count DESC) WHERE title IS NOT NULL AND trim(title) != '' AND artist IS NOT NULL AND trim(artist) != ''",
};

}  // namespace

void ensure_query_indexes(Connection& conn, const StopRequested& stop) noexcept {
    // A track new to the store looks for a donor of its history by file name at its start
    // and end, under the statistics lock: without this, a pass over every path each time.
    const std::string file_name_index =
        fmt::format("CREATE INDEX IF NOT EXISTS idx_track_stats_file_name ON track_stats({})", kFileNameKey);
    // One over an earlier form of the key would serve no lookup; the skips' index of every
    // row, and the forms of the listings' indexes that copied the columns, are only larger
    // than they need be.
    drop_earlier_index_form(conn, "idx_track_stats_file_name", kFileNameKey);
    drop_earlier_index_form(conn, "idx_track_stats_skip_count", "WHERE skip_count > 0");
    drop_earlier_index_form(conn, "idx_track_stats_unhashed_important", "ON track_stats(audio_hash)");
    drop_earlier_index_form(conn, "idx_track_stats_first_played", "GLOB");
    drop_earlier_index_form(conn, "idx_track_stats_browser_recent", "play_count DESC)");
    drop_earlier_index_form(conn, "idx_track_stats_browser_rated", "last_played DESC) WHERE");
    drop_earlier_index_form(conn, "idx_track_stats_duplicate_key", "lower(trim(title)), rating DESC, play_count DESC) WHERE");
    // The hashes' index of every row, as an earlier build left it, is made again at once:
    // the lookups by hash have no other.
    if (drop_earlier_index_form(conn, "idx_audio_hash", "WHERE audio_hash IS NOT NULL"))
        ensure_large_table_indexes(conn, stop, "idx_audio_hash");
    std::vector<const char*> statements(std::begin(kQueryIndexes), std::end(kQueryIndexes));
    statements.push_back(file_name_index.c_str());
    for (const char* sql : statements) {
        if (stop && stop()) return;
        try {
            if (std::string_view(sql) == kSessionPathIndex)
                build_in_small_runs(conn, sql);
            else
                conn.exec(sql);
        } catch (const std::exception& e) {
            // An interrupted step is no failure: the next opening builds it.
            if (stop && stop()) return;
            log::error("[stats] query index not created: {}", e.what());
        }
    }
}

namespace {

// What the statistics panel, the report and the predictor read before all else, each of
// them until it is there a pass over every session per call: the hour counts (the hour,
// weekday, grid and period figures), one pass over two columns; then the start-time index
// (the newest plays, the windowed lists, the daily and monthly figures, the discoveries),
// under a second on a large store.
void build_first_read(Connection& conn, const StopRequested& stop) noexcept {
    ensure_hour_summaries(conn, stop);
    ensure_large_table_indexes(conn, stop, "idx_sessions_started");
}

void build_the_rest(Connection& conn, const StopRequested& stop) noexcept {
    // What the other areas' tables left first (the feed's back-fill: paired devices wait
    // for it); the store's other structures only make queries faster.
    for (const auto& extension : schema_extensions())
        if (extension.finish) extension.finish(conn, stop);
    ensure_large_table_indexes(conn, stop);
    ensure_query_indexes(conn, stop);
    // Before the summaries: a version change refills them from the filled rows.
    fill_album_artists(conn, stop);
    store_times_in_utc_form(conn, stop);
    ensure_summaries(conn, stop);
}

}  // namespace

void build_query_structures(Connection& conn, const StopRequested& stop) noexcept {
    build_first_read(conn, stop);
    build_the_rest(conn, stop);
}

struct QueryStructureBuild::State {
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    Connection conn;
    bool stopping = false;
    bool finished = false;

    bool stop_requested() const {
        std::lock_guard lock(mutex);
        return stopping;
    }
    // The connection is closed here, so the pages it read for the build do not stay in
    // its cache for the rest of the run; stop() only reaches it while the build runs.
    void finish() {
        std::lock_guard lock(mutex);
        conn = Connection();
        finished = true;
        cv.notify_all();
    }
};

namespace {

// Writes of the store are short; a longer wait would be a stuck writer, and the build
// goes on then rather than hang with it (stop() waits for this too).
constexpr std::chrono::milliseconds kYieldLimit{1000};

void resume_checkpoints_of(const std::shared_ptr<StatsDatabase>& opened) noexcept {
    if (!opened) return;
    try {
        resume_automatic_checkpoints(*opened);
    } catch (const std::exception& e) {
        log::error("[stats] automatic checkpoints not resumed: {}", e.what());
    }
}

}  // namespace

std::shared_ptr<QueryStructureBuild> QueryStructureBuild::start(const std::filesystem::path& db_file,
                                                                std::shared_ptr<StatsDatabase> opened,
                                                                std::function<void(Connection&)> first) {
    auto state = std::make_shared<State>();
    std::shared_ptr<QueryStructureBuild> build(new QueryStructureBuild(state));
    try {
        state->conn = Connection::open(db_file.string());
        sqlite::tie_log_to_file(state->conn);
    } catch (const std::exception& e) {
        log::error("[stats] query indexes and summaries not built: {}", e.what());
        resume_checkpoints_of(opened);
        state->finish();
        return build;
    }
    try {
        // Measured in CPU time on a million sessions, these took a third off the large
        // indexes: the sorter of an index build keeps its records in one growing block
        // when temporary data may go to a file (in memory it allocates each record on its
        // own and sorts a scattered list; past the cache's size it writes sorted runs to a
        // temporary file), and the many passes over the sessions read their pages from the
        // map instead of copying each into the cache. The map and the scratch tables'
        // cache go with the connection when the build ends. Without them the build only
        // takes longer.
        state->conn.exec(
            "PRAGMA temp_store = FILE; PRAGMA temp.cache_size = -64000; PRAGMA mmap_size = 1073741824");
    } catch (const std::exception& e) {
        log::error("[stats] build settings not applied: {}", e.what());
    }
    try {
        std::thread([state, opened, first = std::move(first)]() mutable {
            set_thread_name("stats-indexes");
            if (first) {
                try {
                    first(state->conn);
                } catch (const std::exception& e) {
                    log::error("[stats] start-up step before the build failed: {}", e.what());
                }
                first = nullptr;
            }
            // Each step is one transaction that holds the file's write lock; between two
            // of them the plays and events that came meanwhile go first, so that one
            // waits for at most one step and a run of steps never outlasts its patience.
            const StopRequested between_steps = [&state, &opened] {
                if (opened && !state->stop_requested()) opened->holder()->yield_to_writers(kYieldLimit);
                return state->stop_requested();
            };
            // The checkpoint of what the opening wrote (on an older store's first start a
            // second and more, the disk's time) waits for what the first calls read.
            build_first_read(state->conn, between_steps);
            if (opened) {
                // Passive: copies what no reader still needs, waiting for nobody; whatever is
                // left goes with the next checkpoint.
                try {
                    (void)state->conn.checkpoint(sqlite::CheckpointMode::passive);
                } catch (const std::exception& e) {
                    if (!state->stop_requested()) log::error("[stats] checkpoint failed: {}", e.what());
                }
                resume_checkpoints_of(opened);
            }
            build_the_rest(state->conn, between_steps);
            state->finish();
        }).detach();
    } catch (const std::system_error& e) {
        log::error("[stats] query indexes and summaries not built: {}", e.what());
        resume_checkpoints_of(opened);
        state->finish();
    }
    return build;
}

QueryStructureBuild::~QueryStructureBuild() { stop(); }

bool QueryStructureBuild::finished() const noexcept {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
}

void QueryStructureBuild::wait() const {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [this] { return state_->finished; });
}

void QueryStructureBuild::stop() noexcept {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    // The flag ends the build between steps; the interrupt ends the step that runs. A step
    // that starts after the interrupt sees the flag first.
    // Repeated, since an interrupt that comes between two statements is lost.
    while (!state_->finished) {
        state_->conn.interrupt();
        state_->cv.wait_for(lock, std::chrono::milliseconds(20));
    }
}

}  // namespace mavelin::stats
