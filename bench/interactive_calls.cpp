// The interactive calls that read much of a large store, after the background build: the
// profile's timeline, the statistics panel's recently rated list, the artists of a recent
// window, a smart playlist without a limit, and the library panel's albums (alone and
// asked together with the other three lists the panel asks for at once). Each goes through
// the command dispatch, answer text included, and runs beside a plain SQL statement that
// reads the same figures (every row stepped and its columns read) in the same loop; a
// window names its days as the store's start-time index keys them (stats/start_day.hpp),
// as our statements do, or the reference would read every play for want of an index.
// Counters: ours_ms, sql_ms, their ratio and goal_ms (50).
// Stores: 0 is the earlier version's ten-year store (100k tracks, 1M sessions, 5,000
// artists) once its build is done, 1 the generated one (1M sessions over ten years, half
// the rated tracks with the time of their rating); the library holds 100k tracks.
#include <malloc.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "playlists/smart_playlists.hpp"
#include "stats/recent_plays.hpp"
#include "stats/start_day.hpp"
#include "support/test_app.hpp"
#include "library_bench_store.hpp"
#include "process_memory.hpp"
#include "stats_bench_store.hpp"

using namespace mavelin;
using namespace mavelin::bench;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kGoalMs = 50;

const std::shared_ptr<StatsDatabase>& shared_store(int which) {
    static std::map<int, std::shared_ptr<StatsDatabase>> stores;
    auto& s = stores[which];
    if (!s) {
        fs::path dir;
        if (which == 0) {
            dir = ten_year_store_after_build();
        } else {
            dir = bench_store_dir("mavelin-bench-stats-queries", 1000000);
            if (!fs::exists(dir / "stats.db")) generate_stats_store(dir, 1000000);
        }
        s = create_stats_database(dir, {.start_maintenance = false});
    }
    return s;
}

StatsDatabase& stats_store(int which) { return *shared_store(which); }

