// Opening stats.db: the schema of a new file, the migrations of older files and the
// one-off repairs gated by user_version.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "stats/stats_fixture.hpp"
#include "stats/audio_hash.hpp"
#include "stats/play_summaries.hpp"
#include "stats/query_indexes.hpp"
#include "stats/stats_schema.hpp"
#include "stats/top_lists.hpp"
#include "stats/track_resolution.hpp"
#include "settings/settings_database.hpp"
#include "support/full_disk.hpp"
#include "support/private_network.hpp"
#include "support/temp_dir.hpp"

namespace mavelin::stats {
namespace {

using mavelin::test::TempDir;
using namespace mavelin::stats::test;

std::vector<std::string> columns(StatsDatabase& db, const std::string& table) {
    return db.locked([&](Connection& c) {
        std::vector<std::string> out;
        auto st = c.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
        st.bind(1, table);
        while (st.step()) out.push_back(st.text(0));
        return out;
    });
}

// The two tables of the oldest schema, the sessions' column list left open for what a
// later version added.
const std::string kEarliestTables = R"SQL(
        CREATE TABLE track_stats (path TEXT PRIMARY KEY, title TEXT, artist TEXT, album TEXT,
            play_count INTEGER DEFAULT 0, skip_count INTEGER DEFAULT 0, complete_count INTEGER DEFAULT 0,
            total_play_time REAL DEFAULT 0.0, duration REAL DEFAULT 0.0, first_played TEXT, last_played TEXT,
            rating INTEGER DEFAULT 0);
        CREATE TABLE play_sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL,
            started_at TEXT NOT NULL, ended_at TEXT, played_duration REAL DEFAULT 0.0,
            was_skipped INTEGER DEFAULT 0, was_completed INTEGER DEFAULT 0, play_hour INTEGER,
            play_weekday INTEGER, source TEXT, volume REAL, eq_preset TEXT
)SQL";

void write_fixture(const TempDir& dir, const std::string& sql) {
    auto c = sqlite::Connection::open((dir.path() / "stats.db").string(), {.pragmas = false});
    c.exec(sql);
}

TEST(StatsOpening, NewFileHasEverySchemaObjectAndEndsAtVersion7) {
    TempDir dir;
    testing::internal::CaptureStdout();
    auto db = open_store(dir);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Mavelin] Reset hashes for end-of-file hash migration (v4).\n"), std::string::npos);
    EXPECT_NE(out.find("[Mavelin] Repaired inflated play counts on 0 tracks (user_version 5).\n"), std::string::npos);
    EXPECT_EQ(out.find("Hashing"), std::string::npos);
    EXPECT_EQ(count(*db, "PRAGMA user_version"), 7);

    std::set<std::string> tables;
    std::set<std::string> indexes;
    db->locked([&](Connection& c) {
        auto st = c.prepare(
            "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND type IN ('table', 'index')");
        while (st.step()) (st.text(0) == "table" ? tables : indexes).insert(st.text(1));
    });
    for (const char* t :
         {"track_stats", "play_sessions", "metadata_changes", "track_featured_artists", "genre_stats", "year_stats",
          "quality_stats", "discogs_cache", "playback_events", "track_fingerprints", "track_features",
          "model_weights", "track_transitions", "ai_lyrics", "recommendation_impressions", "app_focus_events",
          "search_queries", "recommendation_ignores", "track_feedback", "track_tags", "track_embeddings",
          "lyrics_embeddings", "track_segments", "experiment_assignments", "experiment_results",
          "device_output_events", "session_co_occurrence", "smart_playlists", "playlist_co_occurrence",
          "weather_events", "recommendation_events"})
        EXPECT_TRUE(tables.count(t)) << t;
    EXPECT_FALSE(tables.count("play_history"));
    // The schema's own, the query and summary indexes, the sync store's. Fewer than the
    // schema once named: the indexes that no query reads (or that a wider one serves) are
    // not kept, as each costs its size on a large store and its upkeep on every play.
    EXPECT_EQ(indexes.size(), 28u + 17 + 3 + 12 + 3);
    // The sessions' own, the largest of them: the start time (the windows of the daily,
    // monthly and windowed figures), the path alone (a path's plays and the foreign key's
    // check of them), and the sync store's keys. The play days, the durations and the
    // completed plays are kept in the session summaries instead; the open plays are found
    // from the position table.
    std::set<std::string> session_indexes;
    db->locked([&](Connection& c) {
        auto st = c.prepare(
            "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'play_sessions' "
            "AND name NOT LIKE 'sqlite_%'");
        while (st.step()) session_indexes.insert(st.text(0));
    });
    EXPECT_EQ(session_indexes, (std::set<std::string>{"idx_sessions_started", "idx_sessions_path", "idx_sessions_uuid",
                                                      "idx_sessions_sync_seq", "idx_sessions_unnumbered"}));
    // The tracks' indexes, each for the reads no other one serves as well.
    std::set<std::string> track_indexes;
    db->locked([&](Connection& c) {
        auto st = c.prepare("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'track_stats' AND "
                            "name NOT LIKE 'sqlite_%'");
        while (st.step()) track_indexes.insert(st.text(0));
    });
    EXPECT_EQ(track_indexes, (std::set<std::string>{
                                 "idx_play_count",                      // the most played, counts above a threshold
                                 "idx_audio_hash",                      // a track by its hash, the hash groups
                                 "idx_track_stats_fp",                  // a track by its fingerprint
                                 "idx_track_stats_first_played",        // discovery by first play
                                 "idx_track_stats_skip_count",          // the most skipped
                                 "idx_track_stats_rating_plays",        // the rated list in its order
                                 "idx_track_stats_artist_key",          // an artist's rows, its plays
                                 "idx_track_stats_album_key",           // an album's rows
                                 "idx_track_stats_nocase_artist",       // the case-blind path
                                 "idx_track_stats_artist_nocase",       // an artist's other tracks, any case
                                 "idx_track_stats_browser_recent",      // the listing and the newest plays
                                 "idx_track_stats_browser_rated",       // the rated listing
                                 "idx_track_stats_recently_rated",      // the recently rated pages
                                 "idx_track_stats_change_key_path",     // the sync pages
                                 "idx_track_stats_unhashed_important",  // the rows hashed at opening
                                 "idx_track_stats_duplicate_key",       // the duplicate finder
                                 "idx_track_stats_file_name",           // a new track's same-named rows
                             }));

    EXPECT_EQ(columns(*db, "track_stats"),
              (std::vector<std::string>{"path", "title", "artist", "album", "play_count", "skip_count",
                                        "complete_count", "total_play_time", "duration", "first_played",
                                        "last_played", "rating", "file_format", "bitrate", "sample_rate", "channels",
                                        "audio_hash", "fp_id", "seek_forward_count", "seek_backward_count",
                                        "thumbs_up", "thumbs_down", "recent_plays_30d", "recent_plays_90d",
                                        "recent_plays_updated_at", "rating_updated_at", "album_artist"}));
    auto ps = columns(*db, "play_sessions");
    ASSERT_EQ(ps.size(), 21u + 2 + 1 + 6 + 4);
    EXPECT_EQ(ps[21], "channels");
    EXPECT_EQ(ps[29], "data_quality_flag");
    EXPECT_EQ(ps.back(), "sync_key");
    EXPECT_EQ(columns(*db, "track_tags").back(), "deleted_at");
    EXPECT_EQ(columns(*db, "ai_lyrics").back(), "lrc_content");
    EXPECT_EQ(columns(*db, "track_features").size(), 12u + 8 + 3);

    // Foreign keys are enforced: a session needs a statistics row.
    EXPECT_THROW(exec(*db, "INSERT INTO play_sessions (path, started_at) VALUES ('/x', 'now')"), sqlite::Error);
}

// The lines of SQLite's plan for `sql`, one per step.
std::string plan_of(StatsDatabase& db, const std::string& sql) {
    return db.locked([&](Connection& c) {
        auto st = c.prepare("EXPLAIN QUERY PLAN " + sql);
        std::string out;
        while (st.step()) out += st.text(3) + "\n";
        return out;
    });
}

// The newest tracks come off the front of an index in their order: without one, every read
// of them sorts the whole table first.
TEST(StatsOpening, NewestTracksAreReadInOrderWithoutASort) {
    TempDir dir;
    auto db = open_store(dir);
    for (const char* order : {"ORDER BY last_played DESC", "ORDER BY last_played DESC NULLS LAST, play_count DESC"}) {
        const std::string plan = plan_of(*db, std::string("SELECT path, title, rating FROM track_stats "
                                                          "WHERE last_played IS NOT NULL ") +
                                                  order + " LIMIT 50");
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << order << "\n" << plan;
    }
}

