// The whole first scan of 20,000 tagged files (mp3, flac, ogg, m4a in 1,000 album folders,
// each file with tags of its own; from the "started" to the "completed" event, as the
// folder command runs it) beside a bare 8-thread TagLib loop over the same files,
// and the store's write of all the scan's rows in one part (a scan writes them in parts
// while it reads) beside a bare SQLite loop writing the same rows into the same schema
// with the same upsert. Each pair
// runs interleaved in one iteration and reports our time over the reference as "ratio".
// The files are made once into a cache folder ($MAVELIN_BENCH_CACHE, else
// $XDG_CACHE_HOME/mavelin-bench, else ~/.cache/mavelin-bench) and reused; the cache is warm
// for both sides, as the loop reads every file before the scan does.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>
#include <taglib/tpropertymap.h>

#include "lib/glibc/free_memory.hpp"
#include "library/folder_scan.hpp"
#include "library/folder_walk.hpp"
#include "library/track_file.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
namespace fs = std::filesystem;

namespace {

// The heap as the program's start sets it, before any thread has an arena: what
// the scan's threads allocate and free costs here what it costs in the program.
[[maybe_unused]] const bool heap_as_in_the_program = (glibc::keep_heap_returnable(), true);

constexpr int kAlbums = 1000;
constexpr int kTracksPerAlbum = 20;
constexpr int kLoopThreads = 8;

class CountingApp : public App {
public:
    void emit(std::string_view, const json&) noexcept override { events.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<std::size_t> events{0};
};

fs::path cache_root() {
    if (const char* c = std::getenv("MAVELIN_BENCH_CACHE"); c && *c) return c;
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) return fs::path(x) / "mavelin-bench";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/tmp") / ".cache" / "mavelin-bench";
}

// The tree: built under a temporary name and renamed when complete, so an interrupted
// run never leaves a partial tree that a later one would take for whole.
fs::path make_tree() {
    const fs::path root = cache_root() / fmt::format("library_scan-{}", kAlbums * kTracksPerAlbum);
    if (fs::exists(root / ".complete")) return root;
    fs::remove_all(root);
    const fs::path building = root.string() + ".partial";
    fs::remove_all(building);
    fs::create_directories(building);
    const test::ToneSpec tone{.seconds = 1.0, .sample_rate = 22050, .channels = 1};
    const char* kinds[] = {"mp3", "flac", "ogg", "m4a"};
    const char* codec_args[] = {"-b:a 64k", "", "-c:a libvorbis -q:a 0", "-c:a aac -b:a 64k"};
    for (int k = 0; k < 4; ++k)
        if (!test::make_with_ffmpeg(building / fmt::format("src.{}", kinds[k]), tone, codec_args[k]))
            throw std::runtime_error(fmt::format("ffmpeg failed for {}", kinds[k]));
    for (int album = 0; album < kAlbums; ++album) {
        const int artist = album / 10;
        auto folder = building / "music" / fmt::format("Artist {:03}", artist) / fmt::format("Album {:04}", album);
        fs::create_directories(folder);
        for (int n = 0; n < kTracksPerAlbum; ++n) {
            const char* kind = kinds[(album + n) % 4];
            auto p = folder / fmt::format("{:02} Track.{}", n + 1, kind);
            fs::copy_file(building / fmt::format("src.{}", kind), p);
            TagLib::FileRef ref(p.c_str());
            if (ref.isNull()) throw std::runtime_error("untaggable " + p.string());
            ref.tag()->setTitle(fmt::format("Song {} of album {}", n + 1, album));
            ref.tag()->setArtist(fmt::format("Performer {}", artist));
            ref.tag()->setAlbum(fmt::format("Record {}", album));
            ref.tag()->setGenre(album % 3 == 0 ? "Rock" : album % 3 == 1 ? "Jazz" : "Folk");
            ref.tag()->setYear(static_cast<unsigned>(1960 + album % 60));
            ref.tag()->setTrack(static_cast<unsigned>(n + 1));
            if (!ref.save()) throw std::runtime_error("tags not saved " + p.string());
        }
    }
    std::ofstream(building / ".complete") << "done\n";
    fs::rename(building, root);
    return root;
}

struct Tree {
    fs::path root;
    std::vector<std::string> paths;
};

const Tree& tree() {
    static std::unique_ptr<Tree> t = [] {
        auto out = std::make_unique<Tree>();
        out->root = make_tree() / "music";
        for (const auto& f : library::walk_audio_files(out->root.string(), {"mp3", "flac", "ogg", "m4a"},
                                                       library::NonUtf8Paths::Skip))
            out->paths.push_back(f.path);
        if (out->paths.size() != static_cast<std::size_t>(kAlbums * kTracksPerAlbum))
            throw std::runtime_error("tree incomplete");
        return out;
    }();
    return *t;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The reference for the reading: every file's tags and audio properties, 8 threads.
double taglib_loop(const std::vector<std::string>& paths) {
    auto t0 = std::chrono::steady_clock::now();
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < kLoopThreads; ++k)
        threads.emplace_back([&] {
            for (std::size_t i; (i = next.fetch_add(1)) < paths.size();) {
                TagLib::FileRef ref(paths[i].c_str(), true, TagLib::AudioProperties::Average);
                if (ref.isNull()) continue;
                benchmark::DoNotOptimize(ref.file()->properties().size());
                benchmark::DoNotOptimize(ref.audioProperties()->lengthInMilliseconds());
            }
        });
    for (auto& t : threads) t.join();
    return seconds_since(t0);
}

void BM_FirstScanVsTagLibLoop(benchmark::State& state) {
    const auto& t = tree();
    double ours_total = 0, loop_total = 0;
    for (auto _ : state) {
        loop_total += taglib_loop(t.paths);
        test::TempDir db_dir;
        auto db = library::open_library_db(db_dir.path());
        CountingApp app;
        // From the call to the "completed" event, as the folder command runs it; the log's
        // checkpoint after the event is not timed.
        auto t0 = std::chrono::steady_clock::now();
        library::ScanProgress progress(app);
        progress.started(t.root.string());
        auto rows = library::scan_folder_into_library(*db, t.root.string(), {}, progress);
        progress.completed(rows);
        const double ours = seconds_since(t0);
        db->checkpoint();
        if (rows != t.paths.size()) throw std::runtime_error("rows missing");
        state.SetIterationTime(ours);
        ours_total += ours;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["taglib_loop_s"] = loop_total / n;
    state.counters["ratio"] = ours_total / loop_total;
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(t.paths.size()));
}
BENCHMARK(BM_FirstScanVsTagLibLoop)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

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

void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

void bind_opt(sqlite3_stmt* st, int i, const std::optional<std::string>& v) {
    if (v)
        sqlite3_bind_text(st, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
    else
        sqlite3_bind_null(st, i);
}
template <class T>
void bind_num(sqlite3_stmt* st, int i, const std::optional<T>& v) {
    if (!v)
        sqlite3_bind_null(st, i);
    else if constexpr (std::is_floating_point_v<T>)
        sqlite3_bind_double(st, i, *v);
    else
        sqlite3_bind_int64(st, i, static_cast<sqlite3_int64>(*v));
}

// The floor: the program's own schema (made by opening the store once), the connection
// set up as the store's is, and then what any program would do with SQLite alone: one
// transaction, one prepared upsert, one step per row.
double sqlite_floor(const fs::path& dir, const std::vector<library::ScannedFile>& rows, std::string_view now) {
    (void)library::open_library_db(dir);
    sqlite3* db = nullptr;
    check(sqlite3_open((dir / library::kLibraryFile).c_str(), &db), db);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> hold(db, sqlite3_close);
    check(sqlite3_exec(db,
                       "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                       "PRAGMA cache_size = -64000; PRAGMA mmap_size = 268435456; PRAGMA temp_store = MEMORY; "
                       "PRAGMA recursive_triggers = ON",
                       nullptr, nullptr, nullptr),
          db);
    auto t0 = std::chrono::steady_clock::now();
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db,
                             "INSERT OR REPLACE INTO library_tracks (path, title, artist, album, album_artist, genre, "
                             "year, track_number, disc_number, duration, bitrate, sample_rate, channels, file_size, "
                             "date_added, date_modified, scan_size, scan_mtime_ns) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                             "?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, COALESCE((SELECT date_added FROM library_tracks "
                             "WHERE path = ?1), ?15), ?15, ?16, ?17)",
                             -1, &st, nullptr),
          db);
    for (const auto& f : rows) {
        const auto& r = f.row;
        sqlite3_reset(st);
        sqlite3_bind_text(st, 1, r.path.data(), static_cast<int>(r.path.size()), SQLITE_TRANSIENT);
        bind_opt(st, 2, r.title);
        bind_opt(st, 3, r.artist);
        bind_opt(st, 4, r.album);
        bind_opt(st, 5, r.album_artist);
        bind_opt(st, 6, r.genre);
        bind_num(st, 7, r.year);
        bind_num(st, 8, r.track_number);
        bind_num(st, 9, r.disc_number);
        bind_num(st, 10, r.duration);
        bind_num(st, 11, r.bitrate);
        bind_num(st, 12, r.sample_rate);
        bind_num(st, 13, r.channels);
        sqlite3_bind_int64(st, 14, r.file_size);
        sqlite3_bind_text(st, 15, now.data(), static_cast<int>(now.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 16, f.mark.size);
        sqlite3_bind_int64(st, 17, f.mark.changed_ns);
        check(sqlite3_step(st), db);
    }
    sqlite3_finalize(st);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    return seconds_since(t0);
}

// The write of a first scan's rows as one part, beside the floor, on the same rows.
void BM_WriteVsSqliteFloor(benchmark::State& state) {
    const auto& t = tree();
    std::vector<library::ScannedFile> rows;
    for (const auto& p : t.paths) rows.push_back({library::read_track_file(p), {1, 1}, false});
    const std::string now = "2026-01-01T00:00:00+00:00";
    double ours_total = 0, floor_total = 0;
    for (auto _ : state) {
        {
            test::TempDir floor_dir;
            floor_total += sqlite_floor(floor_dir.path(), rows, now);
        }
        test::TempDir db_dir;
        auto db = library::open_library_db(db_dir.path());
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(db->write_folder_scan(rows, now));
        const double ours = seconds_since(t0);
        state.SetIterationTime(ours);
        ours_total += ours;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["sqlite_floor_s"] = floor_total / n;
    state.counters["ratio"] = ours_total / floor_total;
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(t.paths.size()));
}
BENCHMARK(BM_WriteVsSqliteFloor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
