// A sync run against another device played by our own TLS server and our own sync store:
// device "peer-b" answers hello and both change-feed routes from a statistics store of its
// own, as the peer API does, and records what it was asked.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "core/time.hpp"
#include "http/server.hpp"
#include "lib/openssl/digest.hpp"
#include "lib/openssl/tls.hpp"
#include "lib/openssl/x509.hpp"
#include "peers/discovery.hpp"
#include "peers/peer_api.hpp"
#include "peers/peer_api_context.hpp"
#include "peers/pairing_messages.hpp"
#include "peers/peer_calls.hpp"
#include "peers/peer_client.hpp"
#include "peers/peer_records.hpp"
#include "peers/peer_stream.hpp"
#include "peers/peer_track_meta.hpp"
#include "peers/peer_sync.hpp"
#include "platform/secret_store.hpp"
#include "settings/settings_database.hpp"
#include "stats/stats_database.hpp"
#include "support/avahi_daemon.hpp"
#include "support/private_network.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "sync/change_feed.hpp"
#include "sync/change_set.hpp"
#include "sync/feed_store.hpp"
#include "sync/local_hooks.hpp"
#include "sync/seeding.hpp"
#include "sync/sync_context.hpp"
#include "sync/sync_hooks.hpp"

using namespace mavelin;
using namespace mavelin::peers;

namespace {

std::int64_t query_value(std::string_view target, std::string_view key) {
    const auto at = target.find(std::string(key) + "=");
    if (at == std::string_view::npos) return -1;
    return std::stoll(std::string(target.substr(at + key.size() + 1)));
}

struct PeerB {
    test::TempDir dir;
    std::shared_ptr<stats::StatsDatabase> stats =
        stats::create_stats_database(dir.path(), {.start_maintenance = false, .build_query_structures = false});
    std::atomic<std::int64_t> clock_offset_ms{0};  // how far B's clock is set from the system clock
    std::shared_ptr<sync::SyncContext> ctx = stats->locked(
        // The system clock: stamps more than a day ahead of this device's clock are refused.
        [this](sqlite::Connection& c) {
            return sync::sync_context_new(c, "peer-b", [this] {
                return static_cast<std::uint64_t>(static_cast<std::int64_t>(sync::system_clock_ms()) +
                                                  clock_offset_ms.load());
            });
        });
    openssl::SelfSignedCertificate cert = openssl::make_self_signed_certificate(
        {"peer-b", "peer-b.local", "20240101000000Z", "20340101000000Z"});
    std::string fingerprint = openssl::sha256_hex(std::string(cert.certificate.begin(), cert.certificate.end()));
    std::string token = std::string(32, 'b');

    std::mutex mutex;
    std::vector<std::pair<std::int64_t, std::int64_t>> pulls;  // (since, limit)
    std::vector<std::size_t> pushes;                          // rows per accepted post
    std::vector<std::size_t> push_bytes;                      // body size per accepted post
    int refuse_push_after = -1;                               // posts accepted before a 500
    bool stuck = false;                                       // "more" without moving on
    bool creeping = false;                                    // "more" on empty pages, a step on each
    bool trickling = false;                                   // "more" on pages of one row, a step on each
    std::string page_device;                                  // a page claiming another device
    std::string hello_feed;                                   // a greeting naming a feed gone since
    std::optional<std::uint64_t> claimed_ahead;               // rows a push answer says wait, whatever waits
    std::function<void()> on_first_pull;                      // runs as the first page is asked for
    std::function<void(std::size_t)> on_pull;                 // runs as the nth page (from 1) is asked for
    std::function<void()> on_push;                            // runs as a post arrives, before it is applied

    // Where the next run's pulls begin: forget those seen before it, ask after it.
    void forget_pulls() {
        std::lock_guard lock(mutex);
        pulls.clear();
    }
    std::optional<std::int64_t> first_pull() {
        std::lock_guard lock(mutex);
        return pulls.empty() ? std::nullopt : std::optional(pulls.front().first);
    }

    // Every address, so that a device found through mDNS at the namespace's own address
    // is reached too.
    std::string address = "127.0.0.1";
    http::Server server{[this] {
                            http::ServerOptions o;
                            o.address = address;
                            o.tls = openssl::TlsServerConfig::create(cert.certificate, cert.private_key);
                            return o;
                        }(),
                        [this](http::Request&& r, http::Exchange ex) { ex.respond(answer(r)); }};

    explicit PeerB(std::string listen = "127.0.0.1") : address(std::move(listen)) { server.start(); }

    std::string feed_id() {
        return stats->locked([&](sqlite::Connection& c) { return sync::load_or_create_feed_id(c, "peer-b"); });
    }

    http::Response answer(const http::Request& r) {
        const auto target = std::string(r.target());
        auto json_answer = [&](http::Status s, std::string body) { return http::json_response(r.version(), s, std::move(body)); };
        if (target == "/api/v2/hello")
            return json_answer(http::Status::ok,
                               hello_answer(Hello{2, "peer-b", "B", "windows", "9.1.4", false,
                                                  hello_feed.empty() ? feed_id() : hello_feed, {"127.0.0.1"}}));
        if (std::string(r[boost::beast::http::field::authorization]) != "Bearer " + token)
            return json_answer(http::Status::unauthorized, R"({"error":"unbekanntes Gerät — bitte neu koppeln"})");
        std::lock_guard lock(mutex);
        if (target.starts_with("/api/v2/sync/changes?")) {
            const auto since = query_value(target, "since"), limit = query_value(target, "limit");
            pulls.emplace_back(since, limit);
            if (pulls.size() == 1 && on_first_pull) on_first_pull();
            if (on_pull) on_pull(pulls.size());
            auto page = stats->locked([&](sqlite::Connection& c) { return sync::build_change_set(c, "peer-b", since, limit); });
            if (stuck) {
                page.seq_to = since;
                page.more = true;
            }
            // Bounded here only so that a run that follows it comes to an end.
            if (creeping && pulls.size() < 200) {
                page = sync::ChangeSet{page.device_id, page.feed_id, since + 1, true};
            }
            // Bounded here only so that a run that follows it comes to an end.
            if (trickling && pulls.size() < 400) {
                page = sync::ChangeSet{page.device_id, page.feed_id, since + 1, true};
                page.ratings.push_back({"key-0", 3, sync::hlc_text(sync::hlc_from_ms(1'700'000'000'000LL + since, "peer-b"))});
            }
            if (!page_device.empty()) page.device_id = page_device;
            return json_answer(http::Status::ok, sync::serialize_change_set(page, sync::KeyOrder::Sorted));
        }
        if (target == "/api/v2/sync/changes" && r.method() == boost::beast::http::verb::post) {
            if (refuse_push_after >= 0 && static_cast<int>(pushes.size()) >= refuse_push_after)
                return json_answer(http::Status::internal_server_error, R"({"error":"Platte voll"})");
            if (on_push) on_push();
            push_bytes.push_back(r.body().size());
            const auto page = sync::deserialize_change_set(r.body());
            const auto report = stats->locked([&](sqlite::Connection& c) { return sync::apply_change_set(c, *ctx, page); });
            pushes.push_back(page.counters.size() + page.ratings.size() + page.tags.size() + page.sessions.size() +
                             page.feedback.size() + page.playlists.size());
            auto answered = report;
            if (claimed_ahead) answered.ahead = *claimed_ahead;
            return json_answer(http::Status::ok, sync::serialize_apply_report(answered));
        }
        if (target.starts_with("/api/v2/library/meta?")) return json_answer(http::Status::ok, R"({"title":"Lied von B"})");
        if (target.starts_with("/api/v2/library/file?")) {
            http::Response head{http::Status::partial_content, r.version()};
            head.set(http::beast_http::field::content_range,
                     fmt::format("bytes 0-{}/{}", kTrackBytes.size() - 1, kTrackBytes.size()));
            head.body() = kTrackBytes;
            head.prepare_payload();
            return head;
        }
        return json_answer(http::Status::not_found, R"({"error":"not found"})");
    }
    // The one track B serves, whatever path is asked for (it fits in the first range).
    static constexpr std::string_view kTrackBytes = "the bytes of B's track";
};

std::int64_t count(stats::StatsDatabase& db, const std::string& sql) {
    return db.locked([&](sqlite::Connection& c) { return c.query_int(sql).value_or(-1); });
}

// Every sequence number of a device's feed of counters, ratings, tags and playlists.
constexpr const char* kFeedSeqs =
    "(SELECT seq FROM sync_counters UNION ALL SELECT seq FROM sync_ratings UNION ALL SELECT seq FROM sync_tags "
    "UNION ALL SELECT seq FROM sync_playlists)";
std::int64_t nth_seq(stats::StatsDatabase& db, int n) {
    return count(db, std::string("SELECT seq FROM ") + kFeedSeqs + " ORDER BY seq LIMIT 1 OFFSET " + std::to_string(n - 1));
}

void add_tracks(stats::StatsDatabase& db, const std::string& prefix, int n) {
    db.locked([&](sqlite::Connection& c) {
        c.exec("BEGIN");
        for (int i = 0; i < n; ++i)
            c.exec("INSERT INTO track_stats (path, audio_hash) VALUES ('/" + prefix + "/" + std::to_string(i) +
                   ".flac', 'key-" + std::to_string(i) + "')");
        c.exec("COMMIT");
    });
}

// How far this device's clock is set from the system clock. The clock is the process's
// first installed one: it follows this only when a test of this suite installed it.
std::atomic<std::int64_t> g_clock_offset_ms{0};
std::uint64_t clock_a() {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(sync::system_clock_ms()) + g_clock_offset_ms.load());
}
constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;

