// Two running programs as two devices: each `mavelin_v9` in browser mode with a data
// folder, a LAN port and a gnome-keyring on a private D-Bus session of its own, paired
// through the real commands, then one sync run and one remote command. The LAN servers
// listen on every address, so the test runs in a network namespace of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/json.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "server/lan_fixture.hpp"
#include "stats/stats_database.hpp"
#include "support/browser_program.hpp"
#include "support/loopback_http.hpp"
#include "support/private_network.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;

namespace {

struct Device : test::BrowserProgram {
    test::TempDir dir;
    std::uint16_t lan_port = test::free_port_triple();

    // The statistics store exists before the program starts, with one track whose audio
    // hash both devices share, so a play or rating of it crosses over.
    explicit Device(const std::string& track_path) {
        auto stats = stats::create_stats_database(dir / "db", {.start_maintenance = false, .build_query_structures = false});
        stats->locked([&](sqlite::Connection& c) {
            c.exec("INSERT INTO track_stats (path, audio_hash, duration) VALUES (" + sqlite::quote_literal(track_path) +
                   ", 'shared-hash_4000000', 200.0)");
        });
    }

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

    std::vector<std::string> rows(const std::string& sql) {
        auto c = sqlite::Connection::open((dir / "db" / "stats.db").string());
        auto st = c.prepare(sql);
        std::vector<std::string> out;
        while (st.step()) out.push_back(st.text(0));
        return out;
    }
};

}  // namespace

TEST(TwoDevices, PairSyncAPlayAndRateRemotely) {
    MAVELIN_IN_PRIVATE_NETWORK();
    Device a("/home/a/Musik/Lied.flac"), b("/srv/b/music/song.flac");
    a.start();
    b.start();
    ASSERT_NE(a.bridge, 0);
    ASSERT_NE(b.bridge, 0);

    // B lets other devices connect and shows a code; A learns B's certificate and pairs.
    b.call("devices_set_server_enabled", {{"enabled", true}});
    const auto window = b.call("pairing_open");
    ASSERT_TRUE(window.contains("code")) << window.dump();
    const std::uint16_t https = static_cast<std::uint16_t>(b.lan_port + 2);
    const auto probe = a.call("peer_probe", {{"host", "127.0.0.1"}, {"port", https}});
    ASSERT_TRUE(probe.contains("fingerprint")) << probe.dump();
    EXPECT_EQ(probe["fingerprint"].get<std::string>().size(), 64u);
    const auto b_id = probe["device_id"].get<std::string>();
    const auto view = a.call("peer_pair", {{"host", "127.0.0.1"},
                                           {"port", https},
                                           {"fingerprint", probe["fingerprint"]},
                                           {"code", window["code"]}});
    ASSERT_EQ(view.value("device_id", ""), b_id) << view.dump();
    EXPECT_EQ(view["reachable_role"], true);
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
