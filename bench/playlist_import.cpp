// Reading a playlist of 2,000 entries that sits in a folder of 5,000 files: every entry
// naming its file as written (the reference), and every entry naming nothing (a stale
// playlist), whose names are looked up in the folder regardless of case and accent form.
// The stale list costs a few more look-ups per entry than the sound one (at most 5x), not a
// listing of the folder per entry, which made it grow with the folder.
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "playlists/playlist_files.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr int kFiles = 5000;
constexpr int kEntries = 2000;

struct Folder {
    mavelin::test::TempDir dir;
    std::string present;
    std::string stale;
    Folder() {
        for (int i = 0; i < kFiles; ++i) std::ofstream(dir / fmt::format("{:05} Track Number {}.mp3", i, i)) << "x";
        present = "#EXTM3U\n";
        stale = "#EXTM3U\n";
        for (int i = 0; i < kEntries; ++i) {
            present += fmt::format("{:05} Track Number {}.mp3\n", i, i);
            stale += fmt::format("Gone {:05}.mp3\n", i);
        }
    }
};

Folder& folder() {
    static Folder f;
    return f;
}

void BM_PlaylistEntriesPresent(benchmark::State& state) {
    auto& f = folder();
    const std::string list = (f.dir / "list.m3u").string();
    for (auto _ : state) benchmark::DoNotOptimize(mavelin::playlists::parse_playlist_text(list, f.present));
}

void BM_PlaylistEntriesStale(benchmark::State& state) {
    auto& f = folder();
    const std::string list = (f.dir / "list.m3u").string();
    for (auto _ : state) benchmark::DoNotOptimize(mavelin::playlists::parse_playlist_text(list, f.stale));
}

}  // namespace

BENCHMARK(BM_PlaylistEntriesPresent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlaylistEntriesStale)->Unit(benchmark::kMillisecond);