class PeerSyncRun : public ::testing::Test {
protected:
    void SetUp() override {
        secrets::use_credential_store(store);
        stats_a->locked([&](sqlite::Connection& c) { sync::init_sync(c, *settings, clock_a); });
        ASSERT_TRUE(sync::sync_context());
        ctx.stats = stats_a;
        ctx.settings = settings;
        ctx.on_changed = [this](const std::string& what) { changed.push_back(what); };
        ctx.wake = std::make_shared<Channel<int>>();

        PeerRecord record;
        record.device_id = "peer-b";
        record.name = "B";
        record.platform = "windows";
        record.hosts = {"127.0.0.1"};
        record.https_port = b.server.port();
        record.fingerprint = b.fingerprint;
        record.incoming_hash = sha256_hex("unused");
        record.paired_at = "2026-01-01T00:00:00+00:00";
        ASSERT_TRUE(upsert_peer_record(*settings, record));
        ASSERT_TRUE(secrets::store_secret("peer.peer-b", b.token));
    }
    void TearDown() override {
        secrets::use_credential_store(nullptr);
        g_clock_offset_ms = 0;
    }

    // Sets this device's clock off the system clock; false when the installed clock does not
    // follow (an earlier test in this process installed its own, or moved it on).
    static bool set_clock_a(std::int64_t offset_ms) {
        g_clock_offset_ms = offset_ms;
        const auto& clock = sync::sync_context()->clock;
        const auto wall = static_cast<std::int64_t>(clock.wall_ms());
        return std::abs(wall - static_cast<std::int64_t>(clock_a())) < 60'000 &&
               clock.current().ms < clock_a() + kDayMs;
    }

    PeerRecord stored() { return load_peers(*settings).at(0); }

    // Ratings on B: one row per track, for tracks both devices hold (tracks_updated on A).
    void rate_on_b(int n) {
        b.stats->locked([&](sqlite::Connection& c) {
            c.exec("BEGIN");
            for (int i = 0; i < n; ++i) sync::on_rating_changed(c, *b.ctx, "/b/" + std::to_string(i) + ".flac", 1 + i % 5);
            c.exec("COMMIT");
        });
    }

    // A play of "/a/0.flac" here, as the statistics record one, each a little later than the one before.
    void play_here() {
        const auto start = started_ + std::chrono::minutes(2 * ++played_);
        stats_a->locked([&](sqlite::Connection& c) {
            auto& sc = *sync::sync_context();
            sync::on_play_started(c, sc, "/a/0.flac", rfc3339_utc(start));
            sync::on_play_ended(c, sc, "/a/0.flac", false, false, 30.0);
            c.prepare("INSERT INTO play_sessions (path, started_at, ended_at, played_duration) "
                      "VALUES ('/a/0.flac', ?1, ?2, 30.0)")
                .bind_all(rfc3339_utc(start), rfc3339_utc(start + std::chrono::seconds(30)))
                .run();
        });
    }
    // A backup of this device's statistics as they stand, in a folder of its own.
    std::unique_ptr<test::TempDir> copy_of_own_store() {
        auto copy = std::make_unique<test::TempDir>();
        stats_a->locked([&](sqlite::Connection& c) {
            c.prepare("VACUUM INTO ?1").bind(1, (copy->path() / "stats.db").string()).run();
        });
        return copy;
    }
    // This device's statistics replaced by the copy in `folder`, as a store put back there.
    void put_back(const test::TempDir& folder) {
        stats_a = stats::create_stats_database(folder.path(), {.start_maintenance = false, .build_query_structures = false});
        ctx.stats = stats_a;
    }
    std::int64_t own_plays(stats::StatsDatabase& db) {
        return count(db, "SELECT plays FROM sync_counters WHERE track_key = 'key-0' AND device_id = '" +
                             sync::sync_context()->device_id + "'");
    }

    Timestamp started_ = now_utc() - std::chrono::hours(1);
    int played_ = 0;
    test::TempDir dir;
    std::shared_ptr<secrets::MemoryCredentialStore> store = std::make_shared<secrets::MemoryCredentialStore>();
    std::shared_ptr<settings::SettingsDatabase> settings =
        std::make_shared<settings::SettingsDatabase>(settings::SettingsDatabase::open(dir.path()));
    std::shared_ptr<stats::StatsDatabase> stats_a =
        stats::create_stats_database(dir.path() / "a", {.start_maintenance = false, .build_query_structures = false});
    PeerSyncContext ctx;
    std::vector<std::string> changed;
    PeerB b;
};

TEST_F(PeerSyncRun, PullsInPagesOf500AndPushesItsOwnFeed) {
    add_tracks(*b.stats, "b", 1200);
    add_tracks(*stats_a, "a", 1200);  // the same keys: every rating lands on a track here
    rate_on_b(1200);
    ASSERT_EQ(count(*b.stats, "SELECT COUNT(*) FROM sync_ratings"), 1200);
    // This device's own feed: 700 tags, pushed as 500 and 200.
    stats_a->locked([&](sqlite::Connection& c) {
        c.exec("BEGIN");
        for (int i = 0; i < 700; ++i) sync::on_tag_changed(c, *sync::sync_context(), "/a/" + std::to_string(i) + ".flac", "jazz", false);
        c.exec("COMMIT");
    });

    auto report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(report.pulled, 1200u);
    EXPECT_EQ(report.tracks_updated, 1200u);
    EXPECT_EQ(changed, std::vector<std::string>{"synced"});
    // The push carries this device's whole feed: its tags and the ratings it has just
    // taken over (the feed passes on what it learned), in pages of 500.
    const auto own = count(*stats_a, std::string("SELECT COUNT(*) FROM ") + kFeedSeqs);
    ASSERT_GE(own, 1900);
    std::vector<std::size_t> pages;
    for (auto left = own; left > 0; left -= 500) pages.push_back(static_cast<std::size_t>(std::min<std::int64_t>(left, 500)));
    EXPECT_EQ(report.pushed, static_cast<std::uint64_t>(own));
    {
        std::lock_guard lock(b.mutex);
        // Three pages (500, 500, 200), each asked from the cursor the one before ended at.
        ASSERT_EQ(b.pulls.size(), 3u);
        EXPECT_EQ(b.pulls[0], std::make_pair(std::int64_t{0}, std::int64_t{500}));
        EXPECT_EQ(b.pulls[1], std::make_pair(nth_seq(*b.stats, 500), std::int64_t{500}));
        EXPECT_EQ(b.pulls[2], std::make_pair(nth_seq(*b.stats, 1000), std::int64_t{500}));
        EXPECT_EQ(b.pushes, pages);
    }
    const auto after = stored();
    EXPECT_EQ(after.feed_in, b.feed_id());
    EXPECT_EQ(after.cursor_in, nth_seq(*b.stats, 1200));
    EXPECT_EQ(after.cursor_out, nth_seq(*stats_a, static_cast<int>(own)));
    EXPECT_FALSE(after.feed_out.empty());
    EXPECT_TRUE(after.last_sync.has_value());
    EXPECT_EQ(after.last_error, std::nullopt);
    EXPECT_EQ(count(*stats_a, "SELECT COUNT(*) FROM track_stats WHERE rating > 0"), 1200);
    EXPECT_EQ(count(*b.stats, "SELECT COUNT(*) FROM sync_tags WHERE tag = 'jazz'"), 700);

    // B passes on the tags it took over; taking them back changes nothing here, so this
    // device has nothing new to send.
    report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(report.pulled, 700u);
    EXPECT_EQ(report.pushed, 0u);
    const auto settled = stored();

    // Nothing new at all: one empty pull from the stored cursor, no post.
    {
        std::lock_guard lock(b.mutex);
        b.pulls.clear();
        b.pushes.clear();
    }
    changed.clear();
    report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(report.pulled + report.pushed, 0u);
    EXPECT_EQ(changed, std::vector<std::string>{"status"});
    {
        std::lock_guard lock(b.mutex);
        ASSERT_EQ(b.pulls.size(), 1u);
        EXPECT_EQ(b.pulls[0].first, settled.cursor_in);
        EXPECT_TRUE(b.pushes.empty());
    }
    EXPECT_EQ(stored().cursor_out, after.cursor_out);
}

