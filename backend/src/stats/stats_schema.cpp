#include "stats/stats_schema.hpp"

#include <algorithm>
#include <barrier>
#include <cctype>
#include <cmath>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text_map.hpp"
#include "core/time.hpp"
#include "stats/play_summaries.hpp"
#include "stats/start_day.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::stats {

namespace {

constexpr const char* kCreationBatch = R"SQL(
CREATE TABLE IF NOT EXISTS track_stats (
    path TEXT PRIMARY KEY,
    title TEXT,
    artist TEXT,
    album TEXT,
    play_count INTEGER DEFAULT 0,
    skip_count INTEGER DEFAULT 0,
    complete_count INTEGER DEFAULT 0,
    total_play_time REAL DEFAULT 0.0,
    duration REAL DEFAULT 0.0,
    first_played TEXT,
    last_played TEXT,
    rating INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS metadata_changes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts INTEGER NOT NULL,
    op TEXT NOT NULL,
    path TEXT NOT NULL,
    old_value TEXT,
    new_value TEXT,
    undone INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS track_featured_artists (
    path TEXT NOT NULL,
    featured TEXT NOT NULL,
    PRIMARY KEY (path, featured)
);
CREATE INDEX IF NOT EXISTS idx_featured_name ON track_featured_artists(featured);
CREATE TABLE IF NOT EXISTS play_sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT NOT NULL,
    started_at TEXT NOT NULL,
    ended_at TEXT,
    played_duration REAL DEFAULT 0.0,
    was_skipped INTEGER DEFAULT 0,
    was_completed INTEGER DEFAULT 0,
    play_hour INTEGER,
    play_weekday INTEGER,
    source TEXT,
    volume REAL,
    eq_preset TEXT,
    genre TEXT,
    year INTEGER,
    bitrate INTEGER,
    sample_rate INTEGER,
    album_artist TEXT,
    shuffle_mode INTEGER DEFAULT 0,
    repeat_mode TEXT,
    playlist_name TEXT,
    track_position INTEGER,
    FOREIGN KEY (path) REFERENCES track_stats(path)
);
CREATE TABLE IF NOT EXISTS genre_stats (
    genre TEXT PRIMARY KEY,
    track_count INTEGER DEFAULT 0,
    total_plays INTEGER DEFAULT 0,
    total_play_time REAL DEFAULT 0.0,
    first_played TEXT,
    last_played TEXT
);
CREATE TABLE IF NOT EXISTS year_stats (
    year INTEGER PRIMARY KEY,
    track_count INTEGER DEFAULT 0,
    total_plays INTEGER DEFAULT 0,
    total_play_time REAL DEFAULT 0.0
);
CREATE TABLE IF NOT EXISTS quality_stats (
    bitrate_range TEXT PRIMARY KEY,
    play_count INTEGER DEFAULT 0,
    total_play_time REAL DEFAULT 0.0
);
CREATE TABLE IF NOT EXISTS discogs_cache (
    path TEXT PRIMARY KEY,
    genres TEXT,
    styles TEXT,
    label TEXT,
    catalog_number TEXT,
    year INTEGER,
    country TEXT,
    release_title TEXT,
    release_date TEXT,
    format TEXT,
    format_details TEXT,
    discogs_have INTEGER,
    discogs_want INTEGER,
    discogs_rating REAL,
    discogs_rating_count INTEGER,
    producers TEXT,
    writers TEXT,
    recorded_at TEXT,
    cover_image_url TEXT,
    thumb_url TEXT,
    youtube_urls TEXT,
    discogs_release_id INTEGER,
    discogs_artist_id INTEGER,
    discogs_url TEXT,
    musicbrainz_url TEXT,
    tags TEXT,
    fetched_at TEXT,
    FOREIGN KEY (path) REFERENCES track_stats(path)
);
CREATE TABLE IF NOT EXISTS playback_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT NOT NULL,
    event_type TEXT NOT NULL,
    event_time TEXT NOT NULL,
    track_position REAL NOT NULL,
    value_before REAL,
    value_after REAL,
    FOREIGN KEY (path) REFERENCES track_stats(path)
);
CREATE INDEX IF NOT EXISTS idx_events_path ON playback_events(path);
CREATE INDEX IF NOT EXISTS idx_events_time ON playback_events(event_time DESC);
CREATE INDEX IF NOT EXISTS idx_play_count ON track_stats(play_count DESC);
)SQL"
    // Keyed by the day alone (stats/start_day.hpp): the start's text made it three times the size.
    "CREATE INDEX IF NOT EXISTS idx_sessions_started ON play_sessions(" MAVELIN_START_DAY("started_at") " DESC);\n";

// Tracks are looked up by a fingerprint, never by its absence: the index leaves out the
// rows that have none, most of a library until its fingerprint pass has run.
constexpr const char* kFingerprintBatch = R"SQL(
CREATE INDEX IF NOT EXISTS idx_track_stats_fp ON track_stats(fp_id) WHERE fp_id IS NOT NULL;
CREATE TABLE IF NOT EXISTS track_fingerprints (
    path TEXT PRIMARY KEY,
    fp_id TEXT NOT NULL,
    raw BLOB NOT NULL,
    duration INTEGER,
    fp_version INTEGER NOT NULL,
    computed_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_track_fingerprints_fp ON track_fingerprints(fp_id);
CREATE TABLE IF NOT EXISTS fingerprint_failures (
    path TEXT PRIMARY KEY,
    file_size INTEGER NOT NULL,
    mtime_ns INTEGER NOT NULL,
    fp_version INTEGER NOT NULL,
    error TEXT NOT NULL,
    failed_at TEXT NOT NULL
);
)SQL";

constexpr const char* kAnalysisBatch = R"SQL(
CREATE TABLE IF NOT EXISTS track_features (
    path TEXT PRIMARY KEY,
    version INTEGER NOT NULL DEFAULT 1,
    extracted_at TEXT NOT NULL,
    duration_analyzed REAL NOT NULL,
    bpm REAL NOT NULL,
    rms REAL NOT NULL,
    zcr REAL NOT NULL,
    centroid REAL NOT NULL,
    rolloff REAL NOT NULL,
    flatness REAL NOT NULL,
    chroma TEXT NOT NULL,
    mfcc TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_features_bpm ON track_features(bpm);
CREATE TABLE IF NOT EXISTS model_weights (
    name TEXT PRIMARY KEY,
    weights TEXT NOT NULL,
    trained_at TEXT NOT NULL,
    samples INTEGER NOT NULL,
    accuracy REAL
);
CREATE TABLE IF NOT EXISTS track_transitions (
    from_path TEXT NOT NULL,
    to_path TEXT NOT NULL,
    count INTEGER NOT NULL DEFAULT 1,
    last_seen TEXT NOT NULL,
    PRIMARY KEY (from_path, to_path)
);
CREATE INDEX IF NOT EXISTS idx_transitions_from ON track_transitions(from_path);
CREATE TABLE IF NOT EXISTS ai_lyrics (
    track_path TEXT PRIMARY KEY,
    generated_at TEXT NOT NULL,
    model TEXT NOT NULL,
    language_detected TEXT,
    confidence_avg REAL,
    lrc_path TEXT NOT NULL
);
)SQL";

constexpr const char* kRecommendationBatch = R"SQL(
CREATE TABLE IF NOT EXISTS recommendation_impressions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    rec_uuid TEXT NOT NULL,
    track_path TEXT NOT NULL,
    context TEXT,
    source TEXT,
    shown_at TEXT NOT NULL,
    clicked INTEGER DEFAULT 0,
    clicked_at TEXT,
    played_duration REAL DEFAULT 0.0,
    skipped INTEGER DEFAULT 0,
    completed INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_impressions_uuid ON recommendation_impressions(rec_uuid);