// The tag suggester finds a track's rows by path with letter case ignored, once per track
// of a batch that holds the statistics lock: a scan per lookup held it for minutes on a
// large store.
TEST(StatsOpening, CaseBlindPathLookupsAreSearches) {
    TempDir dir;
    auto db = open_store(dir);
    for (const char* table : {"track_stats", "track_tags", "discogs_cache", "track_features"}) {
        const std::string plan = plan_of(*db, std::string("SELECT * FROM ") + table + " WHERE path = ?1 COLLATE NOCASE");
        EXPECT_EQ(plan.find("SCAN"), std::string::npos) << table << "\n" << plan;
    }
}

// Every play changes a track row, and the kept totals of its artist and album are
// recomputed from that group's rows: a scan of the table per play. An artist's plays in a
// window are joined through the paths of its rows.
TEST(StatsOpening, OneArtistsOrAlbumsRowsAreSearches) {
    TempDir dir;
    auto db = open_store(dir);
    struct Case {
        const char* sql;
        const char* search;  // the plan's step on track_stats
    };
    const Case cases[] = {
        {"SELECT artist, COUNT(path), SUM(play_count), SUM(total_play_time), "
        "AVG(CAST(complete_count AS REAL) / MAX(play_count, 1)), MIN(first_played), MAX(last_played) "
        "FROM track_stats WHERE artist IS NOT NULL AND artist != '' AND artist = ?1 GROUP BY artist",
         "(artist=?)"},
        {"SELECT album, album_artist, COALESCE(album_artist, MAX(artist)), COUNT(path), SUM(play_count), "
        "SUM(total_play_time), MIN(first_played), MAX(last_played) FROM track_stats "
        "WHERE album IS NOT NULL AND album != '' AND album = ?1 AND album_artist IS ?2 GROUP BY album, album_artist",
         "(album=? AND album_artist=?)"},
        {"SELECT COUNT(*) FROM play_sessions ps JOIN track_stats ts ON ps.path = ts.path "
         "WHERE ts.artist = ?1 AND ps.started_at >= ?2 AND ps.started_at < ?3",
         "COVERING INDEX idx_track_stats_artist_key (artist=?)"},
    };
    for (const auto& c : cases) {
        const std::string plan = plan_of(*db, c.sql);
        EXPECT_EQ(plan.find("SCAN"), std::string::npos) << c.sql << "\n" << plan;
        EXPECT_NE(plan.find(c.search), std::string::npos) << c.sql << "\n" << plan;
    }
}

// A track new to the store looks for a donor by file name at its start and end, under the
// statistics lock: a scan of every path each time.
// A store indexed under the key's earlier form (two trims per row) has it built again in
// the key's present form, which finds the same names.
TEST(StatsOpening, SameFileNameLookupsAreSearches) {
    TempDir dir;
    const std::string lookup = std::string("SELECT path FROM track_stats WHERE ") + kFileNameKey + " = ?1";
    {
        auto db = open_store(dir);
        EXPECT_EQ(plan_of(*db, lookup).find("SCAN"), std::string::npos) << plan_of(*db, lookup);
        exec(*db,
             "DROP INDEX idx_track_stats_file_name; CREATE INDEX idx_track_stats_file_name ON track_stats(CASE WHEN "
             "rtrim(path, replace(replace(path, '/', ''), '\\', '')) = '' THEN NULL ELSE lower(substr(path, "
             "length(rtrim(path, replace(replace(path, '/', ''), '\\', ''))) + 1)) END)");
        EXPECT_NE(plan_of(*db, lookup).find("SCAN"), std::string::npos);
    }
    auto db = open_store(dir);
    EXPECT_EQ(plan_of(*db, lookup).find("SCAN"), std::string::npos) << plan_of(*db, lookup);

    const std::pair<const char*, const char*> cases[] = {
        {"/music/a/B.mp3", "b.mp3"}, {"C:\\x\\Y.FLAC", "y.flac"}, {"a/b\\c", "c"}, {"//x", "x"},
        {"/end/", ""},               {"/", ""},                       {"noslash.mp3", nullptr}, {"", nullptr},
    };
    for (const auto& [path, key] : cases) {
        const auto got = db->locked([&](Connection& c) {
            auto st = c.prepare(std::string("SELECT ") + kFileNameKey + " FROM (SELECT ?1 AS path)");
            st.bind(1, std::string_view(path));
            st.step();
            return st.opt_text(0);
        });
        EXPECT_EQ(got, key ? std::optional<std::string>(key) : std::nullopt) << path;
    }
}

// The indexes that serve lookups of a few rows (the most skipped, a fingerprint's or a
// hash's tracks, the rows hashed at opening) hold only those rows, on the key they are built
// on, and the lookups read them. An index of the skips of every row, one of every row's hash
// and one of the unhashed rows' paths, as stores built earlier hold them, are built again in
// that form; the list keeps its rows and their order (ties in row order).
TEST(StatsOpening, IndexesOfFewRowsHoldOnlyThose) {
    TempDir dir;
    struct Case {
        const char* index;
        const char* key;     // what it is built on
        const char* form;    // what its statement holds
        const char* lookup;  // a read it serves
        std::int64_t rows;   // of the five tracks below
    };
    const Case cases[] = {
        {"idx_track_stats_skip_count", "ON track_stats(skip_count DESC)", "WHERE skip_count > 0",
         "SELECT path FROM track_stats WHERE skip_count > 0 ORDER BY skip_count DESC LIMIT 10", 3},
        {"idx_track_stats_fp", "ON track_stats(fp_id)", "WHERE fp_id IS NOT NULL",
         "SELECT path FROM track_stats WHERE fp_id = ?1", 2},
        {"idx_audio_hash", "ON track_stats(audio_hash)", "WHERE audio_hash IS NOT NULL",
         "SELECT path FROM track_stats WHERE audio_hash IN (SELECT audio_hash FROM track_stats WHERE audio_hash IS NOT "
         "NULL GROUP BY audio_hash HAVING COUNT(*) > 1)", 2},
        {"idx_track_stats_unhashed_important", "ON track_stats(audio_hash)",
         "WHERE audio_hash IS NULL AND (rating > 0 OR play_count > 0)",
         "SELECT path FROM track_stats WHERE audio_hash IS NULL AND (rating > 0 OR play_count > 0)", 2},
    };
    const auto check = [&](StatsDatabase& db) {
        for (const auto& c : cases) {
            const auto sql = db.locked([&](Connection& conn) {
                auto st = conn.prepare("SELECT sql FROM sqlite_master WHERE name = ?1");
                st.bind(1, std::string_view(c.index));
                return st.step() ? st.text(0) : std::string();
            });
            EXPECT_NE(sql.find(c.key), std::string::npos) << sql;
            EXPECT_NE(sql.find(c.form), std::string::npos) << sql;
            const auto entries = db.locked([&](Connection& conn) {
                return conn.query_int(fmt::format("SELECT COUNT(*) FROM (SELECT * FROM track_stats INDEXED BY {} WHERE {})",
                                                  c.index, std::string_view(c.form).substr(6)));
            });
            EXPECT_EQ(entries, c.rows) << c.index;
            EXPECT_NE(plan_of(db, c.lookup).find(c.index), std::string::npos) << plan_of(db, c.lookup);
        }
        std::vector<std::string> listed;
        for (const auto& r : get_most_skipped(db, 10)) listed.push_back(r.path);
        EXPECT_EQ(listed, (std::vector<std::string>{"/m/c.mp3", "/m/a.mp3", "/m/d.mp3"}));
    };
    {
        auto db = open_store(dir);
        exec(*db,
             "INSERT INTO track_stats (path, skip_count, fp_id, play_count, rating, audio_hash) VALUES "
             "('/m/a.mp3', 2, NULL, 1, 0, NULL), ('/m/b.mp3', 0, 'f1', 3, 0, 'h1'), ('/m/c.mp3', 5, NULL, 0, 0, NULL), "
             "('/m/d.mp3', 2, 'f2', 0, 4, NULL), ('/m/e.mp3', 0, NULL, 0, 2, 'h2')");
        check(*db);
        exec(*db,
             "DROP INDEX idx_track_stats_skip_count; "
             "CREATE INDEX idx_track_stats_skip_count ON track_stats(skip_count DESC); "
             "DROP INDEX idx_audio_hash; CREATE INDEX idx_audio_hash ON track_stats(audio_hash); "
             "DROP INDEX idx_track_stats_unhashed_important; "
             "CREATE INDEX idx_track_stats_unhashed_important ON track_stats(path) "
             "WHERE audio_hash IS NULL AND (rating > 0 OR play_count > 0)");
    }
    auto db = open_store(dir);
    check(*db);
}

