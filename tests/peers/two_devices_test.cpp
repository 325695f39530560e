// Two running programs as two devices: each `mavelin_v9` in browser mode with a data
// folder, a LAN port and a gnome-keyring on a private D-Bus session of its own, paired
// through the real commands, then one sync run and one remote command. The LAN servers
// listen on every address, so the test runs in a network namespace of its own.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <thread>

#include "core/hex.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "library/library_database.hpp"
#include "peers/pairing_messages.hpp"
#include "peers/peer_calls.hpp"
#include "peers/peer_client.hpp"
#include "server/lan_fixture.hpp"
#include "settings/settings_database.hpp"
#include "stats/stats_database.hpp"
#include "support/audio_fixtures.hpp"
#include "support/browser_program.hpp"
#include "support/loopback_http.hpp"
#include "support/private_network.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "sync/change_feed.hpp"
#include "sync/change_set.hpp"

using namespace mavelin;

namespace {

struct Device : test::BrowserProgram {
    test::TempDir dir;
    std::uint16_t lan_port = test::free_port_triple();

    // The statistics store exists before the program starts, with one track whose audio
    // hash both devices share, so a play or rating of it crosses over; `before_start` adds
    // what the device recorded earlier. A device id given is the one the program takes.
    explicit Device(const std::string& track_path, const std::string& device_id = {},
                    const std::string& before_start = {}) {
        auto stats = stats::create_stats_database(dir / "db", {.start_maintenance = false, .build_query_structures = false});
        stats->locked([&](sqlite::Connection& c) {
            c.exec("INSERT INTO track_stats (path, audio_hash, duration) VALUES (" + sqlite::quote_literal(track_path) +
                   ", 'shared-hash_4000000', 200.0)");
            if (!before_start.empty()) c.exec(before_start);
        });
        if (!device_id.empty()) settings::SettingsDatabase::open(dir / "db").set(settings::kDeviceIdKey, device_id);
    }

    // The program ends before its folder goes: the folder, a member of this class, would
    // otherwise be removed first, under a program still writing to it.
    ~Device() { process.reset(); }

    void start() {
        // The keyring is unlocked first, or every store would wait for a prompt.
        const std::string script =
            "echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 90; exec \"$0\"";
        auto started = test::start_browser_program(
            dir, lan_port, {"dbus-run-session", "--", "sh", "-c", script, test::browser_program_path()});
        static_cast<test::BrowserProgram&>(*this) = std::move(started);
    }

    // A command through the bridge: its JSON answer, or a test failure with its text.
    json call(const std::string& name, const json& args = json::object()) {
        auto [status, body] = test::post_ipc(bridge, token, name, args.dump());
        EXPECT_EQ(status, 200u) << name << ": " << body;
        return status == 200 ? json::parse(body) : json();
    }

    // A command expected to fail: its error text.
    std::string refusal(const std::string& name, const json& args) {
        auto [status, body] = test::post_ipc(bridge, token, name, args.dump());
        EXPECT_NE(status, 200u) << name << ": " << body;
        return status == 200 ? std::string() : json::parse(body).get<std::string>();
    }

    std::vector<std::string> rows(const std::string& sql) {
        auto c = sqlite::Connection::open((dir / "db" / "stats.db").string());
        auto st = c.prepare(sql);
        std::vector<std::string> out;
        while (st.step()) out.push_back(st.text(0));
        return out;
    }
};

// The test itself as a device paired with a running program, calling it from the LAN
// peer's namespace as a device on the network would.
struct PairedCaller {
    std::string id;
    std::string host = test::lan_peer().host_address;
    std::uint16_t port = 0;
    std::string pin;
    std::string token;
    std::string program_id;

    PairedCaller(Device& d, std::string device_id) : id(std::move(device_id)), port(d.lan_port + 2) {
        d.call("devices_set_server_enabled", {{"enabled", true}});
        const auto window = d.call("pairing_open");
        test::as_lan_peer([&] {
            auto probe = peers::probe_peer_hello(host, port);
            ASSERT_TRUE(probe) << probe.error();
            pin = probe.value().fingerprint;
            program_id = probe.value().hello.device_id;
            // No port and no pin of its own: the program never calls back.
            auto answer = peers::peer_post_pair(
                host, port, pin,
                {window.value("code", ""), id, "Prüfgerät", "linux", std::string(32, 't'), std::nullopt, std::nullopt,
                 {test::lan_peer().address}});
            ASSERT_TRUE(answer) << answer.error();
            token = answer.value().token_for_you;
        });
    }

