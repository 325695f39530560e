#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "assets/asset_body.hpp"
#include "assets/asset_table.hpp"
#include "core/json_depth.hpp"
#include "core/random_token.hpp"
#include "settings/db_dir.hpp"
#include "shell/browser_bridge.hpp"
#include "shell/player_page.hpp"
#include "stats/stats_database.hpp"
#include "support/loopback_http.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/wait_until.hpp"

using namespace mavelin;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

using Reply = test::HttpReply;

Reply request(std::uint16_t port, http::verb verb, std::string target, std::string body = {},
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    return test::http_request(port, std::string(http::to_string(verb)), target, std::move(body), headers);
}

class BridgeTest : public ::testing::Test {
protected:
    BridgeTest() : bridge(app, 0, random_token()) { bridge.start(); }

    Reply call(std::string name, std::string body, std::vector<std::pair<std::string, std::string>> extra = {}) {
        auto headers = std::move(extra);
        headers.emplace_back("Authorization", "Bearer " + bridge.token());
        return request(bridge.port(), http::verb::post, "/ipc/" + name, std::move(body), headers);
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(bridge.port()); }

    test::TestApp app;
    shell::BrowserBridge bridge;
};

}  // namespace

TEST(BrowserBridgeToken, IsFreshHexPerStart) {
    auto a = random_token(), b = random_token();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

TEST_F(BridgeTest, RefusesCallsWithoutTheTokenOrFromAForeignOrigin) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
    };
    const std::string wrong(bridge.token().size(), '0');
    std::vector<Case> cases = {
        {"no token", {}, 401},
        {"wrong token", {{"Authorization", "Bearer " + wrong}}, 401},
        {"token without scheme", {{"Authorization", bridge.token()}}, 401},
        {"foreign origin", {{"Authorization", "Bearer " + bridge.token()}, {"Origin", "http://evil.example"}}, 403},
        {"other port", {{"Authorization", "Bearer " + bridge.token()}, {"Origin", "http://127.0.0.1:1"}}, 403},
        {"own origin", {{"Authorization", "Bearer " + bridge.token()}, {"Origin", origin()}}, 200},
        // Not the name the bridge serves under: "localhost" may lead to [::1], which another
        // local user can hold at this port.
        {"localhost origin",
         {{"Authorization", "Bearer " + bridge.token()}, {"Origin", "http://localhost:" + std::to_string(bridge.port())}},
         403},
    };
    for (const auto& c : cases) {
        auto r = request(bridge.port(), http::verb::post, "/ipc/storage_status", "{}", c.headers);
        EXPECT_EQ(r.status, c.status) << c.what;
    }
    // A foreign origin is refused even for the assets.
    EXPECT_EQ(request(bridge.port(), http::verb::get, "/", {}, {{"Origin", "http://evil.example"}}).status, 403u);
}

// A page that reached the bridge under another name (DNS rebinding) is not the front end; nor
// is one under "localhost", which a browser may resolve to [::1], where the bridge does not
// listen and another local user's program may, at the same port.
TEST_F(BridgeTest, AnswersOnlyTheNamesItServesUnder) {
    const auto port = std::to_string(bridge.port());
    struct Case {
        std::string host;
        bool served;
    };
    const Case cases[] = {
        {"127.0.0.1:" + port, true}, {"localhost:" + port, false}, {"LocalHost:" + port, false},
        {"evil.example:" + port, false}, {"127.0.0.1", false},     {"localhost", false},
        {"127.0.0.1:1", false},          {"127.0.0.2:" + port, false}, {"", false},
    };
    asio::io_context ioc;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto ask = [&](const std::string& request) {
            tcp::socket s(ioc);
            s.connect(test::loopback_endpoint(bridge.port()));
            asio::write(s, asio::buffer(request));
            beast::flat_buffer buf;
            http::response<http::string_body> res;
            beast::error_code ec;
            http::read(s, buf, res, ec);
            return res.result_int();
        };
        const std::string host = c.host.empty() ? "" : "Host: " + c.host + "\r\n";
        EXPECT_EQ(ask("GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"), c.served ? 200u : 403u);
        EXPECT_EQ(ask("POST /ipc/storage_status HTTP/1.1\r\n" + host + "Authorization: Bearer " + bridge.token() +
                      "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"),
                  c.served ? 200u : 403u);
        websocket::stream<tcp::socket> ws(ioc);
        ws.next_layer().connect(test::loopback_endpoint(bridge.port()));
        beast::error_code ec;
        ws.handshake(c.host, "/ipc/events?token=" + bridge.token(), ec);
        EXPECT_EQ(!ec, c.served) << ec.message();
    }
}

