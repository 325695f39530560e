#pragma once
// The 100k-track library.db the library readers are measured on, made once per run, and a
// row reader for the bare statements set beside them.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "library/library_database.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace mavelin::bench {

inline constexpr int kLibraryTracks = 100'000;

inline std::string library_track_path(int i) {
    return fmt::format("/music/Artist {}/Album {}/{:05} Track {}.flac", i % 2000, (i / 2000) % 5, i, i);
}

// Every column read in its stored type, as a row reader must.
inline void read_columns(const sqlite::Statement& st) {
    for (int col = 0; col < st.column_count(); ++col) {
        switch (st.type(col)) {
            case sqlite::ColumnType::Integer: benchmark::DoNotOptimize(st.i64(col)); break;
            case sqlite::ColumnType::Real: benchmark::DoNotOptimize(st.f64(col)); break;
            case sqlite::ColumnType::Text: benchmark::DoNotOptimize(st.text_view(col)); break;
            default: break;
        }
    }
}

// Steps every row of `st`, reading each as above: a bare run of a statement. The row count.
inline std::size_t read_all_rows(sqlite::Statement& st) {
    std::size_t rows = 0;
    while (st.step()) {
        read_columns(st);
        ++rows;
    }
    return rows;
}

// The counters of a benchmark that timed ours and a reference in the same loop (seconds
// summed over the iterations): each mean in ms, their ratio and the goal for ours.
inline void report_beside(benchmark::State& state, double ours, double reference, const char* reference_ms,
                          double goal_ms) {
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours / n * 1e3;
    state.counters[reference_ms] = reference / n * 1e3;
    state.counters["ratio"] = ours / reference;
    state.counters["goal_ms"] = goal_ms;
}

struct BenchLibrary {
    test::TempDir dir;
    std::shared_ptr<library::LibraryDatabase> db;
};

// 2000 artists of five albums each, every field a scan would fill.
inline BenchLibrary& library_100k() {
    static BenchLibrary lib;
    static const bool filled = [] {
        auto& l = lib;
        l.db = std::make_shared<library::LibraryDatabase>((l.dir / "library.db").string());
        std::vector<library::LibraryTrack> rows;
        rows.reserve(kLibraryTracks);
        for (int i = 0; i < kLibraryTracks; ++i) {
            library::LibraryTrack t;
            const int a = i % 2000, album = (i / 2000) % 5;
            t.path = library_track_path(i);
            t.title = fmt::format("Track {}", i);
            t.artist = fmt::format("Artist {}", a);
            t.album = fmt::format("Album {} of {}", album, a);
            t.album_artist = t.artist;
            t.genre = i % 3 ? "Rock" : "Jazz";
            t.year = 1960 + i % 60;
            t.track_number = i % 14 + 1;
            t.disc_number = 1;
            t.duration = 180.5 + i % 120;
            t.bitrate = 900;
            t.sample_rate = 44100;
            t.channels = 2;
            t.file_size = 30'000'000 + i;
            rows.push_back(std::move(t));
        }
        l.db->insert_scanned_tracks(rows, "2026-01-01T00:00:00+00:00");
        return true;
    }();
    (void)filled;
    return lib;
}

}  // namespace mavelin::bench
