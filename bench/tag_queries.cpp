// Smart playlists and tags on a generated store of 100k tracks and 500k tag rows (five tags
// per track, one in ten removed), each beside the bare SQL it stands on, in the same run:
// - a smart playlist of a rating and a tag rule in random order, limited to 100, against
//   its compiled query stepped bare;
// - the batch tag suggestions of 500 and 5000 tracks against the six statements the
//   suggester runs per track, prepared and stepped bare for as many tracks;
// - the tags of all 100k paths at once against stepping the one query over all tags.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "library/library_database.hpp"
#include "playlists/smart_playlists.hpp"
#include "stats/stats_database.hpp"
#include "tags/tag_suggestion_commands.hpp"
#include "tags/user_tags.hpp"

namespace fs = std::filesystem;
using namespace mavelin;

namespace {

constexpr int kTracks = 100000;

// Must spell a path exactly as the SQL in generate() does, or the lookups by path find no row:
// 5007 gives /music/Artist 7/Techno/t5007.mp3 in both.
std::string track_path(int i) { return fmt::format("/music/Artist {}/Techno/t{}.mp3", i % 5000, i); }

// The folder outlives the run, and stores() takes a store it finds there as it is. After a change
// to what generate() writes, this path has to change too, or the old rows are measured.
fs::path store_dir() { return fs::temp_directory_path() / "mavelin-bench-tag-queries" / "v1"; }

// Empties the folder first, then fills three tables in one transaction from a recursive counter.
// With 5000 artists over 100k tracks, each artist has 20 tracks. The tag offsets j * 37 (0, 37,
// 74, 111, 148) stay distinct modulo 200, so a track has five different tags. A tag is marked
// removed where i + j is a multiple of 10: track 8 loses its j = 2 tag, track 3 loses none.
void generate(const fs::path& dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto holder = stats::open_stats_db(dir, {.start_maintenance = false});
    holder->locked([&](sqlite::Connection& c) {
        c.exec(fmt::format(
            "BEGIN;"
            "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < {0}) "
            "INSERT INTO track_stats (path, title, artist, play_count, rating, duration) "
            "SELECT '/music/Artist ' || (i % 5000) || '/Techno/t' || i || '.mp3', 'Title ' || i, "
            "'Artist ' || (i % 5000), i % 97, i % 6, 200.0 FROM seq;"
            "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < {0}), "
            "k(j) AS (VALUES (0), (1), (2), (3), (4)) "
            "INSERT INTO track_tags (path, tag, created_at, deleted_at) "
            "SELECT '/music/Artist ' || (i % 5000) || '/Techno/t' || i || '.mp3', 'tag' || ((i + j * 37) % 200), "
            "'2026-01-01T00:00:00+00:00', CASE WHEN (i + j) % 10 = 0 THEN '2026-01-02T00:00:00+00:00' END "
            "FROM seq, k;"
            "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < {0}) "
            "INSERT INTO track_features (path, extracted_at, duration_analyzed, bpm, rms, zcr, centroid, rolloff, "
            "flatness, chroma, mfcc, key_mode, mood_label) "
            "SELECT '/music/Artist ' || (i % 5000) || '/Techno/t' || i || '.mp3', 'x', 60, 70 + i % 90, 0.2, 0, 0, "
            "0, 0, '[]', '[]', CASE WHEN i % 2 = 0 THEN 'minor' ELSE 'major' END, 'calm' FROM seq;"
            "COMMIT;",
            kTracks));
    });
}

struct Stores {
    std::shared_ptr<stats::StatsDatabase> stats;
    std::shared_ptr<library::LibraryDatabase> library;
};

// Built on the first call and shared by all benchmarks here. They call it ahead of their timing
// loops, so generating and opening the store is not measured. generate() drops its own handle on
// return, before the folder is opened again.
Stores& stores() {
    static Stores s = [] {
        const auto dir = store_dir();
        if (!fs::exists(dir / "stats.db")) generate(dir);
        return Stores{stats::create_stats_database(dir, {.start_maintenance = false}), library::open_library_db(dir)};
    }();
    return s;
}

// By the generated numbers tag7 sits on tracks whose index modulo 200 is 7, 59, 96, 133 or 170,
// none of them removed: 2500 tracks. About 1,330 of these are rated 3 or more, so the limit of 100
// really cuts the result.
playlists::SmartPlaylist rated_and_tagged() {
    playlists::SmartPlaylist sp;
    sp.name = "bench";
    sp.rules = playlists::decode_rule_node(json::parse(
        R"({"kind":"group","op":"AND","children":[{"kind":"cond","field":"rating","op":">=","value":3},)"
        R"({"kind":"cond","field":"tag","op":"=","value":"tag7"}]})"));
    sp.order_by = "random";
    sp.limit_n = 100;
    return sp;
}

void BM_SmartPlaylistEvaluate(benchmark::State& state) {
    auto& db = *stores().stats;
    const auto sp = rated_and_tagged();
    for (auto _ : state)
        db.locked([&](sqlite::Connection& c) {
            auto r = playlists::run_smart_playlist_query(c, sp, 0);
            benchmark::DoNotOptimize(r.ok());
        });
}
BENCHMARK(BM_SmartPlaylistEvaluate)->Unit(benchmark::kMillisecond);

void BM_Reference_SmartPlaylistSqlBare(benchmark::State& state) {
    auto& db = *stores().stats;
    // Compiled once ahead of the loop, so the reference pays for preparing and stepping the
    // statement but not for building its SQL.
    const auto q = playlists::compile_to_sql(rated_and_tagged()).value();
    for (auto _ : state)
        db.locked([&](sqlite::Connection& c) {
            auto st = c.prepare(q.sql);
            // The parameters follow the order of the rules in rated_and_tagged(): first the rating
            // 3 as an integer, then tag7 as text. Swapping the rules or changing a value's type
            // makes std::get throw.
            st.bind(1, std::get<std::int64_t>(q.params[0])).bind(2, std::get<std::string>(q.params[1]));
            std::size_t bytes = 0;
            while (st.step()) bytes += st.text_view(0).size();
            benchmark::DoNotOptimize(bytes);
        });
}
BENCHMARK(BM_Reference_SmartPlaylistSqlBare)->Unit(benchmark::kMillisecond);

std::vector<std::string> batch_paths(int n) {
    std::vector<std::string> paths;
    // 7919 shares no factor with 100000, so up to kTracks paths come out without a repeat,
    // scattered over the store: 0, 7919, 15838, and i = 13 wraps to 2947. The product stays within
    // int for these sizes, at most about 792 million.
    for (int i = 0; i < n; ++i) paths.push_back(track_path((i * 7919) % kTracks));
    return paths;
}

void BM_SuggestTagsBatch(benchmark::State& state) {
    auto& s = stores();
    const auto paths = batch_paths(static_cast<int>(state.range(0)));
    // Fills the callback parameter with a source that yields no candidates.
    const tags::RatedTracks unused = [](std::uint8_t, std::uint32_t) { return std::vector<tags::SuggestionCandidate>{}; };
    for (auto _ : state) {
        auto r = tags::suggest_tags_batch_with(&tags::suggest_tags_for_track, unused, *s.stats, *s.library, paths,
                                               std::nullopt, 0.0f, std::nullopt);
        benchmark::DoNotOptimize(r.ok());
    }
    // Counts tracks, not batches, so the rates for 500 and 5000 compare directly with each other
    // and with the reference below.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SuggestTagsBatch)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

// The six statements of one suggestion, each prepared, bound and stepped to its end.
void BM_Reference_SixStatementsBare(benchmark::State& state) {
    auto& db = *stores().stats;
    const auto paths = batch_paths(static_cast<int>(state.range(0)));
    const char* by_path[] = {
        "SELECT artist FROM track_stats WHERE path = ?1 COLLATE NOCASE",
        "SELECT tag FROM track_tags WHERE path = ?1 COLLATE NOCASE",
        "SELECT styles, year FROM discogs_cache WHERE path = ?1 COLLATE NOCASE",
        "SELECT bpm, rms, key_mode, mood_label FROM track_features WHERE path = ?1 COLLATE NOCASE",
    };
    // Both need the artist that the first by_path statement reads, so they run after that group.
    const char* by_artist[] = {
        "SELECT COUNT(DISTINCT t.path) FROM track_tags t JOIN track_stats ts ON t.path = ts.path "
        "WHERE ts.artist = ?1 COLLATE NOCASE AND t.path != ?2 COLLATE NOCASE",
        "SELECT t.tag, COUNT(DISTINCT t.path) AS n FROM track_tags t JOIN track_stats ts ON t.path = ts.path "
        "WHERE ts.artist = ?1 COLLATE NOCASE AND t.path != ?2 COLLATE NOCASE GROUP BY t.tag ORDER BY n DESC",
    };
    for (auto _ : state)
        db.locked([&](sqlite::Connection& c) {
            // On the generated store a path adds 13 rows: one artist, five tags, none from
            // discogs_cache, which generate() leaves unfilled, one feature row, one count and five
            // grouped tags, as an artist's 20 tracks all carry the same five.
            std::size_t rows = 0;
            for (const auto& p : paths) {
                std::string artist;
                for (const char* sql : by_path) {
                    auto st = c.prepare(sql);
                    st.bind(1, p);
                    while (st.step()) {
                        ++rows;
                        // Compares pointers, not text: sql is a copy of the array's own element,
                        // so this picks out the artist query. That query has to stay first in
                        // by_path.
                        if (sql == by_path[0] && !st.is_null(0)) artist = st.text(0);
                    }
                }
                for (const char* sql : by_artist) {
                    auto st = c.prepare(sql);
                    st.bind(1, artist).bind(2, p);
                    while (st.step()) ++rows;
                }
            }
            benchmark::DoNotOptimize(rows);
        });
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Reference_SixStatementsBare)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_TrackTagsBatch(benchmark::State& state) {
    auto& db = *stores().stats;
    // At n = kTracks the scattered sequence covers each track exactly once.
    const auto paths = batch_paths(kTracks);
    for (auto _ : state) benchmark::DoNotOptimize(tags::track_tags_batch(db, paths).size());
}
BENCHMARK(BM_TrackTagsBatch)->Unit(benchmark::kMillisecond);

void BM_Reference_AllTagsQueryBare(benchmark::State& state) {
    auto& db = *stores().stats;
    for (auto _ : state)
        db.locked([&](sqlite::Connection& c) {
            // Skips the removed tags, which leaves 450,000 of the 500,000 rows to sort and step.
            auto st = c.prepare("SELECT path, tag FROM track_tags WHERE deleted_at IS NULL ORDER BY tag ASC");
            // Summing the lengths makes the loop fetch both columns of each row, not merely step
            // past them.
            std::size_t bytes = 0;
            while (st.step()) bytes += st.text_view(0).size() + st.text_view(1).size();
            benchmark::DoNotOptimize(bytes);
        });
}
BENCHMARK(BM_Reference_AllTagsQueryBare)->Unit(benchmark::kMillisecond);

}  // namespace
