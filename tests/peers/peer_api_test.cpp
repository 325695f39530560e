// The answering side of the paired devices against the real LAN server: its TLS front on
// 127.0.0.1, called through the pinned client as another device would call it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <map>
#include <future>
#include <mutex>
#include <thread>

#include "core/hex.hpp"
#include "core/time.hpp"
#include "lib/openssl/digest.hpp"
#include "lib/openssl/tls.hpp"
#include "lib/openssl/x509.hpp"
#include "lib/sqlite/database.hpp"
#include "library/library_database.hpp"
#include "peers/pairing.hpp"
#include "peers/pairing_window.hpp"
#include "peers/peer_api.hpp"
#include "peers/peer_client.hpp"
#include "peers/peer_stream.hpp"
#include "peers/peer_track_meta.hpp"
#include "peers/remote_state.hpp"
#include "server/file_serving.hpp"
#include "server/lan_fixture.hpp"
#include "server/remote_api_config.hpp"
#include "server/remote_api_sync.hpp"
#include "stats/ratings_tags.hpp"
#include "stats/stand_in_build.hpp"
#include "stats/stats_database.hpp"
#include "stats/track_resolution.hpp"
#include "sync/change_feed.hpp"
#include "sync/change_set.hpp"
#include "sync/feed_store.hpp"
#include "sync/sync_context.hpp"
#include "sync/sync_hooks.hpp"
#include "support/child_process.hpp"
#include "support/private_network.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

using namespace mavelin;
using namespace mavelin::peers;

namespace {

class PeerApiTest : public test::LanTest {
protected:
    void SetUp() override {
        LanTest::SetUp();
        stats_db = stats::create_stats_database(dir / "db", {.start_maintenance = false, .build_query_structures = false});
        library_db = std::make_shared<library::LibraryDatabase>((dir / "library.db").string());
        // The context is the process's, set once: a later test's store gets the same device,
        // as the program's one store has, or its set-up names the feed of a device no answer
        // speaks for.
        if (auto installed = sync::sync_context()) settings->set(settings::kDeviceIdKey, installed->device_id);
        stats_db->locked([&](sqlite::Connection& c) { sync::init_sync(c, *settings); });
        ASSERT_TRUE(server::save_remote_api_config(*settings, {true, "remote-token", std::nullopt}));
        server::peer_api_slot().set(peer_api_entry);
        server::peer_api_head_slot().set(
            [](const http::Request& h, const boost::asio::ip::address&, bool, http::HeadDecision decide) {
                check_peer_api_head(h, std::move(decide));
            });
        server::LanHooks hooks;
        hooks.on_tls_started = [this](const server::TlsEndpoints& tls) {
            PeerApiContext ctx;
            ctx.tls_fingerprint = tls.fingerprint;
            ctx.https_port = tls.https_port;
            ctx.stats_handle = stats_db;
            ctx.settings_handle = settings;
            ctx.state_hub = hub_state;
            ctx.library_handle = library_db;
            ctx.on_peers_changed = [this](const std::string& what) {
                std::lock_guard lock(mutex);
                changed.push_back(what);
            };
            ctx.on_remote_command = [this](const RemoteCommand& c) {
                std::lock_guard lock(mutex);
                commands.push_back(c);
            };
            install_peer_api_context(std::move(ctx));
        };
        lan = std::make_shared<server::LanServer>(settings, hub, std::move(hooks));
        lan->set_preferred_port(test::free_port_triple());
        auto ep = start();
        ASSERT_TRUE(ep && ep->tls);
        port = ep->tls->https_port;
        pin = ep->tls->fingerprint;
    }

    Result<std::string> call(std::string method, std::string path, std::optional<std::string> token = {},
                             std::optional<std::string> body = {}) {
        return peer_request("127.0.0.1", port, pin,
                            {.method = std::move(method), .path = std::move(path), .token = std::move(token),
                             .json_body = std::move(body)});
    }
    void rate(const std::string& path, std::uint8_t stars) {
        stats::register_track_identity(*stats_db, path, "hash-" + path, std::nullopt);
        stats::set_rating(*stats_db, path, stars);
    }
    std::string error_of(const Result<std::string>& r) { return r ? "ok: " + r.value() : r.error(); }

    // Pairs a device "joiner" through the route; the token it must present here.
    std::string pair(const std::string& device_id = "joiner-1") {
        const auto code = open_pairing_window();
        PairRequest req{code, device_id, "Joiner", "windows", std::string(32, 't'), "AB12", 4545, {"10.0.0.7"}};
        auto answer = peer_post_pair("127.0.0.1", port, pin, req);
        EXPECT_TRUE(answer) << (answer ? "" : answer.error());
        return answer ? answer.value().token_for_you : "";
    }

