// The answering side of the paired devices, each beside a reference in the same run:
// - the "tracks" answer for 100k library tracks (rows read, ratings joined from the
//   statistics, written in byte order without a generic value) beside a plain SELECT
//   of the same rows; the process's peak memory is reported after each;
// - how long a pushed page of 2000 sessions holds the statistics lock beside one
//   record_play_end (what a local play waits for at most).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <sqlite3.h>

#include "library/library_database.hpp"
#include "peers/peer_api.hpp"
#include "peers/peer_library.hpp"
#include "stats/play_recording.hpp"
#include "stats/stats_database.hpp"
#include "stats/track_resolution.hpp"
#include "stats_bench_store.hpp"
#include "support/temp_dir.hpp"
#include "sync/change_feed.hpp"
#include "sync/change_set.hpp"
#include "sync/sync_context.hpp"

using namespace mavelin;

namespace {

namespace fs = std::filesystem;

double peak_rss_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// One folder for the run: 100k statistics rows (ratings and hashes on some) and the same
// 100k paths in the library, so every track of the answer finds its statistics row.
struct Stores {
    test::TempDir dir;
    std::shared_ptr<stats::StatsDatabase> stats;
    std::unique_ptr<library::LibraryDatabase> library;

    Stores() {
        const auto stats_dir = dir.path() / "stats";
        bench::generate_stats_store(stats_dir, 100000);
        stats = std::make_shared<stats::StatsDatabase>(stats::open_stats_db(stats_dir, {.start_maintenance = false}));
        library = std::make_unique<library::LibraryDatabase>((dir.path() / "library.db").string());
        library->locked([](sqlite::Connection& c) {
            c.exec(fmt::format(
                "BEGIN;"
                "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < {0}) "
                "INSERT INTO library_tracks (path, title, artist, album, album_artist, genre, year, track_number, "
                "disc_number, duration, bitrate, sample_rate, channels, file_size, date_added, date_modified) "
                "SELECT '/music/a' || (i % 5000) || '/t' || i || '.mp3', 'Title ' || i, 'Artist ' || (i % 5000), "
                "'Album ' || (i % 20000), CASE WHEN i % 4 = 0 THEN 'Artist ' || (i % 5000) END, 'Genre ' || (i % 40), "
                "1970 + i % 55, 1 + i % 14, 1, 200.0 + i % 100, 320, 44100, 2, 4000000 + i, "
                "'2026-01-01T00:00:00+00:00', '2026-01-02T00:00:00+00:00' FROM seq;"
                "COMMIT;",
                bench::kTracks));
        });
    }
};

Stores& stores() {
    static Stores s;
    return s;
}

// The reference: every column the answer carries, read row by row.
void BM_TracksPlainSelect(benchmark::State& state) {
    auto& s = stores();
    for (auto _ : state) {
        std::size_t rows = 0, bytes = 0;
        s.library->locked([&](sqlite::Connection& c) {
            auto st = c.prepare(
                "SELECT id, path, title, artist, album, album_artist, genre, year, track_number, disc_number, "
                "duration, bitrate, sample_rate, channels, file_size, date_added, date_modified FROM library_tracks "
                "ORDER BY artist, album, track_number");
            sqlite3_stmt* raw = st.raw();
            while (sqlite3_step(raw) == SQLITE_ROW) {
                ++rows;
                for (int col : {1, 2, 3, 4, 5, 6, 15, 16})
                    if (sqlite3_column_text(raw, col)) bytes += static_cast<std::size_t>(sqlite3_column_bytes(raw, col));
                for (int col : {0, 7, 8, 9, 11, 12, 13, 14}) bytes += static_cast<std::size_t>(sqlite3_column_int64(raw, col) & 1);
                bytes += static_cast<std::size_t>(sqlite3_column_double(raw, 10)) & 1;
            }
        });
        if (rows != static_cast<std::size_t>(bench::kTracks)) state.SkipWithError("rows missing");
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_TracksPlainSelect)->Unit(benchmark::kMillisecond);

// What the route does for GET "/api/v2/library/tracks" without a filter.
void BM_TracksAnswer(benchmark::State& state) {
    auto& s = stores();
    std::size_t size = 0;
    for (auto _ : state) {
        auto body = peers::peer_tracks_answer(peers::peer_library_ratings(s.stats.get(), s.library->get_all_tracks()));
        size = body.size();
        benchmark::DoNotOptimize(body);
    }
    state.counters["answer_MiB"] = static_cast<double>(size) / (1024.0 * 1024.0);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_TracksAnswer)->Unit(benchmark::kMillisecond);

// A page as a peer pushes it: 2000 closed sessions of tracks this device knows by hash,
// with new ids each time so every row is applied.
sync::ChangeSet session_page(int round) {
    sync::ChangeSet c;
    c.device_id = "peer-b";
    c.feed_id = "0123456789abcdef";
    c.seq_to = (round + 1) * 2000;
    c.more = true;
    c.sessions.reserve(2000);
    for (int i = 0; i < 2000; ++i) {
        // Rows with i % 3 == 0 carry an audio hash in the generated store.
        const int track = (i * 3 * 17 + round * 3) % bench::kTracks / 3 * 3;
        c.sessions.push_back(sync::SessionRow{fmt::format("u{}-{}", round, i), fmt::format("{:016x}_{}", track, 4000000 + track),
                                              "peer-b", fmt::format("/theirs/t{}.mp3", track),
                                              fmt::format("2026-01-01T00:{:02}:{:02}+00:00", i / 60 % 60, i % 60),
                                              fmt::format("2026-01-01T01:{:02}:{:02}+00:00", i / 60 % 60, i % 60), 180,
                                              false, true, true});
    }
    return c;
}

void BM_LockHeldByPushedPage(benchmark::State& state) {
    auto& s = stores();
    auto ctx = s.stats->locked([](sqlite::Connection& c) { return sync::sync_context_new(c, "this-device"); });
    // Ids stay new across the repeated runs of this function.
    static int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto page = session_page(round++);
        state.ResumeTiming();
        const auto report = s.stats->locked([&](sqlite::Connection& c) { return sync::apply_change_set(c, *ctx, page); });
        if (report.sessions != 2000) state.SkipWithError("sessions not applied");
    }
}
BENCHMARK(BM_LockHeldByPushedPage)->Unit(benchmark::kMillisecond);

// The reference: what record_play_end does with the lock.
void BM_RecordPlayEnd(benchmark::State& state) {
    auto& s = stores();
    int i = 0;
    for (auto _ : state) {
        const int t = (i++ * 7919) % bench::kTracks;
        const auto path = fmt::format("/music/a{}/t{}.mp3", t % 5000, t);
        state.PauseTiming();  // an end needs its open start
        stats::start_play_session(*s.stats, {.path = path, .duration = 200.0});
        state.ResumeTiming();
        stats::ensure_track_row(*s.stats, path, 200.0);
        stats::finish_play(*s.stats, path, 150.0, 200.0, false, false);
    }
}
BENCHMARK(BM_RecordPlayEnd)->Unit(benchmark::kMicrosecond);

}  // namespace
