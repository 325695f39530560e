// The statistics queries on a generated store of 100k tracks and 10k, 100k or 1M play
// sessions spread over ten years: the time statistics, the top lists (all-time and
// windowed), recent plays, the browser at its unlimited size and the duplicate finder;
// and what keeping the summary tables costs the writes of one play.
// Each size runs beside two bare references in the same program: one plain pass over every
// session and one over every track row, so each query reads as a ratio to touching the
// data once; the three sizes show how each query grows.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/glibc/free_memory.hpp"
#include "stats/db_browser.hpp"
#include "stats/duplicate_finder.hpp"
#include "stats/recent_plays.hpp"
#include "stats/start_day.hpp"
#include "stats/stats_database.hpp"
#include "stats/time_stats.hpp"
#include "stats/top_lists.hpp"
#include "stats_bench_store.hpp"

namespace fs = std::filesystem;
using namespace mavelin;
using namespace mavelin::stats;
using namespace mavelin::bench;

namespace {

StatsDatabase& store(int sessions) {
    // As the program's start sets them: without, glibc's moving thresholds time the
    // large lists' allocations differently from the program (the browser's list at half).
    glibc::keep_heap_returnable();
    static std::map<int, std::shared_ptr<StatsDatabase>> stores;
    auto& s = stores[sessions];
    if (!s) {
        auto dir = bench_store_dir("mavelin-bench-stats-queries", sessions);
        if (!fs::exists(dir / "stats.db")) generate_stats_store(dir, sessions);
        s = create_stats_database(dir, {.start_maintenance = false});
    }
    return *s;
}

template <class F>
void run(benchmark::State& state, F&& query) {
    auto& db = store(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(query(db));
}

#define MAVELIN_QUERY_BENCH(name, expr)                                             \
    void BM_##name(benchmark::State& state) {                                       \
        run(state, [](StatsDatabase& db) { return expr; });                         \
    }                                                                               \
    BENCHMARK(BM_##name)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)

// References: one pass over every session row, one over every track row.
MAVELIN_QUERY_BENCH(Reference_ScanSessions, db.locked([](Connection& c) {
    return c.query_int("SELECT SUM(played_duration > 0) FROM play_sessions");
}));
MAVELIN_QUERY_BENCH(Reference_ScanTracks,
                    db.locked([](Connection& c) { return c.query_int("SELECT SUM(play_count) FROM track_stats"); }));

MAVELIN_QUERY_BENCH(GlobalStats, get_global_stats(db));
MAVELIN_QUERY_BENCH(HourlyStats, get_hourly_stats(db));
MAVELIN_QUERY_BENCH(WeekdayStats, get_weekday_stats(db));
MAVELIN_QUERY_BENCH(ListeningHeatmap, get_listening_heatmap(db));
MAVELIN_QUERY_BENCH(TimeOfDay, get_time_of_day_stats(db));
MAVELIN_QUERY_BENCH(DailyPlayCounts30, get_daily_play_counts(db, 30));
MAVELIN_QUERY_BENCH(DailyPlayCounts365, get_daily_play_counts(db, 365));
MAVELIN_QUERY_BENCH(MonthlyListening12, monthly_listening(db, 12));
MAVELIN_QUERY_BENCH(ListeningStreaks, listening_streaks(db));
MAVELIN_QUERY_BENCH(DiscoveryStats, get_discovery_stats(db));

MAVELIN_QUERY_BENCH(TopTracks50, top_tracks(db, 50));
MAVELIN_QUERY_BENCH(MostSkipped6, get_most_skipped(db, 6));
MAVELIN_QUERY_BENCH(RatedTracks, tracks_with_min_rating(db, 1, 5000));
MAVELIN_QUERY_BENCH(TopArtists8, get_top_artists(db, 8));
MAVELIN_QUERY_BENCH(TopAlbums5, get_top_albums(db, 5));
MAVELIN_QUERY_BENCH(GenreYearQuality, get_genre_stats(db, 8).size() + get_year_stats(db).size() +
                                          get_quality_stats(db).size());

MAVELIN_QUERY_BENCH(RecentPlays50, recent_plays(db, 50, 0));
// The statistics panel's periods (7, 30, 365 and 3650 days), and the window of half the
// history, where neither side of the cut-off is short.
MAVELIN_QUERY_BENCH(TopTracksLast7Days, get_top_tracks_last_n_days(db, 7, 50));
MAVELIN_QUERY_BENCH(TopTracksLast30Days, get_top_tracks_last_n_days(db, 30, 50));
MAVELIN_QUERY_BENCH(TopTracksLast365Days, get_top_tracks_last_n_days(db, 365, 50));
MAVELIN_QUERY_BENCH(TopTracksLast1825Days, get_top_tracks_last_n_days(db, 1825, 50));
MAVELIN_QUERY_BENCH(TopTracksLast3650Days, get_top_tracks_last_n_days(db, 3650, 50));
// A store where two tracks in five are one recording under two rows (one audio hash: a
// file kept in two folders, or a paired device's copy), 40k rows in all: the windows' top
// tracks count each recording once. The reference is the same list by one plain grouping
// over the window's sessions, a recording by its hash and any other track by its path.
StatsDatabase& copies_store(int sessions) {
    glibc::keep_heap_returnable();
    static std::map<int, std::shared_ptr<StatsDatabase>> stores;
    auto& s = stores[sessions];
    if (!s) {
        auto dir = bench_store_dir("mavelin-bench-stats-copies", sessions);
        if (!fs::exists(dir / "complete")) {
            generate_stats_store(dir, sessions);
            auto holder = open_stats_db(dir, {.start_maintenance = false});
            holder->locked([](Connection& c) {
#define MAVELIN_TRACK_NUMBER "CAST(substr(path, instr(path, '/t') + 2) AS INTEGER)"
                c.exec("UPDATE track_stats SET audio_hash = printf('%016x_%d', " MAVELIN_TRACK_NUMBER " / 5, 5000000 + "
                       MAVELIN_TRACK_NUMBER " / 5) WHERE " MAVELIN_TRACK_NUMBER " % 5 < 2");
#undef MAVELIN_TRACK_NUMBER
            });
            holder.reset();
            std::ofstream(dir / "complete") << "1";
        }
        s = create_stats_database(dir, {.start_maintenance = false});
    }
    return *s;
}

void run_window_with_copies(benchmark::State& state, std::uint32_t days, bool reference) {
    auto& db = copies_store(static_cast<int>(state.range(0)));
    const auto now = now_utc();
    const auto cutoff = window_cutoff(days, now);
    const auto end = day_after_today(now);
    for (auto _ : state) {
        if (!reference) {
            benchmark::DoNotOptimize(get_top_tracks_last_n_days(db, days, 50, now));
            continue;
        }
        benchmark::DoNotOptimize(db.locked([&](Connection& c) {
            auto st = c.prepare(
                "SELECT COALESCE(ts.audio_hash, ts.path) AS k, MIN(ts.path), COUNT(*) AS n FROM play_sessions ps "
                "JOIN track_stats ts ON ts.path = ps.path WHERE " MAVELIN_STARTED_BETWEEN("ps.started_at", "?1", "?2")
                " AND ps.played_duration > 0 GROUP BY k ORDER BY n DESC, 2 LIMIT 50");
            st.bind(1, cutoff).bind(2, end);
            return step_all(st);
        }));
    }
}

#define MAVELIN_COPIES_BENCH(days)                                                                       \
    void BM_Reference_WindowGroupedWithCopies##days(benchmark::State& state) {                            \
        run_window_with_copies(state, days, true);                                                       \
    }                                                                                                    \
    BENCHMARK(BM_Reference_WindowGroupedWithCopies##days)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond); \
    void BM_TopTracksWithCopiesLast##days##Days(benchmark::State& state) {                               \
        run_window_with_copies(state, days, false);                                                      \
    }                                                                                                    \
    BENCHMARK(BM_TopTracksWithCopiesLast##days##Days)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)

MAVELIN_COPIES_BENCH(7);
MAVELIN_COPIES_BENCH(30);
MAVELIN_COPIES_BENCH(365);
MAVELIN_COPIES_BENCH(3650);

MAVELIN_QUERY_BENCH(TopArtistsLast7Days, top_artists_since(db, 7, 10));
MAVELIN_QUERY_BENCH(TopArtistsLast30Days, top_artists_since(db, 30, 10));
MAVELIN_QUERY_BENCH(TopArtistsLast365Days, top_artists_since(db, 365, 10));
MAVELIN_QUERY_BENCH(TopArtistsLast1825Days, top_artists_since(db, 1825, 10));
MAVELIN_QUERY_BENCH(TopArtistsLast3650Days, top_artists_since(db, 3650, 10));

// What the summaries cost a play: one session recorded, ended and deleted again, and its
// track's counters raised, inside a savepoint rolled back at the end; the reference runs
// the same writes with the summary triggers dropped inside that savepoint.
void write_one_play(Connection& c) {
    c.exec("INSERT INTO play_sessions (path, started_at, play_hour, play_weekday) "
           "VALUES ('/music/a1/t1.mp3', '2026-01-01T10:00:00+00:00', 10, 3)");
    const auto id = c.last_insert_rowid();
    c.exec(fmt::format("UPDATE play_sessions SET ended_at = started_at, played_duration = 180 WHERE id = {}", id));
    c.exec("UPDATE track_stats SET play_count = play_count + 1, total_play_time = total_play_time + 180 "
           "WHERE path = '/music/a1/t1.mp3'");
    c.exec(fmt::format("DELETE FROM play_sessions WHERE id = {}", id));
}

void run_writes(benchmark::State& state, bool with_summaries) {
    auto& db = store(static_cast<int>(state.range(0)));
    db.locked([&](Connection& c) {
        c.exec("SAVEPOINT bench_writes");
        if (!with_summaries) {
            auto st = c.prepare("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'trg_%'");
            std::vector<std::string> names;
            while (st.step()) names.push_back(st.text(0));
            for (const auto& n : names) c.exec("DROP TRIGGER " + n);
        }
        for (auto _ : state) write_one_play(c);
        c.exec("ROLLBACK TO bench_writes; RELEASE bench_writes");
    });
}

void BM_Reference_PlayWritesWithoutSummaries(benchmark::State& state) { run_writes(state, false); }
BENCHMARK(BM_Reference_PlayWritesWithoutSummaries)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
void BM_PlayWrites(benchmark::State& state) { run_writes(state, true); }
BENCHMARK(BM_PlayWrites)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

MAVELIN_QUERY_BENCH(BrowserAllRows, db_browser_rows(db, 4294967295u, "all"));
MAVELIN_QUERY_BENCH(BrowserRated, db_browser_rows(db, 4294967295u, "rated"));
MAVELIN_QUERY_BENCH(DuplicateFinder, find_duplicate_tracks(db, 200));
// Every group: the pass over all named rows that a collection with fewer than 200
// duplicate keys takes.
MAVELIN_QUERY_BENCH(DuplicateFinderAllGroups, find_duplicate_tracks(db, 4294967295u));

}  // namespace
