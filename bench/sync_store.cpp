// The sync store at 100k rows, each beside a reference in the same run:
// - applying a page of 100k sessions from another device beside inserting the same rows
//   into play_sessions with one prepared statement in one transaction (target: within 1.5x);
// - building the pages (2000 a page) that carry 100k own sessions beside the same inserts
//   (target: within 2x);
// - init_sync's rebase over 100k unchanged keys beside a bare loop of the same per-key
//   aggregate (target: within 2x);
// - reading a feed of 100k plays waiting for their tracks, a thumb among them now and then,
//   beside the same feed at a tenth of the size, per row (target: within 1.5x);
// - taking in 100k plays of tracks this device lacks, in pages of 500 as a sync reads them,
//   beside the same at a tenth of the size, per row (target: within 1.25x).
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "stats/stats_database.hpp"
#include "support/temp_dir.hpp"
#include "sync/change_feed.hpp"
#include "sync/change_set.hpp"
#include "sync/seeding.hpp"
#include "sync/sync_context.hpp"

using namespace mavelin;
using namespace mavelin::sync;

namespace {

constexpr int kRows = 100'000;
constexpr int kTracks = 1000;

std::shared_ptr<sqlite::Database> open_store(const std::filesystem::path& dir) {
    return stats::open_stats_db(dir, stats::OpenStatsOptions{.start_maintenance = false});
}

std::string key(int k) { return "h" + std::to_string(k); }
std::string path(int k) { return "/music/t" + std::to_string(k) + ".mp3"; }
// Plays 200 s apart from 2024-01-01 on: 432 a day, as a heavy listener's history runs.
std::string stamp(int i, int seconds_later = 0) {
    const std::time_t t = 1704067200 + static_cast<std::time_t>(i) * 200 + seconds_later;
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

void add_tracks(sqlite::Connection& c, int n) {
    sqlite::Transaction tx(c);
    auto st = c.prepare("INSERT INTO track_stats (path, audio_hash, play_count, total_play_time) VALUES (?1, ?2, 3, 60)");
    for (int k = 0; k < n; ++k) {
        st.bind_all(path(k), key(k));
        st.run();
        st.reset();
    }
    tx.commit();
}

// The sender's history in pages as large as a receiver takes them.
const std::vector<ChangeSet>& their_pages() {
    static const std::vector<ChangeSet> pages = [] {
        std::vector<ChangeSet> out;
        for (int i = 0; i < kRows; ++i) {
            if (i % kMaxKnownSessionsPerPage == 0) {
                ChangeSet c;
                c.device_id = "b";
                c.feed_id = "0123456789abcdef";
                c.sessions.reserve(kMaxKnownSessionsPerPage);
                out.push_back(std::move(c));
            }
            out.back().seq_to = i + 1;
            out.back().sessions.push_back(SessionRow{"u" + std::to_string(i), key(i % kTracks), "b", "/theirs.mp3",
                                                     stamp(i), stamp(i, 180), 180, false, true, true});
        }
        return out;
    }();
    return pages;
}

// The reference: the same rows straight into play_sessions.
void insert_sessions(sqlite::Connection& c, const char* origin) {
    auto st = c.prepare(
        "INSERT INTO play_sessions (path, started_at, ended_at, played_duration, was_skipped, was_completed, uuid, "
        "origin_device) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    for (const auto& cs : their_pages()) {
        sqlite::Transaction tx(c);
        for (const auto& r : cs.sessions) {
            st.bind_all(path(std::stoi(r.key.substr(1))), r.started_at, *r.ended_at, r.played_duration,
                        r.was_skipped ? 1 : 0, r.was_completed ? 1 : 0, r.uuid, origin);
            st.run();
            st.reset();
        }
        tx.commit();
    }
}

// Each iteration applies the pages to one fresh store and inserts the same rows into
// another, a transaction a page; "ratio" is the apply over the inserts (goal at most 1.5).
void BM_ApplySessionPage(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto since = [](Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    double ours = 0, bare = 0;
    for (auto _ : state) {
        test::TempDir dir, bare_dir;
        auto db = open_store(dir.path());
        auto bare_db = open_store(bare_dir.path());
        db->locked([](sqlite::Connection& c) { add_tracks(c, kTracks); });
        bare_db->locked([](sqlite::Connection& c) { add_tracks(c, kTracks); });
        const auto t0 = Clock::now();
        db->locked([&](sqlite::Connection& c) {
            auto ctx = sync_context_new(c, "a");
            std::int64_t sessions = 0;
            for (const auto& cs : their_pages()) sessions += apply_change_set(c, *ctx, cs).sessions;
            if (sessions != kRows) state.SkipWithError("sessions missing");
        });
        const double t = since(t0);
        const auto t1 = Clock::now();
        bare_db->locked([](sqlite::Connection& c) { insert_sessions(c, "b"); });
        bare += since(t1);
        ours += t;
        state.SetIterationTime(t);
    }
    state.counters["inserts_ms"] = 1e3 * bare / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / bare;
}
BENCHMARK(BM_ApplySessionPage)->UseManualTime()->Unit(benchmark::kMillisecond);

// 100k own closed sessions, numbered by the feed's triggers, read back in pages of 2000.
void BM_BuildSessionPages(benchmark::State& state) {
    test::TempDir dir;
    auto db = open_store(dir.path());
    db->locked([](sqlite::Connection& c) {
        add_tracks(c, kTracks);
        sqlite::Transaction tx(c);
        auto st = c.prepare(
            "INSERT INTO play_sessions (path, started_at, ended_at, played_duration, was_completed) "
            "VALUES (?1, ?2, ?3, 180, 1)");
        for (int i = 0; i < kRows; ++i) {
            st.bind_all(path(i % kTracks), stamp(i), stamp(i + 1));
            st.run();
            st.reset();
        }
        tx.commit();
    });
    for (auto _ : state) {
        std::size_t sessions = 0;
        db->locked([&](sqlite::Connection& c) {
            std::int64_t since = 0;
            while (true) {
                auto cs = build_change_set(c, "a", since, 2000);
                sessions += cs.sessions.size();
                since = cs.seq_to;
                if (!cs.more) break;
            }
        });
        if (sessions != kRows) state.SkipWithError("sessions missing from the pages");
    }
}
BENCHMARK(BM_BuildSessionPages)->Unit(benchmark::kMillisecond);

// A phone that lacks most of a long history keeps another device's plays waiting for their
// tracks, with a thumb now and then, and passes them on to devices further away.
struct ParkedStore {
    explicit ParkedStore(int rows) : rows(rows) {
        db = open_store(dir.path());
        db->locked([&](sqlite::Connection& c) {
            sqlite::Transaction tx(c);
            auto st = c.prepare(
                "INSERT INTO sync_pending (uuid, kind, track_key, payload, parked_by, size, seq) "
                "VALUES (?1, ?2, ?3, ?4, 'desktop', ?5, ?6)");
            for (int i = 0; i < rows; ++i) {
                const bool thumb = i % 1000 == 999;
                const auto uuid = "p" + std::to_string(i);
                const auto payload =
                    thumb ? serialize_feedback_row(FeedbackRow{uuid, key(i % kTracks), "far", "/far.mp3", "up",
                                                               std::nullopt, stamp(i, 180)})
                          : serialize_session_row(SessionRow{uuid, key(i % kTracks), "far", "/far.mp3", stamp(i),
                                                             stamp(i, 180), 180, false, true, true});
                st.bind_all(uuid, thumb ? "feedback" : "session", key(i % kTracks), payload,
                            static_cast<std::int64_t>(payload.size()), i + 1);
                st.run();
                st.reset();
            }
            c.exec("UPDATE sync_meta SET value = '" + std::to_string(rows) + "' WHERE key = 'seq'");
            tx.commit();
        });
    }
    // The whole feed in pages of 500, as a paired device reads it; the rows it carried.
    std::size_t read_feed() {
        std::size_t n = 0;
        db->locked([&](sqlite::Connection& c) {
            std::int64_t since = 0;
            while (true) {
                auto cs = build_change_set(c, "phone", since, 500);
                n += cs.rows();
                since = cs.seq_to;
                if (!cs.more) break;
            }
        });
        return n;
    }
    int rows;
    test::TempDir dir;
    std::shared_ptr<sqlite::Database> db;
};

// "per_row_ratio": a row of the large feed over a row of the small one (goal at most 1.5);
// a page that walked past the waiting rows of the other kind grew with what lay after it.
void BM_ReadWaitingRowsFeed(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto since = [](Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    static ParkedStore small(kRows / 10), large(kRows);
    double t_small = 0, t_large = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (small.read_feed() != static_cast<std::size_t>(small.rows)) state.SkipWithError("rows missing");
        t_small += since(t0);
        const auto t1 = Clock::now();
        if (large.read_feed() != static_cast<std::size_t>(large.rows)) state.SkipWithError("rows missing");
        const double t = since(t1);
        t_large += t;
        state.SetIterationTime(t);
    }
    state.counters["small_ms"] = 1e3 * t_small / static_cast<double>(state.iterations());
    state.counters["per_row_ratio"] = (t_large / large.rows) / (t_small / small.rows);
}
BENCHMARK(BM_ReadWaitingRowsFeed)->UseManualTime()->Unit(benchmark::kMillisecond);

// The first `rows` of the sender's history in pages of 500, taken into a fresh store that
// holds none of its tracks: every play waits. The seconds the pages took.
double apply_waiting(int rows) {
    test::TempDir dir;
    auto db = open_store(dir.path());
    std::vector<ChangeSet> pages;
    int taken = 0;
    for (const auto& big : their_pages())
        for (const auto& r : big.sessions) {
            if (taken == rows) break;
            ++taken;
            if (pages.empty() || pages.back().sessions.size() == 500) {
                pages.emplace_back();
                pages.back().device_id = "b";
            }
            pages.back().sessions.push_back(r);
        }
    const auto t0 = std::chrono::steady_clock::now();
    std::int64_t parked = 0;
    db->locked([&](sqlite::Connection& c) {
        auto ctx = sync_context_new(c, "a");
        for (const auto& cs : pages) parked += apply_change_set(c, *ctx, cs).sessions;
    });
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return parked == rows ? t : -1.0;
}

// "per_row_ratio": a play of the large history over one of the small (goal at most 1.25); a
// page that summed every play already waiting grew with the history before it.
void BM_ApplyWaitingPages(benchmark::State& state) {
    double t_small = 0, t_large = 0;
    for (auto _ : state) {
        const double small = apply_waiting(kRows / 10), large = apply_waiting(kRows);
        if (small < 0 || large < 0) state.SkipWithError("plays left out");
        t_small += small;
        t_large += large;
        state.SetIterationTime(large);
    }
    state.counters["small_ms"] = 1e3 * t_small / static_cast<double>(state.iterations());
    state.counters["per_row_ratio"] = (t_large / kRows) / (t_small / (kRows / 10));
}
BENCHMARK(BM_ApplyWaitingPages)->UseManualTime()->Unit(benchmark::kMillisecond);

// Own rows already written for 100k keys, and nothing changed since.
struct RebaseStore {
    RebaseStore() {
        db = open_store(dir.path());
        db->locked([&](sqlite::Connection& c) {
            add_tracks(c, kRows);
            ctx = sync_context_new(c, "a");
            adopt_existing_counters(c, *ctx);
        });
    }
    test::TempDir dir;
    std::shared_ptr<sqlite::Database> db;
    std::shared_ptr<SyncContext> ctx;
};

RebaseStore& rebase_store() {
    static RebaseStore s;
    return s;
}

void BM_RebaseUnchangedKeys(benchmark::State& state) {
    auto& s = rebase_store();
    for (auto _ : state)
        s.db->locked([&](sqlite::Connection& c) {
            if (rebase_local_counters(c, *s.ctx) != 0) state.SkipWithError("an unchanged key was rewritten");
        });
}
BENCHMARK(BM_RebaseUnchangedKeys)->Unit(benchmark::kMillisecond);

// The reference: the keys, and the same aggregate per key with one prepared statement.
void BM_BareAggregateLoop(benchmark::State& state) {
    auto& s = rebase_store();
    for (auto _ : state)
        s.db->locked([&](sqlite::Connection& c) {
            sqlite::Transaction tx(c, "BEGIN IMMEDIATE");
            std::vector<std::string> keys;
            {
                auto st = c.prepare("SELECT DISTINCT audio_hash FROM track_stats WHERE audio_hash IS NOT NULL");
                while (st.step()) keys.push_back(st.text(0));
            }
            auto agg = c.prepare(
                "SELECT COUNT(*), MAX(play_count), MAX(skip_count), MAX(complete_count), MAX(total_play_time), "
                "MIN(first_played), MAX(last_played) FROM track_stats WHERE audio_hash = ?1");
            std::int64_t sum = 0;
            for (const auto& k : keys) {
                agg.bind(1, k);
                agg.step();
                sum += agg.i64(1);
                agg.reset();
            }
            benchmark::DoNotOptimize(sum);
            tx.commit();
        });
}
BENCHMARK(BM_BareAggregateLoop)->Unit(benchmark::kMillisecond);

}  // namespace