TEST(StatsOpening, ReopeningRunsNoRepairAgain) {
    TempDir dir;
    { auto db = open_store(dir); }
    testing::internal::CaptureStdout();
    auto db = open_store(dir);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    EXPECT_EQ(count(*db, "PRAGMA user_version"), 7);
}

// A file from the oldest schema: few columns, a play_history table, version 0.
TEST(StatsOpening, VersionZeroFileGainsEveryMigratedColumnAndKeepsPlayHistory) {
    TempDir dir;
    write_fixture(dir, kEarliestTables + R"SQL();
        CREATE TABLE playback_events (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL,
            event_type TEXT NOT NULL, event_time TEXT NOT NULL, track_position REAL NOT NULL,
            value_before REAL, value_after REAL);
        CREATE TABLE play_history (path TEXT, at TEXT);
        INSERT INTO play_history VALUES ('/m/a.mp3', 'old');
        INSERT INTO track_stats (path, play_count, rating, first_played, last_played)
            VALUES ('/m/a.mp3', 3, 4, '2020-01-01T00:00:00+00:00', '2020-02-01T00:00:00+00:00');
        INSERT INTO playback_events (path, event_type, event_time, track_position, value_before, value_after) VALUES
            ('/m/a.mp3', 'seek', 't', 1, 10, 50), ('/m/a.mp3', 'seek', 't', 1, 50, 60),
            ('/m/a.mp3', 'seek', 't', 1, 60, 5), ('/m/a.mp3', 'volume_change', 't', 1, 1, 2);
    )SQL");
    testing::internal::CaptureStdout();
    auto db = open_store(dir);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Reset hashes"), std::string::npos);
    EXPECT_NE(out.find("[Mavelin] Hashing 1 important tracks...\n[Mavelin] Hashed 0 important tracks.\n"),
              std::string::npos);

    auto ps = columns(*db, "play_sessions");
    std::vector<std::string> tail(ps.begin() + 12, ps.begin() + 21);
    EXPECT_EQ(tail, (std::vector<std::string>{"genre", "year", "bitrate", "sample_rate", "album_artist",
                                              "shuffle_mode", "repeat_mode", "playlist_name", "track_position"}));
    EXPECT_EQ(count(*db, "SELECT seek_forward_count FROM track_stats"), 2);
    EXPECT_EQ(count(*db, "SELECT seek_backward_count FROM track_stats"), 1);
    EXPECT_EQ(text(*db, "SELECT rating_updated_at FROM track_stats"), "2020-02-01T00:00:00+00:00");
    EXPECT_EQ(text(*db, "SELECT at FROM play_history"), "old");
    EXPECT_EQ(count(*db, "PRAGMA user_version"), 7);
}

// An upgrade stopped between two statements of one migration (the laptop's battery, a full
// disk): its first column is in place and the rest is not. The next opening adds it, or
// every play would fail to be closed for want of its quality flag.
TEST(StatsOpening, UpgradeCutShortWithinAMigrationGainsTheRest) {
    struct Cut {
        const char* left_out;
        const char* present;
    } cuts[] = {
        {"ALTER TABLE play_sessions DROP COLUMN data_quality_flag",
         "SELECT COUNT(*) FROM pragma_table_info('play_sessions') WHERE name = 'data_quality_flag'"},
        {"ALTER TABLE track_features DROP COLUMN key_confidence",
         "SELECT COUNT(*) FROM pragma_table_info('track_features') WHERE name = 'key_confidence'"},
        {"ALTER TABLE track_stats DROP COLUMN recent_plays_updated_at",
         "SELECT COUNT(*) FROM pragma_table_info('track_stats') WHERE name = 'recent_plays_updated_at'"},
        // The columns went in, the index after them did not.
        {"DROP INDEX idx_features_mood", "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_features_mood'"},
    };
    for (const auto& cut : cuts) {
        SCOPED_TRACE(cut.left_out);
        TempDir dir;
        { open_store(dir); }
        sqlite::Connection::open((dir.path() / "stats.db").string()).exec(cut.left_out);
        testing::internal::CaptureStdout();
        auto db = open_store(dir);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(count(*db, cut.present), 1);
    }
}

// Version 3: every column present but hashes from the older scheme; they are reset, and
// the important track whose file exists is hashed again at once, beside files that are gone
// from its folder and from folders that are gone.
TEST(StatsOpening, VersionThreeFileResetsHashesAndRehashesImportantTracks) {
    TempDir dir;
    { open_store(dir); }
    mavelin::test::write_file(dir / "song.mp3", std::string(10000, 'x'));
    std::string song = (dir / "song.mp3").string();
    {
        auto c = sqlite::Connection::open((dir.path() / "stats.db").string());
        // The file gone from the song's folder comes first: its folder is still there.
        c.exec("INSERT INTO track_stats (path, play_count, audio_hash) VALUES (" +
               sqlite::quote_literal((dir / "gone.mp3").string()) + ", 1, 'old_4'), (" + sqlite::quote_literal(song) +
               ", 2, 'old_1'), ('/gone.mp3', 1, 'old_2'), ('/idle.mp3', 0, 'old_3'), (" +
               sqlite::quote_literal((dir / "gone" / "song.mp3").string()) + ", 1, 'old_5');"
               "ALTER TABLE track_tags DROP COLUMN deleted_at; PRAGMA user_version = 3;");
    }
    testing::internal::CaptureStdout();
    auto db = open_store(dir);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Mavelin] Hashing 4 important tracks..."), std::string::npos);
    EXPECT_NE(out.find("[Mavelin] Hashed 1 important tracks."), std::string::npos);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_stats WHERE audio_hash IS NULL"), 4);
    EXPECT_EQ(text(*db, "SELECT audio_hash FROM track_stats WHERE path = " + sqlite::quote_literal(song)),
              *compute_audio_hash(song));
    EXPECT_EQ(columns(*db, "track_tags").back(), "deleted_at");
    EXPECT_EQ(count(*db, "PRAGMA user_version"), 7);
}

// A store of an earlier version on a disk that fills up between two starts: `made` turns a
// store of this version into the earlier one; its opening on the full disk finds room for a
// small write, as a log that held pages copied into the file long ago gives it, but not for
// the many rows of a one-off step. `pending` counts what that step has left undone: while it
// is not 0 the store must not pass for brought up to date, or the step would never run; the
// opening once there is room again does it.
struct FullDiskUpgradeCase {
    const char* name;
    const char* made;
    const char* pending;
};

class StoreUpgradeOnAFullDisk : public ::testing::TestWithParam<FullDiskUpgradeCase> {};

TEST_P(StoreUpgradeOnAFullDisk, IsNotTakenAsDoneAndIsDoneWithRoom) {
    MAVELIN_IN_PRIVATE_NETWORK();
    const auto& c = GetParam();
    TempDir dir;
    const auto disk = dir / "disk";
    std::filesystem::create_directories(disk);
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=32m"), 0) << std::strerror(errno);
    const auto file = (disk / "stats.db").string();
    { auto db = create_stats_database(disk, OpenStatsOptions{.start_maintenance = false}); }
    {
        auto conn = sqlite::Connection::open(file);
        conn.exec(
            "CREATE TEMP TABLE n AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
            "SELECT i FROM n");
        conn.exec(c.made);
    }
    // The log and its index stay as a program that ended left them.
    auto keeper = sqlite::Connection::open(file);
    keeper.exec("CREATE TABLE scratch (x); DROP TABLE scratch; PRAGMA wal_checkpoint(TRUNCATE)");
    keeper.exec("CREATE TABLE scratch (x); DROP TABLE scratch; PRAGMA wal_checkpoint(PASSIVE)");
    {
        const int fd = ::open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }
    std::optional<std::int64_t> pending_full;
    try {
        auto db = create_stats_database(disk, OpenStatsOptions{.start_maintenance = false});
        pending_full = count(*db, c.pending);
    } catch (const mavelin::Error&) {
        // An opening that fails on the full disk is told; what it left undone stays owed.
    }
    std::filesystem::remove(disk / "filler");
    // An opening on the full disk that passed the step by leaves nothing to tell it by; this
    // one has to find the step still owed.
    auto db = create_stats_database(disk, OpenStatsOptions{.start_maintenance = false});
    const auto pending = count(*db, c.pending);
    const auto version = count(*db, "PRAGMA user_version");
    db.reset();
    keeper = sqlite::Connection();
    (void)::umount2(disk.c_str(), MNT_DETACH);

    EXPECT_EQ(pending, 0) << "on the full disk the opening " << (pending_full ? "left " : "failed")
                          << (pending_full ? std::to_string(*pending_full) : std::string());
    EXPECT_EQ(version, 7);
}