// A caller without the token is answered from the head: its body is never waited for.
TEST_F(BridgeTest, RefusesAnUnauthorisedCallBeforeItsBody) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(test::loopback_endpoint(bridge.port()));
    asio::write(s, asio::buffer("POST /ipc/storage_status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge.port()) +
                                "\r\nContent-Length: 41943040\r\n\r\n"));
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    beast::error_code ec = asio::error::timed_out;
    http::async_read(s, buf, res, [&](beast::error_code e, std::size_t) { ec = e; });
    // A server that waits for the body never answers: the body never comes.
    ioc.run_for(test::kProgramPatience);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), 401u);
}

TEST_F(BridgeTest, AnswersCommandsWithTheirResultOrErrorText) {
    auto ok = call("storage_status", "");
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(ok.body, R"({"audio":true,"allFiles":true,"allFilesDeclared":false,"grants":[]})");

    struct Case {
        const char* name;
        const char* body;
        const char* error;
    };
    for (const Case& c : {
             Case{"no_such_command", "{}", "Command no_such_command not found"},
             Case{"app_move_to_background", "{}", "Nur auf Android verfügbar."},
             Case{"release_folder", "{}", "invalid args `path` for command `release_folder`: command release_folder missing required key path"},
         }) {
        auto r = call(c.name, c.body);
        EXPECT_EQ(r.status, 400u) << c.name;
        EXPECT_EQ(json::parse(r.body).get<std::string>(), c.error) << c.name;
    }
    auto bad = call("storage_status", "{not json");
    EXPECT_EQ(bad.status, 400u);
    EXPECT_TRUE(json::parse(bad.body).is_string());
    EXPECT_EQ(call("release_folder", R"({"path":"/never/granted"})").body, "null");
}

// A rule tree nested far deeper than any reader or decoder takes is refused as a body that
// does not read, and the program goes on answering.
TEST_F(BridgeTest, RefusesABodyNestedDeeperThanAnyLimit) {
    constexpr int kLevels = 300'000;
    std::string body = R"({"inline":{"name":"x","rules":)";
    for (int i = 0; i < kLevels; ++i) body += R"({"kind":"group","op":"and","children":[)";
    body += R"({"kind":"cond","field":"tag","op":"=","value":"Rock"})";
    for (int i = 0; i < kLevels; ++i) body += "]}";
    body += "}}";
    auto deep = call("smart_playlist_evaluate", body);
    EXPECT_EQ(deep.status, 400u);
    EXPECT_EQ(json::parse(deep.body).get<std::string>(), kTooDeepText);
    EXPECT_EQ(call("storage_status", "").status, 200u);
}

TEST_F(BridgeTest, ServesTheFrontEndWithItsPolicyOnEveryRoute) {
    auto root = request(bridge.port(), http::verb::get, "/");
    EXPECT_EQ(root.status, 200u);
    EXPECT_NE(root.body.find("<html"), std::string::npos);
    EXPECT_EQ(root.csp, assets::content_security_policy());
    auto deep = request(bridge.port(), http::verb::get, "/library/artists?x=1");
    EXPECT_EQ(deep.status, 200u);
    EXPECT_EQ(deep.body, root.body);
    EXPECT_EQ(request(bridge.port(), http::verb::get, "/ipc/storage_status").status, 405u);
}

// The stored Brotli bytes go out only to a client that accepts "br"; a coding listed with
// q=0 is one the client refuses (codings are case-insensitive).
TEST_F(BridgeTest, SendsBrotliOnlyToAClientThatTakesIt) {
    const assets::Asset* asset = assets::find_asset("/_app/version.json");
    ASSERT_NE(asset, nullptr);
    ASSERT_EQ(asset->encoding, "br");
    const std::string plain = assets::decoded_body(*asset);
    const std::string stored(asset->data);
    ASSERT_NE(plain, stored);
    struct Case {
        const char* accept_encoding;
        bool brotli;
    };
    const Case cases[] = {
        {nullptr, false},
        {"gzip, deflate, br, zstd", true},
        {"br", true},
        {"BR", true},
        {"gzip;q=1.0, br;q=0.5", true},
        {"gzip, br;q=0", false},
        {"br;q=0.000, gzip", false},
        {"br ; q=0", false},
        {"gzip, deflate", false},
        {"identity", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.accept_encoding ? c.accept_encoding : "(none)");
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.accept_encoding) headers.emplace_back("Accept-Encoding", c.accept_encoding);
        auto reply = request(bridge.port(), http::verb::get, "/_app/version.json", {}, headers);
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body, c.brotli ? stored : plain);
    }
}