// A play on B that a run saw begin and the next one sees end, stopped part way (neither
// skipped nor heard to the end): its counts came with the first run, so the second brings
// only the play for the history and its listening time. The windows must still be told
// to show them.
TEST_F(PeerSyncRun, APlayEndingBetweenRunsIsShownHereThoughItsCountsCameBefore) {
    add_tracks(*b.stats, "b", 1);
    add_tracks(*stats_a, "a", 1);
    const std::string started = "2026-01-02T10:00:00Z";
    b.stats->locked([&](sqlite::Connection& c) { sync::on_play_started(c, *b.ctx, "/b/0.flac", started); });
    auto report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(count(*stats_a, "SELECT play_count FROM track_stats"), 1);
    EXPECT_EQ(changed, std::vector<std::string>{"synced"});

    b.stats->locked([&](sqlite::Connection& c) {
        sync::on_play_ended(c, *b.ctx, "/b/0.flac", false, false, 95.0);
        auto st = c.prepare(
            "INSERT INTO play_sessions (path, started_at, ended_at, played_duration, uuid, sync_seq) "
            "VALUES ('/b/0.flac', ?1, '2026-01-02T10:01:35Z', 95.0, 'play-on-b', ?2)");
        st.bind_all(started, sync::next_seq(c));
        st.run();
    });
    changed.clear();
    report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(count(*stats_a, "SELECT COUNT(*) FROM play_sessions WHERE uuid = 'play-on-b' AND path = '/a/0.flac'"), 1);
    EXPECT_EQ(count(*stats_a, "SELECT CAST(total_play_time AS INTEGER) FROM track_stats"), 95);
    EXPECT_EQ(changed, std::vector<std::string>{"synced"});

    // Nothing new to show: the same play passed on again, and a play of a track missing
    // here, which waits for it.
    b.stats->locked([&](sqlite::Connection& c) {
        c.exec("UPDATE play_sessions SET sync_seq = " + std::to_string(sync::next_seq(c)));
        c.exec("INSERT INTO track_stats (path, audio_hash) VALUES ('/b/only-here.flac', 'key-b-only')");
        auto st = c.prepare(
            "INSERT INTO play_sessions (path, started_at, ended_at, played_duration, uuid, sync_seq) "
            "VALUES ('/b/only-here.flac', '2026-01-02T11:00:00Z', '2026-01-02T11:01:00Z', 60.0, 'waits', ?1)");
        st.bind(1, sync::next_seq(c));
        st.run();
    });
    changed.clear();
    report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(report.pulled, 2u);
    EXPECT_EQ(count(*stats_a, "SELECT COUNT(*) FROM play_sessions"), 1);
    EXPECT_EQ(count(*stats_a, "SELECT COUNT(*) FROM sync_pending WHERE uuid = 'waits'"), 1);
    EXPECT_EQ(changed, std::vector<std::string>{"status"});
}

// The user removes the device, or pairs it anew, while a run with it is under way: the run
// stops at once. Nothing more of the device's feed is taken in, none of this device's
// statistics go out to it, and the new pairing's record keeps its own positions.
TEST_F(PeerSyncRun, ARunStopsWhenItsPairingEndsWhileItRuns) {
    add_tracks(*b.stats, "b", 1200);
    add_tracks(*stats_a, "a", 1200);
    rate_on_b(1200);
    stats_a->locked([&](sqlite::Connection& c) {
        for (int i = 0; i < 10; ++i) sync::on_tag_changed(c, *sync::sync_context(), "/a/" + std::to_string(i) + ".flac", "jazz", false);
    });
    const PeerRecord first = stored();
    PeerRecord again = first;
    again.incoming_hash = sha256_hex("the new pairing's token");
    again.paired_at = "2026-02-01T00:00:00+00:00";
    struct Case {
        const char* change;
        std::function<void()> make;
        std::size_t peers_after;
    };
    const std::vector<Case> cases = {
        {"removed", [&] { ASSERT_TRUE(remove_peer(*settings, "peer-b")); }, 0},
        {"paired anew", [&] { ASSERT_TRUE(upsert_peer_record(*settings, again)); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        ASSERT_TRUE(upsert_peer_record(*settings, first));
        ASSERT_TRUE(secrets::store_secret("peer.peer-b", b.token));
        {
            std::lock_guard lock(b.mutex);
            b.pulls.clear();
            b.pushes.clear();
        }
        b.on_first_pull = c.make;
        auto report = run_peer_sync(ctx, "peer-b");
        EXPECT_FALSE(report.ok);
        EXPECT_EQ(report.error.value_or(""), "Gerät nicht gekoppelt");
        {
            std::lock_guard lock(b.mutex);
            EXPECT_EQ(b.pulls.size(), 1u);
            EXPECT_TRUE(b.pushes.empty());
        }
        EXPECT_EQ(count(*stats_a, "SELECT COUNT(*) FROM track_stats WHERE rating > 0"), 0);
        const auto peers = load_peers(*settings);
        ASSERT_EQ(peers.size(), c.peers_after);
        if (!peers.empty()) {
            EXPECT_EQ(peers[0].incoming_hash, again.incoming_hash);
            EXPECT_EQ(peers[0].cursor_in, 0);
            EXPECT_EQ(peers[0].feed_in, "");
            EXPECT_EQ(peers[0].cursor_out, 0);
            EXPECT_EQ(peers[0].last_error, std::nullopt);
        }
    }
}

// The device is paired anew while it takes in a pushed page (its statistics started over,
// its id kept): what the run learns of that page is about the old pairing. The new record
// keeps its own positions, so the device is sent this device's whole feed, and the run ends.
TEST_F(PeerSyncRun, APairingRenewedDuringAPushKeepsItsOwnPositions) {
    add_tracks(*stats_a, "a", 10);
    stats_a->locked([&](sqlite::Connection& c) {
        for (int i = 0; i < 10; ++i) sync::on_rating_changed(c, *sync::sync_context(), "/a/" + std::to_string(i) + ".flac", 3);
    });
    PeerRecord again = stored();
    again.incoming_hash = sha256_hex("the new pairing's token");
    again.paired_at = "2026-02-01T00:00:00+00:00";
    b.on_push = [&] {
        b.on_push = nullptr;
        ASSERT_TRUE(upsert_peer_record(*settings, again));
    };
    const auto report = run_peer_sync(ctx, "peer-b");
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.error.value_or(""), "Gerät nicht gekoppelt");
    const auto now = stored();
    EXPECT_EQ(now.incoming_hash, again.incoming_hash);
    EXPECT_EQ(now.cursor_out, 0);
    EXPECT_EQ(now.feed_out, "");
    EXPECT_EQ(now.last_error, std::nullopt);
    EXPECT_EQ(now.last_sync, std::nullopt);
}

// "Sync now" pressed while the loop exchanges with one device runs as soon as that exchange
// ends, before the loop goes on to the next device of its pass.
TEST_F(PeerSyncRun, SyncNowDuringAPassRunsRightAfterTheExchangeUnderWay) {
    PeerRecord z = stored();
    z.device_id = "peer-z";  // no token: its exchange ends at once, with "Zugang fehlt"
    z.name = "Z";
    ASSERT_TRUE(upsert_peer_record(*settings, z));
    // At the end of each exchange: whether the loop has been to Z yet.
    std::mutex m;
    std::condition_variable cv;
    std::vector<bool> z_done;
    ctx.on_changed = [&](const std::string&) {
        const auto peers = load_peers(*settings);
        std::lock_guard lock(m);
        z_done.push_back(peers.at(1).last_error.has_value());
        cv.notify_all();
    };
    std::promise<void> in_b, release;
    auto released = release.get_future().share();
    b.on_first_pull = [&] {
        in_b.set_value();
        released.wait();
    };
    ASSERT_TRUE(ctx.wake->send(1));  // the first pass at once
    std::thread loop([&] { peer_sync_loop(ctx); });
    in_b.get_future().wait();
    SyncReport now;
    std::thread pressed([&] { now = run_peer_sync(ctx, "peer-b"); });
    EXPECT_TRUE(test::wait_until([&] { return ctx.sync_lock.waiting() == 1; }));
    release.set_value();
    pressed.join();
    {
        std::unique_lock lock(m);
        EXPECT_TRUE(cv.wait_for(lock, test::kPatience, [&] { return z_done.size() == 3; }));
    }
    ctx.wake->close();
    loop.join();
    EXPECT_TRUE(now.ok) << now.error.value_or("");
    EXPECT_EQ(z_done, (std::vector<bool>{false, false, true}));
}

// A page of rows too long for what the receiver takes in one request goes out in smaller
// pages, each within it, and together they carry the whole feed.
TEST_F(PeerSyncRun, PushedPagesStayWithinTheReceiversLimit) {
    add_tracks(*stats_a, "a", 700);
    const std::string tag(60, 't');
    stats_a->locked([&](sqlite::Connection& c) {
        c.exec("BEGIN");
        for (int i = 0; i < 700; ++i) sync::on_tag_changed(c, *sync::sync_context(), "/a/" + std::to_string(i) + ".flac", tag, false);
        c.exec("COMMIT");
    });
    const auto own = count(*stats_a, std::string("SELECT COUNT(*) FROM ") + kFeedSeqs);
    const auto whole = stats_a->locked([&](sqlite::Connection& c) {
        return sync::serialize_change_set(sync::build_change_set(c, sync::sync_context()->device_id, 0, kSyncPageSize),
                                          sync::KeyOrder::Declaration);
    });
    ctx.page_bytes = 16 * 1024;
    ASSERT_GT(whole.size(), 4 * ctx.page_bytes);

    auto report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(report.pushed, static_cast<std::uint64_t>(own));
    EXPECT_EQ(count(*b.stats, "SELECT COUNT(*) FROM sync_tags WHERE tag = '" + tag + "'"), 700);
    EXPECT_EQ(stored().cursor_out, nth_seq(*stats_a, static_cast<int>(own)));
    std::lock_guard lock(b.mutex);
    ASSERT_GT(b.push_bytes.size(), 4u);
    for (const auto bytes : b.push_bytes) EXPECT_LE(bytes, ctx.page_bytes);

    // A row that alone is longer than the limit cannot go out at all.
    const auto single = stats_a->locked([&](sqlite::Connection& c) {
        return build_push_page(c, sync::sync_context()->device_id, 0, 100);
    });
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error(), kRowTooLargeText);
}