INSTANTIATE_TEST_SUITE_P(
    StatsOpening, StoreUpgradeOnAFullDisk,
    ::testing::Values(
        // Below version 4 the hashes are of the older scheme and are reset once.
        FullDiskUpgradeCase{"HashReset",
                            "INSERT INTO track_stats (path, audio_hash) SELECT '/music/' || i || '.mp3', "
                            "printf('%016x_%d', i * 7919, i) FROM n; PRAGMA user_version = 3",
                            "SELECT COUNT(*) FROM track_stats WHERE audio_hash IS NOT NULL OR "
                            "(SELECT user_version FROM pragma_user_version) < 4"},
        // An earlier version kept no time of a rating: a rated track takes that of its last
        // play, or a newer rating elsewhere would always win over it.
        FullDiskUpgradeCase{"RatingTimes",
                            "INSERT INTO track_stats (path, rating, last_played) SELECT '/music/' || i || '.mp3', "
                            "3, '2020-02-01T00:00:00+00:00' FROM n; "
                            "DROP INDEX IF EXISTS idx_track_stats_browser_recent; "
                            "DROP INDEX IF EXISTS idx_track_stats_browser_rated; "
                            "DROP INDEX IF EXISTS idx_track_stats_recently_rated; "
                            "DROP INDEX IF EXISTS idx_track_stats_change_key_path; "
                            "ALTER TABLE track_stats DROP COLUMN rating_updated_at",
                            "SELECT COUNT(*) FROM track_stats WHERE rating > 0 AND rating_updated_at IS NULL"},
        // An earlier version counted no seeks per track: they are taken from its events.
        FullDiskUpgradeCase{"SeekCounts",
                            "INSERT INTO track_stats (path) SELECT '/music/' || i || '.mp3' FROM n; "
                            "INSERT INTO playback_events (path, event_type, event_time, track_position, "
                            "value_before, value_after) SELECT '/music/' || i || '.mp3', 'seek', 't', 1, 10, 50 "
                            "FROM n; ALTER TABLE track_stats DROP COLUMN seek_forward_count; "
                            "ALTER TABLE track_stats DROP COLUMN seek_backward_count",
                            "SELECT COUNT(*) FROM track_stats WHERE seek_forward_count = 0"}),
    [](const ::testing::TestParamInfo<FullDiskUpgradeCase>& info) { return std::string(info.param.name); });

// The rows hashed at once are those rated or played without a hash once the repairs have
// run, whether the opening reads them beside the sessions (the desktop program's opening) or
// after its steps. The repair takes two tracks' plays to 0 (one of them a file that is
// there), and a rated one's too; below
// version 4 the reset clears a hash. With a signed source address the path repair merges two
// rows after the version repairs.
struct ImportantTracksCase {
    int version;
    bool signed_address;
    bool desktop;  // the desktop program's options: the query structures built later
};

class ImportantTracksAtOpening : public ::testing::TestWithParam<ImportantTracksCase> {};

TEST_P(ImportantTracksAtOpening, AreTheRowsAsTheRepairsLeaveThem) {
    const auto param = GetParam();
    TempDir dir;
    { open_store(dir); }
    mavelin::test::write_file(dir / "song.mp3", std::string(10000, 'x'));
    mavelin::test::write_file(dir / "lowered.mp3", std::string(10000, 'y'));
    const std::string song = (dir / "song.mp3").string(), lowered_here = (dir / "lowered.mp3").string();
    {
        auto c = sqlite::Connection::open((dir.path() / "stats.db").string());
        // Written an hour lower than the earliest session, the same instant half an hour after
        // it: before it by SQL's comparison, with no time between, so no play is kept.
        const std::string just_after = "'2024-01-01T00:30:00-01:00'";
        c.exec(fmt::format(R"SQL(
            INSERT INTO track_stats (path, play_count, rating, first_played, audio_hash) VALUES
                ('/gone/first.mp3', 1, 0, '2024-01-01T01:00:00+00:00', NULL),
                ('/gone/lowered.mp3', 5, 0, {0}, NULL),
                ({3}, 4, 0, {0}, NULL),
                ('/gone/rated-lowered.mp3', 5, 3, {0}, NULL),
                ({1}, 2, 0, '2024-01-01T02:00:00+00:00', NULL),
                ('/gone/hashed.mp3', 1, 0, '2024-01-01T02:00:00+00:00', 'old'),
                ('/gone/idle.mp3', 0, 0, NULL, NULL);
            INSERT INTO play_sessions (path, started_at) VALUES
                ('/gone/first.mp3', '2024-01-01T01:00:00+00:00'),
                ({1}, '2024-01-01T02:00:00+00:00'), ({1}, '2024-01-01T03:00:00+00:00');
            PRAGMA user_version = {2};
        )SQL",
                           just_after, sqlite::quote_literal(song), param.version,
                           sqlite::quote_literal(lowered_here)));
        if (param.signed_address)
            c.exec("INSERT INTO track_stats (path, play_count) VALUES "
                   "('http://h/rest/stream?u=anna&t=t1&s=s1&v=1.16.1&c=Mavelin&f=json&id=7', 2), "
                   "('source://subsonic/7', 1)");
    }
    testing::internal::CaptureStdout();
    auto db = param.desktop ? create_stats_database(dir.path(), OpenStatsOptions{.start_maintenance = false,
                                                                                 .build_query_structures = false,
                                                                                 .defer_to_background = true})
                            : open_store(dir);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Repaired inflated play counts on 3 tracks"), std::string::npos) << out;
    EXPECT_EQ(count(*db, "SELECT play_count FROM track_stats WHERE path = '/gone/lowered.mp3'"), 0);
    EXPECT_EQ(count(*db, "SELECT play_count FROM track_stats WHERE path = " + sqlite::quote_literal(lowered_here)), 0);
    EXPECT_EQ(text(*db, "SELECT audio_hash FROM track_stats WHERE path = " + sqlite::quote_literal(lowered_here)),
              std::nullopt);
    // first, rated-lowered and the song; the hashed row once its hash is reset; the merged row.
    const int important = 3 + (param.version < 4 ? 1 : 0) + (param.signed_address ? 1 : 0);
    EXPECT_NE(out.find(fmt::format("[Mavelin] Hashing {} important tracks...\n[Mavelin] Hashed 1 important tracks.\n",
                                   important)),
              std::string::npos)
        << out;
    EXPECT_EQ(text(*db, "SELECT audio_hash FROM track_stats WHERE path = " + sqlite::quote_literal(song)),
              *compute_audio_hash(song));
    EXPECT_EQ(text(*db, "SELECT audio_hash FROM track_stats WHERE path = '/gone/hashed.mp3'"),
              param.version < 4 ? std::nullopt : std::optional<std::string>("old"));
}

INSTANTIATE_TEST_SUITE_P(VersionsAndOptions, ImportantTracksAtOpening,
                         ::testing::Values(ImportantTracksCase{3, false, true}, ImportantTracksCase{4, false, true},
                                           ImportantTracksCase{3, true, true}, ImportantTracksCase{4, true, true},
                                           ImportantTracksCase{3, false, false}, ImportantTracksCase{4, true, false}));

// Version 4: hashes already reset, the play-count repair not yet run. With the sessions'
// ids spread over a million (in reverse order, the earliest session last), a large table's
// sessions are read in ranges on several connections: the same repair. The sessions are read
// while the opening migrates the file (here it gives play_sessions a column back), and the
// repair still meets the rows as they stood.
class VersionFourFile : public ::testing::TestWithParam<bool> {};

