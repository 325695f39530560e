// The ratings exchange at size: importing a 10,000-line CSV into a 100k-track store,
// exporting 100k rated tracks, and the co-occurrence pairs of a 100-track PLS save. Each
// runs beside a bare SQLite loop of the same statements in the same program, so the
// ratio holds on a busy machine.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app_config/export_target.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "playlists/playlist_files.hpp"
#include "stats/ratings_csv.hpp"
#include "stats/stats_database.hpp"

namespace fs = std::filesystem;
using namespace mavelin;

namespace {

// BM_ExportCsv expects exactly this many lines back, so each row of the template must carry a
// rating above 0.
constexpr int kTracks = 100000;
constexpr int kCsvLines = 10000;

// The name is fixed, so the directory and the template in it outlast a run and are found again by
// the next one.
fs::path bench_root() {
    auto p = fs::temp_directory_path() / "mavelin-bench-ratings";
    fs::create_directories(p);
    return p;
}

// The path of track i; the first kCsvLines exist on disk, since the import skips files
// that are gone.
std::string track_path(int i) { return (bench_root() / "music" / fmt::format("t{:06}.mp3", i)).string(); }

// 100k rated tracks, built once and copied for each run.
fs::path template_store() {
    auto dir = bench_root() / "template";
    // A stats.db from an earlier run is taken as it is. Changes to the rows or counts below take
    // effect once that directory has been removed.
    if (fs::exists(dir / "stats.db")) return dir;
    fs::create_directories(bench_root() / "music");
    for (int i = 0; i < kCsvLines; ++i) std::ofstream(track_path(i)) << "x";
    fs::create_directories(dir);
    auto holder = stats::open_stats_db(dir, {.start_maintenance = false, .build_query_structures = false});
    holder->locked([&](sqlite::Connection& c) {
        // One transaction for all the inserts; otherwise SQLite would commit each of the 100,000
        // rows by itself.
        sqlite::Transaction tx(c);
        auto st = c.prepare(
            "INSERT INTO track_stats (path, title, artist, play_count, duration, rating) VALUES (?1, ?2, ?3, ?4, 200, ?5)");
        for (int i = 0; i < kTracks; ++i) {
            // SQLite refuses new bindings on a statement that is still being stepped, so the reset
            // comes before the binds.
            st.reset();
            st.bind(1, track_path(i)).bind(2, fmt::format("Title {}", i)).bind(3, fmt::format("Artist {}", i % 500));
            // Ratings run from 1 to 5 and are never 0, which makes each row a rated one. Track 7
            // gets 7 plays and a rating of 3.
            st.bind(4, i % 50).bind(5, 1 + i % 5);
            st.run();
        }
        // Assigning an empty statement releases the insert before the transaction is committed.
        st = sqlite::Statement();
        tx.commit();
    });
    return dir;
}

// The old copy is removed first, so ratings or pairs written by an earlier run do not carry over.
// Each benchmark passes its own name and so works on its own file.
fs::path fresh_copy(const char* name) {
    auto from = template_store();
    auto to = bench_root() / name;
    fs::remove_all(to);
    fs::create_directories(to);
    fs::copy_file(from / "stats.db", to / "stats.db");
    return to;
}

std::string csv_file() {
    auto path = bench_root() / "import.csv";
    if (!fs::exists(path)) {
        std::ofstream out(path, std::ios::binary);
        out << "path,rating,title,artist\n";
        // The ratings run against the template's 1 + i % 5: track 0 goes from 1 to 5, while track
        // 2 keeps its 3. Four lines in five therefore change a rating.
        for (int i = 0; i < kCsvLines; ++i) out << stats::ratings_csv_line(track_path(i), 5 - i % 5, "T", "A");
    }
    return path.string();
}

void BM_ImportCsv(benchmark::State& state) {
    const auto csv = csv_file();
    for (auto _ : state) {
        // Copying and opening the store are kept out of the time. `db` lives inside the pass, so
        // it is released before the next fresh_copy() deletes its directory.
        state.PauseTiming();
        auto db = stats::create_stats_database(fresh_copy("import"), {.start_maintenance = false});
        state.ResumeTiming();
        auto r = stats::import_ratings_csv_file(*db, csv);
        if (!r || r.value().imported != static_cast<std::uint32_t>(kCsvLines)) state.SkipWithError("import failed");
    }
    // This kind of counter is multiplied by the iterations and divided by the time: passes of 0.5
    // s read as 20,000 lines per second.
    state.counters["lines_per_s"] = benchmark::Counter(kCsvLines, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ImportCsv)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same rows found by path and rated, one statement each, no parsing and no checks.
void BM_ImportBareLoop(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto c = sqlite::Connection::open((fresh_copy("import-bare") / "stats.db").string());
        state.ResumeTiming();
        // Both statements are prepared once per pass, inside the timed part, and then reused for
        // all the lines. No transaction surrounds the loop, so SQLite commits each update on its
        // own.
        auto find = c.prepare("SELECT rowid FROM track_stats WHERE path = ?1");
        auto rate = c.prepare("UPDATE track_stats SET rating = ?1 WHERE path = ?2");
        for (int i = 0; i < kCsvLines; ++i) {
            const auto p = track_path(i);
            find.reset();
            find.bind(1, p);
            benchmark::DoNotOptimize(find.step());
            rate.reset();
            rate.bind(1, 5 - i % 5).bind(2, p);
            rate.run();
        }
    }
    state.counters["lines_per_s"] = benchmark::Counter(kCsvLines, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ImportBareLoop)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ExportCsv(benchmark::State& state) {
    const auto data = fresh_copy("export");
    auto db = stats::create_stats_database(data, {.start_maintenance = false});
    const auto out = (bench_root() / "export.csv").string();
    for (auto _ : state) {
        // The target is checked on every pass, and its cost is part of the measured time.
        // SkipWithError() does not leave the loop body, hence the break.
        if (!check_write_target(out, data)) {
            state.SkipWithError("export target refused");
            break;
        }
        auto r = stats::export_ratings_csv_file(*db, replace_user_file(out));
        if (!r || r.value() != static_cast<std::uint32_t>(kTracks)) state.SkipWithError("export failed");
    }
}
BENCHMARK(BM_ExportCsv)->Unit(benchmark::kMillisecond)->Iterations(5);

// The rated rows read in the export's order and written as the same lines.
void BM_ExportBareLoop(benchmark::State& state) {
    auto c = sqlite::Connection::open((fresh_copy("export-bare") / "stats.db").string());
    const auto out = (bench_root() / "export-bare.csv").string();
    for (auto _ : state) {
        std::ofstream f(out, std::ios::binary | std::ios::trunc);
        f << "path,rating,title,artist\n";
        // The file opened in this pass is closed at its end, so flushing the last lines is timed
        // too. Each row is written before the next step(), after which SQLite may reuse the memory
        // behind the text views.
        auto st = c.prepare(
            "SELECT path, rating, title, artist FROM track_stats WHERE rating > 0 ORDER BY rating DESC, play_count DESC");
        while (st.step())
            f << stats::ratings_csv_line(st.text_view(0), st.u8(1),
                                         st.text_view(2), st.text_view(3));
    }
}
BENCHMARK(BM_ExportBareLoop)->Unit(benchmark::kMillisecond)->Iterations(5);

// 100 tracks give 100 * 99 / 2 = 4,950 pairs, the number of upserts in the bare loop.
std::vector<std::string> playlist_paths() {
    std::vector<std::string> paths;
    for (int i = 0; i < 100; ++i) paths.push_back(track_path(i));
    return paths;
}

// The store is opened once and kept over all passes, so later passes meet what the first one
// wrote.
void BM_PlsPairs(benchmark::State& state) {
    auto db = stats::create_stats_database(fresh_copy("pairs"), {.start_maintenance = false});
    const auto paths = playlist_paths();
    for (auto _ : state) playlists::record_playlist_co_occurrence(*db, "/lists/mix.pls", paths);
}
BENCHMARK(BM_PlsPairs)->Unit(benchmark::kMillisecond)->Iterations(10);

// The 4,950 upserts in one transaction, straight on the connection.
void BM_PlsPairsBareLoop(benchmark::State& state) {
    // The connection is also kept over the passes: the first one inserts its pairs, and each later
    // one runs into the conflict and adds 1 to `count`.
    auto c = sqlite::Connection::open((fresh_copy("pairs-bare") / "stats.db").string());
    const auto paths = playlist_paths();
    for (auto _ : state) {
        sqlite::Transaction tx(c);
        auto st = c.prepare(
            "INSERT INTO playlist_co_occurrence (path_a, path_b, playlist_id, count, last_seen) "
            "VALUES (?1, ?2, 'mix', 1, '2026-01-01T00:00:00+00:00') ON CONFLICT(path_a, path_b, playlist_id) "
            "DO UPDATE SET count = count + 1, last_seen = excluded.last_seen");
        // j starts one past i, so each pair comes up once and no track is paired with itself. The
        // zero-padded names sort as their numbers do, so path_a is the smaller of the two.
        for (std::size_t i = 0; i < paths.size(); ++i)
            for (std::size_t j = i + 1; j < paths.size(); ++j) {
                st.reset();
                st.bind(1, paths[i]).bind(2, paths[j]);
                st.run();
            }
        st = sqlite::Statement();
        tx.commit();
    }
}
BENCHMARK(BM_PlsPairsBareLoop)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