TEST_F(PeerSyncRun, EachPageMovesTheCursorAndAChangedFeedStartsOver) {
    add_tracks(*b.stats, "b", 1200);
    rate_on_b(1200);
    // A page boundary between two rows of one key: the rating of track 499 ends the first
    // page (the ratings of track i at 2i + 2), its tag at 1001 opens the second.
    b.stats->locked([&](sqlite::Connection& c) {
        sync::on_tag_changed(c, *b.ctx, "/b/499.flac", "rock", false);
        c.exec("UPDATE sync_ratings SET seq = 2 * CAST(substr(track_key, 5) AS INTEGER) + 2");
        c.exec("UPDATE sync_tags SET seq = 1001");
        c.exec("UPDATE sync_meta SET value = '2402' WHERE key = 'seq'");
    });
    ASSERT_EQ(count(*b.stats, "SELECT COUNT(*) FROM sync_counters"), 0);
    auto report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(report.pulled, 1201u);
    {
        std::lock_guard lock(b.mutex);
        ASSERT_EQ(b.pulls.size(), 3u);
        EXPECT_EQ(b.pulls[0].first, 0);
        EXPECT_EQ(b.pulls[1].first, 1000);  // after the rating of track 499
        EXPECT_EQ(b.pulls[2].first, 1998);  // its tag and 499 ratings later
    }
    EXPECT_EQ(count(*stats_a, "SELECT COUNT(*) FROM sync_tags WHERE track_key = 'key-499' AND tag = 'rock'"), 1);
    EXPECT_EQ(count(*stats_a, "SELECT rating FROM sync_ratings WHERE track_key = 'key-499'"), 1 + 499 % 5);

    // A restarted feed on B is read again from the start although the cursor stands high.
    b.stats->locked([&](sqlite::Connection& c) { c.exec("DELETE FROM sync_meta WHERE key = 'feed_id:peer-b'"); });
    b.forget_pulls();
    report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(b.first_pull(), std::optional<std::int64_t>(0));
    EXPECT_EQ(stored().feed_in, b.feed_id());
}

// B greets with the feed A read, then answers from a new one (restarted in between with a
// store put back, numbering from below A's cursor): A reads the new feed from the start.
TEST_F(PeerSyncRun, AFeedRenewedAfterTheGreetingIsReadFromTheStart) {
    add_tracks(*b.stats, "b", 30);
    add_tracks(*stats_a, "b", 30);
    rate_on_b(30);
    auto report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    ASSERT_GE(stored().cursor_in, 30);
    b.hello_feed = b.feed_id();
    b.stats->locked([&](sqlite::Connection& c) {
        c.exec("DELETE FROM sync_meta WHERE key = 'feed_id:peer-b'");
        c.exec("UPDATE sync_meta SET value = '0' WHERE key = 'seq'");
        c.exec("DELETE FROM sync_ratings WHERE seq > 0");
        sync::on_rating_changed(c, *b.ctx, "/b/7.flac", 5);
    });
    report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(count(*stats_a, "SELECT rating FROM sync_ratings WHERE track_key = 'key-7'"), 5);
    EXPECT_EQ(stored().feed_in, b.feed_id());
    EXPECT_LT(stored().cursor_in, 30);
}

// A's statistics store starts anew (its file set aside as broken, or deleted) while the list
// of paired devices stays: what A had read of B is gone with it, so B's feed is read again
// from the start rather than from where the lost store stood.
TEST_F(PeerSyncRun, AStoreStartedAnewHereReadsThePeersFeedAgain) {
    add_tracks(*b.stats, "b", 30);
    add_tracks(*stats_a, "b", 30);
    add_tracks(*stats_a, "a", 5);
    rate_on_b(30);
    stats_a->locked([&](sqlite::Connection& c) { sync::on_rating_changed(c, *sync::sync_context(), "/a/1.flac", 4); });
    auto report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    ASSERT_GE(stored().cursor_in, 30);
    ASSERT_FALSE(stored().feed_out.empty());
    ASSERT_EQ(count(*stats_a, "SELECT COUNT(*) FROM sync_ratings WHERE track_key LIKE 'key-%'"), 30);

    // The new store: no feed rows, no feed of its own yet, the same device.
    stats_a->locked([&](sqlite::Connection& c) {
        c.exec("DELETE FROM sync_ratings");
        c.exec("DELETE FROM sync_meta WHERE substr(key, 1, 8) = 'feed_id:'");
    });
    b.forget_pulls();
    report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(b.first_pull(), std::optional<std::int64_t>(0));
    EXPECT_EQ(count(*stats_a, "SELECT COUNT(*) FROM sync_ratings WHERE track_key LIKE 'key-%'"), 30);

    // With its own feed unchanged, the next run goes on from its cursor.
    b.forget_pulls();
    const auto cursor = stored().cursor_in;
    report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(b.first_pull(), std::optional<std::int64_t>(cursor));
}

TEST_F(PeerSyncRun, ARefusedPushKeepsThePullAndTheLastAcceptedPage) {
    add_tracks(*b.stats, "b", 10);
    add_tracks(*stats_a, "a", 1100);
    rate_on_b(10);
    stats_a->locked([&](sqlite::Connection& c) {
        for (int i = 0; i < 1100; ++i)
            sync::on_tag_changed(c, *sync::sync_context(), "/a/" + std::to_string(i) + ".flac", "t" + std::to_string(i), false);
    });
    b.refuse_push_after = 1;
    auto report = run_peer_sync(ctx, "peer-b");
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.error, "HTTP 500: Platte voll");
    EXPECT_EQ(report.pulled, 10u);
    EXPECT_EQ(report.pushed, 500u);
    const auto after = stored();
    EXPECT_EQ(after.cursor_in, nth_seq(*b.stats, 10));
    EXPECT_EQ(after.cursor_out, nth_seq(*stats_a, 500));
    EXPECT_EQ(after.last_error, "HTTP 500: Platte voll");
    EXPECT_EQ(after.last_sync, std::nullopt);

    // A peer that keeps saying "more" without its cursor moving ends the run.
    b.refuse_push_after = -1;
    b.stuck = true;
    report = run_peer_sync(ctx, "peer-b");
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.error, "Gegenstelle kommt im Änderungsprotokoll nicht weiter");

    // Nor does an empty page that says "more" move on, whatever cursor it names.
    b.stuck = false;
    b.creeping = true;
    const auto pulls_before = b.pulls.size();
    report = run_peer_sync(ctx, "peer-b");
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.error, "Gegenstelle kommt im Änderungsprotokoll nicht weiter");
    EXPECT_EQ(b.pulls.size(), pulls_before + 1);
}