TEST_P(VersionFourFile, RunsThePlayCountRepair) {
    const bool spread = GetParam();
    TempDir dir;
    { open_store(dir); }
    {
        auto c = sqlite::Connection::open((dir.path() / "stats.db").string());
        c.exec(R"SQL(
            INSERT INTO sync_folded (track_key, plays) VALUES ('folded_1', 3);
            -- bulk: first played after the first session, 12 plays but 5 sessions
            INSERT INTO track_stats (path, play_count, skip_count, complete_count, total_play_time, first_played)
                VALUES ('/bulk.mp3', 12, 9, 9, 9999, '2024-01-01T02:00:00+00:00');
            -- per row: first played one hour before the first session, 30 s long, 2 sessions of 100 s
            INSERT INTO track_stats (path, play_count, skip_count, complete_count, total_play_time, duration,
                first_played) VALUES ('/old.mp3', 500, 80, 300, 20000, 30, '2024-01-01T00:00:00+00:00');
            INSERT INTO track_stats (path, play_count, duration, first_played)
                VALUES ('/fine.mp3', 62, 30, '2024-01-01T00:00:00+00:00');
            INSERT INTO track_stats (path, play_count, first_played, audio_hash)
                VALUES ('/folded.mp3', 40, '2024-01-01T00:00:00+00:00', 'folded_1');
            INSERT INTO track_stats (path, play_count, first_played) VALUES ('/bad.mp3', 40, '2023-garbage');
            INSERT INTO track_stats (path, play_count, duration, first_played)
                VALUES ('/nulldur.mp3', 500, NULL, '2024-01-01T00:00:00+00:00');
            INSERT INTO play_sessions (path, started_at, played_duration, was_skipped, was_completed) VALUES
                ('/old.mp3', '2024-01-01T01:00:00+00:00', 60, 0, 0),
                ('/old.mp3', '2024-01-01T01:10:00+00:00', 40, 0, 0),
                ('/fine.mp3', '2024-01-01T03:00:00+00:00', 10, 0, 0),
                ('/fine.mp3', '2024-01-01T03:05:00+00:00', 10, 0, 0),
                ('/folded.mp3', '2024-01-01T03:00:00+00:00', 10, 0, 0),
                ('/bulk.mp3', '2024-01-01T03:00:00+00:00', 100, 1, 0),
                ('/bulk.mp3', '2024-01-01T03:01:00+00:00', 100, 1, 0),
                ('/bulk.mp3', '2024-01-01T03:02:00+00:00', 100, 0, 1),
                ('/bulk.mp3', '2024-01-01T03:03:00+00:00', 150, 0, 1),
                ('/bulk.mp3', '2024-01-01T03:04:00+00:00', 150, 0, 1);
            PRAGMA user_version = 4;
        )SQL");
        c.exec("ALTER TABLE play_sessions DROP COLUMN naturally_ended");
        if (spread) c.exec("UPDATE play_sessions SET id = (11 - id) * 99991");
    }
    testing::internal::CaptureStdout();
    auto db = open_store(dir);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Reset hashes"), std::string::npos);
    EXPECT_NE(out.find("[Mavelin] Repaired inflated play counts on 3 tracks (user_version 5)."), std::string::npos)
        << out;
    auto row = [&](const std::string& p) {
        return text(*db, "SELECT play_count || ',' || skip_count || ',' || complete_count || ',' || total_play_time "
                         "FROM track_stats WHERE path = '" + p + "'");
    };
    EXPECT_EQ(row("/bulk.mp3"), "5,2,3,600.0");
    EXPECT_EQ(row("/old.mp3"), "62,62,62,3700.0");
    EXPECT_EQ(row("/fine.mp3"), "62,0,0,0.0");
    EXPECT_EQ(row("/folded.mp3"), "40,0,0,0.0");
    EXPECT_EQ(row("/bad.mp3"), "40,0,0,0.0");
    // A NULL duration counts as 0, so every play is taken as 60 s: 60 slots.
    EXPECT_EQ(row("/nulldur.mp3"), "60,0,0,0.0");
    EXPECT_EQ(count(*db, "PRAGMA user_version"), 7);
}

// Both steps of the repair take their tracks from one reading, split by SQL's comparison of
// the first play with the earliest session: a blob sorts above every text, a number stored
// as text compares as text, and a row a step cannot read stays as it is.
TEST(StatsOpening, PlayCountRepairOnAwkwardValues) {
    TempDir dir;
    { open_store(dir); }
    {
        auto c = sqlite::Connection::open((dir.path() / "stats.db").string());
        // Sessions of a path without a track row, as earlier versions left them.
        c.exec(R"SQL(
            PRAGMA foreign_keys = OFF;
            INSERT INTO track_stats (path, play_count, skip_count, duration, first_played) VALUES
                ('/Case.mp3', 7, 0, 0, '2024-01-01T03:00:00+00:00'),
                ('/edge.mp3', 4, 0, 0, '2024-01-01T01:00:00+00:00'),
                ('/words.mp3', 'viele', 0, 0, '2024-01-01T02:00:00+00:00'),
                (NULL, 9, 0, 0, '2024-01-01T02:00:00+00:00'),
                ('/early-words.mp3', 900, 'oft', 0, '2023-12-31T00:00:00+00:00'),
                ('/early.mp3', 900, 0, NULL, '2023-12-31T23:00:00+00:00'),
                ('/blob.mp3', 3, 0, 0, X'01'),
                ('/number.mp3', 8, 0, 0, 20231231);
            INSERT INTO play_sessions (path, started_at, played_duration, was_skipped, was_completed) VALUES
                ('/case.mp3', '2024-01-01T01:00:00+00:00', 10, 0, 0),
                ('/case.mp3', '2024-01-01T04:00:00+00:00', 10, 0, 0),
                ('/edge.mp3', '2024-01-01T05:00:00+00:00', 50, 0, 1),
                ('/words.mp3', '2024-01-01T05:00:00+00:00', 50, 0, 1),
                ('/blob.mp3', '2024-01-01T05:00:00+00:00', 10, 1, 0),
                ('/number.mp3', '2024-01-01T05:00:00+00:00', 10, 0, 0);
            PRAGMA user_version = 4;
        )SQL");
    }
    testing::internal::CaptureStdout();
    auto db = open_store(dir);
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Mavelin] Repaired inflated play counts on 3 tracks (user_version 5)."), std::string::npos)
        << out;
    const std::pair<const char*, const char*> expected[] = {
        {"path = '/Case.mp3'", "7,0,0,0.0"},              // the sessions of another letter case are not its own
        {"path = '/edge.mp3'", "1,0,1,50.0"},             // first played at the earliest session: every play has one
        {"path = '/words.mp3'", "viele,0,0,0.0"},         // a count that is no number is not read
        {"path IS NULL", "9,0,0,0.0"},                    // nor a row without a path
        {"path = '/early-words.mp3'", "900,oft,0,0.0"},
        {"path = '/early.mp3'", "120,0,0,0.0"},           // two hours before the first session, 60 s a play
        {"path = '/blob.mp3'", "1,1,0,10.0"},             // a blob sorts after the earliest session's text
        {"path = '/number.mp3'", "8,0,0,0.0"},            // '20231231' sorts before it and is no time
    };
    for (const auto& [where, row] : expected)
        EXPECT_EQ(text(*db, std::string("SELECT play_count || ',' || skip_count || ',' || complete_count || ',' || "
                                        "total_play_time FROM track_stats WHERE ") + where),
                  row)
            << where;
}

