// A smart playlist's tag rule on the generated statistics store of 100k tracks, its compiled
// statement beside the same rule asked of every track row (EXISTS per row), in the same run:
// - a tag on 40 tracks, sorted by plays with a limit of 50 (fewer tracks than the limit);
// - the same tag in random order with a limit of 100;
// - a tag on a third of the tracks, sorted by plays with a limit of 25, where asking the
//   rows in the order's index stops after the first few dozen;
// - both tags without a limit as a long list is read in parts: its statement over each of
//   32 ranges of rowids in turn, without an index of the track rows. There the tag's tracks
//   would be collected anew for every range, which is why the parts ask each row.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/json.hpp"
#include "lib/sqlite/folded_like.hpp"
#include "playlists/smart_playlists.hpp"
#include "stats/stats_database.hpp"
#include "stats_bench_store.hpp"

namespace fs = std::filesystem;
using namespace mavelin;
using namespace mavelin::bench;

namespace {

constexpr int kSessions = 10000;

stats::StatsDatabase& store() {
    static std::shared_ptr<stats::StatsDatabase> db = [] {
        const auto dir = bench_store_dir("mavelin-bench-smart-playlist-tags", kSessions);
        if (!fs::exists(dir / "stats.db")) {
            generate_stats_store(dir, kSessions);
            auto holder = stats::open_stats_db(dir, {.start_maintenance = false});
            holder->locked([](sqlite::Connection& c) {
                c.exec("INSERT INTO track_tags (path, tag, created_at) SELECT path, 'workout', "
                       "'2026-01-01T00:00:00+00:00' FROM track_stats WHERE rowid % 2500 = 0;"
                       "INSERT INTO track_tags (path, tag, created_at) SELECT path, 'chill', "
                       "'2026-01-01T00:00:00+00:00' FROM track_stats WHERE rowid % 3 = 0");
            });
        }
        return stats::create_stats_database(dir, {.start_maintenance = false});
    }();
    return *db;
}

playlists::SmartPlaylist tagged(const char* tag, const char* order, std::int64_t limit) {
    playlists::SmartPlaylist sp;
    sp.name = "bench";
    sp.rules = playlists::decode_rule_node(
        json{{"kind", "cond"}, {"field", "tag"}, {"op", "has"}, {"value", tag}});
    sp.order_by = order;
    sp.limit_n = limit;
    return sp;
}

// The compiled statement, or (`each_row`) the rule asked of every track row in turn.
std::string statement(const playlists::SmartPlaylist& sp, bool each_row) {
    std::string sql = playlists::compile_to_sql(sp).value().sql;
    const std::string by_tag = "ts.path IN (SELECT tt.path FROM track_tags tt WHERE ";
    if (each_row)
        if (const auto at = sql.find(by_tag); at != std::string::npos)
            sql.replace(at, by_tag.size(), "EXISTS (SELECT 1 FROM track_tags tt WHERE tt.path = ts.path AND ");
    return sql;
}

void run(benchmark::State& state, const char* tag, const char* order, std::int64_t limit, bool each_row) {
    const auto sp = tagged(tag, order, limit);
    const std::string sql = statement(sp, each_row);
    auto& db = store();
    std::size_t rows = 0;
    for (auto _ : state)
        db.locked([&](sqlite::Connection& c) {
            sqlite::define_fold_case(c);
            auto st = c.prepare(sql);
            st.bind(1, std::string(tag));
            rows = 0;
            while (st.step()) ++rows;
            benchmark::DoNotOptimize(rows);
        });
    state.counters["rows"] = static_cast<double>(rows);
}

#define MAVELIN_TAG_BENCH(name, tag, order, limit)                                                          \
    void BM_Reference_EachTrackAsked_##name(benchmark::State& s) { run(s, tag, order, limit, true); }       \
    BENCHMARK(BM_Reference_EachTrackAsked_##name)->Unit(benchmark::kMillisecond);                           \
    void BM_TagIndex_##name(benchmark::State& s) { run(s, tag, order, limit, false); }                      \
    BENCHMARK(BM_TagIndex_##name)->Unit(benchmark::kMillisecond)

// The where clause of `sp`'s statement over `ranges` ranges of rowids, one after another.
void run_in_ranges(benchmark::State& state, const char* tag, bool each_row) {
    constexpr int kRanges = 32;
    const std::string full = statement(tagged(tag, "title", 1), each_row);
    const auto from = full.find(" WHERE "), to = full.find(" ORDER BY ");
    const std::string sql = "SELECT ts.path FROM track_stats ts NOT INDEXED" + full.substr(from, to - from) +
                            " AND ts.rowid BETWEEN ?2 AND ?3";
    auto& db = store();
    const auto last = db.locked([](sqlite::Connection& c) { return c.query_int("SELECT MAX(rowid) FROM track_stats"); });
    const std::int64_t span = last.value_or(0) / kRanges + 1;
    std::size_t rows = 0;
    for (auto _ : state)
        db.locked([&](sqlite::Connection& c) {
            auto st = c.prepare(sql);
            rows = 0;
            for (int r = 0; r < kRanges; ++r) {
                st.reset();
                st.bind(1, std::string(tag)).bind(2, r * span).bind(3, (r + 1) * span - 1);
                while (st.step()) ++rows;
            }
            benchmark::DoNotOptimize(rows);
        });
    state.counters["rows"] = static_cast<double>(rows);
}

void BM_Reference_EachTrackAsked_InRanges(benchmark::State& s) { run_in_ranges(s, s.range(0) ? "chill" : "workout", true); }
BENCHMARK(BM_Reference_EachTrackAsked_InRanges)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
void BM_TagIndex_InRanges(benchmark::State& s) { run_in_ranges(s, s.range(0) ? "chill" : "workout", false); }
BENCHMARK(BM_TagIndex_InRanges)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

MAVELIN_TAG_BENCH(FewTracksByPlays, "workout", "play_count", 50);
MAVELIN_TAG_BENCH(FewTracksRandom, "workout", "random", 100);
MAVELIN_TAG_BENCH(ThirdOfTracksByPlays, "chill", "play_count", 25);

}  // namespace