// A reload asks again for every file ("no-cache"): the copy the web view holds is
// confirmed with 304 and no body, per coding, and a tag of another build's file is not.
TEST_F(BridgeTest, AFileThePageHoldsIsConfirmedNotSentAgain) {
    const std::vector<std::pair<std::string, std::string>> br = {{"Accept-Encoding", "br"}};
    auto plain = request(bridge.port(), http::verb::get, "/_app/version.json");
    auto packed = request(bridge.port(), http::verb::get, "/_app/version.json", {}, br);
    ASSERT_EQ(plain.status, 200u);
    ASSERT_FALSE(plain.etag.empty());
    ASSERT_FALSE(packed.etag.empty());
    EXPECT_NE(plain.etag, packed.etag);
    struct Case {
        std::string if_none_match;
        bool takes_br;
        unsigned status;
    };
    const Case cases[] = {
        {plain.etag, false, 304}, {packed.etag, true, 304},  {plain.etag, true, 200},
        {packed.etag, false, 200}, {"\"0123\"", false, 200}, {"*", false, 304},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.if_none_match + (c.takes_br ? " br" : ""));
        auto headers = c.takes_br ? br : std::vector<std::pair<std::string, std::string>>{};
        headers.emplace_back("If-None-Match", c.if_none_match);
        auto reply = request(bridge.port(), http::verb::get, "/_app/version.json", {}, headers);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.status == 304 ? "" : (c.takes_br ? packed.body : plain.body));
        EXPECT_EQ(reply.etag, c.takes_br ? packed.etag : plain.etag);
    }
    // The page itself, under any of its routes.
    auto root = request(bridge.port(), http::verb::get, "/");
    auto again = request(bridge.port(), http::verb::get, "/library", {}, {{"If-None-Match", root.etag}});
    EXPECT_EQ(again.status, 304u);
    EXPECT_TRUE(again.body.empty());
}