CREATE INDEX IF NOT EXISTS idx_impressions_path ON recommendation_impressions(track_path);
CREATE INDEX IF NOT EXISTS idx_impressions_shown ON recommendation_impressions(shown_at);
CREATE TABLE IF NOT EXISTS app_focus_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_type TEXT NOT NULL,
    at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_focus_at ON app_focus_events(at);
CREATE TABLE IF NOT EXISTS open_play_positions (
    session_id INTEGER PRIMARY KEY,
    position REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS search_queries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    query TEXT NOT NULL,
    filter_context TEXT,
    shown_at TEXT NOT NULL,
    result_count INTEGER,
    clicked_path TEXT
);
CREATE INDEX IF NOT EXISTS idx_search_shown ON search_queries(shown_at);
CREATE TABLE IF NOT EXISTS recommendation_ignores (
    path TEXT PRIMARY KEY,
    ignore_until TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_rec_ignores_until ON recommendation_ignores(ignore_until);
CREATE TABLE IF NOT EXISTS track_feedback (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT NOT NULL,
    thumb TEXT NOT NULL,
    note TEXT,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_feedback_path ON track_feedback(path);
CREATE TABLE IF NOT EXISTS track_tags (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT NOT NULL,
    tag TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE (path, tag)
);
CREATE INDEX IF NOT EXISTS idx_tags_path ON track_tags(path);
CREATE INDEX IF NOT EXISTS idx_tags_tag ON track_tags(tag);
CREATE TABLE IF NOT EXISTS track_embeddings (
    path TEXT NOT NULL,
    model TEXT NOT NULL,
    dim INTEGER NOT NULL,
    vector BLOB NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (path, model)
);
CREATE TABLE IF NOT EXISTS lyrics_embeddings (
    path TEXT NOT NULL,
    model TEXT NOT NULL,
    dim INTEGER NOT NULL,
    vector BLOB NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (path, model)
);
CREATE TABLE IF NOT EXISTS track_segments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT NOT NULL,
    segment_index INTEGER NOT NULL,
    start_s REAL NOT NULL,
    end_s REAL NOT NULL,
    features_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE (path, segment_index)
);
CREATE INDEX IF NOT EXISTS idx_segments_path ON track_segments(path);
CREATE TABLE IF NOT EXISTS experiment_assignments (
    experiment TEXT NOT NULL PRIMARY KEY,
    variant TEXT NOT NULL,
    assigned_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS experiment_results (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    experiment TEXT NOT NULL,
    variant TEXT NOT NULL,
    metric TEXT NOT NULL,
    value REAL NOT NULL,
    recorded_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_experiment_results ON experiment_results(experiment, metric);
CREATE TABLE IF NOT EXISTS device_output_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    device_name TEXT,
    device_type TEXT,
    at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS session_co_occurrence (
    path_a TEXT NOT NULL,
    path_b TEXT NOT NULL,
    count INTEGER NOT NULL DEFAULT 1,
    last_seen TEXT NOT NULL,
    PRIMARY KEY (path_a, path_b)
);
CREATE INDEX IF NOT EXISTS idx_session_cooc_a ON session_co_occurrence(path_a);
CREATE TABLE IF NOT EXISTS smart_playlists (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    rules_json TEXT NOT NULL,
    limit_n INTEGER,
    order_by TEXT NOT NULL DEFAULT 'random',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_smart_playlists_name ON smart_playlists(name);
CREATE TABLE IF NOT EXISTS playlist_co_occurrence (
    path_a TEXT NOT NULL,
    path_b TEXT NOT NULL,
    playlist_id TEXT,
    count INTEGER NOT NULL DEFAULT 1,
    last_seen TEXT NOT NULL,
    PRIMARY KEY (path_a, path_b, playlist_id)
);
CREATE TABLE IF NOT EXISTS weather_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    lat REAL NOT NULL,
    lon REAL NOT NULL,
    temperature_c REAL NOT NULL,
    weather_code INTEGER NOT NULL,
    is_day INTEGER NOT NULL,
    wind_speed REAL NOT NULL,
    fetched_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_weather_at ON weather_events(fetched_at);
)SQL";

constexpr const char* kRecommendationEventsBatch = R"SQL(
CREATE TABLE IF NOT EXISTS recommendation_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT NOT NULL,
    reason TEXT NOT NULL,
    shown_at TEXT NOT NULL,
    played_to_completion BOOLEAN DEFAULT NULL,
    UNIQUE (path, shown_at)
);
CREATE INDEX IF NOT EXISTS idx_recommendations_path ON recommendation_events(path);
CREATE INDEX IF NOT EXISTS idx_recommendations_shown ON recommendation_events(shown_at);
)SQL";

// A guarded migration: runs its batch when the column is missing (or the question fails).
struct Migration {
    const char* table;  // null: unguarded
    const char* column;
    const char* batch;
    const char* follow_up = nullptr;  // a second batch, run after the first whatever its outcome
    bool fatal = false;
};

const Migration kMigrations[] = {
    {"play_sessions", "genre",
     "ALTER TABLE play_sessions ADD COLUMN genre TEXT;"
     "ALTER TABLE play_sessions ADD COLUMN year INTEGER;"
     "ALTER TABLE play_sessions ADD COLUMN bitrate INTEGER;"
     "ALTER TABLE play_sessions ADD COLUMN sample_rate INTEGER;"
     "ALTER TABLE play_sessions ADD COLUMN album_artist TEXT;"
     "ALTER TABLE play_sessions ADD COLUMN shuffle_mode INTEGER DEFAULT 0;"
     "ALTER TABLE play_sessions ADD COLUMN repeat_mode TEXT;"
     "ALTER TABLE play_sessions ADD COLUMN playlist_name TEXT;"
     "ALTER TABLE play_sessions ADD COLUMN track_position INTEGER;"},
    {"track_stats", "file_format",
     "ALTER TABLE track_stats ADD COLUMN file_format TEXT;"
     "ALTER TABLE track_stats ADD COLUMN bitrate INTEGER;"
     "ALTER TABLE track_stats ADD COLUMN sample_rate INTEGER;"
     "ALTER TABLE track_stats ADD COLUMN channels INTEGER;"
     "ALTER TABLE play_sessions ADD COLUMN channels INTEGER;"
     "ALTER TABLE play_sessions ADD COLUMN file_format TEXT;"},
    // A track is looked up by its hash and the hashes are grouped, never the rows without
    // one: those are read in a pass over the table, which their path needs anyway.
    {"track_stats", "audio_hash",
     "ALTER TABLE track_stats ADD COLUMN audio_hash TEXT;"
     "CREATE INDEX IF NOT EXISTS idx_audio_hash ON track_stats(audio_hash) WHERE audio_hash IS NOT NULL;"},
    {"track_stats", "fp_id", "ALTER TABLE track_stats ADD COLUMN fp_id TEXT;"},
    {nullptr, nullptr, kFingerprintBatch, nullptr, true},
    {"play_sessions", "naturally_ended", "ALTER TABLE play_sessions ADD COLUMN naturally_ended INTEGER DEFAULT 0;"},
    {"track_stats", "seek_forward_count",
     "ALTER TABLE track_stats ADD COLUMN seek_forward_count INTEGER DEFAULT 0;"
     "ALTER TABLE track_stats ADD COLUMN seek_backward_count INTEGER DEFAULT 0;",
     "UPDATE track_stats SET "
     "seek_forward_count = (SELECT COUNT(*) FROM playback_events e WHERE e.path = track_stats.path "
     "AND e.event_type = 'seek' AND e.value_after > e.value_before), "
     "seek_backward_count = (SELECT COUNT(*) FROM playback_events e WHERE e.path = track_stats.path "
     "AND e.event_type = 'seek' AND e.value_after < e.value_before) "
     // Only tracks with seeks change: the new columns read 0 everywhere else already.
     "WHERE path IN (SELECT path FROM playback_events WHERE event_type = 'seek');"},
    {nullptr, nullptr, kAnalysisBatch},
    {"play_sessions", "listening_session_id",
     "ALTER TABLE play_sessions ADD COLUMN listening_session_id TEXT;"
     "ALTER TABLE play_sessions ADD COLUMN position_in_session INTEGER;"
     "ALTER TABLE play_sessions ADD COLUMN seconds_since_prev_play REAL;"
     "ALTER TABLE play_sessions ADD COLUMN skip_position_seconds REAL;"
     "ALTER TABLE play_sessions ADD COLUMN replay_count_in_session INTEGER DEFAULT 0;"
     "ALTER TABLE play_sessions ADD COLUMN data_quality_flag TEXT DEFAULT 'ok';"},
    {"track_stats", "thumbs_up",
     "ALTER TABLE track_stats ADD COLUMN thumbs_up INTEGER DEFAULT 0;"
     "ALTER TABLE track_stats ADD COLUMN thumbs_down INTEGER DEFAULT 0;"
     "ALTER TABLE track_stats ADD COLUMN recent_plays_30d INTEGER DEFAULT 0;"
     "ALTER TABLE track_stats ADD COLUMN recent_plays_90d INTEGER DEFAULT 0;"
     "ALTER TABLE track_stats ADD COLUMN recent_plays_updated_at TEXT;"},
    {"track_features", "key_index",
     "ALTER TABLE track_features ADD COLUMN key_index INTEGER;"
     "ALTER TABLE track_features ADD COLUMN key_mode TEXT;"
     "ALTER TABLE track_features ADD COLUMN key_confidence REAL;"
     "ALTER TABLE track_features ADD COLUMN lra REAL;"
     "ALTER TABLE track_features ADD COLUMN onset_density REAL;"
     "ALTER TABLE track_features ADD COLUMN harmonic_ratio REAL;"
     "ALTER TABLE track_features ADD COLUMN delta_mfcc_mean TEXT;"
     "ALTER TABLE track_features ADD COLUMN delta_mfcc_std TEXT;"
     "CREATE INDEX IF NOT EXISTS idx_features_key ON track_features(key_index, key_mode);"},
    {"track_features", "beat_grid",
     "ALTER TABLE track_features ADD COLUMN beat_grid TEXT;"
     "ALTER TABLE track_features ADD COLUMN mood_label TEXT;"
     "ALTER TABLE track_features ADD COLUMN mood_confidence REAL;"
     "CREATE INDEX IF NOT EXISTS idx_features_mood ON track_features(mood_label);"},
    {nullptr, nullptr, kRecommendationBatch},
    {"track_stats", "rating_updated_at", "ALTER TABLE track_stats ADD COLUMN rating_updated_at TEXT;",
     "UPDATE track_stats SET rating_updated_at = COALESCE(last_played, first_played) "
     "WHERE rating > 0 AND rating_updated_at IS NULL;"},
    {"track_tags", "deleted_at", "ALTER TABLE track_tags ADD COLUMN deleted_at TEXT;"},
    {"ai_lyrics", "lrc_content", "ALTER TABLE ai_lyrics ADD COLUMN lrc_content TEXT;"},
    {nullptr, nullptr, kRecommendationEventsBatch},
    // Names a compilation's album; rows of earlier versions get theirs from their recorded
    // plays after the first answer (fill_album_artists).
    {"track_stats", "album_artist", "ALTER TABLE track_stats ADD COLUMN album_artist TEXT;"},
    // The path an open play was started under: the engine plays on under it when the file
    // is renamed or moved meanwhile, and the play's rows go with the file.
    {"open_play_positions", "played_as", "ALTER TABLE open_play_positions ADD COLUMN played_as TEXT;"},
    // The point of the track an open play was last noted at; its time played (`position`)
    // leaves out what a jump forward passed over. A row without it stood at its time.
    {"open_play_positions", "reached", "ALTER TABLE open_play_positions ADD COLUMN reached REAL;"},
};

bool column_missing(Connection& conn, const char* table, const char* column) {
    try {
        auto st = conn.prepare("SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2");
        st.bind(1, table).bind(2, column);
        if (!st.step()) return true;
        return st.i64(0) == 0;
    } catch (const std::exception&) {
        return true;
    }
}

// Calls fn with each statement of one of our own batches (none holds a ';' inside a text
// or a trigger body).
template <class Fn>
void for_each_statement(std::string_view batch, Fn&& fn) {
    while (!batch.empty()) {
        const auto end = batch.find(';');
        auto stmt = batch.substr(0, end);
        while (!stmt.empty() && std::isspace(static_cast<unsigned char>(stmt.front()))) stmt.remove_prefix(1);
        if (!stmt.empty()) fn(stmt);
        if (end == std::string_view::npos) break;
        batch.remove_prefix(end + 1);
    }
}

// The two tables an earlier version's store holds large. An index on either takes up to a
// second per million sessions to build and changes no answer, so the desktop program builds
// these after its first answer (ensure_large_table_indexes).
bool is_large_table_index(std::string_view stmt) {
    return stmt.starts_with("CREATE INDEX") &&
           (stmt.find(" ON play_sessions(") != std::string_view::npos ||
            stmt.find(" ON track_stats(") != std::string_view::npos);
}

// The table and the column of an "ALTER TABLE t ADD COLUMN c" statement of our batches.
struct AddedColumn {
    std::string table, column;
};

std::optional<AddedColumn> added_column(std::string_view stmt) {
    constexpr std::string_view kAlter = "ALTER TABLE ", kAdd = " ADD COLUMN ";
    auto word_at = [](std::string_view text, std::size_t at) {
        auto end = at;
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
        return text.substr(at, end - at);
    };
    if (!stmt.starts_with(kAlter)) return std::nullopt;
    const auto table = word_at(stmt, kAlter.size());
    if (stmt.substr(kAlter.size() + table.size()).substr(0, kAdd.size()) != kAdd) return std::nullopt;
    return AddedColumn{std::string(table), std::string(word_at(stmt, kAlter.size() + table.size() + kAdd.size()))};
}

bool index_missing(Connection& conn, std::string_view stmt) {
    constexpr std::string_view kCreate = "CREATE INDEX IF NOT EXISTS ";
    if (!stmt.starts_with(kCreate) || is_large_table_index(stmt)) return false;
    auto name = stmt.substr(kCreate.size());
    name = name.substr(0, name.find(' '));
    try {
        auto st = conn.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?1");
        st.bind(1, name);
        return !st.step() || st.i64(0) == 0;
    } catch (const std::exception&) {
        return true;
    }
}

// Whether a guarded migration is owed: its column is missing, or one of the others it adds,
// or its index, which an opening stopped between its statements (a stop, a full disk) left
// out while the first was in place. The indexes of the large tables are the background
// build's.
bool migration_due(Connection& conn, const Migration& m) {
    if (!m.table || column_missing(conn, m.table, m.column)) return true;
    bool due = false;
    for_each_statement(m.batch, [&](std::string_view stmt) {
        if (due) return;
        if (auto c = added_column(stmt)) due = column_missing(conn, c->table.c_str(), c->column.c_str());
        else due = index_missing(conn, stmt);
    });
    return due;
}

// A batch as exec runs it (in order, ending at the first failure, which throws), the
// indexes of the large tables left out (ensure_large_table_indexes makes them). A column
// already in place is passed over: the batch of a migration cut short between its columns
// runs again for the rest.
void run_batch(Connection& conn, std::string_view batch) {
    for_each_statement(batch, [&](std::string_view stmt) {
        if (is_large_table_index(stmt)) return;
        if (auto c = added_column(stmt); c && !column_missing(conn, c->table.c_str(), c->column.c_str())) return;
        conn.exec(stmt);
    });
}

void exec_ignoring(Connection& conn, const char* batch) {
    try {
        conn.exec(batch);
    } catch (const std::exception&) {
    }
}

std::optional<int> read_user_version(Connection& conn) {
    try {
        auto st = conn.prepare("PRAGMA user_version");
        if (!st.step()) return std::nullopt;
        return st.i32(0);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The version that run_version_repairs leaves behind once every repair has run (the
// user_version it writes last).
constexpr int kRepairedVersion = 5;
// The version fill_album_artists writes once the rows of earlier versions have their album
// artists.
constexpr int kAlbumArtistsVersion = 6;
// The version store_times_in_utc_form writes once the times of earlier versions are in the
// store's UTC form.
constexpr int kUtcTimesVersion = 7;

// Whether every table and index that `batch` creates is among `objects`, the indexes of the
// large tables aside: they change no answer, and the desktop program's start leaves them to
// its background build, which writes for seconds at a time. A reader that took their absence
// for a store to set up would build them itself beside that build (failing on its writes, and
// holding the program's play recording up with its own), and copy the whole store first as
// if it were to migrate it.
bool batch_objects_present(std::string_view batch, const std::set<std::string, std::less<>>& objects) {
    constexpr std::string_view kCreates[] = {"CREATE TABLE IF NOT EXISTS ", "CREATE INDEX IF NOT EXISTS "};
    for (auto create : kCreates) {
        for (auto at = batch.find(create); at != std::string_view::npos; at = batch.find(create, at)) {
            const bool large = is_large_table_index(batch.substr(at, batch.find(';', at) - at));
            at += create.size();
            if (large) continue;
            auto end = at;
            while (end < batch.size() && (std::isalnum(static_cast<unsigned char>(batch[end])) || batch[end] == '_'))
                ++end;
            if (!objects.contains(batch.substr(at, end - at))) return false;
        }
    }
    return true;
}

// "table.column" for every column that a guarded migration adds to a table that lacks it.
std::vector<std::string> columns_added_by_migrations() {
    std::vector<std::string> out;
    for (const auto& m : kMigrations)
        for_each_statement(m.batch, [&](std::string_view stmt) {
            if (auto c = added_column(stmt)) out.push_back(c->table + "." + c->column);
        });
    return out;
}

bool has_folded_plays(Connection& conn, const std::string& hash) {
    auto st = conn.prepare("SELECT 1 FROM sync_folded WHERE track_key = ?1 AND plays > 0");
    st.bind(1, hash);
    return st.step();
}

}  // namespace

void create_and_migrate(Connection& conn, LargeTableIndexes indexes) {
    // The indexes of the large tables come last and cannot fail the opening: they change no
    // answer, and while the desktop program's background build (or any other writer) holds
    // the file past the busy timeout, an opener beside it (the console's report) would
    // otherwise fail whole for want of one.
    run_batch(conn, kCreationBatch);
    // Before any write of a play: a trigger an earlier shape of the summaries left would
    // fail it (the repairs', the first play's), and the background build runs long after.
    drop_retired_summary_triggers(conn);
    for (const auto& m : kMigrations) {
        if (!migration_due(conn, m)) continue;
        if (m.fatal) {
            run_batch(conn, m.batch);
            continue;
        }
        if (!m.follow_up) {
            try {
                run_batch(conn, m.batch);
            } catch (const std::exception&) {
            }
            continue;
        }
        // The column and the values its follow-up fills go in together: a column in place
        // guards the migration, and one whose follow-up found no room (a full disk) would
        // keep its earlier rows unfilled for good. Then neither is done, and the next
        // opening tries both again.
        try {
            sqlite::Savepoint step(conn, "migration");
            try {
                run_batch(conn, m.batch);
            } catch (const std::exception&) {
            }
            try {
                conn.exec(m.follow_up);
            } catch (const sqlite::Error& e) {
                if (e.machine_fault()) continue;
            }
            step.release();
        } catch (const std::exception&) {
        }
    }
    if (indexes == LargeTableIndexes::now) ensure_large_table_indexes(conn);
}

bool drop_earlier_index_form(Connection& conn, std::string_view index, std::string_view form) noexcept {
    try {
        auto st = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1 AND instr(sql, ?2) = 0");
        st.bind(1, index).bind(2, form);
        if (st.step()) {
            st.reset();
            conn.exec(fmt::format("DROP INDEX \"{}\"", index));
            return true;
        }
    } catch (const std::exception& e) {
        log::error("[stats] index not replaced: {}", e.what());
    }
    return false;
}

bool start_index_built(Connection& conn) noexcept {
    try {
        return conn
                   .query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = "
                              "'idx_sessions_started' AND instr(sql, 'GLOB') > 0")
                   .value_or(0) > 0;
    } catch (const std::exception&) {
        return false;
    }
}

void ensure_large_table_indexes(Connection& conn, const std::function<bool()>& stop, std::string_view only) noexcept {
    // A start-time index of an earlier version holds the starts' texts; the readers ask for
    // the day key, so it would serve none of them.
    if (only.empty() || only == "idx_sessions_started") drop_earlier_index_form(conn, "idx_sessions_started", "GLOB");
    const std::string named = only.empty() ? std::string() : fmt::format(" {} ON ", only);
    auto build = [&](std::string_view batch) {
        for_each_statement(batch, [&](std::string_view stmt) {
            if (!is_large_table_index(stmt) || (stop && stop())) return;
            if (!named.empty() && stmt.find(named) == std::string_view::npos) return;
            try {
                conn.exec(stmt);
            } catch (const std::exception& e) {
                // An interrupted step is no failure: the next opening builds it.
                if (stop && stop()) return;
                log::error("[stats] index not created: {}", e.what());
            }
        });
    };
    build(kCreationBatch);
    for (const auto& m : kMigrations) build(m.batch);
}

namespace {

// Each track_stats path with its place in SessionTotals::by_track.
using TrackSlots = TextNumbers;

TrackSlots track_slots(Connection& conn) {
    TrackSlots slots;
    auto st = conn.prepare("SELECT path FROM track_stats");
    while (st.step())
        if (st.type(0) == sqlite::ColumnType::Text) slots.add(st.text_view(0));
    return slots;
}

struct SessionTotals {
    struct Totals {
        std::int64_t sessions = 0, skips = 0, completes = 0;
        double secs = 0;
    };
    std::vector<Totals> by_track;  // sessions of the exact path of each track's slot
    std::optional<std::string> earliest;  // the smallest started_at text of all sessions

    explicit SessionTotals(std::size_t tracks = 0) : by_track(tracks) {}

    void add(const Statement& st, const TrackSlots& slots) {
        if (st.is_null(0)) return;
        if (st.type(4) == sqlite::ColumnType::Text) {
            const auto started = st.text_view(4);
            if (!earliest || started < *earliest) earliest = std::string(started);
        }
        const auto slot = slots.find(st.text_view(0));
        if (slot == TrackSlots::npos) return;
        auto& t = by_track[slot];
        ++t.sessions;
        t.skips += st.i64(1);
        t.completes += st.i64(2);
        t.secs += st.f64(3);
    }
    void take_earliest(const SessionTotals& other) {
        if (other.earliest && (!earliest || *other.earliest < *earliest)) earliest = other.earliest;
    }
};

// Adds the tracks [from, to) of every later part into the first, part by part in their order
// (so each sum of seconds is rounded as one pass over the parts in turn would round it).
void add_up_tracks(std::vector<SessionTotals>& parts, std::size_t from, std::size_t to) {
    auto& out = parts.front().by_track;
    for (std::size_t p = 1; p < parts.size(); ++p) {
        const auto& in = parts[p].by_track;
        for (std::size_t i = from; i < to; ++i) {
            out[i].sessions += in[i].sessions;
            out[i].skips += in[i].skips;
            out[i].completes += in[i].completes;
            out[i].secs += in[i].secs;
        }
    }
}

constexpr const char* kSessionTotalsColumns =
    "SELECT path, CAST(COALESCE(was_skipped, 0) AS INTEGER), CAST(COALESCE(was_completed, 0) AS INTEGER), "
    "CAST(COALESCE(played_duration, 0) AS REAL), started_at FROM play_sessions";

// A large table on disk is read in ranges of ids, each on a read-only connection and a
// thread of its own; nullopt when a part cannot be read. Every reader sees the file as
// last committed. `beside` runs on the calling thread while the parts read; what it throws
// is thrown once they are done.
std::optional<SessionTotals> sum_sessions_in_parts(const std::string& file, std::int64_t last_id,
                                                   std::int64_t parts, const TrackSlots& slots,
                                                   const std::function<void()>& beside = {}) {
    const auto n = static_cast<std::size_t>(parts);
    std::vector<SessionTotals> partial(n);
    std::vector<std::exception_ptr> failed(n);
    // Once every part has read, each adds up one range of the tracks over all of them: on
    // one thread that pass over sixteen parts' totals took half as long as a part's read.
    std::barrier all_read(static_cast<std::ptrdiff_t>(n));
    const std::int64_t step = last_id / parts + 1;
    auto read_part = [&](std::size_t i) {
        try {
            partial[i] = SessionTotals(slots.size());
            auto reader = open_mapped_reader(file);
            auto st = reader.prepare(std::string(kSessionTotalsColumns) + " WHERE id > ?1 AND id <= ?2");
            const auto from = static_cast<std::int64_t>(i) * step;
            st.bind(1, from).bind(2, i + 1 == n ? std::numeric_limits<std::int64_t>::max() : from + step);
            while (st.step()) partial[i].add(st, slots);
        } catch (...) {
            failed[i] = std::current_exception();
        }
        all_read.arrive_and_wait();
        if (std::none_of(failed.begin(), failed.end(), [](const auto& f) { return static_cast<bool>(f); }))
            add_up_tracks(partial, slots.size() * i / n, slots.size() * (i + 1) / n);
    };
    std::vector<std::thread> threads;
    threads.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        try {
            threads.emplace_back(read_part, i);
        } catch (...) {
            // The parts that run are not kept waiting for this one.
            failed[i] = std::current_exception();
            all_read.arrive_and_drop();
        }
    }
    std::exception_ptr beside_failed;
    if (beside) {
        try {
            beside();
        } catch (...) {
            beside_failed = std::current_exception();
        }
    }
    for (auto& t : threads) t.join();
    if (beside_failed) std::rethrow_exception(beside_failed);
    for (const auto& f : failed)
        if (f) return std::nullopt;
    SessionTotals out = std::move(partial.front());
    for (std::size_t i = 1; i < n; ++i) out.take_earliest(partial[i]);
    return out;
}

std::string file_of(Connection& conn) {
    return conn.query_text("SELECT file FROM pragma_database_list WHERE name = 'main'").value_or("");
}

std::int64_t last_session_id(Connection& conn) {
    return conn.query_int("SELECT COALESCE(MAX(id), 0) FROM play_sessions").value_or(0);
}

// A million sessions take half a second to read on one thread, and at the first start of an
// older store the answer waits for them: up to 16 parts of 62,500. On a busy machine each part
// is a thread among the others' that the processors are shared out to; with the backup's copy
// beside the opening rather than before it, the readers are the longer chain.
std::int64_t session_parts(std::int64_t last_id) {
    constexpr std::int64_t kRowsPerPart = 62500;
    const auto cores = static_cast<std::int64_t>(std::max(1u, std::thread::hardware_concurrency()));
    return std::clamp<std::int64_t>(last_id / kRowsPerPart, 1, std::min<std::int64_t>(cores, 16));
}

// The first opening of an older store waits for this pass. A store in memory, a small one,
// or one whose parts cannot all be read, is read here, with its errors; on disk it is read
// in parts (the caller has committed everything so far, so each sees the same rows).
// `beside` runs once, while the parts read or before the single pass.
SessionTotals sum_sessions_by_path(Connection& conn, const TrackSlots& slots, const std::function<void()>& beside) {
    const auto last_id = last_session_id(conn);
    const auto file = file_of(conn);
    const auto parts = session_parts(last_id);
    bool beside_ran = false;
    if (parts > 1 && !file.empty() && !conn.in_transaction())
        if (auto whole = sum_sessions_in_parts(file, last_id, parts, slots, [&] {
                beside_ran = true;
                beside();
            }))
            return std::move(*whole);
    if (!beside_ran) beside();
    SessionTotals out(slots.size());
    auto st = conn.prepare(kSessionTotalsColumns);
    while (st.step()) out.add(st, slots);
    return out;
}

// A track the repair gives new figures: its sessions' own, or its capped ones.
struct RepairChange {
    std::string path;
    std::int64_t plays, skips, completes;
    double secs;
};

// What the judging takes of a track row that either step could change: one with a text path
// and a count that is an integer (neither step changes another).
struct JudgedTrack {
    std::size_t slot;  // TrackSlots::npos for a path the slots lack
    std::int64_t plays;
    // Whether the capped step can read the row: every count fits, both times are numbers.
    bool counts_readable = false;
    std::uint32_t skips = 0, completes = 0;
    double total_play_time = 0, duration = 0;
    sqlite::ColumnType first_type;
    std::optional<bool> at_or_after;  // SQL's first_played >= the earliest start, when it was asked
    std::size_t path_at, path_size, first_at = 0, first_size = 0;  // in JudgedTracks::texts
};

// SQL's `first_played >= ?1` of a stored first play against the earliest start bound as text,
// where the column compares values as they stand (sqlite::compares_as_stored): by storage
// class, and text against text byte by byte (std::string_view compares its bytes unsigned).
bool first_play_at_or_after(sqlite::ColumnType type, std::string_view first, std::string_view earliest) {
    if (type == sqlite::ColumnType::Text) return first.compare(earliest) >= 0;
    return sqlite::storage_class_rank(type) > sqlite::storage_class_rank(sqlite::ColumnType::Text);
}

// The rows of the tracks for the judging, in the statement's order (the changes are written
// in it). Where SQL's comparison of the first play with the earliest session can be made
// here, they are read beside the sessions; otherwise after them, with the comparison asked
// of SQL.
class JudgedTracks {
public:
    JudgedTracks(Connection& conn, const TrackSlots& slots)
        : conn_(conn), slots_(slots), compared_here_(compared_as_stored(conn)) {}

    void read_beside_sessions() {
        if (compared_here_ && !read_) read(nullptr);
    }

    std::vector<RepairChange> judge(const SessionTotals& scanned);

private:
    // A column that cannot be asked about is left to SQL, whose reading then fails as it did.
    static bool compared_as_stored(Connection& conn) {
        try {
            return sqlite::compares_as_stored(conn, "track_stats", "first_played");
        } catch (const sqlite::Error&) {
            return false;
        }
    }
    void read(const std::string* earliest);
    std::string_view text(std::size_t at, std::size_t size) const { return std::string_view(texts_).substr(at, size); }

    Connection& conn_;
    const TrackSlots& slots_;
    const bool compared_here_;
    bool read_ = false;
    std::vector<JudgedTrack> rows_;
    std::string texts_;  // the rows' paths and first plays, one after the other
};

void JudgedTracks::read(const std::string* earliest) {
    read_ = true;
    auto st = conn_.prepare(fmt::format(
        "SELECT path, play_count, skip_count, complete_count, total_play_time, COALESCE(duration, 0), first_played{} "
        "FROM track_stats WHERE play_count > 0 AND first_played IS NOT NULL",
        earliest ? ", first_played >= ?1" : ""));
    if (earliest) st.bind(1, *earliest);
    while (st.step()) {
        if (st.type(0) != sqlite::ColumnType::Text || st.type(1) != sqlite::ColumnType::Integer) continue;
        JudgedTrack r{};
        try {
            if (earliest) r.at_or_after = st.i64(7) != 0;
        } catch (const sqlite::RowError&) {
            continue;
        }
        r.plays = st.i64(1);
        try {
            (void)st.u32(1);
            r.skips = st.u32(2);
            r.completes = st.u32(3);
            r.total_play_time = st.f64(4);
            r.duration = st.f64(5);
            r.counts_readable = true;
        } catch (const sqlite::RowError&) {
        }
        const auto path = st.text_view(0);
        r.slot = slots_.find(path);
        r.path_at = texts_.size();
        r.path_size = path.size();
        texts_ += path;
        r.first_type = st.type(6);
        if (r.first_type == sqlite::ColumnType::Text) {
            const auto first = st.text_view(6);
            r.first_at = texts_.size();
            r.first_size = first.size();
            texts_ += first;
        }
        rows_.push_back(r);
    }
}

// Both steps of the repair from one reading, told apart by SQL's comparison of the first play
// with the earliest session: the tracks whose every play should have a session (the bulk step,
// first) and the older ones, which are capped. Neither step's changes touch a row the other
// reads, so each is judged here, before any write; an older track at or under its sessions
// keeps its count whatever its first play. Sessions of paths without a track row count only
// for the earliest. The tracks with plays folded in from a paired device are among them still
// (drop_folded_plays takes them out).
std::vector<RepairChange> JudgedTracks::judge(const SessionTotals& scanned) {
    using Totals = SessionTotals::Totals;
    std::vector<RepairChange> bulk, capped;
    const auto& earliest_text = scanned.earliest;
    if (!earliest_text) return bulk;
    if (!read_) read(compared_here_ ? nullptr : &*earliest_text);
    const auto earliest = parse_rfc3339(*earliest_text);
    for (const auto& r : rows_) {
        const Totals* t = nullptr;
        if (r.slot != TrackSlots::npos && scanned.by_track[r.slot].sessions > 0) t = &scanned.by_track[r.slot];
        const auto path = text(r.path_at, r.path_size);
        const auto first = text(r.first_at, r.first_size);
        if (r.at_or_after ? *r.at_or_after : first_play_at_or_after(r.first_type, first, *earliest_text)) {
            if (!t || r.plays <= t->sessions) continue;
            bulk.push_back({std::string(path), t->sessions, t->skips, t->completes, t->secs});
            continue;
        }
        if (!earliest || !r.counts_readable) continue;
        const std::int64_t sessions = t ? t->sessions : 0;
        const auto play_count = static_cast<std::uint32_t>(r.plays);
        if (play_count <= static_cast<std::uint64_t>(std::max<std::int64_t>(sessions, 0))) continue;
        if (r.first_type != sqlite::ColumnType::Text) continue;
        auto first_time = parse_rfc3339(first);
        if (!first_time) continue;
        auto gap_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*earliest - *first_time).count();
        if (gap_ms < 0) gap_ms = 0;
        const double gap = static_cast<double>(gap_ms) / 1000.0;
        double slots_f = std::ceil(gap / std::max(r.duration, 60.0));
        if (!(slots_f >= 0)) slots_f = 0;
        slots_f = std::min(slots_f, 4294967295.0);
        const auto played_slots = static_cast<std::uint64_t>(slots_f);
        const std::uint64_t cap = played_slots + static_cast<std::uint64_t>(std::max<std::int64_t>(sessions, 0));
        if (play_count <= cap) continue;
        capped.push_back({std::string(path), static_cast<std::int64_t>(cap),
                          static_cast<std::int64_t>(std::min<std::uint64_t>(r.skips, cap)),
                          static_cast<std::int64_t>(std::min<std::uint64_t>(r.completes, cap)),
                          std::min(r.total_play_time, (t ? t->secs : 0.0) + gap)});
    }
    bulk.insert(bulk.end(), std::make_move_iterator(capped.begin()), std::make_move_iterator(capped.end()));
    return bulk;
}

// Takes out the tracks whose hash (as the opening has it now: the hash reset goes before the
// repair) has plays folded in from a paired device: their counts are more than their
// sessions by right. A hash that is no text leaves its track unchanged too.
void drop_folded_plays(Connection& conn, std::vector<RepairChange>& changes) {
    if (changes.empty()) return;
    bool folded_table = false;
    try {
        folded_table = conn.has_table("sync_folded");
    } catch (const std::exception&) {
    }
    if (!folded_table) return;
    auto hash_of = conn.prepare("SELECT audio_hash FROM track_stats WHERE path = ?1");
    std::erase_if(changes, [&](const RepairChange& c) {
        hash_of.reset();
        hash_of.bind(1, c.path);
        if (!hash_of.step() || hash_of.is_null(0)) return false;
        if (hash_of.type(0) != sqlite::ColumnType::Text) return true;
        return has_folded_plays(conn, hash_of.text(0));
    });
}

// Whether the folder of each path asked about is there, looked at once per folder: rows
// without a hash are mostly files that are gone, and they stay so from start to start.
class FolderLook {
public:
    bool holds(std::string_view path) {
        static constexpr char kSeparators[] = {'/', static_cast<char>(std::filesystem::path::preferred_separator),
                                               '\0'};
        const auto cut = path.find_last_of(kSeparators);
        const std::string_view folder =
            cut == std::string_view::npos ? std::string_view() : path.substr(0, std::max<std::size_t>(cut, 1));
        auto known = present_.find(folder);
        if (known == present_.end()) {
            std::error_code ec;
            known = present_
                        .emplace(std::string(folder),
                                 folder.empty() || std::filesystem::is_directory(std::filesystem::path(folder), ec))
                        .first;
        }
        return known->second;
    }

private:
    TextMap<bool> present_;
};

// The rows of `st` (column 0 the path of each rated or played row without a hash) that the
// opening hashes, each also handed to `each` with whether its folder is there.
template <class Each>
ImportantTracks important_rows(Statement& st, Each&& each) {
    ImportantTracks out;
    FolderLook folders;
    while (st.step()) {
        if (st.type(0) != sqlite::ColumnType::Text) continue;
        const auto path = st.text_view(0);
        ++out.count;
        const bool in_folder = folders.holds(path);
        if (in_folder) out.paths.emplace_back(path);
        each(path, in_folder);
    }
    return out;
}

// The important tracks as they stand before the repair, read beside the sessions, and those
// of them that are important by their plays alone (no rating): the only ones the repair can
// take out, as it only ever lowers a count, and never below 0.
struct ImportantCandidates {
    ImportantTracks tracks;
    TextMap<bool> by_plays_alone;  // each path with whether its folder is there
};

// `hashes_reset`: the reset will clear every hash, or the column is not there yet. Any
// snapshot up to the end of the repair will do: before the repair only the reset changes a
// column that this reads, and a row the repair has written already reads as it will stay
// (still played, or no longer taken).
ImportantCandidates read_important_candidates(Connection& reader, bool hashes_reset) {
    auto st = reader.prepare(
        fmt::format("SELECT path, rating > 0 FROM track_stats WHERE {}(rating > 0 OR play_count > 0)",
                    hashes_reset ? "" : "audio_hash IS NULL AND "));
    ImportantCandidates out;
    out.tracks = important_rows(st, [&](std::string_view path, bool in_folder) {
        if (st.is_null(1) || st.i64(1) == 0) out.by_plays_alone.emplace(std::string(path), in_folder);
    });
    return out;
}

// The candidates once the repair has written `written`: a track important by its plays alone
// that is left without any is no longer.
ImportantTracks important_after(ImportantCandidates candidates, const std::vector<RepairChange>& written) {
    auto& out = candidates.tracks;
    TextMap<bool> gone;
    for (const auto& c : written) {
        if (c.plays > 0) continue;
        const auto found = candidates.by_plays_alone.find(c.path);
        if (found == candidates.by_plays_alone.end()) continue;
        --out.count;
        if (found->second) gone.emplace(c.path, true);
    }
    if (!gone.empty()) std::erase_if(out.paths, [&](const std::string& p) { return gone.contains(p); });
    return std::move(out);
}

}  // namespace