double seconds_of(const std::function<void()>& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The call through the dispatch beside the reference, alternating, each iteration timed by
// ours. Each of `more` is timed in the same loop too and reported under its name.
using Timed = std::pair<const char*, std::function<double()>>;
void beside(benchmark::State& state, test::TestApp& app, const std::string& command, const json& args,
            const std::function<double()>& reference, const std::vector<Timed>& more = {}) {
    double ours = 0, plain = 0;
    std::vector<double> spent(more.size());
    std::size_t bytes = 0;
    for (auto _ : state) {
        plain += seconds_of([&] { benchmark::DoNotOptimize(reference()); });
        for (std::size_t i = 0; i < more.size(); ++i)
            spent[i] += seconds_of([&] { benchmark::DoNotOptimize(more[i].second()); });
        test::Answer answer;
        const double got = seconds_of([&] { answer = test::invoke(app, command, std::optional<json>(std::in_place, args)); });
        if (!answer.ok) state.SkipWithError(("the command failed: " + answer.text).c_str());
        bytes = answer.text.size();
        state.SetIterationTime(got);
        ours += got;
    }
    report_beside(state, ours, plain, "sql_ms", kGoalMs);
    state.counters["answer_bytes"] = static_cast<double>(bytes);
    for (std::size_t i = 0; i < more.size(); ++i)
        state.counters[more[i].first] = spent[i] / static_cast<double>(state.iterations()) * 1e3;
}

test::TestApp& stats_app(int which) {
    static std::map<int, std::unique_ptr<test::TestApp>> apps;
    auto& a = apps[which];
    if (!a) {
        a = std::make_unique<test::TestApp>();
        a->state().manage(shared_store(which));
    }
    return *a;
}

// Steps `sql` with `binds` as text, reading every column.
double plain_sql(StatsDatabase& db, const std::string& sql, const std::vector<std::string>& binds = {}) {
    return db.locked([&](sqlite::Connection& c) {
        auto st = c.prepare(sql);
        for (std::size_t i = 0; i < binds.size(); ++i) st.bind(static_cast<int>(i + 1), binds[i]);
        return step_all(st);
    });
}

// ------------------------------------------------------------------ timeline

void BM_Timeline(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const auto days = static_cast<std::uint32_t>(state.range(1));
    auto& db = stats_store(which);
    beside(state, stats_app(which), "profile_get_timeline", {{"days", days}}, [&] {
        const auto now = now_utc();
        return plain_sql(db,
                         "SELECT substr(started_at, 1, 10) AS day, SUM(MAX(played_duration, 0)), COUNT(*) "
                         "FROM play_sessions WHERE " MAVELIN_STARTED_FROM("started_at", "?1") " GROUP BY day",
                         {stats::window_cutoff(days, now)}) +
               plain_sql(db,
                         "SELECT path, title, artist, play_count FROM track_stats WHERE play_count >= 2 "
                         "AND last_played >= ?1 ORDER BY play_count DESC LIMIT 200",
                         {stats::window_cutoff(30, now)});
    });
}
BENCHMARK(BM_Timeline)->ArgNames({"store", "days"})->Args({0, 365})->Args({0, 90})->Args({1, 365})
    ->UseManualTime()->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------------ top artists of a window

void BM_TopArtists(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const auto days = static_cast<std::uint32_t>(state.range(1));
    auto& db = stats_store(which);
    beside(state, stats_app(which), "get_top_artists_last_n_days", {{"days", days}, {"limit", 10}}, [&] {
        return plain_sql(db,
                         "SELECT ts.artist, COUNT(*) AS plays FROM play_sessions ps JOIN track_stats ts "
                         "ON ps.path = ts.path WHERE " MAVELIN_STARTED_FROM("ps.started_at", "?1")
                         " AND ps.played_duration > 0 "
                         "AND TRIM(ts.artist) != '' GROUP BY ts.artist COLLATE NOCASE ORDER BY plays DESC LIMIT 10",
                         {stats::window_cutoff(days, now_utc())});
    });
}
BENCHMARK(BM_TopArtists)->ArgNames({"store", "days"})->Args({0, 7})->Args({0, 30})->Args({0, 365})
    ->Args({0, 1825})->Args({0, 3650})->Args({1, 30})->Args({1, 3650})->UseManualTime()->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------------ smart playlists

constexpr const char* kPlaylistColumns =
    "SELECT path, title, artist, album, rating, play_count, last_played, duration, rating_updated_at "
    "FROM track_stats ";

json inline_playlist(json rules, std::optional<int> limit, const char* order) {
    return {{"id", nullptr},
            {"inline",
             {{"id", nullptr}, {"name", "bench"}, {"rules", std::move(rules)}, {"limit_n", limit ? json(*limit) : json()},
              {"order_by", order}, {"created_at", nullptr}, {"updated_at", nullptr}}}};
}

// The statistics panel's list: the first page of every rated track (stars 0), or of one
// star count, newest rating first.
void BM_RecentlyRated(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const auto stars = static_cast<int>(state.range(1));
    auto& db = stats_store(which);
    const json rule = {{"kind", "group"},
                       {"op", "AND"},
                       {"children",
                        {{{"kind", "cond"}, {"field", "rating"}, {"op", stars ? "=" : ">="}, {"value", stars ? stars : 1}}}}};
    beside(state, stats_app(which), "smart_playlist_evaluate", inline_playlist(rule, 100, "recently_rated"), [&] {
        return plain_sql(db, std::string(kPlaylistColumns) + "WHERE rating " + (stars ? "= " : ">= ") +
                                 std::to_string(stars ? stars : 1) +
                                 " ORDER BY rating_updated_at IS NULL, rating_updated_at DESC, rating DESC, path "
                                 "LIMIT 100");
    });
}
BENCHMARK(BM_RecentlyRated)->ArgNames({"store", "stars"})->Args({0, 0})->Args({1, 0})->Args({1, 5})
    ->UseManualTime()->Unit(benchmark::kMillisecond);

// The least an answer of these rows costs, as a bare loop: the statement as the rules
// compile it, stepped, and each row's bytes appended to a buffer of the answer's size with
// the keys written ahead, plain copies of texts that need no escaping, and the numbers as the
// writer prints them. No records, no checks of UTF-8, no dispatch. Without `write` only the
// stepping and the reading of every column.
std::string bare_rows(StatsDatabase& db, const std::string& sql, bool write, std::size_t expect = 0) {
    return db.locked([&](sqlite::Connection& c) {
        auto st = c.prepare(sql);
        const int n = st.column_count();
        std::vector<std::string> keys;
        for (int i = 0; i < n; ++i) keys.push_back((i ? ",\"" : "{\"") + st.column_name(i) + "\":");
        std::string out;
        out.reserve(expect);
        out += '[';
        double sink = 0;
        bool first = true;
        char num[64];
        while (st.step()) {
            if (!write) {
                for (int i = 0; i < n; ++i) {
                    const auto t = st.type(i);
                    if (t == sqlite::ColumnType::Text)
                        sink += static_cast<double>(st.text_view(i).size());
                    else if (t != sqlite::ColumnType::Null)
                        sink += st.f64(i);
                }
                continue;
            }
            if (!first) out += ',';
            first = false;
            for (int i = 0; i < n; ++i) {
                out += keys[static_cast<std::size_t>(i)];
                switch (st.type(i)) {
                    case sqlite::ColumnType::Text: {
                        const auto v = st.text_view(i);
                        out += '"';
                        for (char ch : v) {
                            static constexpr char kShort[] = "btn fr";  // \b \t \n (\v) \f \r
                            if (ch == '"' || ch == '\\') {
                                out += '\\';
                            } else if (ch >= 8 && ch <= 13 && ch != 11) {
                                out += '\\';
                                ch = kShort[ch - 8];
                            } else if (static_cast<unsigned char>(ch) < 0x20) {
                                static constexpr char kHex[] = "0123456789abcdef";
                                const char esc[6] = {'\\', 'u', '0', '0', kHex[ch >> 4], kHex[ch & 0xF]};
                                out.append(esc, sizeof esc);
                                continue;
                            }
                            out += ch;
                        }
                        out += '"';
                        break;
                    }
                    case sqlite::ColumnType::Integer: out.append(num, std::to_chars(num, num + sizeof num, st.i64(i)).ptr); break;
                    case sqlite::ColumnType::Real:
                        out.append(num, nlohmann::detail::to_chars(num, num + sizeof num, st.f64(i)));
                        break;
                    default: out += "null";
                }
            }
            out += '}';
        }
        out += ']';
        benchmark::DoNotOptimize(sink);
        return out;
    });
}

// The list written under the lock as the command writes it, on one statement (no readers)
// or read in `parts` at once.
std::string written_list(StatsDatabase& db, const json& args, stats::StoreReaders* readers, std::size_t parts) {
    const auto sp = args.at("inline").get<playlists::SmartPlaylist>();
    return db.locked([&](sqlite::Connection& c) {
        auto text = playlists::write_smart_playlist_query(c, sp, 0, readers, {.parts = parts, .min_rows = 0});
        return text ? std::move(text.value().text) : std::string();
    });
}

// How far the process's anonymous resident memory rises above where it stood while `f`
// runs, in MB, sampled every fifth of a millisecond (the file pages the readers map do not
// count). Meanwhile every block from 64 KB up is mapped for itself and given back when
// freed: blocks that earlier calls freed and the allocator kept would be reused without a
// rise. Afterwards the allocator keeps blocks up to 32 MB in its heaps, as its own threshold
// grows to once a freed answer has been as large.
double peak_rise_mb(const std::function<void()>& f) {
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    malloc_trim(0);
    const long before = status_kib("RssAnon:");
    std::atomic<bool> done{false};
    long peak = before;
    std::thread sampler([&] {
        while (!done.load()) {
            peak = std::max(peak, status_kib("RssAnon:"));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    f();
    done.store(true);
    sampler.join();
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    return static_cast<double>(peak - before) / 1024.0;
}

// Every track, without a limit, in the order of the sort key given by number. Beside plain
// SQL: "step_ms", the compiled statement stepped with every column read, and "floor_ms", the
// same with the answer's bytes written by the bare loop (bare_rows), which bound ours on one
// thread; "single_ms" the list written on one statement, "parts<N>_ms" read in N parts at
// once (ours picks the parts by the machine). "peak_mb" and "single_peak_mb": how far the
// resident memory rises during one call of ours, and of the single statement.
void BM_SmartPlaylistAll(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    static const std::pair<const char*, const char*> kOrders[] = {{"title", "fold_case(title) ASC, title ASC"},
                                                                  {"random", "RANDOM()"},
                                                                  {"rating", "rating DESC, play_count DESC"}};
    const auto& [order, sql_order] = kOrders[state.range(1)];
    state.SetLabel(order);
    auto& db = stats_store(which);
    const json rule = {{"kind", "cond"}, {"field", "play_count"}, {"op", ">="}, {"value", 0}};
    const json args = inline_playlist(rule, std::nullopt, order);
    const std::string compiled = std::string(kPlaylistColumns) + "WHERE +play_count >= 0 ORDER BY " + sql_order;
    auto& app = stats_app(which);
    const auto first = test::invoke(app, "smart_playlist_evaluate", std::optional<json>(std::in_place, args));
    // The bare loop must write what we answer, or it bounds nothing (the order of the random
    // key differs from run to run).
    if (std::string_view(order) != "random" && bare_rows(db, compiled, true) != first.text)
        state.SkipWithError("the bare loop writes another text than the command");
    const std::size_t expect = first.text.size();
    if (std::string_view(order) != "random" && written_list(db, args, nullptr, 0) != first.text)
        state.SkipWithError("the single statement writes another text than the command");
    stats::StoreReaders readers;
    const auto in_parts = [&](std::size_t parts) {
        return [&, parts] { return static_cast<double>(written_list(db, args, &readers, parts).size()); };
    };
    const double single_peak = peak_rise_mb([&] { benchmark::DoNotOptimize(written_list(db, args, nullptr, 0)); });
    const double peak = peak_rise_mb(
        [&] { benchmark::DoNotOptimize(test::invoke(app, "smart_playlist_evaluate", std::optional<json>(args))); });
    beside(
        state, app, "smart_playlist_evaluate", args,
        [&] { return plain_sql(db, std::string(kPlaylistColumns) + "WHERE play_count >= 0 ORDER BY " + sql_order); },
        {{"step_ms", [&] { return static_cast<double>(bare_rows(db, compiled, false).size()); }},
         {"floor_ms", [&] { return static_cast<double>(bare_rows(db, compiled, true, expect).size()); }},
         {"single_ms", [&] { return static_cast<double>(written_list(db, args, nullptr, 0).size()); }},
         {"parts1_ms", in_parts(1)},
         {"parts2_ms", in_parts(2)},
         {"parts4_ms", in_parts(4)},
         {"parts8_ms", in_parts(8)}});
    state.counters["peak_mb"] = peak;
    state.counters["single_peak_mb"] = single_peak;
}
BENCHMARK(BM_SmartPlaylistAll)->ArgNames({"store", "order"})->Args({1, 0})->Args({1, 1})->Args({1, 2})
    ->UseManualTime()->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------------ the library panel

test::TestApp& library_app() {
    static std::unique_ptr<test::TestApp> app;
    if (!app) {
        app = std::make_unique<test::TestApp>();
        app->state().manage(library_100k().db);
    }
    return *app;
}

constexpr const char* kAlbumsSql =
    "SELECT album, COALESCE(NULLIF(TRIM(album_artist), ''), artist) AS album_by, MIN(year), COUNT(*) "
    "FROM library_tracks WHERE album IS NOT NULL GROUP BY album, album_by ORDER BY album_by, MIN(year), album";

double albums_sql() {
    return library_100k().db->locked([](sqlite::Connection& c) {
        auto st = c.prepare(kAlbumsSql);
        return static_cast<double>(read_all_rows(st));
    });
}

void BM_LibraryAlbums(benchmark::State& state) {
    beside(state, library_app(), "library_get_albums", json::object(), albums_sql);
}
BENCHMARK(BM_LibraryAlbums)->UseManualTime()->Unit(benchmark::kMillisecond);

// The panel's four first calls sent at once, as the page sends them: ours is the time until
// the albums have answered, "all_ms" until the last of the four has.
void BM_LibraryPanelAlbums(benchmark::State& state) {
    auto& app = library_app();
    double ours = 0, plain = 0, all = 0;
    for (auto _ : state) {
        plain += seconds_of([] { benchmark::DoNotOptimize(albums_sql()); });
        const auto t0 = Clock::now();
        auto ask = [&](const char* name, json args) {
            return std::async(std::launch::async, [&app, name, args = std::move(args)]() mutable {
                auto a = test::invoke(app, name, std::optional<json>(std::move(args)));
                return std::pair{a.ok, Clock::now()};
            });
        };
        auto tracks = ask("library_get_all_tracks", {{"limit", 2000}});
        auto artists = ask("library_get_artists", json::object());
        auto albums = ask("library_get_albums", json::object());
        auto folders = ask("library_get_folders", json::object());
        auto [ok, albums_at] = albums.get();
        auto last = albums_at;
        for (auto* f : {&tracks, &artists, &folders}) {
            auto [fine, at] = f->get();
            ok = ok && fine;
            last = std::max(last, at);
        }
        if (!ok) state.SkipWithError("a call failed");
        const double got = std::chrono::duration<double>(albums_at - t0).count();
        state.SetIterationTime(got);
        ours += got;
        all += std::chrono::duration<double>(last - t0).count();
    }
    report_beside(state, ours, plain, "sql_ms", kGoalMs);
    state.counters["all_ms"] = all / static_cast<double>(state.iterations()) * 1e3;
}
BENCHMARK(BM_LibraryPanelAlbums)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