    void add_track(const std::string& path, std::uint64_t size) {
        library_db->locked([&](sqlite::Connection& c) {
            auto st = c.prepare(
                "INSERT INTO library_tracks (path, title, artist, album, file_size, date_added, date_modified) "
                "VALUES (?1, 'T', 'A', 'B', ?2, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
            st.bind(1, path).bind(2, static_cast<std::int64_t>(size));
            st.run();
        });
    }
    std::string write_file(const std::string& name, std::size_t size) {
        const auto p = (dir / name).string();
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    std::shared_ptr<stats::StatsDatabase> stats_db;
    std::shared_ptr<library::LibraryDatabase> library_db;
    std::shared_ptr<RemoteStateHub> hub_state = std::make_shared<RemoteStateHub>();
    std::uint16_t port = 0;
    std::string pin;
    std::mutex mutex;
    std::vector<std::string> changed;
    std::vector<RemoteCommand> commands;
};

TEST_F(PeerApiTest, RouteTableAnswersInItsOrder) {
    const auto token = pair();
    struct Case {
        std::string method, path;
        bool with_token;
        std::string expected;
    } cases[] = {
        {"GET", "/api/v2/remote/state", false, "HTTP 401: unbekanntes Gerät — bitte neu koppeln"},
        {"GET", "/api/v2/remote/state?token=wrong", false, "HTTP 401: unbekanntes Gerät — bitte neu koppeln"},
        {"PUT", "/api/v2/sync/changes", false, "HTTP 401: unbekanntes Gerät — bitte neu koppeln"},
        {"PUT", "/api/v2/sync/changes", true, "HTTP 405: method not allowed"},
        {"HEAD", "/api/v2/sync/changes", true, "HTTP 405: "},
        {"PUT", "/api/v2/hello", true, "HTTP 404: not found"},
        {"GET", "/api/v2/Hello", false, "HTTP 404: not found"},
        {"GET", "/api/v2/library/tracks/", true, "HTTP 404: not found"},
        {"GET", "/api/v2/library/Tracks", true, "HTTP 404: not found"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(call(c.method, c.path, c.with_token ? std::optional(token) : std::nullopt)), c.expected)
            << c.method << " " << c.path;

    auto hello = peer_get_hello("127.0.0.1", port, pin);
    ASSERT_TRUE(hello) << hello.error();
    EXPECT_EQ(hello.value().device_id, sync::sync_context()->device_id);
    EXPECT_EQ(hello.value().platform, "linux");
    EXPECT_FALSE(hello.value().feed_id.empty());

    // The token in the query authorises as the header does; the state answers at once.
    auto state = call("GET", "/api/v2/remote/state?since=0&wait=99999999999999999&token=" + token);
    EXPECT_TRUE(state) << error_of(state);

    // Both headers on every JSON answer, failures included.
    auto raw = [&](const std::string& target) {
        net::Request r;
        r.url = peer_base_url("127.0.0.1", port) + target;
        return build_peer_http_client(pin, std::chrono::seconds(30)).client.send(r);
    };
    for (const auto* target : {"/api/v2/hello", "/api/v2/nothing"}) {
        auto res = raw(target);
        EXPECT_EQ(res.header("content-type"), "application/json; charset=utf-8") << target;
        EXPECT_EQ(res.header("access-control-allow-origin"), "*") << target;
    }

    // A pairing body past 64 KiB is refused unread while a code is shown, and any while none
    // is; the switch off answers everything 503.
    open_pairing_window();
    EXPECT_EQ(error_of(call("POST", "/api/v2/pair", std::nullopt, std::string(70000, ' '))),
              "HTTP 413: body too large");
    close_pairing_window();
    EXPECT_EQ(error_of(call("POST", "/api/v2/pair", std::nullopt, std::string(100, ' '))),
              "HTTP 403: Kopplung ist auf dem anderen Gerät nicht geöffnet");
    ASSERT_TRUE(server::save_remote_api_config(*settings, {false, "remote-token", std::nullopt}));
    EXPECT_EQ(error_of(call("GET", "/api/v2/hello")), "HTTP 503: Verbindungen sind auf diesem Gerät ausgeschaltet");
}

// A refusal names what the caller may do next, as HTTP clients expect of it: a 401 the
// scheme to sign in with (a client that handles authentication itself takes one without it
// for a broken answer), whether the router or the head check refused; a 405 the methods the
// path takes.
TEST_F(PeerApiTest, RefusalsNameWhatTheCallerMayDoNext) {
    const auto token = pair();
    auto client = build_peer_http_client(pin, std::chrono::seconds(30));
    struct Case {
        std::string method, target, authorization;
        long status;
        std::string header, value;
    } cases[] = {
        {"GET", "/api/v2/remote/state", "", 401, "www-authenticate", R"(Bearer realm="mavelin")"},
        {"GET", "/api/v2/library/tracks", "Bearer wrong", 401, "www-authenticate", R"(Bearer realm="mavelin")"},
        {"POST", "/api/v2/sync/changes", "", 401, "www-authenticate", R"(Bearer realm="mavelin")"},
        {"POST", "/api/v2/remote/command", "Bearer wrong", 401, "www-authenticate", R"(Bearer realm="mavelin")"},
        {"PUT", "/api/v2/sync/changes", "Bearer " + token, 405, "allow", "GET, POST"},
        {"DELETE", "/api/v2/sync/changes", "Bearer " + token, 405, "allow", "GET, POST"},
    };
    for (const auto& c : cases) {
        net::Request r;
        r.method = c.method;
        r.url = peer_base_url("127.0.0.1", port) + c.target;
        if (c.method == "POST") r.body = "{}";
        if (!c.authorization.empty()) r.headers.push_back({"Authorization", c.authorization});
        auto res = client.client.send(r);
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(res.header(c.header).value_or("(none)"), c.value) << c.method << " " << c.target;
    }
    // A device that signs in is not challenged.
    net::Request signed_in;
    signed_in.url = peer_base_url("127.0.0.1", port) + "/api/v2/library/tracks?token=" + token;
    auto res = client.client.send(signed_in);
    EXPECT_EQ(res.status, 200);
    EXPECT_FALSE(res.header("www-authenticate"));
}

// Waiting state requests, more of them than the server has threads, hold up no other
// request: each answer may be seconds away, and the other routes still answer at once.
TEST_F(PeerApiTest, WaitingStateRequestsHoldUpNoOtherRequest) {
    const auto token = pair();
    const auto since = std::to_string(hub_state->rev());
    std::vector<std::future<Result<std::string>>> waiting;
    for (int i = 0; i < 8; ++i)
        waiting.push_back(std::async(std::launch::async, [&] {
            return peer_request("127.0.0.1", port, pin,
                                {.path = "/api/v2/remote/state?since=" + since + "&wait=20&token=" + token,
                                 .timeout = std::chrono::seconds(30)});
        }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 8; ++i) {
        // Under the client's own time-out of a few seconds, each new connection is answered.
        auto hello = peer_get_hello("127.0.0.1", port, pin);
        EXPECT_TRUE(hello) << i << ": " << hello.error();
    }
    for (auto& w : waiting) EXPECT_EQ(w.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    PlayerSnapshot playing;
    playing.state = "playing";
    hub_state->publish(playing);
    for (auto& w : waiting) {
        auto answer = w.get();
        EXPECT_TRUE(answer) << error_of(answer);
    }
}

// A state request that waits for the next change holds no leave to answer with it: when the
// user switches connections off, or removes the device, while it waits, the player's state
// is not handed out afterwards.
TEST_F(PeerApiTest, AWaitingStateRequestIsAnsweredUnderTheSwitchAndPairingOfItsAnswer) {
    struct Case {
        const char* change;
        std::function<void()> make;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"connections switched off",
         [&] { ASSERT_TRUE(server::save_remote_api_config(*settings, {false, "remote-token", std::nullopt})); },
         "HTTP 503: Verbindungen sind auf diesem Gerät ausgeschaltet"},
        {"the device removed", [&] { ASSERT_TRUE(remove_peer(*settings, "joiner-1")); },
         "HTTP 401: unbekanntes Gerät — bitte neu koppeln"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        ASSERT_TRUE(server::save_remote_api_config(*settings, {true, "remote-token", std::nullopt}));
        const auto token = pair();
        const auto since = std::to_string(hub_state->rev());
        auto waiting = std::async(std::launch::async, [&] {
            return peer_request("127.0.0.1", port, pin,
                                {.path = "/api/v2/remote/state?since=" + since + "&wait=20&token=" + token,
                                 .timeout = std::chrono::seconds(30)});
        });
        ASSERT_TRUE(test::wait_until([&] { return hub_state->waiting() == 1; }, test::kPatience));
        c.make();
        PlayerSnapshot playing;
        playing.state = "playing";
        playing.track = RemoteTrack{.path = std::string("/music/") + c.change + ".flac"};
        hub_state->publish(playing);
        EXPECT_EQ(error_of(waiting.get()), c.expected);
    }
}

TEST_F(PeerApiTest, PairingChecksInOrderAndStoresTheCaller) {
    auto post = [&](const PairRequest& r) {
        auto a = peer_post_pair("127.0.0.1", port, pin, r);
        return a ? std::string("ok") : a.error();
    };
    PairRequest req{"000000", "joiner-2", std::string(50, 'n'), "linux", std::string(24, 'k'), "ABCDEF", {}, {"h1"}};
    close_pairing_window();
    EXPECT_EQ(post(req), "HTTP 403: Kopplung ist auf dem anderen Gerät nicht geöffnet");
    auto code = open_pairing_window();
    req.code = code == "000000" ? "111111" : "000000";
    for (int left = 4; left >= 1; --left)
        EXPECT_EQ(post(req), "HTTP 403: Falscher Code (" + std::to_string(left) + " Versuche übrig)");
    EXPECT_EQ(post(req), "HTTP 403: Falscher Code — Kopplung beendet, bitte neu starten");
    req.code = code;
    EXPECT_EQ(post(req), "HTTP 403: Kopplung ist auf dem anderen Gerät nicht geöffnet");

    struct Refusal {
        std::string device_id, token, expected;
    } refusals[] = {
        {sync::sync_context()->device_id, std::string(24, 'k'), "HTTP 400: ungültige Geräte-ID"},
        {"  ", std::string(24, 'k'), "HTTP 400: ungültige Geräte-ID"},
        {"a/b", std::string(24, 'k'), "HTTP 400: ungültige Geräte-ID"},
        {std::string(200, 'x'), std::string(24, 'k'), "HTTP 400: ungültige Geräte-ID"},
        {"joiner-2", std::string(23, 'k'), "HTTP 400: Token zu kurz"},
    };
    for (const auto& r : refusals) {
        auto bad = req;
        bad.code = "  " + open_pairing_window() + " ";
        bad.device_id = r.device_id;
        bad.token_for_you = r.token;
        EXPECT_EQ(post(bad), r.expected);
        // The code is used up all the same.
        EXPECT_EQ(post(bad), "HTTP 403: Kopplung ist auf dem anderen Gerät nicht geöffnet");
    }
    EXPECT_TRUE(load_peers(*settings).empty());

    req.code = open_pairing_window();
    auto answer = peer_post_pair("127.0.0.1", port, pin, req);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer.value().token_for_you.size(), 32u);
    EXPECT_EQ(answer.value().https_port, port);
    auto peers = load_peers(*settings);
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].name, std::string(40, 'n'));
    EXPECT_EQ(peers[0].fingerprint, "abcdef");
    EXPECT_EQ(peers[0].https_port, 0);
    EXPECT_EQ(peers[0].incoming_hash, sha256_hex(answer.value().token_for_you));
    EXPECT_EQ(current("peer.joiner-2"), std::string(24, 'k'));
    EXPECT_EQ(changed, std::vector<std::string>{"paired"});
}

// A code typed after its two minutes is told as expired, not as a window never opened,
// so the user knows to have a new one shown; that attempt closes the window.
TEST_F(PeerApiTest, ACodePastItsTimeIsAnsweredAsExpired) {
    auto& window = pairing_window();
    std::atomic<std::int64_t> ahead_s{0};
    window.set_clock([&] { return std::chrono::steady_clock::now() + std::chrono::seconds(ahead_s.load()); });
    struct RealClock {
        PairingWindow& w;
        ~RealClock() { w.set_clock({}); }
    } restore{window};

    PairRequest req{open_pairing_window(), "joiner-late", "Late", "linux", std::string(32, 't'), std::nullopt, {}, {}};
    auto post = [&] {
        auto a = peer_post_pair("127.0.0.1", port, pin, req);
        return a ? std::string("ok") : a.error();
    };
    ahead_s = kPairingSeconds;
    EXPECT_EQ(post(), "HTTP 403: Code abgelaufen — bitte neu anzeigen lassen");
    EXPECT_EQ(post(), "HTTP 403: Kopplung ist auf dem anderen Gerät nicht geöffnet");
    EXPECT_TRUE(load_peers(*settings).empty());
}

// The server started again in the same run (after a settings reset, or switched off and on)
// but its encrypted front could not come up, the HTTPS port taken meanwhile: the code shown
// must not send the other device to the front of the earlier start, which no longer
// answers, under a key it may no longer present.
TEST_F(PeerApiTest, ACodeIsShownOnlyWhileTheEncryptedFrontRuns) {
    auto shown = pairing_open_body(*settings, *lan);
    ASSERT_TRUE(shown) << shown.error();
    close_pairing_window();

    lan->stop();
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor taken(ioc);
    const boost::asio::ip::tcp::endpoint at(boost::asio::ip::address_v4::any(), port);
    taken.open(at.protocol());
    taken.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    taken.bind(at);
    taken.listen();
    auto ep = lan->ensure_started();
    ASSERT_TRUE(ep) << ep.error();
    ASSERT_EQ(ep.value()->http_port + 2, port) << "started again on other ports";
    ASSERT_FALSE(ep.value()->tls);

    auto refused = pairing_open_body(*settings, *lan);
    ASSERT_FALSE(refused) << "a code for the front that is gone: " << refused.value().code;
    EXPECT_EQ(refused.error(), "Verbindungen sind auf diesem Gerät nicht verfügbar (TLS).");
    EXPECT_FALSE(pairing_window_open());
    close_pairing_window();
}

// Wrong codes from the LAN, sent over the TLS front from another namespace: a stranger
// uses up its own tries only, and the owner's device at another address then pairs.
TEST_F(PeerApiTest, WrongPairingCodesAreCountedPerAddress) {
    MAVELIN_IN_PRIVATE_NETWORK();
    const auto& peer = test::lan_peer();
    const auto stranger = test::lan_peer_addresses(10, 1).front();
    const auto url = fmt::format("https://{}:{}/api/v2/pair", peer.host_address, port);
    auto post = [&](const std::string& source, const std::string& code, const std::string& device) {
        const auto body = json{{"code", code},         {"device_id", device}, {"name", "N"},
                               {"platform", "linux"}, {"token_for_you", std::string(32, 't')},
                               {"hosts", json::array()}}.dump();
        test::ChildProcess p({"ip", "netns", "exec", "peer", "curl", "-sk", "--interface", source, "--max-time", "10",
                              "-H", "Content-Type: application/json", "--data-binary", body, url});
        p.wait(15000);
        return p.out();
    };
    const auto code = open_pairing_window();
    const auto wrong = code == "000000" ? "111111" : "000000";
    for (int left = 4; left >= 1; --left)
        EXPECT_EQ(post(stranger, wrong, "stranger"), json({{"error", fmt::format("Falscher Code ({} Versuche übrig)", left)}}).dump());
    EXPECT_EQ(post(stranger, wrong, "stranger"), R"({"error":"Falscher Code — Kopplung beendet, bitte neu starten"})");
    EXPECT_EQ(post(stranger, code, "stranger"), R"({"error":"Kopplung ist auf dem anderen Gerät nicht geöffnet"})");

    EXPECT_EQ(post(peer.address, wrong, "owner-phone"), R"j({"error":"Falscher Code (4 Versuche übrig)"})j");
    const auto paired = json::parse(post(peer.address, code, "owner-phone"));
    EXPECT_EQ(paired.value("token_for_you", "").size(), 32u) << paired.dump();
    const auto peers = load_peers(*settings);
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].device_id, "owner-phone");
}

TEST_F(PeerApiTest, AJoiningDeviceIsStoredWithinBounds) {
    std::string hosts;
    for (int i = 0; i < 3500; ++i) hosts += fmt::format("{}\"10.{}.{}.9\"", i ? "," : "", i / 250, i % 250);
    const auto body = R"({"code":")" + open_pairing_window() +
                      R"(","device_id":"joiner-9","name":"J","token_for_you":")" + std::string(32, 't') +
                      R"(","platform":")" + std::string(2000, 'p') + R"(","hosts":[)" + hosts + "]}";
    ASSERT_TRUE(call("POST", "/api/v2/pair", std::nullopt, body)) << body.size();
    const auto peers = load_peers(*settings);
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].hosts.size(), kMaxStoredHosts);
    EXPECT_EQ(peers[0].hosts[0], "10.0.0.9");
    EXPECT_EQ(peers[0].platform, std::string(32, 'p'));
}