// B is a desktop with a long history, passed on from a phone too; this device holds few of
// its tracks, so most of B's plays would wait here, more than one device may leave waiting.
// The run still takes every page and the plays of the tracks held here, pushes this
// device's own rows, says why rows were left out, and the next run goes on from there.
TEST_F(PeerSyncRun, ALongHistoryOfTracksMissingHereStillSyncsBothWays) {
    struct Bounds {
        sync::ParkingBounds& held = sync::sync_context()->parking;
        sync::ParkingBounds before = held;
        ~Bounds() { held = before; }
    } bounds;
    bounds.held = {600, std::int64_t{1} << 30};
    add_tracks(*b.stats, "b", 1600);
    add_tracks(*stats_a, "a", 100);
    sync::ChangeSet history;
    history.device_id = "phone";
    for (int i = 0; i < 1500; ++i) {
        const int track = i % 15 == 0 ? i / 15 : 100 + i;  // one play in 15 of a track held here
        const auto at = "2024-01-01T10:00:00Z";
        history.sessions.push_back({"play-" + std::to_string(i), "key-" + std::to_string(track), "phone",
                                    "/p/" + std::to_string(track) + ".flac", at, at, 30});
    }
    b.stats->locked([&](sqlite::Connection& c) { sync::apply_change_set(c, *b.ctx, history); });
    const auto history_end =
        b.stats->locked([](sqlite::Connection& c) { return sync::build_change_set(c, "peer-b", 0, 1'000'000).seq_to; });
    stats_a->locked([&](sqlite::Connection& c) {
        for (int i = 0; i < 3; ++i) sync::on_tag_changed(c, *sync::sync_context(), "/a/" + std::to_string(i) + ".flac", "mine", false);
    });

    auto report = run_peer_sync(ctx, "peer-b");
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.error,
              "Zu viele wartende Einträge von diesem Gerät: höchstens 600 Einträge und 1024 MiB für Titel, die hier fehlen");
    EXPECT_EQ(report.pulled, 1500u);
    EXPECT_GE(report.pushed, 3u);
    EXPECT_EQ(count(*b.stats, "SELECT COUNT(*) FROM sync_tags WHERE tag = 'mine'"), 3);
    EXPECT_EQ(count(*stats_a, "SELECT COUNT(*) FROM play_sessions"), 100);
    EXPECT_EQ(count(*stats_a, "SELECT COUNT(*) FROM sync_pending WHERE parked_by = 'peer-b'"), 600);
    EXPECT_EQ(stored().last_error, report.error);
    const auto read_to = stored().cursor_in;
    EXPECT_EQ(read_to, history_end);

    // A new play on B of a track held here comes in; nothing before it is read again.
    stats_a->locked([&](sqlite::Connection& c) { sync::on_tag_changed(c, *sync::sync_context(), "/a/5.flac", "later", false); });
    history.sessions = {{"play-new", "key-7", "phone", "/p/7.flac", "2024-01-02T10:00:00Z", "2024-01-02T10:00:00Z", 30}};
    b.stats->locked([&](sqlite::Connection& c) { sync::apply_change_set(c, *b.ctx, history); });
    b.forget_pulls();
    report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_GT(b.first_pull().value_or(0), 0);
    EXPECT_EQ(count(*stats_a, "SELECT COUNT(*) FROM play_sessions"), 101);
    EXPECT_EQ(count(*b.stats, "SELECT COUNT(*) FROM sync_tags WHERE tag = 'later'"), 1);
}

// Values here that no writer of this version stores (a rating that is none at all or a
// word, a rating time as a number, a length as text) are read as absent: B's pages still go
// in whole, with B's ratings and plays of those tracks, instead of every run failing at the
// first page that names such a track.
TEST_F(PeerSyncRun, UnreadableValuesHereDoNotStopTheExchange) {
    add_tracks(*stats_a, "a", 4);
    add_tracks(*b.stats, "b", 4);
    rate_on_b(4);
    b.stats->locked([&](sqlite::Connection& c) {
        c.exec("UPDATE track_stats SET play_count = 1, total_play_time = 100 WHERE audio_hash = 'key-3'");
        c.exec("INSERT INTO play_sessions (path, started_at, ended_at, played_duration) VALUES ('/b/3.flac', "
               "'2026-03-01T10:00:00+00:00', '2026-03-01T10:01:40+00:00', 100)");
        sync::adopt_existing_counters(c, *b.ctx);
    });
    stats_a->locked([&](sqlite::Connection& c) {
        c.exec("UPDATE track_stats SET rating = NULL WHERE audio_hash = 'key-0'");
        c.exec("UPDATE track_stats SET rating = 'vier' WHERE audio_hash = 'key-1'");
        c.exec("UPDATE track_stats SET rating = 3, rating_updated_at = 1700000000 WHERE audio_hash = 'key-2'");
        c.exec("UPDATE track_stats SET duration = '3:20' WHERE audio_hash = 'key-3'");
    });
    const auto report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    stats_a->locked([&](sqlite::Connection& c) {
        auto st = c.prepare("SELECT typeof(rating) || ':' || rating FROM track_stats ORDER BY audio_hash");
        std::vector<std::string> ratings;
        while (st.step()) ratings.push_back(st.text(0));
        EXPECT_EQ(ratings, (std::vector<std::string>{"integer:1", "integer:2", "integer:3", "integer:4"}));
    });
    EXPECT_EQ(count(*stats_a, "SELECT play_count FROM track_stats WHERE audio_hash = 'key-3'"), 1);
    EXPECT_EQ(count(*stats_a, "SELECT COUNT(*) FROM play_sessions WHERE path = '/a/3.flac'"), 1);
}

// B's play totals of a track carry a time its clock cannot have read right: a first play in
// 1970 (a board without a clock before its first time sync), a last play a year ahead. The
// plays are real all the same: they count here, without the impossible time.
TEST_F(PeerSyncRun, PlayTotalsWithAnImpossibleTimeCountWithoutIt) {
    add_tracks(*stats_a, "b", 2);
    const auto now = now_utc();
    b.stats->locked([&](sqlite::Connection& c) {
        auto put = [&](const char* key, std::int64_t plays, std::string first, std::string last) {
            c.prepare("INSERT INTO sync_counters (track_key, device_id, plays, skips, completes, play_time, "
                      "first_played, last_played, seq) VALUES (?1, 'peer-b', ?2, 0, ?2, 100.0 * ?2, ?3, ?4, ?5)")
                .bind_all(key, plays, first, last, sync::next_seq(c))
                .run();
        };
        put("key-0", 7, "1970-01-01T00:00:05+00:00", rfc3339_utc(now - std::chrono::hours(1)));
        put("key-1", 3, rfc3339_utc(now - std::chrono::hours(2)), rfc3339_utc(now + std::chrono::days(400)));
    });
    const auto report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(count(*stats_a, "SELECT play_count FROM track_stats WHERE audio_hash = 'key-0'"), 7);
    EXPECT_EQ(count(*stats_a, "SELECT play_count FROM track_stats WHERE audio_hash = 'key-1'"), 3);
    EXPECT_EQ(count(*stats_a, "SELECT COUNT(*) FROM track_stats WHERE first_played LIKE '1970%' OR "
                              "last_played > '" + rfc3339_utc(now + std::chrono::days(2)) + "'"),
              0);
    EXPECT_EQ(count(*stats_a, "SELECT COUNT(*) FROM track_stats WHERE audio_hash = 'key-0' AND last_played IS NOT NULL "
                              "AND first_played IS NULL"),
              1);
}

// This device's store was put back from an older copy: it counts 2 plays of a track that B
// saw it count 5 of. B keeps the larger count, so the plays made here after the restore would
// stay unseen there until they passed it. The first exchange under the store's new feed takes
// the count B holds for this device back; later ones, the feed known there, leave this
// device's own rows to itself (a count lowered here by the user is not raised again).
TEST_F(PeerSyncRun, AStorePutBackFromAnOlderCopyTakesBackItsOwnPlaysFromThePeer) {
    const auto self = sync::sync_context()->device_id;
    add_tracks(*stats_a, "a", 1);
    stats_a->locked([&](sqlite::Connection& c) {
        c.exec("UPDATE track_stats SET play_count = 2 WHERE audio_hash = 'key-0'");
        c.prepare("INSERT INTO sync_counters (track_key, device_id, plays, seq) VALUES ('key-0', ?1, 2, ?2)")
            .bind_all(self, sync::next_seq(c))
            .run();
    });
    auto put_on_b = [&](const std::string& device, std::int64_t plays) {
        b.stats->locked([&](sqlite::Connection& c) {
            c.prepare("INSERT INTO sync_counters (track_key, device_id, plays, seq) VALUES ('key-0', ?1, ?2, ?3) "
                      "ON CONFLICT(track_key, device_id) DO UPDATE SET plays = excluded.plays, seq = excluded.seq")
                .bind_all(device, plays, sync::next_seq(c))
                .run();
        });
    };
    put_on_b(self, 5);
    put_on_b("peer-b", 1);
    const auto own_plays = [&](stats::StatsDatabase& db) {
        return count(db, "SELECT plays FROM sync_counters WHERE track_key = 'key-0' AND device_id = '" + self + "'");
    };

    auto report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(own_plays(*stats_a), 5);
    EXPECT_EQ(count(*stats_a, "SELECT play_count FROM track_stats WHERE audio_hash = 'key-0'"), 6);

    // A play here after the restore reaches B.
    stats_a->locked([&](sqlite::Connection& c) {
        sync::on_play_started(c, *sync::sync_context(), "/a/0.flac", rfc3339_utc(now_utc()));
    });
    report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(own_plays(*b.stats), 6);

    // With the feed known there, B's copy of this device's rows is an echo, not news.
    put_on_b(self, 9);
    report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(own_plays(*stats_a), 6);
}