// The repair's two steps are told apart by SQL's `first_played >= ?1` against the earliest
// session's start bound as text. Each first play below is judged by that comparison, asked of
// SQLite on the file as it stands, for a column declared as earlier versions did and as a
// file could declare it otherwise (no type, which keeps numbers; a collation of its own; a
// numeric affinity), through the opening (the sessions read while it migrates), a repair on
// its own over the file in parts (ids spread), and one in memory (one pass). A track at or
// after the earliest start takes its one session's figures; one before it is capped, or kept
// where its first play is no time. Each entry's result below the earliest start is given
// where some declaration puts it there.
TEST(StatsOpening, PlayCountRepairJudgesFirstPlaysAsSqlDoes) {
    struct Entry {
        const char* first_played;                 // an SQL expression
        std::optional<const char*> when_before;   // the row's figures when SQL puts it before
    };
    const Entry entries[] = {
        {"'2024-01-01T00:00:00+00:00'", std::nullopt},  // the earliest start itself
        {"'2023-12-31T23:00:00+00:00'", "61,0,0.0"},    // an hour before: 60 one-minute plays and its session
        {"'2024-01-01T00:00:00+00:00 '", std::nullopt},  // longer
        {"'2023-12-31T23:00:00-01:00'", "1,0,0.0"},     // the same instant written lower: no time between
        {"'2024-01-01T01:00:00+01:00'", std::nullopt},  // the same instant written higher
        {"'2024-01-01T'", "100,0,0.0"},                 // a prefix, no time
        {"''", "100,0,0.0"},
        {"'2024-01-01a'", "100,0,0.0"},                 // above 'T' by its bytes, below it without case
        {"CAST(X'323032342D30312D3031C3A9' AS TEXT)", std::nullopt},  // a byte above 0x7F is above 'T'
        {"CAST(X'323032342D30312D30315400' AS TEXT)", "100,0,0.0"},   // a zero byte below '0'
        {"'2024-01-01T00:00:00+00:00' || CAST(X'00' AS TEXT)", std::nullopt},
        {"'2024-01-01T00:00:00Z'", std::nullopt},
        {"X'01'", std::nullopt},  // a blob is above every text
        {"CAST('2024-01-01T00:00:00+00:00' AS BLOB)", std::nullopt},
        {"X''", std::nullopt},
        {"20231231", "100,0,0.0"},  // a number is below every text, and no time
        {"1.5e300", "100,0,0.0"},
    };
    const std::string earliest = "2024-01-01T00:00:00+00:00";
    std::string rows =
        // No sessions of their own: nothing to take after the earliest start, 60 plays before it.
        "INSERT INTO track_stats (path, play_count, duration, first_played) VALUES "
        "('/unplayed-early.mp3', 100, 60, '2023-12-31T23:00:00+00:00'), "
        "('/unplayed-late.mp3', 100, 60, '2024-01-01T02:00:00+00:00');"
        // The earliest start is a session of a path without a track row.
        "INSERT INTO play_sessions (path, started_at, played_duration) VALUES ('/gone.mp3', '" + earliest + "', 5);";
    for (std::size_t i = 0; i < std::size(entries); ++i) {
        const auto path = fmt::format("/t{}.mp3", i);
        rows += fmt::format(
            "INSERT INTO track_stats (path, play_count, duration, first_played) VALUES ('{0}', 100, 60, {1});"
            "INSERT INTO play_sessions (path, started_at, played_duration, was_skipped) "
            "VALUES ('{0}', '2024-01-01T05:00:00+00:00', 50, 1);",
            path, entries[i].first_played);
    }
    // The order the changes are written in: the bulk step's, then the capped ones, each in
    // the order of the rows.
    rows +=
        "CREATE TABLE repair_log (id INTEGER PRIMARY KEY, path TEXT);"
        "CREATE TRIGGER log_repair AFTER UPDATE OF play_count ON track_stats BEGIN "
        "INSERT INTO repair_log (path) VALUES (NEW.path); END;";

    enum class Way { opening, repair_in_parts, repair_in_memory };
    for (const char* declared : {"first_played TEXT", "first_played", "first_played TEXT COLLATE NOCASE",
                                 "first_played NUMERIC"}) {
        for (const auto way : {Way::opening, Way::repair_in_parts, Way::repair_in_memory}) {
            SCOPED_TRACE(fmt::format("{}, way {}", declared, static_cast<int>(way)));
            std::string schema = kEarliestTables + ");";
            schema.replace(schema.find("first_played TEXT"), std::string("first_played TEXT").size(), declared);
            TempDir dir;
            auto fixture = sqlite::Connection::open(
                way == Way::repair_in_memory ? ":memory:" : (dir.path() / "stats.db").string(), {.pragmas = false});
            fixture.exec(schema + rows);
            if (way != Way::repair_in_memory) fixture.exec("UPDATE play_sessions SET id = id * 99991");

            // What SQL says of each row, and so what the repair should make of it.
            std::vector<std::string> expected, bulk_order, capped_order;
            {
                auto st = fixture.prepare(
                    "SELECT path, first_played >= ?1 FROM track_stats WHERE path LIKE '/t%' ORDER BY rowid");
                st.bind(1, earliest);
                for (std::size_t i = 0; st.step(); ++i) {
                    const bool at_or_after = st.i64(1) != 0;
                    if (!at_or_after && !entries[i].when_before) {
                        ADD_FAILURE() << entries[i].first_played << " is before the earliest start";
                        expected.push_back("?");
                        continue;
                    }
                    expected.push_back(at_or_after ? "1,1,50.0" : *entries[i].when_before);
                    if (at_or_after) bulk_order.push_back(st.text(0));
                    else if (expected.back() != "100,0,0.0") capped_order.push_back(st.text(0));
                }
            }
            ASSERT_EQ(expected.size(), std::size(entries));
            std::vector<std::string> order{"/unplayed-early.mp3"};
            order.insert(order.begin(), bulk_order.begin(), bulk_order.end());
            order.insert(order.end(), capped_order.begin(), capped_order.end());

            std::shared_ptr<StatsDatabase> db;
            if (way == Way::opening) {
                fixture = sqlite::Connection();
                testing::internal::CaptureStdout();
                db = open_store(dir);
                const auto out = testing::internal::GetCapturedStdout();
                EXPECT_NE(out.find(fmt::format("Repaired inflated play counts on {} tracks", order.size())),
                          std::string::npos)
                    << out;
            } else {
                EXPECT_EQ(repair_play_counts(fixture), order.size());
            }
            auto query = [&](const std::string& sql) {
                return db ? text(*db, sql) : fixture.query_text(sql);
            };
            for (std::size_t i = 0; i < std::size(entries); ++i)
                EXPECT_EQ(query(fmt::format("SELECT play_count || ',' || skip_count || ',' || total_play_time FROM "
                                            "track_stats WHERE path = '/t{}.mp3'",
                                            i)),
                          expected[i])
                    << entries[i].first_played;
            EXPECT_EQ(query("SELECT play_count FROM track_stats WHERE path = '/unplayed-early.mp3'"), "60");
            EXPECT_EQ(query("SELECT play_count FROM track_stats WHERE path = '/unplayed-late.mp3'"), "100");
            std::vector<std::string> written;
            if (db) {
                db->locked([&](Connection& c) {
                    auto st = c.prepare("SELECT path FROM repair_log ORDER BY id");
                    while (st.step()) written.push_back(st.text(0));
                });
            } else {
                auto st = fixture.prepare("SELECT path FROM repair_log ORDER BY id");
                while (st.step()) written.push_back(st.text(0));
            }
            EXPECT_EQ(written, order);
        }
    }
}