namespace {
// Opens the event socket; returns the handshake error, if any.
beast::error_code open_events(websocket::stream<tcp::socket>& ws, std::uint16_t port, const std::string& token,
                              const std::string& origin = {}) {
    ws.next_layer().connect(test::loopback_endpoint(port));
    if (!origin.empty())
        ws.set_option(websocket::stream_base::decorator(
            [origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
    beast::error_code ec;
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ipc/events?token=" + token, ec);
    return ec;
}
}  // namespace

TEST_F(BridgeTest, EventSocketNeedsTheTokenAndDeliversEveryEvent) {
    asio::io_context ioc;
    {
        websocket::stream<tcp::socket> ws(ioc);
        EXPECT_TRUE(open_events(ws, bridge.port(), "nope"));
    }
    {
        websocket::stream<tcp::socket> ws(ioc);
        EXPECT_TRUE(open_events(ws, bridge.port(), bridge.token(), "http://evil.example"));
    }
    websocket::stream<tcp::socket> a(ioc), b(ioc);
    ASSERT_FALSE(open_events(a, bridge.port(), bridge.token(), origin()));
    ASSERT_FALSE(open_events(b, bridge.port(), bridge.token()));
    // The server registers a client once its handshake completed, which may come after ours.
    test::wait_until([&] { return bridge.listening_pages() >= 2; }, test::kProgramPatience, std::chrono::milliseconds(10));
    ASSERT_EQ(bridge.listening_pages(), 2u);
    bridge.broadcast("player:paused", json{{"position", 12.5}});
    bridge.broadcast("tray:next", nullptr);
    for (auto* ws : {&a, &b}) {
        beast::flat_buffer buf;
        ws->read(buf);
        EXPECT_EQ(beast::buffers_to_string(buf.data()), R"({"event":"player:paused","payload":{"position":12.5}})");
        buf.clear();
        ws->read(buf);
        EXPECT_EQ(beast::buffers_to_string(buf.data()), R"({"event":"tray:next","payload":null})");
    }
}

// A report page opens in a tab of its own: the token in its address, nothing served but
// a page that lies inside the reports folder, and the page kept out of the front end's
// origin.
TEST_F(BridgeTest, ServesReportPagesToTheTokenAlone) {
    test::TempDir db;
    const auto reports = db.path() / "reports";
    std::filesystem::create_directories(reports);
    std::filesystem::create_directories(db.path() / "reports-old");
    const std::string page = "<!doctype html><title>Report</title><p>Mein Jahr</p>";
    std::ofstream(reports / "mavelin-report-2026-12-27.html") << page;
    std::ofstream(reports / "notes.txt") << "not a page";
    std::ofstream(db.path() / "secret.html") << "outside";
    std::ofstream(db.path() / "reports-old" / "old.html") << "beside";
    std::filesystem::create_symlink(db.path() / "secret.html", reports / "link.html");
    app.state().manage(std::make_shared<settings::SharedDbDir>(settings::SharedDbDir{db.path()}));

    const std::string token = "?token=" + bridge.token();
    const std::string wrong = "?token=" + std::string(bridge.token().size(), '0');
    struct Case {
        std::string target;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"/reports/mavelin-report-2026-12-27.html", 401},
        {"/reports/mavelin-report-2026-12-27.html" + wrong, 401},
        {"/reports/mavelin-report-2026-12-27.html?token=", 401},
        {"/reports/../secret.html" + token, 404},
        {"/reports/..%2Fsecret.html" + token, 404},
        {"/reports/..%2freports-old%2fold.html" + token, 404},
        {"/reports/%2E%2E/secret.html" + token, 404},
        {"/reports/link.html" + token, 404},
        {"/reports/notes.txt" + token, 404},
        {"/reports/" + token, 404},
        {"/reports/missing.html" + token, 404},
    };
    for (const auto& c : cases) EXPECT_EQ(request(bridge.port(), http::verb::get, c.target).status, c.status) << c.target;

    auto served = request(bridge.port(), http::verb::get, "/reports/mavelin-report-2026-12-27.html" + token);
    EXPECT_EQ(served.status, 200u);
    EXPECT_EQ(served.body, page);
    EXPECT_EQ(served.csp.rfind("sandbox allow-scripts;", 0), 0u) << served.csp;
    EXPECT_EQ(request(bridge.port(), http::verb::post, "/reports/mavelin-report-2026-12-27.html" + token).status, 405u);
}

namespace {
constexpr const char* kNotThePlayer = "Diese Seite spielt nicht: der Player läuft in einer anderen Seite";

// The event socket of the page named `page`, registered with the bridge once this returns.
void open_page(websocket::stream<tcp::socket>& ws, shell::BrowserBridge& bridge, const std::string& page,
               std::size_t pages_then) {
    ws.next_layer().connect(test::loopback_endpoint(bridge.port()));
    ws.handshake("127.0.0.1:" + std::to_string(bridge.port()), "/ipc/events?token=" + bridge.token() + "&page=" + page);
    test::wait_until([&] { return bridge.listening_pages() >= pages_then; }, test::kProgramPatience,
                     std::chrono::milliseconds(10));
    ASSERT_EQ(bridge.listening_pages(), pages_then);
}

// The next message on the page's socket, or a note that none came (a generous wait: a
// missing event fails the test rather than holding it up).
std::string next_event(asio::io_context& ioc, websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buf;
    std::optional<beast::error_code> result;
    ws.async_read(buf, [&](beast::error_code ec, std::size_t) { result = ec; });
    ioc.restart();
    ioc.run_for(std::chrono::seconds(20));
    if (!result) {
        beast::get_lowest_layer(ws).cancel();
        ioc.restart();
        ioc.run();
        return "(no event)";
    }
    if (*result) return "(socket failed: " + result->message() + ")";
    return beast::buffers_to_string(buf.data());
}
}  // namespace

TEST_F(BridgeTest, OnePageIsThePlayerAndOnlyItWritesPlaySessions) {
    auto from = [&](const std::string& page, const std::string& name, json args) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!page.empty()) headers.emplace_back("X-Mavelin-Page", page);
        return call(name, args.dump(), headers);
    };
    auto claim = [&](const std::string& page, bool take) {
        auto r = from(page, "bridge:claim_player", json{{"args", {{"take", take}}}});
        EXPECT_EQ(r.status, 200u) << r.body;
        return json::parse(r.body);
    };
    auto refused = [](const Reply& r) { return r.status == 400u && r.body == json(kNotThePlayer).dump(); };
    const json start = {{"path", "/music/a.flac"}, {"duration", 200.0}};
    const json end = {{"path", "/music/a.flac"}, {"playedDuration", 10.0}, {"totalDuration", 200.0},
                      {"wasSkipped", false}, {"naturallyEnded", false}};
    const json event = {{"path", "/music/a.flac"}, {"eventType", "seek"}, {"trackPosition", 1.0}};
    // A store, so that a start is taken: only a play that began may be ended by its page.
    test::TempDir dir;
    app.state().manage(stats::create_stats_database(dir.path(), stats::OpenStatsOptions{.start_maintenance = false}));

