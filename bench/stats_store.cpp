// The statistics store at size: opening after the hash reset, the play commands'
// operations on known and new tracks, the closing of the program's own open plays, the
// batch lookup of unknown paths and the duplicate merge. Each runs beside a reference in
// the same program: the same work on 10x less data, a known track's play, or a bare SQL
// loop.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "stats/maintenance.hpp"
#include "stats/open_plays.hpp"
#include "stats/play_recording.hpp"
#include "stats/stats_database.hpp"
#include "stats/track_resolution.hpp"

namespace fs = std::filesystem;
using namespace mavelin;
using namespace mavelin::stats;

namespace {

fs::path bench_root() {
    auto p = fs::temp_directory_path() / "mavelin-bench-stats";
    fs::create_directories(p);
    return p;
}

// A store of `tracks` rows and `sessions` play sessions; `groups` pairs of rows share an
// audio hash. Built once per size and copied for each run.
fs::path template_store(int tracks, int sessions, int groups) {
    auto dir = bench_root() / fmt::format("t{}-s{}-g{}", tracks, sessions, groups);
    if (fs::exists(dir / "stats.db")) return dir;
    fs::create_directories(dir);
    auto holder = open_stats_db(dir, {.start_maintenance = false});
    holder->locked([&](sqlite::Connection& c) {
        c.exec(fmt::format(
            "BEGIN;"
            "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < {0}) "
            "INSERT INTO track_stats (path, title, artist, play_count, duration, first_played, last_played, rating, "
            "audio_hash) SELECT '/music/a' || (i % 100) || '/t' || i || '.mp3', 'T' || i, 'A' || (i % 100), 10, 200, "
            "'2024-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00', i % 6, "
            "CASE WHEN i < {2} * 2 THEN printf('%016x_1000', i / 2) ELSE printf('%016x_5000', i + 100000000) END "
            "FROM seq;"
            "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < {1}) "
            "INSERT INTO play_sessions (path, started_at, ended_at, played_duration, was_skipped, was_completed, "
            "play_hour, play_weekday, listening_session_id, position_in_session) "
            "SELECT '/music/a' || ((i % {0}) % 100) || '/t' || (i % {0}) || '.mp3', "
            "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1704067200 + i * 60, 'unixepoch'), NULL, 180.0, i % 5 = 0, "
            "i % 3 = 0, (i / 60) % 24, (i / 1440) % 7, 'ls-' || (i / 10), 1 + i % 10 FROM seq;"
            "COMMIT;",
            tracks, sessions, groups));
    });
    return dir;
}

fs::path fresh_copy(const fs::path& from, const char* name) {
    auto to = bench_root() / name;
    fs::remove_all(to);
    fs::create_directories(to);
    fs::copy_file(from / "stats.db", to / "stats.db");
    return to;
}

void BM_OpenAfterHashReset(benchmark::State& state) {
    auto tpl = template_store(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 0);
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = fresh_copy(tpl, "open");
        {
            auto c = sqlite::Connection::open((dir / "stats.db").string());
            c.exec("PRAGMA user_version = 3");
        }
        state.ResumeTiming();
        auto holder = open_stats_db(dir, {.start_maintenance = false});
        benchmark::DoNotOptimize(holder);
    }
}
// 100k tracks / 1M sessions, and the same at a tenth.
BENCHMARK(BM_OpenAfterHashReset)->Args({10000, 100000})->Args({100000, 1000000})->Unit(benchmark::kMillisecond)->Iterations(3);

