// The whole folder scan (walk, tags, events, the write to library.db) over 2,000 generated
// FLAC/MP3 files in 100 album folders, beside a bare single-thread TagLib loop over the
// same files: the loop is the reference. A rescan of the unchanged tree, and the write
// transaction alone (the time the library's lock is held), are measured beside them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <taglib/fileref.h>
#include <taglib/tpropertymap.h>

#include "library/folder_scan.hpp"
#include "library/folder_walk.hpp"
#include "library/track_file.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
namespace fs = std::filesystem;

namespace {

class CountingApp : public App {
public:
    void emit(std::string_view, const json&) noexcept override { events.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<std::size_t> events{0};
};

struct Tree {
    test::TempDir dir;
    fs::path root;
    std::vector<std::string> paths;
};

const Tree& tree() {
    static std::unique_ptr<Tree> t = [] {
        auto out = std::make_unique<Tree>();
        out->root = out->dir / "music";
        const std::string tags =
            "-metadata title=Song -metadata artist=Someone -metadata album=Record -metadata genre=Rock "
            "-metadata date=2001 -metadata track=3/12";
        auto mp3 = out->dir / "src.mp3";
        auto flac = out->dir / "src.flac";
        if (!test::make_with_ffmpeg(mp3, {.seconds = 3.0}, "-b:a 192k " + tags) ||
            !test::make_with_ffmpeg(flac, {.seconds = 3.0}, tags))
            throw std::runtime_error("ffmpeg failed");
        for (int album = 0; album < 100; ++album) {
            auto folder = out->root / fmt::format("Artist {:02}", album % 10) / fmt::format("Album {:03}", album);
            fs::create_directories(folder);
            for (int n = 0; n < 20; ++n) {
                bool lossless = (album + n) % 2 == 0;
                auto p = folder / fmt::format("{:02} Track.{}", n + 1, lossless ? "flac" : "mp3");
                fs::copy_file(lossless ? flac : mp3, p);
                out->paths.push_back(p.string());
            }
        }
        return out;
    }();
    return *t;
}

void BM_BareTagLibLoop(benchmark::State& state) {
    const auto& t = tree();
    for (auto _ : state) {
        for (const auto& p : t.paths) {
            TagLib::FileRef ref(p.c_str(), true, TagLib::AudioProperties::Average);
            if (ref.isNull()) throw std::runtime_error("unreadable " + p);
            benchmark::DoNotOptimize(ref.file()->properties().size());
            benchmark::DoNotOptimize(ref.audioProperties()->lengthInMilliseconds());
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(t.paths.size()));
}
BENCHMARK(BM_BareTagLibLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FirstScan(benchmark::State& state) {
    const auto& t = tree();
    for (auto _ : state) {
        state.PauseTiming();
        test::TempDir db_dir;
        auto db = library::open_library_db(db_dir.path());
        CountingApp app;
        state.ResumeTiming();
        library::ScanProgress progress(app);
        auto rows = library::scan_folder_into_library(*db, t.root.string(), {}, progress);
        if (rows != t.paths.size()) throw std::runtime_error("rows missing");
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(t.paths.size()));
}
BENCHMARK(BM_FirstScan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RescanUnchanged(benchmark::State& state) {
    const auto& t = tree();
    test::TempDir db_dir;
    auto db = library::open_library_db(db_dir.path());
    CountingApp app;
    library::ScanProgress first(app);
    (void)library::scan_folder_into_library(*db, t.root.string(), {}, first);
    for (auto _ : state) {
        library::ScanProgress progress(app);
        auto rows = library::scan_folder_into_library(*db, t.root.string(), {}, progress);
        if (rows != t.paths.size()) throw std::runtime_error("rows missing");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(t.paths.size()));
}
BENCHMARK(BM_RescanUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

// The write transaction of a first scan: how long other users of library.db wait.
void BM_LockHoldOfTheWrite(benchmark::State& state) {
    const auto& t = tree();
    std::vector<library::ScannedFile> rows;
    for (const auto& p : t.paths) rows.push_back({library::read_track_file(p), {1, 1}, false});
    for (auto _ : state) {
        state.PauseTiming();
        test::TempDir db_dir;
        auto db = library::open_library_db(db_dir.path());
        state.ResumeTiming();
        benchmark::DoNotOptimize(db->write_folder_scan(rows, "2026-01-01T00:00:00+00:00"));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(t.paths.size()));
}
BENCHMARK(BM_LockHoldOfTheWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