    asio::io_context ioc;
    websocket::stream<tcp::socket> a(ioc), b(ioc);
    open_page(a, bridge, "page-a", 1);
    open_page(b, bridge, "page-b", 2);

    // A page without an event socket would never hear that it lost the role.
    EXPECT_EQ(claim("page-c", false), (json{{"player", false}, {"page", nullptr}}));
    EXPECT_EQ(claim("page-a", false), (json{{"player", true}, {"page", "page-a"}}));
    for (auto* ws : {&a, &b}) EXPECT_EQ(next_event(ioc, *ws), R"({"event":"bridge:player-page","payload":{"page":"page-a"}})");
    EXPECT_EQ(claim("page-b", false), (json{{"player", false}, {"page", "page-a"}}));
    EXPECT_EQ(claim("page-a", false), (json{{"player", true}, {"page", "page-a"}}));

    struct Case {
        std::string page;
        bool admitted;
    };
    for (const auto& [name, args] : {std::pair{"record_play_start_full", start}, std::pair{"record_playback_event", event},
                                     std::pair{"record_play_end", end}}) {
        // A caller that names no page is no page of the front end (a script holding the token).
        // A header that holds no page name is refused as any page that does not play.
        for (const Case& c : {Case{"page-b", false}, Case{"page-c", false}, Case{"", true}, Case{"page-a", true},
                              Case{"page a", false}, Case{std::string(65, 'p'), false}, Case{"page-ä", false}}) {
            SCOPED_TRACE(std::string(name) + " from '" + c.page + "'");
            EXPECT_EQ(refused(from(c.page, name, args)), !c.admitted);
        }
    }

    // Taken over while a plays: a may still end the session it opened, once, and nothing more.
    EXPECT_FALSE(refused(from("page-a", "record_play_start_full", start)));
    EXPECT_EQ(claim("page-b", true), (json{{"player", true}, {"page", "page-b"}}));
    for (auto* ws : {&a, &b}) EXPECT_EQ(next_event(ioc, *ws), R"({"event":"bridge:player-page","payload":{"page":"page-b"}})");
    json other_end = end;
    other_end["path"] = "/music/other.flac";
    EXPECT_TRUE(refused(from("page-a", "record_play_end", other_end)));
    EXPECT_FALSE(refused(from("page-a", "record_play_end", end)));
    EXPECT_TRUE(refused(from("page-a", "record_play_end", end)));
    EXPECT_TRUE(refused(from("page-a", "record_play_start_full", start)));
    EXPECT_FALSE(refused(from("page-b", "record_play_start_full", start)));

    // The player's tab closes: the others hear that the role is free, and the first to ask gets it.
    b.close(websocket::close_code::normal);
    EXPECT_EQ(next_event(ioc, a), R"({"event":"bridge:player-page","payload":{"page":null}})");
    EXPECT_FALSE(refused(from("page-a", "record_play_start_full", start)));
    EXPECT_EQ(claim("page-a", false), (json{{"player", true}, {"page", "page-a"}}));
}