// The player's calls for one play of `path`, each of which holds the statistics lock: the
// time of one (on the clock, writes to disk included) is what the player waits for, which
// the runs report as per_call. `path_of(i)` names the i-th play's track.
template <class PathOf>
void run_plays(benchmark::State& state, const char* copy_name, PathOf&& path_of) {
    auto tpl = template_store(100000, static_cast<int>(state.range(0)), 0);
    auto dir = fresh_copy(tpl, copy_name);
    StatsDatabase db(open_stats_db(dir, {.start_maintenance = false}));
    int i = 0;
    for (auto _ : state) {
        const std::string path = path_of(i++);
        ensure_track_row(db, path, 200.0);
        start_play_session(db, {.path = path, .title = std::string("T"), .duration = 200.0, .bitrate = 320});
        ensure_track_row(db, path, 200.0);
        finish_play(db, path, 150.0, 200.0, false, false);
    }
    state.counters["per_call"] =
        benchmark::Counter(static_cast<double>(2 * state.iterations()), benchmark::Counter::kIsRate |
                                                                           benchmark::Counter::kInvert);
}

void BM_PlayStartAndEnd(benchmark::State& state) {
    run_plays(state, "play", [](int i) {
        return fmt::format("/music/a{}/t{}.mp3", (i * 37) % 100, ((i * 37) % 100) + 100 * (i % 900));
    });
}
// Must not grow with the number of sessions: 100k against 1M.
BENCHMARK(BM_PlayStartAndEnd)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What the triggers add to a play's own writes: a play's row inserted at its start and
// its duration set at its end, 200 plays a batch in a savepoint rolled back after it (so
// that no disk wait hides the statements' own cost), on a copy of the store beside a copy
// without the recent artist triggers, alternating. Counters: the time per play on each.
void BM_PlayRowWritesBesideNoArtistTriggers(benchmark::State& state) {
    auto tpl = template_store(100000, static_cast<int>(state.range(0)), 0);
    StatsDatabase ours(open_stats_db(fresh_copy(tpl, "rows-ours"), {.start_maintenance = false}));
    StatsDatabase bare(open_stats_db(fresh_copy(tpl, "rows-bare"), {.start_maintenance = false}));
    bare.locked([](sqlite::Connection& c) {
        c.exec("DROP TRIGGER trg_artist_plays_insert; DROP TRIGGER trg_artist_plays_delete; "
               "DROP TRIGGER trg_artist_plays_update_old; DROP TRIGGER trg_artist_plays_update_new;");
    });
    constexpr int kBatch = 200;
    auto batch = [&](StatsDatabase& db, int round) {
        const auto t0 = std::chrono::steady_clock::now();
        db.locked([&](sqlite::Connection& c) {
            c.exec("SAVEPOINT plays");
            auto start = c.prepare("INSERT INTO play_sessions (path, started_at, played_duration) VALUES (?1, ?2, 0)");
            auto end = c.prepare("UPDATE play_sessions SET played_duration = 150 WHERE id = ?1");
            for (int i = 0; i < kBatch; ++i) {
                const int n = round * kBatch + i;
                start.reset();
                start.bind(1, fmt::format("/music/a{}/t{}.mp3", (n * 37) % 100, ((n * 37) % 100) + 100 * (n % 900)))
                    .bind(2, fmt::format("2026-01-{:02}T10:00:00+00:00", 1 + n % 28));
                start.run();
                end.reset();
                end.bind(1, c.last_insert_rowid());
                end.run();
            }
            c.exec("ROLLBACK TO plays; RELEASE plays");
        });
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    double with = 0, without = 0;
    int round = 0;
    for (auto _ : state) {
        without += batch(bare, round);
        with += batch(ours, round++);
    }
    const double plays = static_cast<double>(state.iterations()) * kBatch;
    state.counters["per_play_us"] = with / plays * 1e6;
    state.counters["without_artist_triggers_us"] = without / plays * 1e6;
    state.counters["ratio"] = with / without;
}
BENCHMARK(BM_PlayRowWritesBesideNoArtistTriggers)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// A track the store has never seen, at 100k tracks: its row is made at the start and looked
// over again at the end, each time searching the other rows for a donor of its history.
// With range(1) its file name is a known track's whose file is gone (the donor is found),
// else no row shares it. The reference is BM_PlayStartAndEnd, a known track, in this run.
void BM_NewTrackPlayStartAndEnd(benchmark::State& state) {
    const bool named_like_known = state.range(1) != 0;
    run_plays(state, "play-new", [&](int i) {
        return named_like_known ? fmt::format("/moved/m{}/t{}.mp3", i, (i * 37) % 100000)
                                : fmt::format("/new/n{}/u{}.mp3", i, i);
    });
}
BENCHMARK(BM_NewTrackPlayStartAndEnd)
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Args({1000000, 0})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The closing at exit and at start, with the one play of this program's own beside open rows
// it did not open (every session of the template is open, as a paired device's or an earlier
// version's could be). Must not grow with those rows: 20k against 200k.
void BM_CloseOwnOpenPlays(benchmark::State& state) {
    auto tpl = template_store(10000, static_cast<int>(state.range(0)), 0);
    auto dir = fresh_copy(tpl, "close");
    StatsDatabase db(open_stats_db(dir, {.start_maintenance = false}));
    for (auto _ : state) {
        state.PauseTiming();
        start_play_session(db, {.path = "/music/a1/t1.mp3", .duration = 200.0});
        note_open_play_position(db, "/music/a1/t1.mp3", 90.0);
        state.ResumeTiming();
        if (close_open_plays(db, std::nullopt) != 1) state.SkipWithError("not exactly the own play closed");
    }
}
BENCHMARK(BM_CloseOwnOpenPlays)->Arg(20000)->Arg(200000)->Unit(benchmark::kMicrosecond);

std::vector<std::string> unknown_paths() {
    std::vector<std::string> out;
    for (int i = 0; i < 500; ++i)
        out.push_back(i % 2 ? fmt::format("/elsewhere/x/t{}.mp3", i * 150) : fmt::format("/nowhere/u{}.flac", i));
    return out;
}

void BM_BatchUnknownPaths(benchmark::State& state) {
    auto tpl = template_store(100000, 100000, 0);
    auto dir = fresh_copy(tpl, "batch");
    StatsDatabase db(open_stats_db(dir, {.start_maintenance = false}));
    auto paths = unknown_paths();
    std::size_t found = 0;
    for (auto _ : state) found = track_stats_for_paths(db, paths).size();
    state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_BatchUnknownPaths)->Unit(benchmark::kMillisecond);

// Reference: the plain per-path file-name LIKE lookup the batch replaces.
void BM_BatchUnknownPaths_BareLikeLoop(benchmark::State& state) {
    auto tpl = template_store(100000, 100000, 0);
    auto c = sqlite::Connection::open((tpl / "stats.db").string());
    auto paths = unknown_paths();
    std::size_t found = 0;
    for (auto _ : state) {
        found = 0;
        auto st = c.prepare(
            "SELECT path, play_count FROM track_stats WHERE (rating > 0 OR play_count > 0) AND "
            "(path LIKE ?1 ESCAPE '\\' OR path LIKE ?2 ESCAPE '\\') ORDER BY rating DESC, play_count DESC, "
            "last_played DESC NULLS LAST LIMIT 1");
        for (const auto& p : paths) {
            auto name = p.substr(p.rfind('/') + 1);
            st.reset();
            st.bind(1, "%/" + name).bind(2, "%\\\\" + name);
            if (st.step()) ++found;
        }
    }
    state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_BatchUnknownPaths_BareLikeLoop)->Unit(benchmark::kMillisecond);

void BM_MergeDuplicates(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    auto tpl = template_store(rows, rows / 10, rows / 100);
    std::uint32_t removed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = fresh_copy(tpl, "merge");
        auto holder = open_stats_db(dir, {.start_maintenance = false});
        StatsDatabase db(holder);
        state.ResumeTiming();
        removed = holder->locked([](sqlite::Connection& c) { return merge_duplicates(c); });
    }
    state.counters["removed"] = removed;
}
// 100k rows with 1k groups, and a tenth of both.
BENCHMARK(BM_MergeDuplicates)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