TEST_F(PeerApiTest, SyncPullPagesAndPushAppliesAndTellsOnlyForSessions) {
    const auto token = pair();
    changed.clear();
    rate("/music/a.flac", 4);
    rate("/music/b.flac", 2);

    auto first = peer_get_sync_changes("127.0.0.1", port, pin, token, 0, 0);  // limit 0 reads as 1
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first.value().ratings.size() + first.value().counters.size(), 1u);
    EXPECT_TRUE(first.value().more);
    auto all = peer_get_sync_changes("127.0.0.1", port, pin, token, 0, 500);
    ASSERT_TRUE(all);
    EXPECT_EQ(all.value().ratings.size(), 2u);
    auto after = peer_get_sync_changes("127.0.0.1", port, pin, token, all.value().seq_to, 500);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after.value().ratings.empty());
    EXPECT_FALSE(after.value().more);

    sync::ChangeSet empty;
    empty.device_id = "joiner-1";
    empty.feed_id = "feed-j";
    auto report = peer_post_sync_changes("127.0.0.1", port, pin, token,
                                         sync::serialize_change_set(empty, sync::KeyOrder::Declaration));
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report.value(), sync::ApplyReport{});
    EXPECT_TRUE(load_peers(*settings)[0].last_sync.has_value());
    EXPECT_TRUE(changed.empty());

    EXPECT_EQ(error_of(call("POST", "/api/v2/sync/changes", token, "{not json")).substr(0, 16), "HTTP 400: body: ");
}

// Notes long enough that a page of them would pass what a reader takes in one answer: the
// pages come as large as fit, and every note arrives.
TEST_F(PeerApiTest, SyncPullPagesOfLongRowsStayWithinWhatTheReaderTakes) {
    const auto token = pair();
    constexpr int kNotes = 500;
    const std::string note(80 * 1024, 'n');  // 500 of them: 40 MB
    stats_db->locked([&](sqlite::Connection& c) {
        c.exec("BEGIN");
        c.exec("INSERT INTO track_stats (path, audio_hash) VALUES ('/music/long.flac', 'hash-long')");
        auto st = c.prepare(
            "INSERT INTO track_feedback (path, thumb, note, created_at) VALUES ('/music/long.flac', 'up', ?1, "
            "'2026-01-01T00:00:00+00:00')");
        for (int i = 0; i < kNotes; ++i) {
            st.reset();
            st.bind(1, note);
            st.run();
        }
        c.exec("COMMIT");
    });
    std::size_t notes = 0, pages = 0;
    for (std::int64_t since = 0;; ++pages) {
        auto page = peer_get_sync_changes("127.0.0.1", port, pin, token, since, 500);
        ASSERT_TRUE(page) << page.error();
        for (const auto& f : page.value().feedback) {
            EXPECT_EQ(f.note, note);
            ++notes;
        }
        if (!page.value().more) break;
        ASSERT_GT(page.value().seq_to, since);
        since = page.value().seq_to;
    }
    EXPECT_EQ(notes, static_cast<std::size_t>(kNotes));
    EXPECT_LE(pages, 4u);
}

// A paired device's push beside the background build of the query structures (a stand-in
// on a second connection) is applied before the build's next step: the page's transaction
// began by reading and was refused at its first write while the build held the lock.
TEST_F(PeerApiTest, APushBesideTheBackgroundBuildIsAppliedBeforeItsNextStep) {
    const auto token = pair();
    stats::test::StandInBuild build(*stats_db, dir / "db");
    sync::ChangeSet cs;
    cs.device_id = "joiner-1";
    cs.feed_id = "feed-j";
    cs.counters = {sync::CounterRow{"hx", "joiner-1", 3, 0, 1, 400.0, "2024-01-01T00:00:00+00:00",
                                    "2024-01-02T00:00:00+00:00"}};
    build.expect_within_a_few_steps("push", [&] {
        auto report = peer_post_sync_changes("127.0.0.1", port, pin, token,
                                             sync::serialize_change_set(cs, sync::KeyOrder::Declaration));
        EXPECT_TRUE(report) << report.error();
    });
    build.stop();
    EXPECT_EQ(stats_db->locked([](sqlite::Connection& c) {
        return c.query_int("SELECT COUNT(*) FROM sync_counters WHERE device_id = 'joiner-1'").value_or(-1);
    }),
              1);
}

