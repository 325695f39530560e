// The library store's reads and the scan's write at 10k and 100k rows: the 10k run is the
// reference, so the ratio of the two shows how each operation grows. The artists list is
// also set beside a plain grouping of the track artists in the same loop (goal: under 0.2 s
// at 100k).
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "library/library_database.hpp"
#include "library_bench_store.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
using namespace mavelin::library;

namespace {

std::vector<LibraryTrack> make_rows(int n) {
    std::vector<LibraryTrack> rows;
    rows.reserve(static_cast<size_t>(n));
    const int artists = std::max(1, n / 50);
    for (int i = 0; i < n; ++i) {
        LibraryTrack t;
        int a = i % artists;
        int album = (i / artists) % 5;
        t.path = fmt::format("/music/Artist {}/Album {}/{:05} Track {}.mp3", a, album, i, i);
        t.title = fmt::format("Track {}", i);
        if (i % 97 != 0) t.artist = fmt::format("Artist {}", a);
        t.album = fmt::format("Album {} of {}", album, a);
        t.album_artist = t.artist;
        t.genre = i % 3 ? "Rock" : "Jazz";
        t.year = 1960 + i % 60;
        t.track_number = i % 14 + 1;
        t.disc_number = 1;
        t.duration = 180.5 + i % 120;
        t.bitrate = 320;
        t.sample_rate = 44100;
        t.channels = 2;
        t.file_size = 7'000'000 + i;
        rows.push_back(std::move(t));
    }
    return rows;
}

// One filled database per size, shared by the read benchmarks.
LibraryDatabase& filled(int n) {
    static std::map<int, std::pair<std::unique_ptr<test::TempDir>, std::unique_ptr<LibraryDatabase>>> cache;
    auto& slot = cache[n];
    if (!slot.second) {
        slot.first = std::make_unique<test::TempDir>();
        slot.second = std::make_unique<LibraryDatabase>((*slot.first / "library.db").string());
        auto rows = make_rows(n);
        slot.second->insert_scanned_tracks(rows, "2026-01-01T00:00:00+00:00");
    }
    return *slot.second;
}

void BM_ScanInsert(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto rows = make_rows(n);
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<test::TempDir>();
        auto db = std::make_unique<LibraryDatabase>((*dir / "library.db").string());
        state.ResumeTiming();
        benchmark::DoNotOptimize(db->insert_scanned_tracks(rows, "2026-01-01T00:00:00+00:00"));
        state.PauseTiming();
        db.reset();
        dir.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ScanInsert)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Replacing every row of a filled library (a rescan): the delete trigger runs per row.
void BM_ScanReplace(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto rows = make_rows(n);
    auto& db = filled(n);
    for (auto _ : state) benchmark::DoNotOptimize(db.insert_scanned_tracks(rows, "2026-01-02T00:00:00+00:00"));
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ScanReplace)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GetArtists(benchmark::State& state) {
    auto& db = filled(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(db.get_artists());
}
BENCHMARK(BM_GetArtists)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// A tenth of the tracks belong to compilations, so the album artists' credits are counted too.
void BM_GetArtistsBesideGroupBy(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    static test::TempDir dir;
    static LibraryDatabase db((dir / "library.db").string());
    static const bool once = [] {
        auto rows = make_rows(100'000);
        for (std::size_t i = 0; i < rows.size(); i += 10) rows[i].album_artist = "Various Artists";
        db.insert_scanned_tracks(rows, "2026-01-01T00:00:00+00:00");
        return true;
    }();
    benchmark::DoNotOptimize(once);
    double ours = 0, plain = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        std::size_t n = db.locked([](sqlite::Connection& c) {
            auto st = c.prepare(
                "SELECT COALESCE(NULLIF(TRIM(artist), ''), '') AS a, COUNT(*), COUNT(DISTINCT album) FROM library_tracks "
                "GROUP BY a ORDER BY a = '', a COLLATE NOCASE");
            std::size_t rows = 0;
            while (st.step()) ++rows;
            return rows;
        });
        const double ref = std::chrono::duration<double>(Clock::now() - t0).count();
        t0 = Clock::now();
        auto artists = db.get_artists();
        const double got = std::chrono::duration<double>(Clock::now() - t0).count();
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(artists);
        state.SetIterationTime(got);
        ours += got;
        plain += ref;
    }
    bench::report_beside(state, ours, plain, "group_by_ms", 200);
}
BENCHMARK(BM_GetArtistsBesideGroupBy)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GetAlbums(benchmark::State& state) {
    auto& db = filled(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(db.get_albums());
}
BENCHMARK(BM_GetAlbums)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_SearchHit(benchmark::State& state) {
    auto& db = filled(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(db.search_tracks("Track 42"));
}
BENCHMARK(BM_SearchHit)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_SearchMiss(benchmark::State& state) {
    auto& db = filled(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(db.search_tracks("no such words"));
}
BENCHMARK(BM_SearchMiss)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Beside BM_SearchMiss: a query with a letter outside ASCII matches the case-folded texts,
// each folded only when it has the query's shape.
void BM_SearchMissAccented(benchmark::State& state) {
    auto& db = filled(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(db.search_tracks("keine W\u00f6rter"));
}
BENCHMARK(BM_SearchMissAccented)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Beside BM_SearchMiss: a query with "ss", which a text may spell with ß, also matches the
// case-folded texts that have its shape.
void BM_SearchMissDoubleS(benchmark::State& state) {
    auto& db = filled(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(db.search_tracks("no such class"));
}
BENCHMARK(BM_SearchMissDoubleS)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_GetAllTracks(benchmark::State& state) {
    auto& db = filled(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(db.get_all_tracks());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GetAllTracks)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