    // The answer to a push of `cs`, or its error text ("HTTP 400: …").
    Result<std::string> push(const sync::ChangeSet& cs) const {
        std::optional<Result<std::string>> out;
        const auto body = sync::serialize_change_set(cs, sync::KeyOrder::Declaration);
        test::as_lan_peer([&] {
            out = peers::peer_request(host, port, pin,
                                      {.method = "POST",
                                       .path = "/api/v2/sync/changes",
                                       .token = token,
                                       .json_body = body,
                                       .timeout = std::chrono::minutes(2)});
        });
        return *out;
    }
};

std::string error_of(const Result<std::string>& r) { return r ? "ok: " + r.value() : r.error(); }

// `asker` pairs with `answerer` through the real commands: the answerer lets devices
// connect and shows a code, the asker learns its certificate and pairs. The answerer's id.
std::string pair_devices(Device& asker, Device& answerer) {
    answerer.call("devices_set_server_enabled", {{"enabled", true}});
    const auto window = answerer.call("pairing_open");
    EXPECT_TRUE(window.contains("code")) << window.dump();
    const std::uint16_t https = static_cast<std::uint16_t>(answerer.lan_port + 2);
    const auto probe = asker.call("peer_probe", {{"host", "127.0.0.1"}, {"port", https}});
    EXPECT_EQ(probe.value("fingerprint", "").size(), 64u) << probe.dump();
    const auto id = probe.value("device_id", "");
    const auto view = asker.call("peer_pair", {{"host", "127.0.0.1"},
                                               {"port", https},
                                               {"fingerprint", probe.value("fingerprint", "")},
                                               {"code", window.value("code", "")}});
    EXPECT_EQ(view.value("device_id", ""), id) << view.dump();
    EXPECT_EQ(view.value("reachable_role", false), true);
    return id;
}

// Both programs started and answering on their bridges.
void start_both(Device& a, Device& b) {
    a.start();
    b.start();
    ASSERT_NE(a.bridge, 0);
    ASSERT_NE(b.bridge, 0);
}

}  // namespace

TEST(TwoDevices, PairSyncAPlayAndRateRemotely) {
    MAVELIN_IN_PRIVATE_NETWORK();
    Device a("/home/a/Musik/Lied.flac"), b("/srv/b/music/song.flac");
    ASSERT_NO_FATAL_FAILURE(start_both(a, b));

    const auto b_id = pair_devices(a, b);
    ASSERT_FALSE(b_id.empty());
    const auto b_sees = b.call("devices_overview");
    ASSERT_EQ(b_sees["peers"].size(), 1u) << b_sees.dump();
    const auto a_id = b_sees["peers"][0]["device_id"].get<std::string>();

    // A play on A becomes B's session row: origin A, B's own path for the shared track.
    // A rating changed on both ends: the later one holds on both after the run.
    a.call("set_track_rating", {{"path", "/home/a/Musik/Lied.flac"}, {"rating", 2}});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    b.call("set_track_rating", {{"path", "/srv/b/music/song.flac"}, {"rating", 5}});

    a.call("record_play_start_full", {{"path", "/home/a/Musik/Lied.flac"}, {"duration", 200.0}});
    a.call("record_play_end", {{"path", "/home/a/Musik/Lied.flac"},
                               {"playedDuration", 190.0},
                               {"totalDuration", 200.0},
                               {"wasSkipped", false}});
    const auto report = a.call("peer_sync_now", {{"deviceId", b_id}});
    EXPECT_EQ(report["ok"], true) << report.dump();
    EXPECT_EQ(report["device_id"], b_id);
    EXPECT_EQ(b.rows("SELECT path || '|' || origin_device FROM play_sessions"),
              std::vector<std::string>{"/srv/b/music/song.flac|" + a_id});
    EXPECT_EQ(a.rows("SELECT CAST(rating AS TEXT) FROM track_stats WHERE path = '/home/a/Musik/Lied.flac'"),
              std::vector<std::string>{"5"});
    EXPECT_EQ(b.rows("SELECT CAST(rating AS TEXT) FROM track_stats WHERE path = '/srv/b/music/song.flac'"),
              std::vector<std::string>{"5"});
    const auto after = a.call("devices_overview");
    EXPECT_FALSE(after["peers"][0]["last_sync"].is_null()) << after.dump();

    // A rates B's track from afar: B writes the rating itself.
    a.call("peer_remote_command",
           {{"deviceId", b_id}, {"command", {{"cmd", "rate"}, {"path", "/srv/b/music/song.flac"}, {"stars", 4}}}});
    EXPECT_EQ(b.rows("SELECT CAST(rating AS TEXT) FROM track_stats WHERE path = '/srv/b/music/song.flac'"),
              std::vector<std::string>{"4"});

    // The tokens live in each device's keyring, never in its settings.
    for (auto* d : {&a, &b}) {
        auto c = sqlite::Connection::open((d->dir / "db" / "settings.db").string());
        EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM settings WHERE key LIKE 'peer.%'"), 0);
    }
}