// A store put back from a copy starts without a feed id, and the background build of the
// query structures (a stand-in on a second connection) runs beside the first greetings and
// pages, which read the id as the hello does: the set-up names the feed before the build's
// steps. Made at first use, its write polled for the lock until the busy time-out and was
// refused, each answer naming another unsaved feed that sent paired devices back to its start.
TEST_F(PeerApiTest, AStoreWithoutFeedIdNamesOneFeedBesideTheBackgroundBuild) {
    stats_db->locked([&](sqlite::Connection& c) {
        sync::start_new_feed_incarnation(c);
        sync::init_sync(c, *settings);
    });
    const auto device = sync::sync_context()->device_id;
    // Named before any greeting asks: the first to ask would make it beside the build.
    EXPECT_TRUE(stats_db->locked([&](sqlite::Connection& c) { return sync::meta_get(c, "feed_id:" + device); }));
    stats::test::StandInBuild build(*stats_db, dir / "db");
    std::vector<std::string> feeds;
    for (int i = 0; i < 4; ++i) {
        build.expect_within_a_few_steps("feed id", [&] {
            feeds.push_back(stats_db->locked(
                [&](sqlite::Connection& c) { return sync::load_or_create_feed_id(c, device); }));
        });
    }
    build.stop();
    auto hello = peer_get_hello("127.0.0.1", port, pin);
    ASSERT_TRUE(hello) << hello.error();
    EXPECT_FALSE(hello.value().feed_id.empty());
    for (const auto& feed : feeds) EXPECT_EQ(feed, hello.value().feed_id);
}

// The answer to `bytes` written whole over TLS, or nothing when none comes within `wait`.
// When only a head goes out, an answer shows the body was judged before a byte of it was read
// (a server waiting for the body answers nothing before its body time, 60 s).
test::RawReply tls_answer(std::uint16_t port, const std::string& bytes,
                          std::chrono::seconds wait = std::chrono::seconds(30)) {
    namespace beast = boost::beast;
    namespace ssl = boost::asio::ssl;
    boost::asio::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_none);
    beast::ssl_stream<beast::tcp_stream> s(ioc, ctx);
    beast::get_lowest_layer(s).connect(test::loopback_endpoint(port));
    s.handshake(ssl::stream_base::client);
    beast::error_code written;
    boost::asio::write(s, boost::asio::buffer(bytes), written);
    if (written) return {};
    beast::flat_buffer buf;
    beast::http::response<beast::http::string_body> res;
    beast::error_code ec = boost::asio::error::timed_out;
    beast::http::async_read(s, buf, res, [&](beast::error_code e, std::size_t) { ec = e; });
    // A server that waits for the body gives no answer within this.
    ioc.run_for(wait);
    if (ec) return {};
    return {res.result_int(), {}, res.body()};
}

TEST_F(PeerApiTest, BodiesAreJudgedFromTheHeadBeforeAByteIsRead) {
    const auto token = pair();
    auto post = [](const std::string& target, std::size_t length, const std::string& token) {
        std::string head = "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n";
        if (!token.empty()) head += "Authorization: Bearer " + token + "\r\n";
        return head + "\r\n";
    };
    const std::string unknown = R"({"error":"unbekanntes Gerät — bitte neu koppeln"})";
    const std::string too_large = R"({"error":"body too large"})";
    struct Case {
        const char* name;
        std::string head;
        unsigned status;
        std::string body;
    };
    const Case cases[] = {
        {"40 MiB push without a token", post("/api/v2/sync/changes", 40u << 20, ""), 401, unknown},
        {"40 MiB push with a token of no device", post("/api/v2/sync/changes", 40u << 20, std::string(43, 'x')), 401,
         unknown},
        {"push beyond its limit", post("/api/v2/sync/changes", kPeerBodyLimit + 1, token), 413, too_large},
        {"remote command beyond its limit", post("/api/v2/remote/command", kCommandBodyLimit + 1, token), 413,
         too_large},
        {"pairing beyond its limit", post("/api/v2/pair", kPairBodyLimit + 1, ""), 413, too_large},
        {"a route that takes no body", post("/api/v2/hello", 40u << 20, token), 413, too_large},
    };
    // A pairing body is judged only while a code is shown (see below for none).
    open_pairing_window();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = tls_answer(port, c.head);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.body, c.body);
    }
    close_pairing_window();
}