// A store of an earlier version: no album artist in track_stats, which only its recorded
// plays name, and album totals of the earlier shape. The desktop program's opening keeps
// every row and reads albums as before; its background build then fills the column from
// each track's newest play that names one, once, and builds the totals in the new shape.
TEST(StatsOpening, EarlierStoreGetsItsAlbumArtistsFromItsRecordedPlays) {
    TempDir dir;
    write_fixture(dir, kEarliestTables + R"SQL(, genre TEXT, year INTEGER,
            bitrate INTEGER, sample_rate INTEGER, album_artist TEXT);
        CREATE TABLE summary_meta (name TEXT PRIMARY KEY, version INTEGER NOT NULL);
        INSERT INTO summary_meta VALUES ('track_stats', 1);
        CREATE TABLE album_totals (album PRIMARY KEY, artist, track_count, total_plays, total_play_time,
            first_played, last_played);
        INSERT INTO album_totals VALUES ('Sommerhits 2020', 'Cleo', 3, 9, 0.0, NULL, NULL);
        INSERT INTO track_stats (path, title, artist, album, play_count) VALUES
            ('/m/1.mp3', 'Eins', 'Anna', 'Sommerhits 2020', 4), ('/m/2.mp3', 'Zwei', 'Bert', 'Sommerhits 2020', 3),
            ('/m/3.mp3', 'Drei', 'Cleo', 'Sommerhits 2020', 2), ('/m/4.mp3', 'Vier', 'Dora', 'Allein', 1);
        INSERT INTO play_sessions (path, started_at, played_duration, album_artist) VALUES
            ('/m/1.mp3', '2024-01-01T10:00:00+00:00', 100, 'Alter Name'),
            ('/m/1.mp3', '2024-01-02T10:00:00+00:00', 100, 'Various Artists'),
            ('/m/2.mp3', '2024-01-01T10:05:00+00:00', 100, 'Various Artists'),
            ('/m/2.mp3', '2024-01-03T10:00:00+00:00', 100, NULL),
            ('/m/3.mp3', '2024-01-01T10:10:00+00:00', 100, ' Various Artists '),
            ('/m/4.mp3', '2024-01-01T10:15:00+00:00', 100, '');
        PRAGMA user_version = 5;
    )SQL");
    const std::string kRows = "SELECT group_concat(path || ':' || title || ':' || artist || ':' || album || ':' || "
                              "play_count, ', ') FROM (SELECT * FROM track_stats ORDER BY path)";
    const std::string kAlbumArtists =
        "SELECT group_concat(COALESCE(album_artist, '-'), ', ') FROM (SELECT * FROM track_stats ORDER BY path)";
    const std::string kEarlierRows =
        "/m/1.mp3:Eins:Anna:Sommerhits 2020:4, /m/2.mp3:Zwei:Bert:Sommerhits 2020:3, "
        "/m/3.mp3:Drei:Cleo:Sommerhits 2020:2, /m/4.mp3:Vier:Dora:Allein:1";
    auto albums = [](StatsDatabase& db) {
        std::vector<std::string> out;
        for (const auto& a : get_top_albums(db, 10))
            out.push_back(a.album + " / " + a.artist.value_or("-") + " / " + std::to_string(a.track_count) + " / " +
                          std::to_string(a.total_plays));
        return out;
    };
    testing::internal::CaptureStdout();
    auto db = create_stats_database(
        dir.path(), {.start_maintenance = false, .build_query_structures = false, .defer_to_background = true});
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(text(*db, kRows), kEarlierRows);
    EXPECT_EQ(text(*db, kAlbumArtists), "-, -, -, -");
    EXPECT_EQ(albums(*db), (std::vector<std::string>{"Sommerhits 2020 / Cleo / 3 / 9", "Allein / Dora / 1 / 1"}));

    testing::internal::CaptureStdout();
    QueryStructureBuild::start(stats_db_file(dir.path()))->wait();
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "[Mavelin] Took the album artists of 3 tracks from their recorded plays (user_version 6).\n"),
              std::string::npos);
    EXPECT_EQ(text(*db, kRows), kEarlierRows);
    EXPECT_EQ(text(*db, kAlbumArtists), "Various Artists, Various Artists, Various Artists, -");
    EXPECT_EQ(count(*db, "PRAGMA user_version"), 7);
    EXPECT_TRUE(db->locked([](Connection& c) { return track_summaries_ready(c); }));
    EXPECT_EQ(albums(*db),
              (std::vector<std::string>{"Sommerhits 2020 / Various Artists / 3 / 9", "Allein / Dora / 1 / 1"}));

    // Once: a later opening leaves the column to the plays recorded from now on.
    exec(*db, "UPDATE track_stats SET album_artist = NULL WHERE path = '/m/1.mp3'");
    db.reset();
    db = open_store(dir);
    EXPECT_EQ(text(*db, kAlbumArtists), "-, Various Artists, Various Artists, -");
}

// Sessions from before the column name no album artist: the opening records the fill as
// done instead of leaving a pass over every play to the background build, and only after
// the repairs (a failed repair keeps both for the next opening).
TEST(StatsOpening, EarlierStoreWithoutAlbumArtistsOfPlaysIsFilledAtOpening) {
    for (const bool repair_fails : {false, true}) {
        SCOPED_TRACE(repair_fails ? "repair fails" : "repair runs");
        TempDir dir;
        // Five plays and one session: the repair lowers the count, which the trigger refuses.
        write_fixture(dir, kEarliestTables + std::string(R"SQL();
            INSERT INTO track_stats (path, album, play_count, first_played) VALUES
                ('/m/1.mp3', 'Eins', 5, '2024-01-01T10:00:00+00:00');
            INSERT INTO play_sessions (path, started_at, played_duration) VALUES
                ('/m/1.mp3', '2024-01-01T10:00:00+00:00', 100);
        )SQL") + (repair_fails ? "CREATE TRIGGER fail_repair BEFORE UPDATE OF play_count ON track_stats "
                                 "BEGIN SELECT RAISE(ABORT, 'kept'); END;"
                               : ""));
        testing::internal::CaptureStdout();
        auto db = create_stats_database(
            dir.path(), {.start_maintenance = false, .build_query_structures = false, .defer_to_background = true});
        const auto out = testing::internal::GetCapturedStdout();
        const bool taken =
            out.find("[Mavelin] Took the album artists of 0 tracks from their recorded plays (user_version 6).\n") !=
            std::string::npos;
        EXPECT_EQ(taken, !repair_fails);
        EXPECT_EQ(count(*db, "PRAGMA user_version"), repair_fails ? 4 : 6);
        if (repair_fails) continue;

        // A play recorded now names its album artist; the build takes nothing of it.
        exec(*db, "INSERT INTO play_sessions (path, started_at, ended_at, album_artist) VALUES "
                  "('/m/1.mp3', '2024-02-01T10:00:00+00:00', '2024-02-01T10:03:00+00:00', 'Various Artists')");
        testing::internal::CaptureStdout();
        QueryStructureBuild::start(stats_db_file(dir.path()))->wait();
        EXPECT_EQ(testing::internal::GetCapturedStdout().find("Took the album artists"), std::string::npos);
        EXPECT_EQ(text(*db, "SELECT COALESCE(album_artist, '-') FROM track_stats"), "-");
    }
}

INSTANTIATE_TEST_SUITE_P(SessionIds, VersionFourFile, ::testing::Values(false, true));

// An earlier version kept a Subsonic track's signed address as its path, one per play
// (each with its own salt), beside a track already under its reference.
TEST(StatsOpening, SignedSourceAddressesBecomeReferencesInEveryTable) {
    TempDir dir;
    const std::string a = "http://h/rest/stream?u=anna&t=t1&s=s1&v=1.16.1&c=Mavelin&f=json&id=7";
    const std::string b = "http://h/rest/stream?u=anna&t=t2&s=s2&v=1.16.1&c=Mavelin&f=json&id=7";
    const std::string jelly = "http://j/Audio/9/universal?UserId=u&api_key=KEY&MaxStreamingBitrate=1411000";
    {
        auto db = open_store(dir);
        const std::pair<std::string, int> rows[] = {{a, 2}, {b, 3}, {"source://subsonic/7", 1}, {jelly, 1}};
        for (const auto& [path, plays] : rows)
            exec(*db, "INSERT INTO track_stats (path, play_count, last_played) VALUES ('" + path + "', " +
                          std::to_string(plays) + ", '2026-01-0" + std::to_string(plays) + "T00:00:00+00:00')");
        for (const auto* path : {&a, &a, &b, &jelly})
            exec(*db, "INSERT INTO play_sessions (path, started_at) VALUES ('" + *path + "', '2026-01-01T00:00:00+00:00')");
        exec(*db, "INSERT INTO track_tags (path, tag, created_at) VALUES ('" + a + "', 'x', 'c'), ('" + b + "', 'x', 'c')");
    }
    auto db = open_store(dir);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_stats WHERE path LIKE '%t=%' OR path LIKE '%api_key%'"), 0);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM play_sessions WHERE path LIKE '%t=%' OR path LIKE '%api_key%'"), 0);
    EXPECT_EQ(count(*db, "SELECT play_count FROM track_stats WHERE path = 'source://subsonic/7'"), 6);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM play_sessions WHERE path = 'source://subsonic/7'"), 3);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_tags"), 1);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM play_sessions WHERE path = "
                         "'http://j/Audio/9/universal?UserId=u&MaxStreamingBitrate=1411000'"), 1);
    EXPECT_EQ(count(*db, "PRAGMA foreign_key_check"), -1);  // no row: nothing dangles
}