ImportantTracks read_important_tracks(Statement& st) {
    return important_rows(st, [](std::string_view, bool) {});
}

struct EarlySessionScan::Scan {
    // From the readers' snapshot: the repair reads no column that the steps before it change
    // but the hash, which drop_folded_plays reads anew; the important tracks take the hash as
    // the reset leaves it and the counts as the repair writes them.
    std::future<std::optional<std::vector<RepairChange>>> judged;
    // Read on a connection and a thread of their own, beside the parts and the judging.
    std::future<std::optional<ImportantCandidates>> important;
    // The counts the repair wrote, once it has written all of them; the important tracks are
    // not taken from the snapshot when a reset or the repair failed part way.
    std::vector<RepairChange> written;
    bool reset_failed = false, repair_unfinished = false;
    // On a connection and a thread of their own too: the pass over the tracks' rows takes
    // as long under load as the judging's reads beside it.
    std::future<std::optional<GlobalStatsRead>> global;
    std::int64_t data_version = -1;
};

EarlySessionScan::EarlySessionScan(std::unique_ptr<Scan> scan) noexcept : scan_(std::move(scan)) {}
EarlySessionScan::EarlySessionScan(EarlySessionScan&&) noexcept = default;
EarlySessionScan& EarlySessionScan::operator=(EarlySessionScan&&) noexcept = default;
EarlySessionScan::~EarlySessionScan() = default;