// Strangers' pairing requests that never send their bodies, from sixty addresses of the
// LAN with every connection their shares allow, more than the body budget would hold:
// while no code is shown they are refused from the head (no "100 Continue" for what
// cannot be served), and while one is, their bodies take nothing from the budget, so
// a paired device's push is taken either way.
TEST_F(PeerApiTest, PairingRequestsThatNeverSendTheirBodiesLeaveAPushItsBudget) {
    MAVELIN_IN_PRIVATE_NETWORK();
    const auto token = pair();
    const auto& peer = test::lan_peer();
    const auto strangers = test::lan_peer_addresses(10, 60);
    const auto device = test::lan_peer_addresses(80, 1).front();
    const boost::asio::ip::tcp::endpoint https(boost::asio::ip::make_address(peer.host_address), port);
    ASSERT_GT(strangers.size() * server::kLanConnectionsPerPeer * kPairBodyLimit, server::kLanBodyBudget);

    sync::ChangeSet empty;
    empty.device_id = "joiner-1";
    empty.feed_id = "feed-j";
    const auto change_set = sync::serialize_change_set(empty, sync::KeyOrder::Declaration);
    const std::string push = "POST /api/v2/sync/changes HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                             "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                             std::to_string(change_set.size()) + "\r\n\r\n" + change_set;
    const std::string head = "POST /api/v2/pair HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Type: "
                             "application/json\r\nContent-Length: " + std::to_string(kPairBodyLimit) + "\r\n\r\n";
    for (const bool window : {false, true}) {
        SCOPED_TRACE(window ? "a code is shown" : "no code is shown");
        if (window) open_pairing_window();
        namespace asio = boost::asio;
        asio::io_context ioc;
        const auto work = asio::make_work_guard(ioc);  // polled between connections
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ctx.set_verify_mode(asio::ssl::verify_none);
        struct Stranger {
            explicit Stranger(asio::ip::tcp::socket&& s, asio::ssl::context& ctx) : stream(std::move(s), ctx) {}
            asio::ssl::stream<asio::ip::tcp::socket> stream;
            std::array<char, 256> buffer{};
            std::string first_line;
        };
        std::vector<std::unique_ptr<Stranger>> held;
        // Made in the peer's namespace; connected one after another from here, each sending
        // its head as soon as its handshake is done, so that no handshake waits for the
        // others (the server gives each a few seconds).
        test::as_lan_peer([&] {
            for (const auto& source : strangers)
                for (std::size_t i = 0; i < server::kLanConnectionsPerPeer; ++i) {
                    asio::ip::tcp::socket socket(ioc);
                    socket.open(asio::ip::tcp::v4());
                    socket.bind({asio::ip::make_address(source), 0});
                    held.push_back(std::make_unique<Stranger>(std::move(socket), ctx));
                }
        });
        std::size_t answered = 0;
        for (auto& h : held) {
            auto* s = h.get();
            boost::system::error_code ec;
            ::timeval limit{20, 0};
            ::setsockopt(s->stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            s->stream.next_layer().connect(https, ec);
            if (!ec) s->stream.handshake(asio::ssl::stream_base::client, ec);
            if (!ec) asio::write(s->stream, asio::buffer(head), ec);
            if (ec) {
                s->first_line = ec.message();
                ++answered;
                continue;
            }
            s->stream.async_read_some(asio::buffer(s->buffer), [s, &answered](boost::system::error_code ec, std::size_t n) {
                const std::string got(s->buffer.data(), n);
                s->first_line = ec ? ec.message() : got.substr(0, got.find('\r'));
                ++answered;
            });
            ioc.poll();
        }
        ASSERT_TRUE(test::wait_until([&] {
            ioc.run_for(std::chrono::milliseconds(20));
            return answered == held.size();
        }, test::kProgramPatience)) << answered << " of " << held.size();
        std::map<std::string, std::size_t> lines;
        for (const auto& h : held) ++lines[h->first_line];
        const std::string expected = window ? "HTTP/1.1 100 Continue" : "HTTP/1.1 403 Forbidden";
        EXPECT_EQ(lines[expected], held.size()) << ::testing::PrintToString(lines);

        unsigned status = 0;
        test::as_lan_peer([&] { status = test::answer_status(device, https, true, push); });
        EXPECT_EQ(status, 200u);
        close_pairing_window();
    }
}

// A sender that does not wait to be told may already be sending the body when the refusal
// goes out: it must still read the refusal, not a connection that broke under it.
TEST_F(PeerApiTest, APushBeyondTheLimitSentWholeIsRefusedReadably) {
    const auto token = pair();
    const std::string page(kPeerBodyLimit + 1, ' ');
    // As the client sends by default (it waits for "100 Continue" first), and with the body
    // right after the head.
    for (const std::vector<net::Header>& extra : {std::vector<net::Header>{}, {{"Expect", ""}}}) {
        SCOPED_TRACE(extra.empty() ? "waits" : "does not wait");
        net::Request r;
        r.method = "POST";
        r.url = peer_base_url("127.0.0.1", port) + "/api/v2/sync/changes";
        r.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
        r.headers.insert(r.headers.end(), extra.begin(), extra.end());
        r.body = page;
        try {
            auto res = build_peer_http_client(pin, std::chrono::seconds(60)).client.send(r);
            EXPECT_EQ(res.status, 413);
            EXPECT_EQ(res.body, R"({"error":"body too large"})");
        } catch (const std::exception& e) {
            ADD_FAILURE() << "no answer: " << e.what();
        }
    }
    // A client that writes its whole request before it reads, as many HTTP libraries do.
    const auto whole = tls_answer(port,
                                  "POST /api/v2/sync/changes HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                                      "\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page,
                                  std::chrono::seconds(60));
    EXPECT_EQ(whole.status, 413u);
    EXPECT_EQ(whole.body, R"({"error":"body too large"})");
    // A body within the limit is still taken after the wait.
    sync::ChangeSet empty;
    empty.device_id = "joiner-1";
    empty.feed_id = "feed-j";
    auto padded = sync::serialize_change_set(empty, sync::KeyOrder::Declaration);
    padded.append(kPeerBodyLimit - padded.size(), ' ');
    auto report = peer_post_sync_changes("127.0.0.1", port, pin, token, std::move(padded));
    EXPECT_TRUE(report) << report.error();
}

// A listed track carries its hash and fingerprint whatever its rating holds: a NULL or odd
// rating reads as the stars do here, and only an identity value that is no text is left out.
// Such a row was skipped whole, and the paired device could not tell the track for its own.
// Both ways of looking the rows up: one by one for a short list, the whole table for a long one.
TEST(PeerLibraryRatings, AnOddValueLeavesTheRestOfTheRowsIdentity) {
    struct Case {
        const char* path;
        const char* values;  // rating, audio_hash, fp_id
        std::uint8_t rating;
        std::optional<std::string> hash, fp;
    };
    const Case cases[] = {
        {"/null.mp3", "NULL, 'h-null', 'fp-null'", 0, "h-null", "fp-null"},
        {"/word.mp3", "'vier', 'h-word', NULL", 0, "h-word", std::nullopt},
        {"/below.mp3", "-2, 'h-below', 'fp-below'", 0, "h-below", "fp-below"},
        {"/above.mp3", "300, 'h-above', NULL", 255, "h-above", std::nullopt},
        {"/blob.mp3", "4, X'00', 'fp-blob'", 4, std::nullopt, "fp-blob"},
        {"/fine.mp3", "3, 'h-fine', 'fp-fine'", 3, "h-fine", "fp-fine"},
    };
    test::TempDir dir;
    auto stats_db = stats::create_stats_database(dir.path(), {.start_maintenance = false, .build_query_structures = false});
    stats_db->locked([&](sqlite::Connection& c) {
        for (const auto& k : cases)
            c.exec(fmt::format("INSERT INTO track_stats (path, rating, audio_hash, fp_id) VALUES ('{}', {})", k.path,
                               k.values));
    });
    for (std::size_t filler : {std::size_t{0}, std::size_t{300}}) {
        SCOPED_TRACE(filler);
        std::vector<library::LibraryTrack> tracks;
        for (const auto& k : cases) tracks.push_back(library::LibraryTrack{.path = k.path});
        for (std::size_t i = 0; i < filler; ++i)
            tracks.push_back(library::LibraryTrack{.path = fmt::format("/unrated/{}.mp3", i)});
        const auto listed = peer_library_ratings(stats_db.get(), std::move(tracks));
        ASSERT_EQ(listed.size(), std::size(cases) + filler);
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(cases[i].path);
            EXPECT_EQ(listed[i].rating, cases[i].rating);
            EXPECT_EQ(listed[i].audio_hash, cases[i].hash);
            EXPECT_EQ(listed[i].fp_id, cases[i].fp);
        }
        for (std::size_t i = std::size(cases); i < listed.size(); ++i) EXPECT_FALSE(listed[i].audio_hash);
    }
}