// A start the command refuses (its arguments are wrong) opened no session: once another page
// has the role, the page that sent it may not end a session of that track.
TEST_F(BridgeTest, ARefusedStartGivesThePageNoEndAfterItLosesTheRole) {
    auto from = [&](const std::string& page, const std::string& name, const json& args) {
        return call(name, args.dump(), {{"X-Mavelin-Page", page}});
    };
    test::TempDir dir;
    app.state().manage(stats::create_stats_database(dir.path(), stats::OpenStatsOptions{.start_maintenance = false}));
    asio::io_context ioc;
    websocket::stream<tcp::socket> a(ioc), b(ioc);
    open_page(a, bridge, "page-a", 1);
    open_page(b, bridge, "page-b", 2);
    ASSERT_EQ(from("page-a", "bridge:claim_player", json{{"args", {{"take", false}}}}).status, 200u);
    for (auto* ws : {&a, &b}) EXPECT_EQ(next_event(ioc, *ws), R"({"event":"bridge:player-page","payload":{"page":"page-a"}})");

    const auto bad = from("page-a", "record_play_start_full", json{{"path", "/music/b.flac"}, {"duration", "long"}});
    ASSERT_EQ(bad.status, 400u);
    ASSERT_NE(bad.body, json(kNotThePlayer).dump());
    ASSERT_EQ(from("page-b", "bridge:claim_player", json{{"args", {{"take", true}}}}).status, 200u);
    for (auto* ws : {&a, &b}) EXPECT_EQ(next_event(ioc, *ws), R"({"event":"bridge:player-page","payload":{"page":"page-b"}})");

    const json end = {{"path", "/music/b.flac"}, {"playedDuration", 10.0}, {"totalDuration", 200.0},
                      {"wasSkipped", false}, {"naturallyEnded", false}};
    const auto r = from("page-a", "record_play_end", end);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, json(kNotThePlayer).dump());
}

// A claim whose "take" is no boolean, or whose body is no object, is a claim that takes
// nothing: it was a server error, reported as a crash of the program.
TEST_F(BridgeTest, AClaimOfTheRoleInAnOddShapeIsAPlainClaim) {
    asio::io_context ioc;
    websocket::stream<tcp::socket> a(ioc);
    open_page(a, bridge, "page-a", 1);
    for (const char* body : {R"({"args":{"take":"yes"}})", R"({"args":{"take":1}})", R"({"args":{"take":null}})",
                             R"({"args":[true]})", "[1]", "\"take\"", "null"}) {
        auto r = call("bridge:claim_player", body, {{"X-Mavelin-Page", "page-a"}});
        EXPECT_EQ(r.status, 200u) << body << ": " << r.body;
        EXPECT_EQ(r.body, R"({"player":true,"page":"page-a"})") << body;
    }
}

// A page whose socket is replaced (a reconnect before the old one is noticed gone) keeps the role.
TEST(PlayerPage, KeepsTheRoleWhileOneOfThePagesSocketsIsOpen) {
    shell::PlayerPage p;
    p.page_opened("a");
    p.page_opened("a");
    ASSERT_TRUE(p.claim("a", false).granted);
    EXPECT_FALSE(p.page_closed("a"));
    EXPECT_EQ(p.player(), "a");
    EXPECT_TRUE(p.page_closed("a"));
    EXPECT_EQ(p.player(), std::nullopt);
    EXPECT_FALSE(p.page_closed("a"));
}

// A page taken over while one track fades out under the next still has both plays open:
// it may end each once (the fading one as its sound ends), and no play it did not open.
TEST(PlayerPage, APageTakenOverMidFadeEndsEachPlayItOpened) {
    shell::PlayerPage p;
    p.page_opened("a");
    p.page_opened("b");
    ASSERT_TRUE(p.claim("a", false).granted);
    auto write = [&](const char* command, const char* path) {
        return p.admit_session_write("a", command, json{{"path", path}});
    };
    ASSERT_TRUE(write("record_play_start_full", "/m/fading.flac"));
    ASSERT_TRUE(write("record_play_start_full", "/m/next.flac"));
    ASSERT_TRUE(p.claim("b", true).granted);
    EXPECT_FALSE(write("record_play_end", "/m/other.flac"));
    EXPECT_TRUE(write("record_play_end", "/m/fading.flac"));
    EXPECT_FALSE(write("record_play_end", "/m/fading.flac"));
    EXPECT_TRUE(write("record_play_end", "/m/next.flac"));
    EXPECT_FALSE(write("record_play_end", "/m/next.flac"));
    EXPECT_FALSE(write("record_play_start_full", "/m/next.flac"));
}