// Stars given to a Subsonic track in an earlier version sat on one of its signed addresses;
// that address is rarely the first of the track's rows to become its reference.
TEST(StatsOpening, SignedSourceAddressesKeepTheStarsGivenToTheTrack) {
    const std::string early = "http://h/rest/stream?u=anna&t=t1&s=s1&v=1.16.1&c=Mavelin&f=json&id=7";
    const std::string late = "http://h/rest/stream?u=anna&t=t2&s=s2&v=1.16.1&c=Mavelin&f=json&id=7";
    const std::string reference = "source://subsonic/7";
    struct Row {
        const std::string* path;
        int rating;
        const char* rated_at;  // nullptr: set before times were kept
    };
    struct Case {
        const char* what;
        std::vector<Row> rows;
        int kept;
    } cases[] = {
        {"only the later address rated", {{&early, 0, nullptr}, {&late, 5, "2026-01-03T00:00:00+00:00"}}, 5},
        {"the reference unrated, an address rated", {{&reference, 0, nullptr}, {&late, 4, nullptr}}, 4},
        {"the later change wins",
         {{&early, 2, "2026-01-05T00:00:00+00:00"}, {&late, 5, "2026-01-02T00:00:00+00:00"}},
         2},
        {"a timed change beats an untimed one",
         {{&reference, 3, nullptr}, {&early, 1, "2026-01-02T00:00:00+00:00"}},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        {
            auto db = open_store(dir);
            for (const auto& r : c.rows)
                exec(*db, fmt::format("INSERT INTO track_stats (path, play_count, rating, rating_updated_at) VALUES "
                                      "('{}', 1, {}, {})",
                                      *r.path, r.rating, r.rated_at ? fmt::format("'{}'", r.rated_at) : "NULL"));
        }
        auto db = open_store(dir);
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_stats"), 1);
        EXPECT_EQ(count(*db, "SELECT rating FROM track_stats WHERE path = 'source://subsonic/7'"), c.kept);
        EXPECT_EQ(count(*db, "SELECT play_count FROM track_stats WHERE path = 'source://subsonic/7'"), 2);
    }
}

TEST(StatsOpening, UnopenableFolderFailsWithItsText) {
    TempDir dir;
    mavelin::test::write_file(dir / "file", "x");
    try {
        open_store(TempDir{});  // sanity: a fresh folder opens
        create_stats_database(dir / "file", {.start_maintenance = false});
        FAIL() << "expected a failure";
    } catch (const mavelin::Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to create stats database: ", 0), 0u) << e.what();
    }
}

// A store closed cleanly has no log or index beside it; a start on a disk that has since
// filled up cannot make them. The start fails either way, and has to say that the disk is
// full, not that it fails to read or write.
TEST(StatsOpening, AStartOnAFullDiskSaysTheDiskIsFull) {
    MAVELIN_IN_PRIVATE_NETWORK();
    TempDir dir;
    const auto disk = dir / "disk";
    std::filesystem::create_directories(disk);
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=8m"), 0) << std::strerror(errno);
    {
        auto db = create_stats_database(disk, OpenStatsOptions{.start_maintenance = false});
        auto settings = settings::SettingsDatabase::open(disk);
        add_track(*db, "/m/a.mp3", 3, 2);
    }
    ASSERT_TRUE(mavelin::test::fill_disk(disk / "filler"));
    auto failure = [](auto&& open) -> std::string {
        try {
            open();
        } catch (const mavelin::Error& e) {
            return e.what();
        }
        return "opened";
    };
    const std::string stats_failure =
        failure([&] { create_stats_database(disk, OpenStatsOptions{.start_maintenance = false}); });
    const std::string settings_failure = failure([&] { settings::SettingsDatabase::open(disk); });
    std::filesystem::remove(disk / "filler");
    auto db = create_stats_database(disk, OpenStatsOptions{.start_maintenance = false});
    const auto tracks = count(*db, "SELECT COUNT(*) FROM track_stats");
    db.reset();
    (void)::umount2(disk.c_str(), MNT_DETACH);

    for (const auto& said : {stats_failure, settings_failure})
        EXPECT_NE(said.find(std::strerror(ENOSPC)), std::string::npos) << said;
    EXPECT_TRUE(stats_failure.starts_with("Failed to create stats database: ")) << stats_failure;
    EXPECT_EQ(tracks, 1);
}

// What makes a store need the set-up again, each spoiling a store that was current: the
// reading open must not take any of them as current, and afterwards they are mended.
TEST(StatsReadingOpen, OnlyACurrentStoreIsReadWithoutTheSetUp) {
    struct Case {
        const char* what;
        const char* spoil;
    } cases[] = {
        {"repairs not run", "PRAGMA user_version = 4"},
        {"index of the creation batch", "DROP INDEX idx_events_path"},
        {"table of an unguarded batch", "DROP TABLE weather_events"},
        {"index of the last batch", "DROP INDEX idx_recommendations_shown"},
        {"column of a migration", "ALTER TABLE ai_lyrics DROP COLUMN lrc_content"},
        // An upgrade stopped between the columns of one migration: its first is in place.
        {"last columns of a migration cut short", "ALTER TABLE play_sessions DROP COLUMN data_quality_flag"},
        {"middle column of a migration cut short", "ALTER TABLE track_features DROP COLUMN key_confidence"},
        {"index of a migration cut short", "DROP INDEX idx_features_key"},
        // An earlier build's trigger that names a table the current summaries dropped.
        {"trigger of an earlier summary shape",
         "CREATE TRIGGER trg_artist_plays_update AFTER UPDATE OF played_duration ON play_sessions "
         "BEGIN UPDATE artist_day_plays SET n = n + 1; END"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        { open_store(dir); }
        const auto path = (dir.path() / "stats.db").string();
        {
            auto ro = sqlite::Connection::open(path, {.read_only = true});
            EXPECT_TRUE(schema_is_current(ro));
        }
        sqlite::Connection::open(path).exec(c.spoil);
        {
            auto ro = sqlite::Connection::open(path, {.read_only = true});
            EXPECT_FALSE(schema_is_current(ro));
        }
        testing::internal::CaptureStdout();
        auto db = open_stats_database_for_reading(dir.path(), {.start_maintenance = false});
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(db->locked([](Connection& conn) { return schema_is_current(conn); }));
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_stats"), 0);
    }
}

// A current store: no set-up step runs (a played row without a hash would be hashed and
// logged), nothing can be written, and rows another connection committed are seen while
// they still sit in its write-ahead log, before and after the reader opened.
TEST(StatsReadingOpen, CurrentStoreIsReadOnlyAndSeesTheWritersCommittedRows) {
    TempDir dir;
    auto writer = open_store(dir);
    add_track(*writer, "/played.mp3", 3);
    ASSERT_GT(std::filesystem::file_size(dir.path() / "stats.db-wal"), 0u);

    testing::internal::CaptureStdout();
    auto reader = open_stats_database_for_reading(dir.path(), {.start_maintenance = false});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(count(*reader, "SELECT play_count FROM track_stats WHERE path = '/played.mp3'"), 3);
    EXPECT_EQ(count(*reader, "SELECT COUNT(*) FROM track_stats WHERE audio_hash IS NULL"), 1);
    EXPECT_THROW(add_track(*reader, "/mine.mp3"), sqlite::Error);

    add_track(*writer, "/later.mp3", 7);
    EXPECT_EQ(count(*reader, "SELECT SUM(play_count) FROM track_stats"), 10);
}

// No file yet: an empty store with the whole schema, and the folder stays without one, for
// the desktop program's first start to fill from an earlier installation or a snapshot.
TEST(StatsReadingOpen, MissingStoreReadsEmptyAndIsNotCreated) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "new");
    auto db = open_stats_database_for_reading(dir.path() / "new", {.start_maintenance = false});
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_stats"), 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "new"));
}

TEST(StatsRecords, TrackStatsRowReadsTimesAndNullDuration) {
    TempDir dir;
    auto db = open_store(dir);
    exec(*db,
         "INSERT INTO track_stats (path, title, play_count, duration, first_played, last_played, rating, "
         "seek_forward_count) VALUES ('/a', 'T', 2, NULL, '2024-03-01T10:00:00.500+01:00', 'junk', 3, NULL)");
    auto row = db->locked([](Connection& c) {
        auto st = c.prepare("SELECT " + std::string(kTrackStatsColumns) + " FROM track_stats");
        st.step();
        return read_track_stats_row(st);
    });
    json j = row;
    EXPECT_EQ(dump(j),
              R"({"path":"/a","title":"T","artist":null,"album":null,"play_count":2,"skip_count":0,)"
              R"("complete_count":0,"total_play_time":0.0,"duration":0.0,"first_played":"2024-03-01T09:00:00.500Z",)"
              R"("last_played":null,"rating":3,"seek_forward_count":0,"seek_backward_count":0})");
    // A rating above the column's range is its top, a counter of another kind fails the row.
    exec(*db, "UPDATE track_stats SET rating = 300");
    EXPECT_EQ(db->locked([](Connection& c) {
        auto st = c.prepare("SELECT " + std::string(kTrackStatsColumns) + " FROM track_stats");
        st.step();
        return read_track_stats_row(st);
    }).rating,
              255);
    exec(*db, "UPDATE track_stats SET play_count = 'viele'");
    EXPECT_THROW(db->locked([](Connection& c) {
        auto st = c.prepare("SELECT " + std::string(kTrackStatsColumns) + " FROM track_stats");
        st.step();
        return read_track_stats_row(st);
    }),
                 sqlite::RowError);
}

}  // namespace
}  // namespace mavelin::stats