TEST_F(PeerApiTest, LibraryServesExactLibraryPathsOnly) {
    const auto token = pair();
    const auto small = write_file("small.mp3", 1000);
    const auto two = write_file("two.flac", kChunkSize + 1);
    add_track(small, 1000);
    add_track(two, kChunkSize + 1);
    rate(small, 5);

    auto tracks = call("GET", "/api/v2/library/tracks", token);
    ASSERT_TRUE(tracks) << tracks.error();
    auto list = read_peer_tracks(tracks.value());
    ASSERT_EQ(list.size(), 2u);
    for (const auto& t : list) EXPECT_EQ(t.rating, t.path == small ? 5 : 0);
    // Members in ascending byte order of their names.
    EXPECT_EQ(tracks.value().substr(0, 10), R"([{"album":)");
    EXPECT_NE(tracks.value().find(R"("title":"T","track_number":null,"year":null})"), std::string::npos);
    // The artists and albums answers read back with the readers a listing device uses.
    auto artists = call("GET", "/api/v2/library/artists", token);
    ASSERT_TRUE(artists) << artists.error();
    EXPECT_EQ(read_peer_artists(artists.value()), (std::vector<library::Artist>{{"A", 2, 1}}));
    auto albums = call("GET", "/api/v2/library/albums", token);
    ASSERT_TRUE(albums) << albums.error();
    EXPECT_EQ(read_peer_albums(albums.value()).size(), 1u);

    std::string upper = small;
    upper.back() = 'P';
    const std::string dotted = (dir / "x" / ".." / "small.mp3").string();
    for (const auto& path : {std::string("/etc/passwd"), upper, dotted})
        for (const auto* route : {"file", "meta", "cover"})
            EXPECT_EQ(error_of(call("GET", std::string("/api/v2/library/") + route + "?path=" + percent_encode(path),
                                    token)),
                      "HTTP 404: nicht in der Bibliothek")
                << route << " " << path;

    // The small file comes whole with the first range; the two-chunk one in two requests,
    // the second "bytes=262144-262144".
    PeerTarget target{"127.0.0.1", port, pin, token};
    for (const auto& [path, size] : {std::pair{small, std::size_t{1000}}, std::pair{two, std::size_t(kChunkSize + 1)}}) {
        auto stream = open_peer_track_at(target, path);
        ASSERT_TRUE(stream) << stream.error();
        EXPECT_EQ(stream.value()->announced_length(), size);
        std::string got;
        std::vector<std::uint8_t> buf(100000);
        while (auto n = stream.value()->read(buf)) got.append(reinterpret_cast<char*>(buf.data()), n);
        std::ifstream in(path, std::ios::binary);
        std::string want((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(got, want) << path;
    }
    // A device or a FIFO put in a library track's place is neither streamed nor waited on.
    const auto zero = (dir / "zero.mp3").string(), pipe = (dir / "pipe.mp3").string();
    std::filesystem::create_symlink("/dev/zero", zero);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (const auto& path : {zero, pipe}) {
        add_track(path, 0);
        auto served = call("GET", "/api/v2/library/file?path=" + percent_encode(path), token);
        EXPECT_EQ(error_of(served).substr(0, 8), "HTTP 500") << path;
    }

    auto client = build_peer_http_client(pin, std::chrono::seconds(30));
    auto last = fetch_peer_range(client.client, token, peer_library_url(target, "file", two), kChunkSize, kChunkSize);
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(last.value().body.size(), 1u);
    EXPECT_EQ(last.value().total, kChunkSize + 1);
}

// This device answers a range that lies outside its file with 416 and the file's length
// (as every server does); the playing side reads that length as a server reports it.
TEST_F(PeerApiTest, ARangeOutsideTheFileIsReadAsEmptyOrChangedFile) {
    const auto token = pair();
    const auto empty = write_file("leer – ä.mp3", 0);
    const auto shrunk = write_file("kürzer.flac", 1000);
    add_track(empty, 0);
    add_track(shrunk, 3 * kChunkSize);
    PeerTarget target{"127.0.0.1", port, pin, token};
    auto opened = open_peer_track_at(target, empty);
    EXPECT_EQ(opened ? std::string("opened") : opened.error(), "leere Datei");
    // A batch beyond the end of a file that has become shorter since its first chunk came.
    auto client = build_peer_http_client(pin, std::chrono::seconds(30));
    auto later = fetch_peer_range(client.client, token, peer_library_url(target, "file", shrunk), kChunkSize,
                                  2 * kChunkSize - 1);
    EXPECT_EQ(later ? std::string("fetched") : later.error(), kChangedOnDeviceText);
}

// The track is rewritten on this device while another one streams it, to a file of the
// same length (its tags edited into their padding, or another take put in its place). The
// streaming side hands out the chunks it has, and none of the new file beside them.
TEST_F(PeerApiTest, AFileRewrittenToItsOwnLengthEndsTheTransfer) {
    const auto token = pair();
    const auto path = write_file("Café – ä.flac", 3 * kChunkSize);
    add_track(path, 3 * kChunkSize);
    PeerTarget target{"127.0.0.1", port, pin, token};
    auto client = build_peer_http_client(pin, std::chrono::seconds(30));
    const auto url = peer_library_url(target, "file", path);
    auto first = fetch_peer_range(client.client, token, url, 0, kChunkSize - 1);
    ASSERT_TRUE(first) << first.error();

    // As a tag editor saves: a new file, then renamed over the old one.
    {
        std::string other(3 * kChunkSize, '\x5A');
        std::ofstream(path + ".new", std::ios::binary) << other;
        std::filesystem::rename(path + ".new", path);
    }
    const auto part = dir / "t.part";
    auto state = std::make_shared<PeerStreamState>(part, first.value().total);
    state->version = first.value().version;
    const int w = ::open(part.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(::ftruncate(w, static_cast<off_t>(state->total)), 0);
    ASSERT_EQ(::pwrite(w, first.value().body.data(), first.value().body.size(), 0),
              static_cast<ssize_t>(kChunkSize));
    state->present[0] = true;
    PeerStream stream(state, ::open(part.c_str(), O_RDONLY), std::chrono::seconds(10));
    run_peer_download(state, w, [&](std::uint64_t s, std::uint64_t e, const RangeProgress& progress) {
        return fetch_peer_range(client.client, token, url, s, e, progress);
    }, [](auto) {});
    std::vector<std::uint8_t> buf(kChunkSize);
    EXPECT_EQ(stream.read(buf), kChunkSize);
    try {
        const auto n = stream.read(buf);
        ADD_FAILURE() << n << " bytes, the first " << int(buf[0]);
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "Übertragung abgebrochen: " + std::string(kChangedOnDeviceText));
    }
}

TEST_F(PeerApiTest, RemoteCommandsAreCheckedRatedAndReduced) {
    const auto token = pair();
    const auto known = write_file("known.mp3", 10);
    add_track(known, 10);
    // Still listed, but its file is gone until the next scan: nothing of it would play.
    const auto deleted = write_file("deleted.mp3", 10);
    add_track(deleted, 10);
    std::filesystem::remove(deleted);
    struct Case {
        std::string body, expected;
    } cases[] = {
        {"nope", "HTTP 400: Befehl: "},
        {R"({"cmd":"volume","volume":1.5})", "HTTP 400: ungültige Lautstärke"},
        {R"({"cmd":"rate","path":"/etc/passwd","stars":3})", "HTTP 404: Keiner der Titel ist in der Bibliothek"},
        {R"({"cmd":"play_paths","paths":["/x"],"mode":"next"})", "HTTP 404: Keiner der Titel ist in der Bibliothek"},
        {R"({"cmd":"play_paths","paths":[")" + deleted + R"("],"mode":"replace"})",
         "HTTP 404: Keiner der Titel ist in der Bibliothek"},
        {R"({"cmd":"next"})", "ok: {\"ok\":true}"},
        {R"({"cmd":"rate","path":")" + known + R"(","stars":0})", "ok: {\"ok\":true}"},
        {R"({"cmd":"play_paths","paths":[")" + known + R"(","/x",")" + deleted + R"(",")" + known + R"("],"mode":"append"})",
         "ok: {\"ok\":true}"},
    };
    for (const auto& c : cases) {
        auto got = error_of(call("POST", "/api/v2/remote/command", token, c.body));
        EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.body;
    }
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<remote::Next>(commands[0]));
    EXPECT_TRUE(std::holds_alternative<remote::Rate>(commands[1]));
    EXPECT_EQ(std::get<remote::PlayPaths>(commands[2]).paths, (std::vector<std::string>{known, known}));
}

// What the phone pushes over the Remote API is a change made here: paired devices get the
// rating and each tag that came on or went off, and the next fold of the track keeps the
// pushed rating instead of putting the register's older one back.
TEST_F(PeerApiTest, APhonesPushReachesPairedDevicesAsAChangeMadeHere) {
    rate("/m/a", 2);
    stats_db->locked([](sqlite::Connection& c) {
        c.exec("INSERT INTO track_tags (path, tag, created_at) VALUES ('/m/a', 'rock', '2026-03-01T10:00:00+00:00')");
        c.exec("INSERT INTO track_tags (path, tag, created_at, deleted_at) VALUES ('/m/a', 'pop', "
               "'2026-03-01T10:00:00+00:00', '2026-03-05T10:00:00+00:00')");
    });
    const auto device = sync::sync_context()->device_id;
    auto page_after = [&](std::int64_t since) {
        return stats_db->locked([&](sqlite::Connection& c) { return sync::build_change_set(c, device, since, 2000); });
    };
    const auto since = page_after(0).seq_to;
    const auto later = rfc3339_utc(now_utc() + std::chrono::minutes(1));
    std::vector<server::RatingChange> accepted;
    server::apply_push_body(*stats_db,
                            R"({"track_stats":[{"path":"/m/a","rating":5,"rating_updated_at":")" + later + R"("}],
                                "track_tags":[
                                  {"path":"/m/a","tag":" Jazz","created_at":"2026-03-02T10:00:00Z"},
                                  {"path":"/m/a","tag":"rock","created_at":"2026-03-01T10:00:00Z",
                                   "deleted_at":"2026-03-03T10:00:00Z"},
                                  {"path":"/m/a","tag":"pop","created_at":"2026-03-04T10:00:00Z"},
                                  {"path":"/m/a","tag":"folk","created_at":"2026-03-01T10:00:00Z",
                                   "deleted_at":"2026-03-03T10:00:00Z"}]})",
                            accepted);
    const auto page = page_after(since);
    ASSERT_EQ(page.ratings.size(), 1u);
    EXPECT_EQ(page.ratings[0].key, "hash-/m/a");
    EXPECT_EQ(page.ratings[0].rating, 5);
    std::vector<std::string> tags;
    for (const auto& t : page.tags) tags.push_back(t.tag + (t.deleted ? " off" : " on"));
    EXPECT_EQ(tags, (std::vector<std::string>{"jazz on", "rock off"}));

    stats_db->locked([](sqlite::Connection& c) { sync::fold_key(c, *sync::sync_context(), "hash-/m/a"); });
    EXPECT_EQ(stats_db->locked([](sqlite::Connection& c) {
        return c.query_int("SELECT rating FROM track_stats WHERE path = '/m/a'").value_or(-1);
    }), 5);
}

// A TLS peer of our own answering ranged requests as told.
struct RangePeer {
    openssl::SelfSignedCertificate cert = openssl::make_self_signed_certificate(
        {"peer", "peer.local", "20240101000000Z", "20340101000000Z"});
    std::string fingerprint = openssl::sha256_hex(std::string(cert.certificate.begin(), cert.certificate.end()));
    std::function<http::Response(const http::Request&)> answer;
    // Answers in its own way when set (a body that breaks off, say).
    std::function<void(const http::Request&, const http::Exchange&)> handle;
    http::Server server{[this] {
                            http::ServerOptions o;
                            o.tls = openssl::TlsServerConfig::create(cert.certificate, cert.private_key);
                            return o;
                        }(),
                        [this](http::Request&& r, http::Exchange ex) {
                            if (handle) return handle(r, ex);
                            ex.respond(answer(r));
                        }};
    RangePeer() { server.start(); }
};