// B's own track as A's library lists it: registered here under its address, with its tags
// and cover as B reads them from the file.
TEST(TwoDevices, APairedDevicesTrackComesWithItsTagsAndCover) {
    MAVELIN_IN_PRIVATE_NETWORK();
    Device a("/home/a/Musik/Lied.flac"), b("/srv/b/music/song.flac");
    const auto track = b.dir / "Weit weg.mp3";
    ASSERT_TRUE(test::write_mp3_with_cover(track, b.dir / "cover.jpg"));
    {
        auto library = library::open_library_db(b.dir / "db");
        library->locked([&](sqlite::Connection& c) {
            auto st = c.prepare(
                "INSERT INTO library_tracks (path, title, artist, album, file_size, date_added, date_modified) "
                "VALUES (?1, 'Weit weg', 'Fern', 'Nah', 1, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
            st.bind(1, track.string());
            st.run();
        });
    }
    ASSERT_NO_FATAL_FAILURE(start_both(a, b));
    const auto b_id = pair_devices(a, b);
    ASSERT_FALSE(b_id.empty());

    const auto listed = a.call("peer_library_tracks", {{"deviceId", b_id}});
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    const auto address = listed[0]["path"].get<std::string>();
    ASSERT_EQ(address, "peer://" + b_id + "/" + percent_encode(track.string()));

    EXPECT_TRUE(a.call("peer_tracks_register", {{"tracks", {{{"path", address}}}}}).is_null());
    EXPECT_EQ(a.rows("SELECT path FROM track_stats WHERE path LIKE 'peer://%'"), std::vector<std::string>{address});
    // The tags are the file's as B reads them (the listing's came from B's library rows).
    json meta;
    EXPECT_TRUE(test::wait_until([&] {
        meta = a.call("get_metadata", {{"path", address}});
        return meta.value("duration", json()).is_number();
    })) << meta.dump();
    EXPECT_EQ(meta["path"], address);
    EXPECT_NEAR(meta["duration"].get<double>(), 1.0, 0.1);

    const auto art = a.call("get_album_art", {{"path", address}});
    ASSERT_TRUE(art.is_object()) << art.dump();
    EXPECT_EQ(art["mime_type"], "image/jpeg");
    EXPECT_FALSE(art["data"].get<std::string>().empty());
}

// Three devices in a chain, A paired with B and B with C but not A with C: A's play and
// thumb reach C through B, once however often they arrive; a play B passes on in C's own
// name is not C's, so C does not take it.
TEST(ThreeDevices, PlaysAndThumbsTravelThroughTheMiddleDevice) {
    MAVELIN_IN_PRIVATE_NETWORK();
    const std::string played = "2024-03-01T10:00:00+00:00", ended = "2024-03-01T10:03:10+00:00";
    Device a("/home/a/Musik/Lied.flac", "device-a",
             "INSERT INTO track_feedback (path, thumb, note, created_at) VALUES ('/home/a/Musik/Lied.flac', 'up', "
             "'schön', '2024-03-01T10:04:00+00:00')");
    Device b("/srv/b/music/song.flac", "device-b",
             "INSERT INTO play_sessions (path, started_at, ended_at, played_duration, uuid, origin_device) VALUES "
             "('/srv/b/music/song.flac', '" + played + "', '" + ended + "', 190.0, 'claims-c', 'device-c')");
    Device c("/data/c/track.flac", "device-c");
    for (auto* d : {&a, &b, &c}) {
        d->start();
        ASSERT_NE(d->bridge, 0);
    }
    ASSERT_EQ(pair_devices(a, b), "device-b");
    ASSERT_EQ(pair_devices(b, c), "device-c");
    ASSERT_EQ(c.call("devices_overview")["peers"].size(), 1u);

    a.call("record_play_start_full", {{"path", "/home/a/Musik/Lied.flac"}, {"duration", 200.0}});
    a.call("record_play_end", {{"path", "/home/a/Musik/Lied.flac"},
                               {"playedDuration", 190.0},
                               {"totalDuration", 200.0},
                               {"wasSkipped", false}});
    const auto a_play = a.rows("SELECT uuid FROM play_sessions WHERE origin_device IS NULL");
    const auto a_thumb = a.rows("SELECT uuid FROM track_feedback");
    ASSERT_EQ(a_play.size(), 1u);
    ASSERT_EQ(a_thumb.size(), 1u);

    EXPECT_EQ(a.call("peer_sync_now", {{"deviceId", "device-b"}})["ok"], true);
    EXPECT_EQ(b.call("peer_sync_now", {{"deviceId", "device-c"}})["ok"], true);
    const auto c_plays = [&] { return c.rows("SELECT uuid || '|' || path || '|' || origin_device FROM play_sessions"); };
    const std::vector<std::string> expected = {a_play[0] + "|/data/c/track.flac|device-a"};
    EXPECT_TRUE(test::wait_until([&] { return c_plays() == expected; })) << ::testing::PrintToString(c_plays());
    EXPECT_EQ(c.rows("SELECT uuid || '|' || path || '|' || origin_device || '|' || thumb || '|' || note FROM "
                     "track_feedback"),
              std::vector<std::string>{a_thumb[0] + "|/data/c/track.flac|device-a|up|schön"});

    // B's feed starts anew (as after B's store was restored), so B sends C its whole feed
    // again: the play and the thumb arrive a second time.
    sqlite::Connection::open((b.dir / "db" / "stats.db").string()).exec("DELETE FROM sync_meta WHERE key = 'feed_id:device-b'");
    const auto again = b.call("peer_sync_now", {{"deviceId", "device-c"}});
    EXPECT_EQ(again["ok"], true) << again.dump();
    EXPECT_GE(again.value("pushed", 0), 3) << again.dump();
    EXPECT_EQ(c_plays(), expected);
    EXPECT_EQ(c.rows("SELECT uuid FROM track_feedback"), a_thumb);
}

// Three devices each paired with the other two, synced in an order that lets rows arrive
// both first-hand and passed on: A's play counts once on every device, and a rating given
// on A and on C moments apart ends as the later one everywhere.
TEST(ThreeDevices, EveryOrderOfSyncsEndsTheSameOnAllThree) {
    MAVELIN_IN_PRIVATE_NETWORK();
    Device a("/home/a/Musik/Lied.flac", "device-a"), b("/srv/b/music/song.flac", "device-b"),
        c("/data/c/track.flac", "device-c");
    for (auto* d : {&a, &b, &c}) {
        d->start();
        ASSERT_NE(d->bridge, 0);
    }
    ASSERT_EQ(pair_devices(a, b), "device-b");
    ASSERT_EQ(pair_devices(b, c), "device-c");
    ASSERT_EQ(pair_devices(c, a), "device-a");

    a.call("record_play_start_full", {{"path", "/home/a/Musik/Lied.flac"}, {"duration", 200.0}});
    a.call("record_play_end", {{"path", "/home/a/Musik/Lied.flac"},
                               {"playedDuration", 190.0},
                               {"totalDuration", 200.0},
                               {"wasSkipped", false}});
    // C's rating is stamped after A's, or in the same millisecond, where C's id orders it last.
    a.call("set_track_rating", {{"path", "/home/a/Musik/Lied.flac"}, {"rating", 2}});
    c.call("set_track_rating", {{"path", "/data/c/track.flac"}, {"rating", 5}});

    // Each run pulls and pushes; here only the asking side of a pairing knows where the
    // other listens.
    const std::pair<Device*, const char*> order[] = {
        {&a, "device-b"}, {&b, "device-c"}, {&c, "device-a"}, {&a, "device-b"}, {&b, "device-c"}};
    for (const auto& [from, to] : order) {
        const auto report = from->call("peer_sync_now", {{"deviceId", to}});
        EXPECT_EQ(report["ok"], true) << report.dump();
    }
    for (auto* d : {&a, &b, &c}) {
        EXPECT_EQ(d->rows("SELECT CAST(play_count AS TEXT) || '|' || CAST(rating AS TEXT) FROM track_stats"),
                  std::vector<std::string>{"1|5"});
        EXPECT_EQ(d->rows("SELECT CAST(COUNT(*) AS TEXT) FROM play_sessions"), std::vector<std::string>{"1"});
    }
}

// C takes A's rows only from A while A is paired with it, and passes over the copies B
// brings. Once C forgets A, B's copies are all C can have of A: they are read again, or
// the plays A made since it last met C, which C had already passed over in B's feed, were
// lost to C for good while B kept them.
TEST(ThreeDevices, ForgettingADeviceTakesItsRowsFromTheDevicesThatPassedThemOn) {
    MAVELIN_IN_PRIVATE_NETWORK();
    Device b("/srv/b/music/song.flac", "device-b"), c("/data/c/track.flac", "device-c");
    for (auto* d : {&b, &c}) {
        d->start();
        ASSERT_NE(d->bridge, 0);
    }
    ASSERT_EQ(pair_devices(c, b), "device-b");
    // The test is A: paired with both, it never calls either on its own.
    const PairedCaller a_on_b(b, "device-a"), a_on_c(c, "device-a");
    ASSERT_FALSE(a_on_b.token.empty());
    ASSERT_FALSE(a_on_c.token.empty());

    const std::string key = "shared-hash_4000000", at = "2024-03-01T10:00:00Z", end = "2024-03-01T10:03:10Z";
    sync::ChangeSet cs;
    cs.device_id = "device-a";
    cs.counters.push_back({key, "device-a", 1, 0, 1, 190.0, at, end});
    cs.sessions.push_back({"a-play", key, "device-a", "/a.flac", at, end, 190.0});
    const auto pushed = a_on_b.push(cs);
    ASSERT_TRUE(pushed) << pushed.error();
    ASSERT_EQ(b.rows("SELECT uuid FROM play_sessions"), std::vector<std::string>{"a-play"});

    // C passes over A's rows in B's feed while A is paired with it.
    ASSERT_EQ(c.call("peer_sync_now", {{"deviceId", "device-b"}})["ok"], true);
    ASSERT_TRUE(c.rows("SELECT uuid FROM play_sessions").empty());

    c.call("peer_remove", {{"deviceId", "device-a"}});
    const auto report = c.call("peer_sync_now", {{"deviceId", "device-b"}});
    EXPECT_EQ(report["ok"], true) << report.dump();
    EXPECT_EQ(c.rows("SELECT uuid || '|' || origin_device FROM play_sessions"),
              std::vector<std::string>{"a-play|device-a"});
    EXPECT_EQ(c.rows("SELECT CAST(play_count AS TEXT) FROM track_stats"), std::vector<std::string>{"1"});
}

// A paired device's page speaks for itself and passes on devices further away, within
// range: invented devices' counts past one device's, rows in the program's own name or in
// that of another device paired with it, impossible dates and durations change nothing.
TEST(PairedDevice, APushedPageTakesRowsWithinRangeAndNoneInThisOrAPairedDevicesName) {
    MAVELIN_IN_PRIVATE_NETWORK();
    Device d("/srv/d/music/song.flac");  // 200 s long
    d.start();
    ASSERT_NE(d.bridge, 0);
    const PairedCaller me(d, "tester-1");
    const PairedCaller other(d, "tester-2");
    ASSERT_FALSE(me.token.empty());
    ASSERT_FALSE(other.token.empty());
    const std::string key = "shared-hash_4000000", at = "2024-01-01T00:00:00Z";

    sync::ChangeSet cs;
    cs.device_id = me.id;
    cs.counters.push_back({key, me.id, 3, 0, 1, 400.0});
    for (int i = 0; i < 50; ++i) cs.counters.push_back({key, "invented-" + std::to_string(i), 1'000'000, 0, 0, 0});
    cs.counters.push_back({key, me.program_id, 999, 0, 0, 0});
    auto session = [&](std::string uuid, std::string origin, double played) {
        return sync::SessionRow{std::move(uuid), key, std::move(origin), "/t.flac", at, at, played};
    };
    cs.sessions = {session("s-mine", me.id, 190),          session("s-invented", "invented-1", 190),
                   session("s-own", me.program_id, 190),   session("s-negative", me.id, -100),
                   session("s-huge", me.id, 1e12),         session("s-long", me.id, 440)};
    cs.sessions.push_back(session("s-paired", other.id, 190));
    cs.sessions.push_back(session("s-future", me.id, 10));
    cs.sessions.back().started_at = "9999-12-31T00:00:00Z";
    cs.feedback = {{"f-own", key, me.program_id, "/t.flac", "up", std::nullopt, at},
                   {"f-paired", key, other.id, "/t.flac", "up", std::nullopt, at},
                   {"f-mine", key, me.id, "/t.flac", "down", std::nullopt, at}};

    const auto answer = me.push(cs);
    ASSERT_TRUE(answer) << answer.error();
    const auto report = sync::deserialize_apply_report(answer.value());
    EXPECT_EQ(report.counters, 1u);
    EXPECT_EQ(report.sessions, 2u);
    EXPECT_EQ(report.feedback, 1u);
    EXPECT_EQ(d.rows("SELECT CAST(play_count AS TEXT) FROM track_stats"), std::vector<std::string>{"3"});
    EXPECT_EQ(d.rows("SELECT device_id FROM sync_counters WHERE device_id != " + sqlite::quote_literal(me.program_id)),
              std::vector<std::string>{me.id});
    const std::vector<std::string> taken = {"s-mine", "s-invented"};
    EXPECT_EQ(d.rows("SELECT uuid FROM play_sessions ORDER BY id"), taken);
    EXPECT_EQ(d.rows("SELECT uuid FROM track_feedback"), std::vector<std::string>{"f-mine"});

    // A page in another device's name is refused as a whole.
    cs.device_id = "invented-1";
    cs.sessions = {session("s-claimed", "invented-1", 10)};
    EXPECT_EQ(error_of(me.push(cs)), "HTTP 400: " + std::string(peers::kForeignPageText));
    EXPECT_EQ(d.rows("SELECT uuid FROM play_sessions ORDER BY id"), taken);
}

// What a paired device leaves waiting for tracks the program does not know may be far more
// than a few pushes of large rows (here past 64 MiB): each push is taken and answered, and
// another device's rows wait beside them.
TEST(PairedDevice, ParkedRowsOfLargePushesAllWait) {
    MAVELIN_IN_PRIVATE_NETWORK();
    Device d("/srv/d/music/song.flac");
    d.start();
    ASSERT_NE(d.bridge, 0);
    const PairedCaller first(d, "tester-1");
    const PairedCaller second(d, "tester-2");
    ASSERT_FALSE(first.token.empty());
    ASSERT_FALSE(second.token.empty());
    auto waiting = [](const PairedCaller& from, int i, std::size_t padding) {
        sync::ChangeSet cs;
        cs.device_id = from.id;
        cs.sessions.push_back({from.id + "-" + std::to_string(i), "gone-" + std::to_string(i), from.id,
                               "/t/" + std::string(padding, 'p'), "2024-01-01T00:00:00Z", "2024-01-01T00:01:40Z", 100});
        return cs;
    };
    for (int i = 0; i < 3; ++i) {
        const auto answer = first.push(waiting(first, i, 24 << 20));
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(sync::deserialize_apply_report(answer.value()).sessions, 1u);
    }
    const auto answer = second.push(waiting(second, 0, 1 << 20));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(sync::deserialize_apply_report(answer.value()).sessions, 1u);
    EXPECT_EQ(d.rows("SELECT parked_by || ':' || COUNT(*) FROM sync_pending GROUP BY parked_by ORDER BY 1"),
              (std::vector<std::string>{"tester-1:3", "tester-2:1"}));
}

// Plays of a track the program knows: a play without an end or from before any play could
// be is refused row by row; plays past a page's share of plays, or past those one player can
// start in a day, are left out and the rest of the page is taken.
TEST(PairedDevice, PlaysOfAKnownTrackNeedAnEndAndAreBounded) {
    MAVELIN_IN_PRIVATE_NETWORK();
    Device d("/srv/d/music/song.flac");  // 200 s long
    d.start();
    ASSERT_NE(d.bridge, 0);
    const PairedCaller me(d, "tester-1");
    ASSERT_FALSE(me.token.empty());
    const std::string key = "shared-hash_4000000";
    int next = 0;
    // `n` plays started on `day` ("2024-01-02"), or on as many days from 2001 on when empty.
    auto page = [&](int n, const std::string& day, bool ended = true) {
        sync::ChangeSet cs;
        cs.device_id = me.id;
        for (int i = 0; i < n; ++i) {
            std::string date = day;
            if (date.empty()) date = date_text(std::chrono::sys_days{std::chrono::year{2001} / 1 / 1} + std::chrono::days{i});
            const auto at = date + "T10:00:00Z";
            cs.sessions.push_back(
                {"p-" + std::to_string(next++), key, me.id, "/t.flac", at, ended ? std::optional(at) : std::nullopt, 100});
        }
        return cs;
    };
    auto taken = [&](const Result<std::string>& answer) -> std::uint64_t {
        EXPECT_TRUE(answer) << answer.error();
        return answer ? sync::deserialize_apply_report(answer.value()).sessions : 0;
    };
    auto stored = [&] { return d.rows("SELECT CAST(COUNT(*) AS TEXT) FROM play_sessions")[0]; };

    EXPECT_EQ(taken(me.push(page(20'000, "2024-01-02", false))), 0u);
    auto old = page(2, "2024-01-02");
    old.sessions[0].started_at = "1901-01-01T00:00:00Z";
    old.sessions[1].ended_at = "1999-12-31T23:59:59Z";
    EXPECT_EQ(taken(me.push(old)), 0u);
    EXPECT_EQ(stored(), "0");

    // What was left out is shown with the device here, as when this program pulls; the next
    // push taken whole clears it.
    auto shown_error = [&] {
        const auto overview = d.call("devices_overview");
        for (const auto& p : overview["peers"])
            if (p.value("device_id", "") == me.id) return p.value("last_error", json()).dump();
        return std::string("no such device");
    };
    const auto per_page = fmt::format(
        "\"Zu viele Wiedergaben von diesem Gerät: höchstens {} je Seite und {} je Tag für Titel, die hier bekannt sind\"",
        sync::kMaxKnownSessionsPerPage, sync::kMaxKnownSessionsPerDay);

    EXPECT_EQ(taken(me.push(page(sync::kMaxKnownSessionsPerPage + 1, ""))),
              static_cast<std::uint64_t>(sync::kMaxKnownSessionsPerPage));
    EXPECT_EQ(stored(), std::to_string(sync::kMaxKnownSessionsPerPage));
    EXPECT_EQ(shown_error(), per_page);

    // One day fills up page by page; past it only that day's plays are left out.
    for (auto left = sync::kMaxKnownSessionsPerDay; left > 0; left -= sync::kMaxKnownSessionsPerPage)
        EXPECT_EQ(taken(me.push(page(static_cast<int>(std::min(left, sync::kMaxKnownSessionsPerPage)), "2024-01-02"))),
                  static_cast<std::uint64_t>(std::min(left, sync::kMaxKnownSessionsPerPage)));
    auto over = page(1, "2024-01-03");
    over.sessions.push_back(page(1, "2024-01-02").sessions[0]);
    EXPECT_EQ(shown_error(), "null");
    EXPECT_EQ(taken(me.push(over)), 1u);
    EXPECT_EQ(shown_error(), per_page);
    EXPECT_EQ(d.rows("SELECT CAST(COUNT(*) AS TEXT) FROM play_sessions WHERE started_at LIKE '2024-01-02%'"),
              std::vector<std::string>{std::to_string(sync::kMaxKnownSessionsPerDay)});
    EXPECT_EQ(taken(me.push(page(1, "2024-01-03"))), 1u);
    EXPECT_EQ(shown_error(), "null");
    EXPECT_EQ(d.rows("SELECT CAST(COUNT(*) AS TEXT) FROM play_sessions WHERE started_at LIKE '2024-01-03%'"),
              std::vector<std::string>{"2"});
}

// The pairing link or own address tried on the device that shows the code (a QR code
// scanned off its own screen, a typo in the address) is refused there before anything is
// sent: the code still pairs the device it was meant for.
TEST(TwoDevices, TheShowingDeviceTryingItsOwnCodeLeavesTheCodeToTheOtherDevice) {
    MAVELIN_IN_PRIVATE_NETWORK();
    Device a("/home/a/Musik/Lied.flac"), b("/srv/b/music/song.flac");
    ASSERT_NO_FATAL_FAILURE(start_both(a, b));

    b.call("devices_set_server_enabled", {{"enabled", true}});
    const auto code = b.call("pairing_open").value("code", "");
    const std::uint16_t https = static_cast<std::uint16_t>(b.lan_port + 2);
    const auto own = b.call("peer_probe", {{"host", "127.0.0.1"}, {"port", https}});
    EXPECT_EQ(b.refusal("peer_pair", {{"host", "127.0.0.1"},
                                      {"port", https},
                                      {"fingerprint", own.value("fingerprint", "")},
                                      {"code", code}}),
              "Das ist dieses Gerät selbst.");

    const auto probe = a.call("peer_probe", {{"host", "127.0.0.1"}, {"port", https}});
    EXPECT_EQ(probe.value("pairing_open", false), true) << probe.dump();
    const auto view = a.call("peer_pair", {{"host", "127.0.0.1"},
                                           {"port", https},
                                           {"fingerprint", probe.value("fingerprint", "")},
                                           {"code", code}});
    EXPECT_EQ(view.value("device_id", ""), probe.value("device_id", "")) << view.dump();
    EXPECT_EQ(b.call("devices_overview")["peers"].size(), 1u);
}

// A device renamed after pairing: the device that syncs with it shows the new name from
// its next run on, as the name it answers with, cut as pairing cuts it.
TEST(TwoDevices, ADeviceRenamedAfterPairingIsShownUnderItsNewName) {
    MAVELIN_IN_PRIVATE_NETWORK();
    Device a("/home/a/Musik/Lied.flac"), b("/srv/b/music/song.flac");
    ASSERT_NO_FATAL_FAILURE(start_both(a, b));
    b.call("device_set_name", {{"name", "Küche"}});
    const auto b_id = pair_devices(a, b);
    ASSERT_EQ(a.call("devices_overview")["peers"][0].value("name", ""), "Küche");

    b.call("device_set_name", {{"name", "  Wohnzimmer-PC  "}});
    const auto report = a.call("peer_sync_now", {{"deviceId", b_id}});
    EXPECT_EQ(report["ok"], true) << report.dump();
    const auto after = a.call("devices_overview");
    ASSERT_EQ(after["peers"].size(), 1u) << after.dump();
    EXPECT_EQ(after["peers"][0].value("name", ""), "Wohnzimmer-PC");
    EXPECT_EQ(after["peers"][0].value("device_id", ""), b_id);
}