EarlySessionScan EarlySessionScan::start(Connection& conn) noexcept {
    try {
        const auto version = read_user_version(conn);
        if (version && *version >= kRepairedVersion) return EarlySessionScan(nullptr);
        if (conn.in_transaction() || !conn.has_table("track_stats") || !conn.has_table("play_sessions"))
            return EarlySessionScan(nullptr);
        auto file = file_of(conn);
        if (file.empty()) return EarlySessionScan(nullptr);
        const auto last_id = last_session_id(conn);
        // Below version 4 the reset clears every hash before the repair.
        const bool hashes_reset = !version || *version < 4 || !conn.has_column("track_stats", "audio_hash");
        auto scan = std::make_unique<Scan>();
        // Before any reader begins: a commit of another connection from here on moves it.
        scan->data_version = conn.query_int("PRAGMA data_version").value_or(-1);
        scan->global = std::async(std::launch::async, [file]() -> std::optional<GlobalStatsRead> {
            try {
                auto reader = open_mapped_reader(file);
                // The plan and the figures from one snapshot, taken by the first read.
                sqlite::Transaction snapshot(reader);
                (void)reader.query_int("SELECT COUNT(*) FROM sqlite_master");
                GlobalStatsRead out;
                out.plan = global_stats_plan(reader);
                out.copies = read_recording_copies(reader);
                out.stats = read_global_stats(reader, out.copies);
                return out;
            } catch (const std::exception&) {
                // The first call makes its own pass.
                return std::nullopt;
            }
        });
        // The track paths and the judging too are done on the readers' side, so that the
        // opening thread goes on to the migrations at once, and takes the result when its
        // own steps are done.
        scan->important = std::async(std::launch::async, [file, hashes_reset]() -> std::optional<ImportantCandidates> {
            try {
                auto reader = open_mapped_reader(file);
                return read_important_candidates(reader, hashes_reset);
            } catch (const std::exception&) {
                // The opening reads them after its repairs, with their errors.
                return std::nullopt;
            }
        });
        scan->judged = std::async(std::launch::async, [file = std::move(file), last_id]()
                                                          -> std::optional<std::vector<RepairChange>> {
            try {
                // It reads the tracks beside the parts: from the map too, as they do.
                auto reader = open_mapped_reader(file);
                // One read transaction for the paths and the tracks' rows: the same snapshot
                // as the parts', which the opening's commits do not reach.
                reader.exec("BEGIN");
                const TrackSlots slots = track_slots(reader);
                JudgedTracks tracks(reader, slots);
                auto scanned = sum_sessions_in_parts(file, last_id, session_parts(last_id), slots,
                                                     [&] { tracks.read_beside_sessions(); });
                if (!scanned) return std::nullopt;
                return tracks.judge(*scanned);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        });
        return EarlySessionScan(std::move(scan));
    } catch (const std::exception& e) {
        log::error("[stats] sessions not read ahead of the repair: {}", e.what());
        return EarlySessionScan(nullptr);
    }
}

std::uint64_t repair_play_counts(Connection& conn, EarlySessionScan* early) {
    // Each track's sessions summed in one pass over the table, kept in memory beside the
    // track's path: the judging reads them per track without an index on the sessions,
    // which a store of an older version does not have yet at its first opening (its
    // indexes are built after the first answer), and SQL's grouping would sort every
    // session first.
    std::optional<std::vector<RepairChange>> changes;
    EarlySessionScan::Scan* scan = early ? early->scan_.get() : nullptr;
    if (scan) {
        try {
            changes = scan->judged.get();
        } catch (const std::exception&) {
            // No thread to read it on: read here.
        }
        // Until every change is written, the snapshot's counts are not the rows'.
        scan->repair_unfinished = true;
    }
    if (!changes) {
        const TrackSlots slots = track_slots(conn);
        JudgedTracks tracks(conn, slots);
        changes = tracks.judge(sum_sessions_by_path(conn, slots, [&] { tracks.read_beside_sessions(); }));
    }
    drop_folded_plays(conn, *changes);

    auto update = conn.prepare(
        "UPDATE track_stats SET play_count = ?1, skip_count = ?2, complete_count = ?3, total_play_time = ?4 "
        "WHERE path = ?5");
    std::uint64_t count = 0;
    for (const auto& c : *changes) {
        update.reset();
        update.bind(1, c.plays).bind(2, c.skips).bind(3, c.completes).bind(4, c.secs).bind(5, c.path);
        update.run();
        ++count;
    }
    if (scan) {
        scan->written = std::move(*changes);
        scan->repair_unfinished = false;
    }
    return count;
}

std::optional<ImportantTracks> EarlySessionScan::important_tracks() {
    if (!scan_ || !scan_->important.valid()) return std::nullopt;
    std::optional<ImportantCandidates> candidates;
    try {
        candidates = scan_->important.get();
    } catch (const std::exception&) {
    }
    std::optional<ImportantTracks> out;
    if (candidates && !scan_->reset_failed && !scan_->repair_unfinished)
        out = important_after(std::move(*candidates), scan_->written);
    scan_.reset();
    return out;
}

std::optional<EarlySessionScan::GlobalStatsRead> EarlySessionScan::global_stats() {
    if (!scan_ || !scan_->global.valid()) return std::nullopt;
    std::optional<GlobalStatsRead> read;
    try {
        read = scan_->global.get();
    } catch (const std::exception&) {
    }
    if (!read || scan_->repair_unfinished || !scan_->written.empty() || scan_->data_version < 0) return std::nullopt;
    read->data_version = scan_->data_version;
    return read;
}

std::vector<std::string> columns_missing_for_opening(Connection& conn) {
    // The schema the opening gives a new file, less what it adds to an older one itself.
    static const std::vector<std::string> added_later = columns_added_by_migrations();
    auto reference = Connection::open(":memory:", {.pragmas = false});
    create_and_migrate(reference);
    return sqlite::missing_columns(conn, reference, added_later);
}

bool schema_is_current(Connection& conn) noexcept {
    try {
        auto v = read_user_version(conn);
        if (!v || *v < kRepairedVersion) return false;
        std::set<std::string, std::less<>> objects;
        auto st = conn.prepare("SELECT name FROM sqlite_master WHERE type IN ('table', 'index')");
        while (st.step()) objects.insert(st.text(0));
        if (!batch_objects_present(kCreationBatch, objects)) return false;
        for (const auto& m : kMigrations) {
            // A guarded batch runs only when its column is missing; the others always run
            // and create nothing but what they name.
            if (m.table ? migration_due(conn, m) : !batch_objects_present(m.batch, objects)) return false;
        }
        return !retired_summary_triggers_present(conn);
    } catch (const std::exception&) {
        return false;
    }
}

bool row_rewrites_due(Connection& conn) noexcept {
    const auto v = read_user_version(conn);
    return !v || *v < kUtcTimesVersion;
}

namespace {

// The line of a file moved to kAlbumArtistsVersion, whether plays named any or none.
void log_album_artists_taken(std::int64_t tracks) {
    log::info("[Mavelin] Took the album artists of {} tracks from their recorded plays (user_version {}).", tracks,
              kAlbumArtistsVersion);
}

}  // namespace

void fill_album_artists(Connection& conn, const std::function<bool()>& stop) noexcept {
    if (stop && stop()) return;
    try {
        // Only after the opening's repairs: writing a later version before them would skip them.
        const auto v = read_user_version(conn);
        if (!v || *v < kRepairedVersion || *v >= kAlbumArtistsVersion) return;
        sqlite::Transaction tx(conn, "BEGIN IMMEDIATE");
        // The newest play that names one; a track's later plays carry what it is tagged with
        // now. The sessions are read in table order: walking the path index would visit the
        // table once per session, several times slower on a store of a million plays.
        conn.exec(
            "UPDATE track_stats SET album_artist = f.named FROM (SELECT path, TRIM(album_artist) AS named, MAX(id) "
            "FROM play_sessions NOT INDEXED WHERE TRIM(album_artist) != '' GROUP BY path) AS f "
            "WHERE track_stats.path = f.path AND track_stats.album_artist IS NULL");
        const auto filled = conn.changes();
        conn.set_user_version(kAlbumArtistsVersion);
        tx.commit();
        log_album_artists_taken(static_cast<std::int64_t>(filled));
    } catch (const std::exception& e) {
        // An interrupted fill is no failure: the next opening runs it again.
        if (stop && stop()) return;
        log::error("[stats] album artists of earlier plays not filled: {}", e.what());
    }
}

namespace {

// The line of a file moved to kUtcTimesVersion, whether any time needed it or none.
void log_utc_times_written(std::int64_t rows) {
    log::info("[Mavelin] Wrote the times of {} rows of paired devices in this store's UTC form (user_version {}).",
              rows, kUtcTimesVersion);
}

// Every time of these columns that a paired device wrote with its own offset. This device
// writes its own in the UTC form only, so the rows that differ are those an earlier version
// took from paired devices as they came; their uuid and key stay, and so does the instant,
// which is all the feed and the known plays match them by.
struct OffsetTimes {
    const char* table;
    std::vector<const char*> columns;
};
const std::vector<OffsetTimes> kOffsetTimes = {
    {"play_sessions", {"started_at", "ended_at"}},
    {"track_feedback", {"created_at"}},
    {"track_stats", {"first_played", "last_played"}},
};

}  // namespace

void store_times_in_utc_form(Connection& conn, const std::function<bool()>& stop) noexcept {
    if (stop && stop()) return;
    try {
        // Only after the album artists: writing a later version before them would skip them.
        if (read_user_version(conn) != kAlbumArtistsVersion) return;
        conn.define_text_function("mavelin_stored_time", [](std::string_view s) { return in_stored_form(s); });
        sqlite::Transaction tx(conn, "BEGIN IMMEDIATE");
        std::int64_t rows = 0;
        for (const auto& times : kOffsetTimes) {
            if (!conn.has_table(times.table)) continue;
            // One pass over the table: a text already in the UTC form is passed over by its
            // last characters, without reading it as a time.
            std::string set, where;
            for (const char* column : times.columns) {
                if (!set.empty()) {
                    set += ", ";
                    where += " OR ";
                }
                set += fmt::format("{0} = mavelin_stored_time({0})", column);
                where += fmt::format("substr({}, -6) != '+00:00'", column);
            }
            conn.exec(fmt::format("UPDATE {} NOT INDEXED SET {} WHERE {}", times.table, set, where));
            rows += static_cast<std::int64_t>(conn.changes());
        }
        conn.set_user_version(kUtcTimesVersion);
        tx.commit();
        log_utc_times_written(rows);
    } catch (const std::exception& e) {
        // An interrupted rewrite is no failure: the next opening runs it again.
        if (stop && stop()) return;
        log::error("[stats] times of paired devices not written in the UTC form: {}", e.what());
    }
}

BeforeMigration ask_before_migration(Connection& conn) noexcept {
    BeforeMigration before;
    auto lacks = [&](const char* table, const char* column) {
        try {
            return !conn.has_table(table) || !conn.has_column(table, column);
        } catch (const std::exception&) {
            return false;
        }
    };
    before.no_album_artists = lacks("play_sessions", "album_artist");
    before.no_hashes = lacks("track_stats", "audio_hash");
    try {
        before.no_times = !conn.has_table("play_sessions");
    } catch (const std::exception&) {
    }
    return before;
}

namespace {

// What fill_album_artists writes when it takes nothing.
void record_album_artists_taken(Connection& conn) {
    if (read_user_version(conn) != kRepairedVersion) return;
    conn.set_user_version(kAlbumArtistsVersion);
    log_album_artists_taken(0);
}

// What store_times_in_utc_form writes when there is nothing to rewrite.
void record_utc_times_written(Connection& conn) {
    if (read_user_version(conn) != kAlbumArtistsVersion) return;
    conn.set_user_version(kUtcTimesVersion);
    log_utc_times_written(0);
}

}  // namespace

void run_version_repairs(Connection& conn, EarlySessionScan* early, BeforeMigration before) {
    auto v = read_user_version(conn);
    if (!v || *v < 4) {
        // Rows without a hash are left alone: the outcome is the same, without rewriting
        // every row of a large store. A column the migration has just added holds none:
        // looking for one would read every row.
        if (!before.no_hashes) {
            try {
                conn.exec("UPDATE track_stats SET audio_hash = NULL WHERE audio_hash IS NOT NULL");
            } catch (const std::exception& e) {
                if (early && early->scan_) early->scan_->reset_failed = true;
                // A full disk, say. Marked as reset, the hashes of the older scheme would
                // stand for good; the later repairs' versions include this one. All of
                // them wait for the next opening.
                log::error("[Mavelin] Hash reset for the end-of-file hash migration failed (next start retries): {}",
                           e.what());
                return;
            }
        }
        exec_ignoring(conn, "PRAGMA user_version = 4");
        log::info_line("[Mavelin] Reset hashes for end-of-file hash migration (v4).");
    }
    v = read_user_version(conn);
    if (!v || *v < kRepairedVersion) {
        try {
            auto n = repair_play_counts(conn, early);
            log::info("[Mavelin] Repaired inflated play counts on {} tracks (user_version 5).", n);
            exec_ignoring(conn, "PRAGMA user_version = 5");
        } catch (const std::exception& e) {
            log::error("[Mavelin] Play-count repair failed: {}", e.what());
        }
    }
    if (before.no_album_artists) {
        try {
            record_album_artists_taken(conn);
        } catch (const std::exception& e) {
            // The background build's fill writes it instead.
            log::error("[stats] album artists of earlier plays not filled: {}", e.what());
        }
    }
    if (before.no_times) {
        try {
            record_utc_times_written(conn);
        } catch (const std::exception& e) {
            // The background build's rewrite writes it instead.
            log::error("[stats] times of paired devices not written in the UTC form: {}", e.what());
        }
    }
}

}  // namespace mavelin::stats