TEST(PeerRange, AnswersThatAreNoUsableRangeHaveTheirTexts) {
    RangePeer peer;
    auto client = build_peer_http_client(peer.fingerprint, std::chrono::seconds(30));
    const auto url = peer_base_url("127.0.0.1", peer.server.port()) + "/api/v2/library/file?path=x";
    struct Case {
        http::Status status;
        std::optional<std::string> content_range;
        std::string body, expected;
    } cases[] = {
        {http::Status::ok, std::nullopt, std::string(300000, 'x'), std::string(kNoRangesText)},
        {http::Status::partial_content, "bytes 0-9/*", std::string(10, 'x'), std::string(kIncompleteText)},
        {http::Status::partial_content, std::nullopt, std::string(10, 'x'), std::string(kIncompleteText)},
        {http::Status::partial_content, "bytes 0-9/9000000000", std::string(10, 'x'), std::string(kIncompleteText)},
        {http::Status::partial_content, "bytes 0-9/100", std::string(9, 'x'), std::string(kIncompleteText)},
        {http::Status::partial_content, "bytes 0-9/5", std::string(10, 'x'), std::string(kIncompleteText)},
        {http::Status::partial_content, "bytes 90-99/100", std::string(10, 'x'), std::string(kIncompleteText)},
        // The bytes of a 206 are placed only by its range; without one they could be any.
        {http::Status::partial_content, "bytes */100", std::string(10, 'x'), std::string(kIncompleteText)},
        {http::Status::partial_content, "bytes x-9/100", std::string(10, 'x'), std::string(kIncompleteText)},
        {http::Status::internal_server_error, std::nullopt, "", "HTTP 500: "},
        {http::Status::partial_content, "bytes 0-9/10", std::string(10, 'x'), "ok"},
    };
    for (const auto& c : cases) {
        peer.answer = [&](const http::Request& r) {
            http::Response res{c.status, r.version()};
            if (c.content_range) res.set(http::beast_http::field::content_range, *c.content_range);
            res.body() = c.body;
            res.prepare_payload();
            return res;
        };
        auto got = fetch_peer_range(client.client, "tok", url, 0, 9);
        EXPECT_EQ(got ? std::string("ok") : got.error(), c.expected) << c.body.size();
    }
}

// Tags and covers are kept whole in memory: a device that answers without end is cut off
// at the route's own bound, and a large real cover still comes through.
TEST(PeerLibraryAnswers, AnswersBeyondTheirRoutesBoundAreRefused) {
    RangePeer peer;
    std::size_t size = 0;
    peer.answer = [&](const http::Request& r) {
        http::Response res{http::Status::ok, r.version()};
        res.body() = "\"" + std::string(size, 'A') + "\"";
        res.prepare_payload();
        return res;
    };
    const PeerTarget target{"127.0.0.1", peer.server.port(), peer.fingerprint, "tok"};
    struct Case {
        std::string route;
        std::size_t size;
        bool accepted;
    } cases[] = {
        {"meta", 4096, true},
        {"meta", 3u << 20, false},
        {"cover", 3u << 20, true},
        {"cover", 80u << 20, false},
    };
    for (const auto& c : cases) {
        size = c.size;
        auto got = peer_library_get(target, c.route, "/m/a.flac");
        EXPECT_EQ(got.ok(), c.accepted) << c.route << " " << c.size;
        if (got) {
            EXPECT_EQ(got.value().size(), c.size + 2);
        } else {
            EXPECT_EQ(got.error().substr(0, 30), "error sending request for url ") << c.route;
        }
    }
}

// A download's part file of `total` bytes with its first chunk in, as a stream opens one:
// the download writes through `write_fd`, the stream reads through `read_fd`.
struct PartFile {
    std::shared_ptr<PeerStreamState> state;
    int write_fd = -1, read_fd = -1;
};

PartFile part_file(const test::TempDir& dir, std::uint64_t total) {
    PartFile p{std::make_shared<PeerStreamState>(dir.path() / "t.part", total)};
    p.state->present[0] = true;
    p.write_fd = ::open(p.state->path.c_str(), O_WRONLY | O_CREAT, 0600);
    EXPECT_EQ(::ftruncate(p.write_fd, static_cast<off_t>(total)), 0);
    p.read_fd = ::open(p.state->path.c_str(), O_RDONLY);
    return p;
}

TEST(PeerStreamChunks, SeekFetchesItsChunkFirstThenRunsOnAndFailuresAreStored) {
    test::TempDir dir;
    const std::uint64_t total = 20 * kChunkSize;
    PartFile part = part_file(dir, total);
    auto& state = part.state;
    const int w = part.write_fd, r = part.read_fd;
    std::mutex m;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;
    std::condition_variable gate_cv;
    bool gate = false;
    RangeFetcher fetch = [&](std::uint64_t s, std::uint64_t e, const RangeProgress&) -> Result<RangeAnswer> {
        std::unique_lock lock(m);
        asked.emplace_back(s / kChunkSize, (e + 1) / kChunkSize);
        gate_cv.wait(lock, [&] { return gate; });
        if (s >= 19 * kChunkSize) return fail("HTTP 500: ");
        return RangeAnswer{std::string(e - s + 1, static_cast<char>(s / kChunkSize)), total};
    };
    {
        PeerStream stream(state, r, std::chrono::seconds(10));
        EXPECT_EQ(stream.seek(PeerStream::From::Current, 10 * static_cast<std::int64_t>(kChunkSize)), 10 * kChunkSize);
        EXPECT_THROW(stream.seek(PeerStream::From::Current, -1 - 10 * static_cast<std::int64_t>(kChunkSize)), Error);
        // The reader's wish is taken before the first batch leaves.
        {
            std::lock_guard lock(state->mutex);
            state->wanted = 10;
        }
        std::thread t([&] { run_peer_download(state, w, fetch, [](auto) {}); });
        std::uint8_t byte = 0;
        {
            std::lock_guard lock(m);
            gate = true;
        }
        gate_cv.notify_all();
        EXPECT_EQ(stream.read({&byte, 1}), 1u);
        EXPECT_EQ(byte, 10);
        t.join();
        ASSERT_GE(asked.size(), 3u);
        EXPECT_EQ(asked[0], std::make_pair(std::uint64_t{10}, std::uint64_t{11}));  // alone
        EXPECT_EQ(asked[1], std::make_pair(std::uint64_t{11}, std::uint64_t{19}));  // 8 after it
        EXPECT_EQ(asked.size(), 5u);  // chunk 19 tried three times, then the transfer ended
        // Chunk 19 failed three times: its reads fail with the stored text, present ones still read.
        stream.seek(19 * kChunkSize);
        try {
            stream.read({&byte, 1});
            ADD_FAILURE();
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "Übertragung abgebrochen: HTTP 500: ");
        }
        stream.seek(12 * kChunkSize);
        EXPECT_EQ(stream.read({&byte, 1}), 1u);
        stream.seek(total);
        EXPECT_EQ(stream.read({&byte, 1}), 0u);
    }
    state.reset();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "t.part"));
}

std::string test_pattern(std::size_t size, char salt) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) ^ salt);
    return bytes;
}

// A slow or flaky link: every answer after the first breaks off after three chunks and a
// bit (the time-out of a batch that takes longer than it, or a connection that drops).
// What each answer brought whole is kept, so the track still arrives, byte for byte.
TEST(PeerStreamChunks, AnswersThatBreakOffKeepTheWholeChunksTheyBrought) {
    RangePeer peer;
    const std::string file = test_pattern(12 * kChunkSize + 1000, 0);
    std::atomic<int> requests{0};
    peer.handle = [&](const http::Request& r, const http::Exchange& ex) {
        const auto v = r[http::beast_http::field::range];
        auto range = server::parse_range_header(std::string_view(v.data(), v.size()), file.size());
        ASSERT_TRUE(range && range.value());
        const auto [start, end] = *range.value();
        http::Response head{http::Status::partial_content, r.version()};
        head.set(http::beast_http::field::content_range, fmt::format("bytes {}-{}/{}", start, end, file.size()));
        head.content_length(end - start + 1);
        const std::uint64_t cut = requests++ == 0 ? end + 1 : std::min(end + 1, start + 3 * kChunkSize + 1000);
        auto at = std::make_shared<std::uint64_t>(start);
        ex.respond_body(std::move(head), [&file, at, cut](std::span<char> out) -> std::size_t {
            if (*at >= cut) throw std::runtime_error("link lost");
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), cut - *at));
            std::memcpy(out.data(), file.data() + *at, n);
            *at += n;
            return n;
        });
    };
    auto stream = open_peer_track_at({"127.0.0.1", peer.server.port(), peer.fingerprint, "tok"}, "/m/Lied für dich.flac");
    ASSERT_TRUE(stream) << stream.error();
    std::string got;
    std::vector<std::uint8_t> buf(65536);
    try {
        while (auto n = stream.value()->read(buf)) got.append(reinterpret_cast<char*>(buf.data()), n);
    } catch (const Error& e) {
        ADD_FAILURE() << e.what() << " after " << got.size() << " bytes";
    }
    EXPECT_EQ(got.size(), file.size());
    EXPECT_TRUE(got == file) << "bytes out of place";
}