// The same store put back: the plays and thumbs made here since the copy, which B holds as
// this device's, come back once each, beside the counts taken back above. With the store's
// feed known there, B's copies of this device's rows are echoes and are left alone (a play
// the user removed here does not return).
TEST_F(PeerSyncRun, AStorePutBackFromAnOlderCopyTakesBackItsOwnPlaysAndThumbsOnce) {
    const auto self = sync::sync_context()->device_id;
    add_tracks(*stats_a, "a", 1);
    add_tracks(*b.stats, "b", 1);
    const auto now = now_utc();
    const auto on_b = [&](const std::string& sql, const std::string& uuid, int minutes_ago) {
        b.stats->locked([&](sqlite::Connection& c) {
            c.prepare(sql)
                .bind_all(rfc3339_utc(now - std::chrono::minutes(minutes_ago)),
                          rfc3339_utc(now - std::chrono::minutes(minutes_ago - 1)), uuid, self, sync::next_seq(c))
                .run();
        });
    };
    const std::string session =
        "INSERT INTO play_sessions (path, started_at, ended_at, played_duration, uuid, origin_device, sync_seq, "
        "sync_key) VALUES ('/b/0.flac', ?1, ?2, 30.0, ?3, ?4, ?5, 'key-0')";
    const std::string thumb =
        "INSERT INTO track_feedback (path, thumb, created_at, note, uuid, origin_device, sync_seq, sync_key) "
        "VALUES ('/b/0.flac', 'up', ?1, 'heard ' || ?2, ?3, ?4, ?5, 'key-0')";
    on_b(session, "own-1", 30);
    on_b(session, "own-2", 20);
    on_b(thumb, "own-thumb", 15);
    const auto here = [&](const std::string& table, const std::string& uuid) {
        return count(*stats_a, "SELECT COUNT(*) FROM " + table + " WHERE uuid = '" + uuid + "' AND path = '/a/0.flac'");
    };

    auto report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(here("play_sessions", "own-1"), 1);
    EXPECT_EQ(here("play_sessions", "own-2"), 1);
    EXPECT_EQ(here("track_feedback", "own-thumb"), 1);
    // The events are history: the track's counts come from the counter rows alone.
    EXPECT_EQ(count(*stats_a, "SELECT COALESCE(play_count, 0) FROM track_stats WHERE path = '/a/0.flac'"), 0);
    // Sent back to B with this feed, they are known there by their ids.
    EXPECT_EQ(count(*b.stats, "SELECT COUNT(*) FROM play_sessions WHERE uuid LIKE 'own-%'"), 2);

    on_b(session, "own-3", 10);
    report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(count(*stats_a, "SELECT COUNT(*) FROM play_sessions WHERE uuid LIKE 'own-%'"), 2);
    EXPECT_EQ(here("play_sessions", "own-3"), 0);
}

// The user puts back last month's copy of the data folder by hand: the statistics store and
// the paired devices' positions of that time, while B has read this device's feed further
// and holds the plays made since. B, reading on from its place, learns of a new feed and
// reads it from the start; this device then takes back from B what the copy lacks, and the
// plays made after that reach B with the counts on top of those B had seen.
TEST_F(PeerSyncRun, ADataFolderPutBackByHandStartsAFeedThePeerReadsFromItsStart) {
    const auto self = sync::sync_context()->device_id;
    add_tracks(*stats_a, "a", 1);
    add_tracks(*b.stats, "b", 1);
    PeerApiContext served;
    // B reads this device's feed from `since` through the answering side, as its runs do.
    const auto pull_by_b = [&](std::int64_t since) {
        served.stats_handle = stats_a;
        auto body = handle_sync_pull(served, *sync::sync_context(), since, 500);
        EXPECT_TRUE(body) << (body ? "" : body.error());
        return body ? sync::deserialize_change_set(body.value()) : sync::ChangeSet{};
    };

    play_here();
    play_here();
    auto report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    const auto record_then = stored();
    const auto copy = copy_of_own_store();

    play_here();
    play_here();
    report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    const auto old_feed = pull_by_b(0);
    ASSERT_EQ(old_feed.sessions.size(), 4u);
    ASSERT_EQ(own_plays(*b.stats), 4);

    // The copy put back, store and positions alike.
    put_back(*copy);
    ASSERT_TRUE(upsert_peer_record(*settings, record_then));
    ASSERT_EQ(own_plays(*stats_a), 2);

    const auto page = pull_by_b(old_feed.seq_to);
    EXPECT_NE(page.feed_id, old_feed.feed_id);
    EXPECT_TRUE(page.sessions.empty());
    // Every device that read as far learns of the same new feed.
    EXPECT_EQ(pull_by_b(old_feed.seq_to).feed_id, page.feed_id);

    report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(count(*stats_a, "SELECT COUNT(*) FROM play_sessions WHERE path = '/a/0.flac'"), 4);
    EXPECT_EQ(own_plays(*stats_a), 4);
    play_here();
    report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(count(*stats_a, "SELECT COUNT(*) FROM play_sessions WHERE path = '/a/0.flac'"), 5);
    EXPECT_EQ(own_plays(*stats_a), 5);
    EXPECT_EQ(own_plays(*b.stats), 5);
    EXPECT_EQ(count(*b.stats, "SELECT COUNT(*) FROM play_sessions WHERE origin_device = '" + self + "'"), 5);
    // Read from its start, the new feed holds the play made after the copy.
    const auto renewed = pull_by_b(0);
    EXPECT_EQ(renewed.sessions.size(), 5u);

    // A place no feed can reach, from a device gone wrong, leaves numbers for the plays after it.
    (void)pull_by_b(std::numeric_limits<std::int64_t>::max());
    play_here();
    EXPECT_EQ(pull_by_b(renewed.seq_to).sessions.size(), 1u);
}

// Only the statistics put back from an older copy (their own disk failed), beside settings
// whose place last pushed to B lies past the copy's feed: the plays made from then on are
// pushed all the same, and the plays of the lost weeks come back from B.
TEST_F(PeerSyncRun, AStorePutBackBesideNewerSettingsStillPushesItsNewPlays) {
    add_tracks(*stats_a, "a", 1);
    add_tracks(*b.stats, "b", 1);
    play_here();
    auto report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    const auto copy = copy_of_own_store();
    play_here();
    play_here();
    report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    ASSERT_EQ(own_plays(*b.stats), 3);

    put_back(*copy);
    report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    play_here();
    report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    const auto self = sync::sync_context()->device_id;
    EXPECT_EQ(count(*b.stats, "SELECT COUNT(*) FROM play_sessions WHERE origin_device = '" + self + "'"), 4);
    EXPECT_EQ(own_plays(*b.stats), 4);
    EXPECT_EQ(count(*stats_a, "SELECT COUNT(*) FROM play_sessions WHERE path = '/a/0.flac'"), 4);
    EXPECT_EQ(own_plays(*stats_a), 4);
}

// A peer that hands out one row a page and always says "more" would keep the run, and the
// lock every other device's run and "sync now" wait for, for good. A run reads a bounded
// number of pages; the next one goes on from there.
TEST_F(PeerSyncRun, APeerTricklingRowsEndlesslyDoesNotHoldTheRun) {
    add_tracks(*stats_a, "b", 1);
    b.trickling = true;
    ctx.pull_pages = 25;
    auto report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(report.pulled, 25u);
    EXPECT_EQ(stored().cursor_in, 25);
    b.forget_pulls();
    report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(b.first_pull(), std::optional<std::int64_t>(25));
    EXPECT_EQ(stored().cursor_in, 50);

    // Rows waiting for the clocks with more pages behind them than a run reads: waiting for
    // them would keep every run from reaching past them, so the rows behind come first.
    b.trickling = false;
    add_tracks(*b.stats, "b", 1500);
    b.clock_offset_ms = 400 * kDayMs;
    rate_on_b(1500);
    ctx.pull_pages = 2;
    b.forget_pulls();
    report = run_peer_sync(ctx, "peer-b");
    EXPECT_FALSE(report.ok);
    // Past the place where they began (50), short of the feed's end.
    const auto reached = stored().cursor_in;
    EXPECT_GT(reached, 50);
    EXPECT_LT(reached, count(*b.stats, "SELECT MAX(seq) FROM sync_ratings"));
    b.forget_pulls();
    report = run_peer_sync(ctx, "peer-b");
    EXPECT_EQ(b.first_pull(), std::optional<std::int64_t>(reached));
}