// A batch that is still arriving (2 MiB over a slow link) holds back none of the chunks
// already in: the player, waiting for the first of them, gets it before the batch ends.
TEST(PeerStreamChunks, AChunkOfABatchStillArrivingCanBeRead) {
    test::TempDir dir;
    const std::uint64_t total = 10 * kChunkSize;
    PartFile part = part_file(dir, total);
    auto& state = part.state;
    const int w = part.write_fd, r = part.read_fd;
    std::promise<void> read_done;
    auto read_future = read_done.get_future().share();
    RangeFetcher fetch = [&](std::uint64_t s, std::uint64_t e, const RangeProgress& progress) -> Result<RangeAnswer> {
        std::string body = test_pattern(e - s + 1, static_cast<char>(s / kChunkSize));
        // The first chunk and half the next are in; the rest waits for the reader.
        if (progress) progress(RangeAnswer{{}, total, {}}, std::string_view(body).substr(0, kChunkSize + kChunkSize / 2));
        read_future.wait_for(std::chrono::seconds(10));
        return RangeAnswer{std::move(body), total};
    };
    std::thread t;
    {
        PeerStream stream(state, r, std::chrono::seconds(3));
        t = std::thread([&] { run_peer_download(state, w, fetch, [](auto) {}); });
        stream.seek(kChunkSize);
        std::vector<std::uint8_t> buf(kChunkSize);
        std::size_t n = 0;
        try {
            n = stream.read(buf);
        } catch (const Error& e) {
            ADD_FAILURE() << e.what();
        }
        {
            // The half chunk is not taken for a whole one.
            std::lock_guard lock(state->mutex);
            EXPECT_FALSE(state->present[2]);
        }
        read_done.set_value();
        EXPECT_EQ(n, kChunkSize);
        EXPECT_TRUE(n == kChunkSize && std::equal(buf.begin(), buf.end(), test_pattern(kChunkSize, 1).begin(),
                               [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
    }
    t.join();
}

// A seek over a slow link: the batch under way would take longer than the player waits.
// It breaks off for the chunk the player now needs, keeping the whole chunks it brought.
TEST(PeerStreamChunks, ASeekDoesNotWaitForASlowBatchToEnd) {
    test::TempDir dir;
    const std::uint64_t total = 20 * kChunkSize;
    PartFile part = part_file(dir, total);
    auto& state = part.state;
    const int w = part.write_fd, r = part.read_fd;
    std::mutex m;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;
    std::atomic<bool> trickling{false};
    RangeFetcher fetch = [&](std::uint64_t s, std::uint64_t e, const RangeProgress& progress) -> Result<RangeAnswer> {
        {
            std::lock_guard lock(m);
            asked.emplace_back(s / kChunkSize, (e + 1) / kChunkSize);
        }
        std::string body = test_pattern(e - s + 1, static_cast<char>(s / kChunkSize));
        if (e - s + 1 == kChunkSize) return RangeAnswer{std::move(body), total, {}};
        // A batch: a chunk and a half in at once, then 16 KiB every 50 ms (half a minute for it all).
        std::size_t in = kChunkSize + kChunkSize / 2;
        for (; in < body.size(); in += 16384) {
            if (!progress(RangeAnswer{{}, total, {}}, std::string_view(body).substr(0, in)))
                return fail("error sending request for url (x)");
            trickling = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return RangeAnswer{std::move(body), total, {}};
    };
    std::thread t;
    {
        PeerStream stream(state, r, std::chrono::seconds(3));
        t = std::thread([&] { run_peer_download(state, w, fetch, [](auto) {}); });
        EXPECT_TRUE(test::wait_until([&] { return trickling.load(); }, std::chrono::seconds(10)));
        stream.seek(15 * kChunkSize);
        std::uint8_t byte = 0;
        try {
            EXPECT_EQ(stream.read({&byte, 1}), 1u);
            EXPECT_EQ(byte, static_cast<std::uint8_t>(test_pattern(1, 15)[0]));
        } catch (const Error& e) {
            ADD_FAILURE() << e.what();
        }
        // The chunk that had come whole before the seek is kept, the half one is not.
        std::lock_guard lock(state->mutex);
        EXPECT_TRUE(state->present[1]);
    }
    t.join();
    std::lock_guard lock(m);
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked[0], std::make_pair(std::uint64_t{1}, std::uint64_t{9}));
    EXPECT_EQ(asked[1], std::make_pair(std::uint64_t{15}, std::uint64_t{16}));
}

// The file is rewritten on the device while it streams here (its tags edited, say), to a
// shorter one: the ranges that follow are answered from the new file, with its length. No
// byte the stream hands out may come from anything but the file it began with.
TEST(PeerStreamChunks, AFileThatChangesOnTheDeviceEndsTheTransfer) {
    RangePeer peer;
    auto pattern = [](std::size_t size, char salt) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) ^ salt);
        return bytes;
    };
    const std::string before = pattern(10 * kChunkSize, 0), after = pattern(kChunkSize + kChunkSize / 2, 0x5A);
    std::mutex m;
    const std::string* file = &before;
    peer.answer = [&](const http::Request& r) {
        std::lock_guard lock(m);
        const auto v = r[http::beast_http::field::range];
        auto range = server::parse_range_header(std::string_view(v.data(), v.size()), file->size());
        http::Response res{http::Status::range_not_satisfiable, r.version()};
        if (range && range.value()) {
            res.result(http::Status::partial_content);
            res.set(http::beast_http::field::content_range,
                    fmt::format("bytes {}-{}/{}", range.value()->start, range.value()->end, file->size()));
            res.body() = file->substr(range.value()->start, range.value()->end - range.value()->start + 1);
        }
        res.prepare_payload();
        file = &after;  // every request after the first finds the rewritten file
        return res;
    };
    auto stream = open_peer_track_at({"127.0.0.1", peer.server.port(), peer.fingerprint, "tok"}, "/m/song.flac");
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ(stream.value()->announced_length(), before.size());
    std::string got;
    std::optional<std::string> failure;
    std::vector<std::uint8_t> buf(65536);
    try {
        while (auto n = stream.value()->read(buf)) got.append(reinterpret_cast<char*>(buf.data()), n);
    } catch (const Error& e) {
        failure = e.what();
    }
    EXPECT_EQ(got.size(), kChunkSize);
    EXPECT_TRUE(got == before.substr(0, got.size())) << "bytes of another file";
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, "Übertragung abgebrochen: " + std::string(kChangedOnDeviceText));
}

TEST(PeerAddresses, RoundTripInvalidFormsAndPlaceholderTitles) {
    for (const auto* path : {"C:\\Music\\a b.flac", "/m/%41/ü.mp3", "x"}) {
        auto p = parse_peer_uri(peer_track_uri("dev", path));
        ASSERT_TRUE(p) << path;
        EXPECT_EQ(p->first, "dev");
        EXPECT_EQ(p->second, path);
    }
    EXPECT_EQ(peer_track_uri("abc", "C:\\Music\\a b.flac"), "peer://abc/C%3A%5CMusic%5Ca%20b.flac");
    for (const auto* bad : {"peer://", "peer://abc", "peer:///x", "peer://abc/", "peer://abc/%FF", "Peer://a/b"})
        EXPECT_FALSE(parse_peer_uri(bad)) << bad;
    EXPECT_EQ(parse_peer_uri("peer://a/%zz%")->second, "%zz%");

    struct Title {
        std::string path;
        std::optional<std::string> title;
    } titles[] = {
        {"D:\\Music\\Artist\\01 Intro.flac", "01 Intro"}, {"Music/Artist/Track.Name.mp3", "Track.Name"},
        {"Music/README", "README"},                       {"Music/.flac", ""},
        {"Music/Album/", ""},
    };
    for (const auto& t : titles) EXPECT_EQ(peer_placeholder(peer_track_uri("d", t.path)).title, t.title) << t.path;
    EXPECT_EQ(peer_placeholder("peer://nothing").title, std::nullopt);
}

}  // namespace