// Waiting rows of other devices whose stored form cannot be read (a row that could not be
// written out is kept with an empty payload) are never sent. A run of them longer than a page
// must not hide the rows behind it, on either side, and is not read again on the next run.
TEST_F(PeerSyncRun, AFullPageOfUnreadableWaitingRowsDoesNotHoldBackTheRowsAfterIt) {
    add_tracks(*b.stats, "b", 3);
    add_tracks(*stats_a, "a", 4);
    const auto park_unreadable = [](stats::StatsDatabase& db, const char* prefix, int n) {
        db.locked([&](sqlite::Connection& c) {
            c.exec("BEGIN");
            for (int i = 0; i < n; ++i) {
                auto st = c.prepare("INSERT INTO sync_pending (uuid, kind, track_key, payload, seq) "
                                    "VALUES (?1, ?2, 'elsewhere', '', ?3)");
                st.bind(1, std::string(prefix) + std::to_string(i)).bind(2, i % 2 ? "feedback" : "session");
                st.bind(3, sync::next_seq(c));
                st.step();
            }
            c.exec("COMMIT");
        });
    };
    // Here: a tag, 1,100 unreadable rows, three tags. On B: 600 unreadable rows, three ratings.
    const auto tag = [&](int i) {
        stats_a->locked([&](sqlite::Connection& c) {
            sync::on_tag_changed(c, *sync::sync_context(), "/a/" + std::to_string(i) + ".flac", "late", false);
        });
    };
    tag(0);
    park_unreadable(*stats_a, "a", 1100);
    for (int i = 1; i < 4; ++i) tag(i);
    park_unreadable(*b.stats, "b", 600);
    rate_on_b(3);

    auto report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(report.pulled, 3u);
    EXPECT_EQ(count(*stats_a, "SELECT COUNT(*) FROM track_stats WHERE rating > 0"), 3);
    // Every sendable row of the feed here: the four tags and the three ratings just taken over.
    EXPECT_EQ(report.pushed, 7u);
    EXPECT_EQ(count(*b.stats, "SELECT COUNT(*) FROM sync_tags WHERE tag = 'late'"), 4);

    // Only the unreadable rows stand after the last tag sent: the position moves past them
    // without a post, and the next run neither reads nor sends them again.
    park_unreadable(*stats_a, "tail", 700);
    const auto last = count(*stats_a, "SELECT MAX(seq) FROM sync_pending");
    {
        std::lock_guard lock(b.mutex);
        b.pushes.clear();
    }
    report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(report.pushed, 0u);
    EXPECT_EQ(stored().cursor_out, last);
    {
        std::lock_guard lock(b.mutex);
        EXPECT_TRUE(b.pushes.empty());
    }
}

// This device's clock stands a year behind: B's plays, ratings and tags lie more than a day
// ahead of it and are refused. They are not passed over: the run says what waits and why,
// the rows behind them are taken at once, and once the clock is put right they come in.
TEST_F(PeerSyncRun, RowsDatedAheadOfThisClockWaitAndComeOnceTheClockIsRight) {
    add_tracks(*b.stats, "b", 700);
    add_tracks(*stats_a, "b", 700);
    rate_on_b(600);  // two pages, every row stamped by B's clock
    const auto now = now_utc();
    b.stats->locked([&](sqlite::Connection& c) {
        sync::on_tag_changed(c, *b.ctx, "/b/1.flac", "live", false);
        c.prepare("INSERT INTO play_sessions (path, started_at, ended_at, played_duration, uuid, sync_seq) VALUES "
                  "('/b/2.flac', ?1, ?2, 30.0, 'play-b', ?3)")
            .bind_all(rfc3339_utc(now - std::chrono::minutes(2)), rfc3339_utc(now - std::chrono::minutes(1)),
                      sync::next_seq(c))
            .run();
        // A rating made while B's clock stood right, behind them all in the feed.
        sync::on_rating_changed(c, *b.ctx, "/b/650.flac", 4);
        c.exec("UPDATE sync_ratings SET hlc = '1700000000000-000000-peer-b' WHERE track_key = 'key-650'");
    });
    if (!set_clock_a(-400 * kDayMs))
        GTEST_SKIP() << "this device's clock was installed or moved on by an earlier test of this process";

    auto report = run_peer_sync(ctx, "peer-b");
    const std::string waiting =
        "Einträge mit einer Zeit mehr als einen Tag voraus warten: 602 — bitte Datum und Uhrzeit von B und diesem "
        "Gerät prüfen";
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.error, waiting);
    EXPECT_EQ(stored().last_error, waiting);
    EXPECT_EQ(count(*stats_a, "SELECT rating FROM track_stats WHERE audio_hash = 'key-650'"), 4);
    EXPECT_EQ(count(*stats_a, "SELECT COUNT(*) FROM sync_ratings WHERE track_key != 'key-650'"), 0);
    EXPECT_EQ(count(*stats_a, "SELECT COUNT(*) FROM play_sessions WHERE uuid = 'play-b'"), 0);
    // None of them moved this device's clock.
    EXPECT_LT(sync::sync_context()->clock.current().ms, clock_a() + kDayMs);
    // The position waits before them, also on the next run while the clock is still wrong.
    EXPECT_EQ(stored().cursor_in, 0);
    b.forget_pulls();
    report = run_peer_sync(ctx, "peer-b");
    EXPECT_EQ(report.error, waiting);
    EXPECT_EQ(b.first_pull(), std::optional<std::int64_t>(0));

    ASSERT_TRUE(set_clock_a(0));
    report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(stored().last_error, std::nullopt);
    EXPECT_EQ(count(*stats_a, "SELECT COUNT(*) FROM track_stats WHERE rating > 0"), 601);
    EXPECT_EQ(count(*stats_a, "SELECT COUNT(*) FROM track_tags WHERE tag = 'live' AND deleted_at IS NULL"), 1);
    EXPECT_EQ(count(*stats_a, "SELECT COUNT(*) FROM play_sessions WHERE uuid = 'play-b'"), 1);
    const auto end = count(*b.stats, "SELECT value FROM sync_meta WHERE key = 'seq'");
    EXPECT_EQ(stored().cursor_in, end);
    b.forget_pulls();
    report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(b.first_pull(), std::optional<std::int64_t>(end));
}

// B starts a new feed in the middle of a run that found rows waiting for the clocks: the
// position that waits for them names a place in the old feed, which is gone. What is kept
// is a place in the feed stored beside it, so no row of the new feed is passed over.
TEST_F(PeerSyncRun, RowsWaitingInAFeedRenewedMidRunAreWaitedForInTheNewFeed) {
    add_tracks(*b.stats, "b", 700);
    add_tracks(*stats_a, "b", 700);
    rate_on_b(10);
    auto report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    const auto read_to = stored().cursor_in;
    ASSERT_GT(read_to, 0);

    b.clock_offset_ms = 400 * kDayMs;
    b.stats->locked([&](sqlite::Connection& c) {
        c.exec("BEGIN");
        for (int i = 10; i < 610; ++i) sync::on_rating_changed(c, *b.ctx, "/b/" + std::to_string(i) + ".flac", 2);
        c.exec("COMMIT");
    });
    const auto old_feed = b.feed_id();
    b.forget_pulls();
    b.on_pull = [&](std::size_t n) {
        if (n == 2)
            b.stats->locked([](sqlite::Connection& c) { c.exec("DELETE FROM sync_meta WHERE key = 'feed_id:peer-b'"); });
    };
    report = run_peer_sync(ctx, "peer-b");
    b.on_pull = nullptr;
    // Each waiting row counted once, though the run met the first 500 in both feeds.
    EXPECT_EQ(report.error, "Einträge mit einer Zeit mehr als einen Tag voraus warten: 600 — bitte Datum und Uhrzeit "
                            "von B und diesem Gerät prüfen");
    ASSERT_NE(b.feed_id(), old_feed);
    EXPECT_EQ(stored().feed_in, b.feed_id());
    EXPECT_EQ(stored().cursor_in, 0);
}

// The other way round: B's clock stands a year behind, so it refuses the ratings and tags
// pushed to it. This device's position waits before them, the rows behind them go out at
// once, the run says what waits, and with B's clock put right the next run delivers them.
TEST_F(PeerSyncRun, PushedRowsThePeerRefusesAsAheadOfItsClockAreSentAgain) {
    add_tracks(*b.stats, "a", 700);
    add_tracks(*stats_a, "a", 700);
    stats_a->locked([&](sqlite::Connection& c) {
        c.exec("BEGIN");
        for (int i = 0; i < 600; ++i) sync::on_rating_changed(c, *sync::sync_context(), "/a/" + std::to_string(i) + ".flac", 3);
        sync::on_tag_changed(c, *sync::sync_context(), "/a/1.flac", "live", false);
        // Made while this device's clock stood right, behind them all in the feed.
        sync::on_rating_changed(c, *sync::sync_context(), "/a/650.flac", 4);
        c.exec("UPDATE sync_ratings SET hlc = '1700000000000-000000-x' WHERE track_key = 'key-650'");
        c.exec("COMMIT");
    });
    b.clock_offset_ms = -400 * kDayMs;

    auto report = run_peer_sync(ctx, "peer-b");
    const std::string waiting =
        "Einträge mit einer Zeit mehr als einen Tag voraus warten: 601 — bitte Datum und Uhrzeit von B und diesem "
        "Gerät prüfen";
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.error, waiting);
    EXPECT_EQ(stored().last_error, waiting);
    EXPECT_EQ(count(*b.stats, "SELECT rating FROM track_stats WHERE audio_hash = 'key-650'"), 4);
    EXPECT_EQ(count(*b.stats, "SELECT COUNT(*) FROM sync_ratings WHERE track_key != 'key-650'"), 0);
    EXPECT_EQ(stored().cursor_out, 0);
    // An answer may claim more waiting rows than its page carried: no more than those count.
    b.claimed_ahead = std::numeric_limits<std::uint64_t>::max();
    report = run_peer_sync(ctx, "peer-b");
    b.claimed_ahead.reset();
    EXPECT_EQ(report.error,
              "Einträge mit einer Zeit mehr als einen Tag voraus warten: 602 — bitte Datum und Uhrzeit von B und diesem "
              "Gerät prüfen");

    b.clock_offset_ms = 0;
    report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(count(*b.stats, "SELECT COUNT(*) FROM track_stats WHERE rating > 0"), 601);
    EXPECT_EQ(count(*b.stats, "SELECT COUNT(*) FROM track_tags WHERE tag = 'live' AND deleted_at IS NULL"), 1);
    EXPECT_EQ(stored().cursor_out, count(*stats_a, "SELECT value FROM sync_meta WHERE key = 'seq'"));
    {
        std::lock_guard lock(b.mutex);
        b.pushes.clear();
    }
    report = run_peer_sync(ctx, "peer-b");
    ASSERT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(report.pushed, 0u);
}

// B answers with a page of another device's feed: its rows would speak for that device,
// so nothing of it is taken and the cursor stays.
TEST_F(PeerSyncRun, APulledPageOfAnotherDeviceIsRefused) {
    add_tracks(*b.stats, "b", 3);
    add_tracks(*stats_a, "a", 3);
    rate_on_b(3);
    b.page_device = "peer-c";
    const auto report = run_peer_sync(ctx, "peer-b");
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.error, std::string(kForeignPageText));
    EXPECT_EQ(count(*stats_a, "SELECT COUNT(*) FROM sync_ratings"), 0);
    EXPECT_EQ(stored().cursor_in, 0);
}

}  // namespace

namespace {

// B announced at the port it listens on, by an mDNS daemon of the test's own network.
struct AnnouncedB {
    explicit AnnouncedB(const PeerB& b) : avahi(dir.path(), services_of(dir, b)) {}

    test::TempDir dir;
    test::AvahiDaemon avahi;

private:
    static std::filesystem::path services_of(const test::TempDir& dir, const PeerB& b) {
        const auto services = dir.path() / "services";
        std::filesystem::create_directories(services);
        std::ofstream(services / "b.service") << test::avahi_service_group(
            "Mavelin-peer-b", "_mavelin._tcp", b.server.port(),
            {"id=peer-b", "name=B", "platform=windows", "tls_fp=" + b.fingerprint});
        return services;
    }
};

}  // namespace

// A device whose preferred port was taken when it started listens elsewhere: none of its
// stored addresses answers at the stored port, mDNS finds it at the new one, and the run
// exchanges there, not at the port it has just found to be wrong.
TEST_F(PeerSyncRun, ADeviceFoundAtANewPortIsSyncedThere) {
    MAVELIN_IN_PRIVATE_NETWORK();
    PeerB moved("0.0.0.0");
    AnnouncedB announcing(moved);
    if (!announcing.avahi.ready())
        GTEST_SKIP() << "avahi-daemon did not come up in the namespace: " << announcing.avahi.errors();
    if (discover_peers(std::chrono::seconds(3)).empty())
        GTEST_SKIP() << "avahi-daemon runs but announces nothing on the namespace's interface";

    auto record = stored();
    record.fingerprint = moved.fingerprint;
    record.https_port = 1;  // where it listened before: nothing answers there now
    ASSERT_TRUE(upsert_peer_record(*settings, record));
    add_tracks(*moved.stats, "b", 1);
    moved.stats->locked([&](sqlite::Connection& c) { sync::on_rating_changed(c, *moved.ctx, "/b/0.flac", 4); });

    const auto report = run_peer_sync(ctx, "peer-b");
    EXPECT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(report.pulled, 1u);
    EXPECT_EQ(stored().https_port, moved.server.port());
    {
        std::lock_guard lock(moved.mutex);
        EXPECT_EQ(moved.pulls.size(), 1u);
    }

    // A call of the player, library or remote control, with no host remembered, likewise.
    ASSERT_TRUE(upsert_peer_record(*settings, record));
    forget_peer_host("peer-b");
    const auto target = resolve_peer_target(*settings, "peer-b");
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(target.value().https_port, moved.server.port());
}

// B was started again at the address it was last reached at, on another port (its own was
// taken). A track of B played then finds B by its announcement and plays there the first
// time, as when B has moved to another address.
TEST_F(PeerSyncRun, ATrackOfADeviceOnAnotherPortOfItsLastAddressPlaysThereTheFirstTime) {
    MAVELIN_IN_PRIVATE_NETWORK();
    PeerB moved("0.0.0.0");
    AnnouncedB announcing(moved);
    if (!announcing.avahi.ready())
        GTEST_SKIP() << "avahi-daemon did not come up in the namespace: " << announcing.avahi.errors();
    std::optional<std::string> announced;
    for (const auto& d : discover_peers(std::chrono::seconds(3)))
        if (d.device_id == "peer-b") announced = d.host;
    if (!announced) GTEST_SKIP() << "avahi-daemon runs but announces nothing on the namespace's interface";

    // B last reached at the address it announces, on the port it had then.
    auto record = stored();
    record.hosts = {*announced};
    record.https_port = moved.server.port();
    record.fingerprint = moved.fingerprint;
    ASSERT_TRUE(upsert_peer_record(*settings, record));
    forget_peer_host("peer-b");
    ASSERT_TRUE(resolve_peer_target(*settings, "peer-b"));
    ASSERT_EQ(cached_peer_host("peer-b"), *announced);
    record.https_port = 1;  // where it listened before: nothing answers there now
    ASSERT_TRUE(upsert_peer_record(*settings, record));

    auto stream = open_peer_track_of(*settings, "peer-b", "/b/0.flac");
    ASSERT_TRUE(stream) << stream.error();
    std::string got(PeerB::kTrackBytes.size(), '\0');
    got.resize(stream.value()->read({reinterpret_cast<std::uint8_t*>(got.data()), got.size()}));
    EXPECT_EQ(got, PeerB::kTrackBytes);
    EXPECT_EQ(stored().https_port, moved.server.port());
}

// The address a device was last reached at is tried first. Once the device has moved (a new
// lease, another network), a call there finds no one: the device is looked for at its other
// addresses and the call made where it answers, instead of failing once before the next
// call would find it.
TEST_F(PeerSyncRun, ACallToADeviceThatLeftItsLastAddressReachesItAtItsNewOne) {
    forget_peer_host("peer-b");
    const auto hello_call = [](const PeerTarget& t) -> Result<std::string> {
        auto hello = peer_get_hello(t.host, t.https_port, t.fingerprint);
        if (!hello) return fail(hello.error());
        return t.host;
    };
    auto first = call_paired_device(*settings, "peer-b", hello_call);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(cached_peer_host("peer-b"), "127.0.0.1");

    // B now answers at 127.0.0.2 only: nothing listens at its port on the address remembered.
    PeerB moved("127.0.0.2");
    auto record = stored();
    record.hosts = {"127.0.0.1", "127.0.0.2"};
    record.https_port = moved.server.port();
    record.fingerprint = moved.fingerprint;
    ASSERT_TRUE(upsert_peer_record(*settings, record));

    auto second = call_paired_device(*settings, "peer-b", hello_call);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second.value(), "127.0.0.2");
    EXPECT_EQ(cached_peer_host("peer-b"), "127.0.0.2");
}

// A track of B played, or its tags asked for, after B moved: it is reached where B answers
// now, the first time.
TEST_F(PeerSyncRun, ATrackOfADeviceThatLeftItsLastAddressPlaysAtItsNewOne) {
    struct Case {
        const char* name;
        std::function<Result<std::string>()> call;
        std::string answer;
    };
    const Case cases[] = {
        {"the track's bytes",
         [&]() -> Result<std::string> {
             auto stream = open_peer_track_of(*settings, "peer-b", "/b/0.flac");
             if (!stream) return fail(stream.error());
             std::string got(PeerB::kTrackBytes.size(), '\0');
             got.resize(stream.value()->read({reinterpret_cast<std::uint8_t*>(got.data()), got.size()}));
             return got;
         },
         std::string(PeerB::kTrackBytes)},
        {"the track's tags", [&] { return peer_library_get_of(*settings, "peer-b", "meta", "/b/0.flac"); },
         R"({"title":"Lied von B"})"},
    };
    const auto at_first = stored();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(upsert_peer_record(*settings, at_first));
        forget_peer_host("peer-b");
        auto first = c.call();
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(first.value(), c.answer);
        ASSERT_EQ(cached_peer_host("peer-b"), "127.0.0.1");

        PeerB moved("127.0.0.2");
        auto record = at_first;
        record.hosts = {"127.0.0.1", "127.0.0.2"};
        record.https_port = moved.server.port();
        record.fingerprint = moved.fingerprint;
        ASSERT_TRUE(upsert_peer_record(*settings, record));
        auto second = c.call();
        ASSERT_TRUE(second) << second.error();
        EXPECT_EQ(second.value(), c.answer);
        EXPECT_EQ(cached_peer_host("peer-b"), "127.0.0.2");
    }
}
