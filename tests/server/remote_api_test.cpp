/*
 * Sends requests to the fixture's Remote API and checks status, headers, exact JSON and what ends
 * up in the statistics store. A test first switches the API on by saving its settings, then reads
 * and writes through requests, while rows that no client could create are put into the store by
 * SQL. The sync tests take the cursor one page hands out back into the next request, so they check
 * that no row is lost, repeated or jumped over. The rating changes the server reports gather in
 * the fixture over the whole test, so the expected lists hold every report since its start.
 */
#include <gtest/gtest.h>

#include "audio/controller.hpp"
#include "audio/wav_capture_output.hpp"
#include "core/hex.hpp"
#include "core/time.hpp"
#include "peers/remote_state.hpp"
#include "server/api_fixture.hpp"
#include "server/remote_api_config.hpp"
#include "server/remote_api_sync.hpp"
#include "stats/stand_in_build.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;

namespace {

// 32 characters long; the wrong token further down is cut from this one, so changing its length or
// its last character changes what that case proves.
constexpr const char* kToken = "abcdefghijklmnopqrstuvwxyz012345";

// Adds to the API fixture a fixed token and two ways into the store: through requests, which obey
// the API's rules and report changes, and through SQL, which goes round both.
class RemoteApiTest : public test::ApiServerTest {
protected:
    // The API is off until this has run, and the saved setting takes effect on the next request
    // with no restart. A failed assertion here only leaves this helper, so the test itself would
    // go on and meet 503 answers.
    void enable() { ASSERT_TRUE(server::save_remote_api_config(*settings, {true, kToken, now_rfc3339()}).ok()); }
    // Sends the valid token with each request. Cases about other headers, or about none, have to
    // use call() directly.
    net::Response api(const std::string& method, const std::string& target, std::string body = {}) {
        return call(method, target, std::move(body), {{"Authorization", std::string("Bearer ") + kToken}});
    }
    // Gives -1 when the query yields no value, so that a missing row can't pass for a count or a
    // rating of 0.
    std::int64_t count(const std::string& sql) {
        return stats_db->locked([&](sqlite::Connection& c) { return c.query_int(sql).value_or(-1); });
    }
    // Takes the store's lock for this one statement only. A BEGIN sent through it stays open on
    // the connection over the calls that follow, until a COMMIT is sent the same way. Rows written
    // here cause no change report.
    void exec(const std::string& sql) {
        stats_db->locked([&](sqlite::Connection& c) { c.exec(sql); });
    }
    // Pages a sync read to its end as a client does, each page within its bound; the paths
    // in the order they came.
    std::vector<std::string> page_through(const std::string& route) {
        std::vector<std::string> paths;
        // Unset for the first request, which then carries no parameter at all. An empty cursor
        // would not do the same: it already skips the rows whose change key is empty.
        std::optional<std::string> since;
        for (int page = 0; page < 10; ++page) {
            auto r = api("GET", route + (since ? "?since=" + percent_encode(*since) : std::string()));
            EXPECT_EQ(r.status, 200) << r.body;
            auto j = sorted_json::parse(r.body);
            EXPECT_LE(j["rows"].size(), server::kSyncPageRows);
            for (const auto& row : j["rows"]) paths.push_back(row["path"].get<std::string>());
            // Only an empty page marks the end, and only there is the cursor null. A client that
            // stopped at the first short page would rely on something not checked here. On a page
            // with rows a null cursor makes the get below throw, which fails the test.
            if (j["rows"].empty()) {
                EXPECT_TRUE(j["next_since"].is_null());
                return paths;
            }
            since = j["next_since"].get<std::string>();
        }
        // Reached when the cursor stops moving forward or the pages become far smaller; the limit
        // turns an endless loop into a plain failure.
        ADD_FAILURE() << "no end after 10 pages";
        return paths;
    }
};

// The order shows in the answers: the preflight needs neither switch nor token, the switch is
// checked before a valid token counts for anything, and with a valid token an unknown path gives
// 404 even for a method no route takes, while a known path with the wrong method gives 405.
TEST_F(RemoteApiTest, PreflightSwitchTokenAndRoutesAnswerInOrder) {
    auto pre = call("OPTIONS", "/api/v1/status");
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.header("Access-Control-Allow-Methods").value_or(""), "GET, PUT, POST, OPTIONS");
    EXPECT_EQ(pre.header("Access-Control-Allow-Headers").value_or(""), "Authorization, Content-Type");
    EXPECT_EQ(pre.header("Access-Control-Allow-Origin").value_or(""), "*");

    // Sent with the right token, so the 503 can only come from the switch.
    auto off = api("GET", "/api/v1/status");
    EXPECT_EQ(off.status, 503);
    EXPECT_EQ(off.body, R"({"error":"remote API is disabled"})");
    EXPECT_EQ(off.header("Content-Type").value_or(""), "application/json; charset=utf-8");

    enable();
    struct Case {
        std::string method, target;
        std::vector<net::Header> headers;
        long status;
        std::string body;
    };
    // The first 31 characters of the token and then x in place of 5. Length and beginning are
    // right, so a comparison that looked only at the length or at a prefix would let it through.
    const std::string bad = std::string(kToken).substr(0, 31) + "x";
    // An empty expected body means the body is not compared. A header with nothing but blanks
    // after the scheme counts as a missing token, a longer word such as Bearers is no scheme the
    // API knows, and a token in the query is accepted even beside an Authorization header of
    // another scheme.
    const std::vector<Case> cases = {
        {"GET", "/api/v1/status", {}, 401, R"({"error":"missing bearer token"})"},
        {"GET", "/api/v1/status", {{"Authorization", "Bearer    "}}, 401, R"({"error":"missing bearer token"})"},
        // The scheme's name in any letter case (RFC 7235), as OAuth-minded clients send it.
        {"GET", "/api/v1/status", {{"Authorization", "bearer " + std::string(kToken)}}, 200, ""},
        {"GET", "/api/v1/status", {{"Authorization", "BEARER " + std::string(kToken)}}, 200, ""},
        {"GET", "/api/v1/status", {{"Authorization", "Bearers " + std::string(kToken)}}, 401,
         R"({"error":"missing bearer token"})"},
        {"GET", "/api/v1/status", {{"Authorization", "Bearer " + bad}}, 401, R"({"error":"invalid token"})"},
        {"GET", "/api/v1/status", {{"Authorization", "Bearer short"}}, 401, R"({"error":"invalid token"})"},
        {"GET", "/api/v1/status?token=" + std::string(kToken), {{"Authorization", "Basic eDp5"}}, 200, ""},
        {"GET", "/api/v1/status/", {{"Authorization", "Bearer " + std::string(kToken)}}, 404,
         R"({"error":"endpoint not found"})"},
        {"DELETE", "/api/v1/stats/rating", {{"Authorization", "Bearer " + std::string(kToken)}}, 405,
         R"({"error":"method not allowed"})"},
        {"GET", "/api/v1/sync/push", {{"Authorization", "Bearer " + std::string(kToken)}}, 405,
         R"({"error":"method not allowed"})"},
        {"PUT", "/api/v1/status", {{"Authorization", "Bearer " + std::string(kToken)}}, 405,
         R"({"error":"method not allowed"})"},
        {"DELETE", "/api/v1/nothing", {{"Authorization", "Bearer " + std::string(kToken)}}, 404,
         R"({"error":"endpoint not found"})"},
        {"GET", "/api/v1/stats/track", {{"Authorization", "Bearer " + std::string(kToken)}}, 400,
         R"({"error":"missing 'path'"})"},
    };
    for (const auto& c : cases) {
        auto r = call(c.method, c.target, {}, c.headers);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        if (!c.body.empty()) { EXPECT_EQ(r.body, c.body) << c.target; }
        // Every refusal of the token names the scheme the API takes (RFC 6750), a wrong
        // token with the error code the scheme defines for it.
        const auto challenge = r.header("WWW-Authenticate");
        // The challenge belongs to 401 alone: a 400, 404 or 405 answer that carried it would tell
        // a client to ask for a new token although its token was accepted.
        if (c.status != 401) {
            EXPECT_FALSE(challenge) << c.target;
        } else if (c.body.find("invalid token") != std::string::npos) {
            EXPECT_EQ(challenge.value_or(""), R"(Bearer realm="mavelin", error="invalid_token")");
        } else {
            EXPECT_EQ(challenge.value_or(""), R"(Bearer realm="mavelin")");
        }
    }
    auto status = api("GET", "/api/v1/status");
    EXPECT_EQ(status.body,
              R"({"current_track":null,"duration":0.0,"is_paused":false,"is_playing":false,"position":0.0,"volume":1.0})");

    // A path in the table names the methods it takes; HEAD is a GET's head with no body.
    EXPECT_EQ(api("DELETE", "/api/v1/stats/rating").header("Allow").value_or(""), "PUT");
    EXPECT_EQ(api("GET", "/api/v1/sync/push").header("Allow").value_or(""), "POST");
    EXPECT_EQ(api("PUT", "/api/v1/sync/track_tags").header("Allow").value_or(""), "GET, HEAD");
    EXPECT_FALSE(api("DELETE", "/api/v1/nothing").header("Allow"));
    // Nothing is written between the two requests, so both describe the same state and their
    // lengths can be compared. HEAD must name the length the GET's body has, not the 0 bytes it
    // sends itself.
    for (const std::string route : {"/api/v1/status", "/api/v1/sync/track_tags", "/api/v1/stats/track?path=%2Fm%2Fa.flac"}) {
        auto got = api("GET", route);
        auto head = api("HEAD", route);
        EXPECT_EQ(head.status, got.status) << route;
        EXPECT_EQ(head.header("Content-Type"), got.header("Content-Type")) << route;
        EXPECT_EQ(head.header("Content-Length"), got.header("Content-Length")) << route;
        EXPECT_TRUE(head.body.empty()) << route;
    }
}

// While a network target plays the engine is muted: the status tells the volume the playing
// page published (the target's), not the engine's 0, which a phone would show as silence.
TEST_F(RemoteApiTest, TheStatusTellsTheVolumeThatSounds) {
    enable();
    // The statistics and API fixture comes without the player this test needs, so it builds a
    // controller on a capture backend that gets a temporary directory to work in.
    audio::EngineDeps deps;
    test::TempDir out;
    deps.backend = std::make_shared<audio::WavCaptureBackend>(out.path(), audio::OutputFormat{48000, 2},
                                                              std::vector<std::string>{"WAV capture"});
    auto player = std::make_shared<audio::AudioController>(std::move(deps));
    auto published = std::make_shared<peers::RemoteStateHub>();
    ASSERT_TRUE(http_server);
    // The new context is handed over whole, so the fixture's databases and settings are put into
    // it again beside the player and the published state.
    server::RemoteApiContext ctx;
    ctx.stats = stats_db;
    ctx.library = library_db;
    ctx.settings = settings;
    ctx.player = player;
    ctx.published = published;
    server::set_remote_api_context(*http_server, std::move(ctx));

    // The columns are the engine's own volume, the volume the page published and the one the
    // status must tell. An engine volume above 0 wins, so 0.5 beats the page's 0.6; at 0 the
    // page's value is told, which is 0.6 for a network target and 0 when the user muted it.
    struct Case {
        const char* row;
        float engine;
        double page;
        double reads;
    };
    const Case cases[] = {
        {"muted for a target", 0.0f, 0.6, 0.6},
        {"muted by the user", 0.0f, 0.0, 0.0},
        {"sounding here", 0.5f, 0.6, 0.5},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(player->set_volume(c.engine).ok()) << c.row;
        peers::PlayerSnapshot snap;
        snap.state = "playing";
        snap.volume = c.page;
        published->publish(snap);
        auto status = api("GET", "/api/v1/status");
        ASSERT_EQ(status.status, 200u) << c.row;
        // Compared exactly, which works because 0.5 is the same number as float and as double. An
        // engine volume of 0.6f would read back as about 0.60000002 and miss 0.6.
        EXPECT_EQ(json::parse(status.body).at("volume").get<double>(), c.reads) << c.row;
    }
}

// What a phone does: the Remote API over the TLS front on P+2, pinning the certificate the
// mDNS record and the settings view name, with the token; the plain port refuses others.
TEST_F(RemoteApiTest, ThroughTheTlsFrontWithThePinnedCertificate) {
    enable();
    ASSERT_TRUE(ep->tls);
    namespace bhttp = boost::beast::http;
    const std::map<std::string, std::string> auth = {{"Authorization", std::string("Bearer ") + kToken}};
    // Filled by the request helper with the fingerprint of the certificate the server showed, to
    // be held against the one the endpoint announces.
    std::string seen;
    auto status = test::https_request(ep->tls->https_port, bhttp::verb::get, "/api/v1/status", auth, {}, &seen);
    EXPECT_EQ(seen, ep->tls->fingerprint);
    EXPECT_EQ(status.status, 200u);
    EXPECT_EQ(status.body,
              R"({"current_track":null,"duration":0.0,"is_paused":false,"is_playing":false,"position":0.0,"volume":1.0})");
    EXPECT_EQ(test::https_request(ep->tls->https_port, bhttp::verb::get, "/api/v1/status").status, 401u);

    auto put = test::https_request(ep->tls->https_port, bhttp::verb::put, "/api/v1/stats/rating", auth,
                                   R"({"path":"/m/tls.flac","rating":4})");
    EXPECT_EQ(put.status, 200u);
    EXPECT_EQ(put.body, R"({"ok":true,"path":"/m/tls.flac","rating":4})");
    // The tag is stored trimmed and in lower case, and its time with +00:00 in place of Z, as the
    // page read further down shows. The cursor on that page is the time of its last row, in the
    // same stored form.
    auto push = test::https_request(ep->tls->https_port, bhttp::verb::post, "/api/v1/sync/push", auth,
                                    R"({"track_tags":[{"path":"/m/tls.flac","tag":" Abend ","created_at":"2026-01-02T10:00:00Z"}]})");
    EXPECT_EQ(push.body, R"({"accepted_feedback":0,"accepted_stats":0,"accepted_tags":1,"rejected_stats_stale":0})");
    auto page = test::https_request(ep->tls->https_port, bhttp::verb::get, "/api/v1/sync/track_tags", auth);
    EXPECT_EQ(page.body,
              R"({"next_since":"2026-01-02T10:00:00+00:00","rows":[{"created_at":"2026-01-02T10:00:00+00:00","deleted_at":null,"path":"/m/tls.flac","tag":"abend"}]})");
    // Two writes, two reports: the rating names its track, the pushed tag gives an empty list,
    // since no rating changed.
    const auto changes = taken_changes();
    ASSERT_EQ(changes.size(), 2u);
    ASSERT_EQ(changes[0].size(), 1u);
    EXPECT_EQ(changes[0][0].first, "/m/tls.flac");
    EXPECT_TRUE(changes[1].empty());
}

TEST_F(RemoteApiTest, TrackWritesReportTheirChangesAndTheReadSortsItsKeys) {
    enable();
    // A track the store has never seen is answered with zeros, nulls and an empty tag list, not
    // with 404.
    auto fresh = api("GET", "/api/v1/stats/track?path=%2Fm%2Fnew.flac");
    EXPECT_EQ(fresh.body,
              R"({"canonical_path":"/m/new.flac","complete_count":0,"last_played":null,"path":"/m/new.flac",)"
              R"("play_count":0,"rating":0,"rating_updated_at":null,"skip_count":0,"tags":[],"thumbs_down":0,)"
              R"("thumbs_up":0})");

    auto ok = api("PUT", "/api/v1/stats/rating", R"({"path":"/m/a.flac","rating":5})");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"ok":true,"path":"/m/a.flac","rating":5})");
    auto six = api("PUT", "/api/v1/stats/rating", R"({"path":"/m/a.flac","rating":6})");
    EXPECT_EQ(six.status, 400);
    EXPECT_EQ(six.body, R"({"error":"rating must be 0..=5"})");
    // 6 is read as a number and then fails the range rule, with that rule's message. 256 already
    // fails while the body is being read, hence the different beginning of the error text.
    auto wide = api("PUT", "/api/v1/stats/rating", R"({"path":"/m/a.flac","rating":256})");
    EXPECT_EQ(wide.status, 400);
    EXPECT_TRUE(wide.body.starts_with(R"({"error":"body: )")) << wide.body;
    // A key given twice is refused. Taking either one silently would rate a track the client may
    // not have meant.
    auto twice = api("PUT", "/api/v1/stats/rating", R"({"path":"/m/a.flac","path":"/m/b","rating":1})");
    EXPECT_EQ(twice.status, 400);

    // Thumbs add up, one for each request: the view below still counts 2 after the clear, so a
    // clear takes no earlier thumb away. The value is matched in its exact case, so Up is refused.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(api("PUT", "/api/v1/stats/thumb", R"({"path":"/m/a.flac","thumb":"up"})").status, 200);
    EXPECT_EQ(api("PUT", "/api/v1/stats/thumb", R"({"path":"/m/a.flac","thumb":"clear","note":null})").status, 200);
    EXPECT_EQ(api("PUT", "/api/v1/stats/thumb", R"({"path":"/m/a.flac","thumb":"Up"})").body,
              R"({"error":"thumb must be 'up', 'down', or 'clear'"})");

    auto tag = api("PUT", "/api/v1/stats/tag", R"({"path":"/m/a.flac","tag":"  Rock ","op":"add"})");
    EXPECT_EQ(tag.body, R"({"ok":true,"op":"add","path":"/m/a.flac","tag":"rock"})");
    EXPECT_EQ(api("PUT", "/api/v1/stats/tag", R"({"path":"/m/a.flac","tag":")" + std::string(65, 'a') + R"(","op":"add"})").body,
              R"({"error":"tag length must be 1..=64"})");
    // Counted in characters, as on the desktop: a tag stored there can be named here.
    std::string wide_letters;
    // Each é takes two bytes in UTF-8, so these 65 letters are 130 bytes, one letter over the
    // limit of 64.
    for (int i = 0; i < 65; ++i) wide_letters += "é";
    EXPECT_EQ(api("PUT", "/api/v1/stats/tag", R"({"path":"/m/a.flac","tag":")" + wide_letters + R"(","op":"add"})").status, 400);
    // Cuts the text to 66 bytes, which is 33 letters: too long if bytes were counted, well inside
    // the limit in characters. The size has to stay even, or the last letter is cut in half.
    wide_letters.resize(2 * 33);
    EXPECT_EQ(api("PUT", "/api/v1/stats/tag", R"({"path":"/m/a.flac","tag":")" + wide_letters + R"(","op":"add"})").status, 200);
    // Taken off again, so the view below must list rock alone. That also shows that a removed tag
    // does not appear in a track's view.
    EXPECT_EQ(api("PUT", "/api/v1/stats/tag", R"({"path":"/m/a.flac","tag":")" + wide_letters + R"(","op":"remove"})").status, 200);
    EXPECT_EQ(api("PUT", "/api/v1/stats/tag", R"({"path":"/m/a.flac","tag":"x","op":"toggle"})").body,
              R"({"error":"op must be 'add' or 'remove'"})");

    auto view = sorted_json::parse(api("GET", "/api/v1/stats/track?path=/m/a.flac").body);
    EXPECT_EQ(view["rating"], 5);
    EXPECT_EQ(view["thumbs_up"], 2);
    EXPECT_EQ(view["tags"], sorted_json::array({"rock"}));
    EXPECT_TRUE(view["rating_updated_at"].get<std::string>().ends_with("+00:00"));

    // One report per successful write: the rating, three thumbs and three tag writes.
    const std::vector<std::vector<server::RatingChange>> expected = {{{"/m/a.flac", 5}}, {}, {}, {}, {}, {}, {}};
    // Only the rating names a path and a value; thumbs and tags report an empty list. The refused
    // requests above, such as the rating of 6, the doubled key and the unknown op, must leave no
    // report at all.
    EXPECT_EQ(taken_changes(), expected);
}

// A phone's HTTP library writes its query as a form: a blank as "+", a "+" of its own as
// %2B. Another sends the cursor it was given as it stands, "+00:00" and all.
TEST_F(RemoteApiTest, QueryValuesReadAsFormsWriteThem) {
    enable();
    ASSERT_EQ(api("PUT", "/api/v1/stats/rating", R"({"path":"/m/Blue Moon.flac","rating":4})").status, 200);
    ASSERT_EQ(api("PUT", "/api/v1/stats/rating", R"({"path":"/m/A+B.flac","rating":2})").status, 200);
    struct Case {
        std::string query;
        std::string path;
        int rating;
    };
    // A plus sign reads as a blank, while %2B and %2b both read as a plus sign. A token standing
    // before the path must not disturb the reading of the path.
    const std::vector<Case> cases = {
        {"path=/m/Blue+Moon.flac", "/m/Blue Moon.flac", 4},
        {"path=%2Fm%2FBlue%20Moon.flac", "/m/Blue Moon.flac", 4},
        {"path=/m/A%2BB.flac", "/m/A+B.flac", 2},
        {"token=" + std::string(kToken) + "&path=/m/A%2bB.flac", "/m/A+B.flac", 2},
    };
    for (const auto& c : cases) {
        auto view = sorted_json::parse(call("GET", "/api/v1/stats/track?" + c.query, {},
                                            {{"Authorization", std::string("Bearer ") + kToken}})
                                           .body);
        EXPECT_EQ(view["path"], c.path) << c.query;
        EXPECT_EQ(view["rating"], c.rating) << c.query;
    }
    // The token alone in the query, as a WebSocket-minded client sends it.
    EXPECT_EQ(call("GET", "/api/v1/status?token=" + std::string(kToken)).status, 200);

    exec("INSERT INTO track_tags (path, tag, created_at) VALUES ('/m/1', 'x', '2026-01-01T00:00:00.5+00:00'), "
         "('/m/2', 'x', '2026-01-02T00:00:00+00:00')");
    // The second form arrives with a bare plus sign, which the form rule would turn into a blank.
    // A blank sorts before a plus sign, so in a comparison of text the cursor would then lie
    // before the key of /m/1 and that row would come again. A cursor equal to a row's key has
    // passed that row, so one row is left.
    for (const std::string since : {"2026-01-01T00:00:00.5%2B00:00", "2026-01-01T00:00:00.5+00:00"}) {
        auto j = sorted_json::parse(api("GET", "/api/v1/sync/track_tags?since=" + since).body);
        ASSERT_EQ(j["rows"].size(), 1u) << since;
        EXPECT_EQ(j["rows"][0]["path"], "/m/2") << since;
    }
}

TEST_F(RemoteApiTest, APageOfTiedKeysLosesNoRowAndTheLastPageIsEmpty) {
    enable();
    // One transaction around all the inserts, since without it SQLite would commit each of them by
    // itself. No request may come before the COMMIT.
    exec("BEGIN");
    for (int i = 0; i < 5001; ++i)
        exec("INSERT INTO track_tags (path, tag, created_at) VALUES ('/m/" + std::to_string(i) +
             "', 'x', '2026-01-01T00:00:00+00:00')");
    exec("INSERT INTO track_tags (path, tag, created_at) VALUES ('/m/later', 'x', '2026-02-01T00:00:00+00:00')");
    exec("COMMIT");
    const auto paths = page_through("/api/v1/sync/track_tags");
    // 5001 rows of one time and the later one. The two checks need each other: the total alone
    // would miss one row lost and another sent twice, while the set alone would miss a repeated
    // row.
    EXPECT_EQ(paths.size(), 5002u);
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), 5002u);
}

TEST_F(RemoteApiTest, StatisticsPagesStayBoundedWhenTheWholeLibrarySharesOneKey) {
    enable();
    exec("BEGIN");
    // Unrated, never played: all share the empty change key.
    for (int i = 0; i < 12001; ++i) exec("INSERT INTO track_stats (path, rating) VALUES ('/m/n" + std::to_string(i) + "', 0)");
    // These two have a real change key and share it. The path with a bar in it makes sure that
    // such a character in a path does not upset the paging.
    exec("INSERT INTO track_stats (path, last_played) VALUES ('/m/played|odd', '2026-01-01T00:00:00+00:00'), "
         "('/m/played2', '2026-01-01T00:00:00+00:00')");
    exec("COMMIT");
    const auto paths = page_through("/api/v1/sync/track_stats");
    EXPECT_EQ(paths.size(), 12003u);
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), 12003u);
    // A cursor kept by a client of an earlier version, a plain change key, still pages.
    auto j = sorted_json::parse(api("GET", "/api/v1/sync/track_stats?since=2025-12-31T00:00:00%2B00:00").body);
    // The rows with the empty key sort before any time, so a cursor from 2025 has passed all 12001
    // of them and only the two played tracks are left.
    EXPECT_EQ(j["rows"].size(), 2u);
    EXPECT_EQ(j["next_since"], "2026-01-01T00:00:00+00:00");
}

TEST_F(RemoteApiTest, AnOddStoredRowIsClampedNotAFailureOfEveryPage) {
    enable();
    // A rating of NULL and a play count of -3 are values the API itself refuses or never gives;
    // both must come out as 0, with the rest of the page intact.
    exec("INSERT INTO track_stats (path, rating, play_count, last_played) VALUES ('/m/odd', NULL, -3, "
         "'2026-01-01T00:00:00+00:00')");
    // With neither time this row's key is empty and sorts first, which is why the odd row is
    // expected at index 1 below.
    exec("INSERT INTO track_stats (path, rating) VALUES ('/m/never', 0)");
    auto r = api("GET", "/api/v1/sync/track_stats");
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = sorted_json::parse(r.body);
    ASSERT_EQ(j["rows"].size(), 2u);
    EXPECT_EQ(j["rows"][1]["path"], "/m/odd");
    EXPECT_EQ(j["rows"][1]["play_count"], 0);
    EXPECT_EQ(j["rows"][1]["rating"], 0);
    EXPECT_EQ(j["next_since"], "2026-01-01T00:00:00+00:00");
    // A row with neither time has the empty key: a present but empty cursor passes it.
    auto after = sorted_json::parse(api("GET", "/api/v1/sync/track_stats?since=").body);
    // Without the parameter the same request gave two rows; the empty cursor leaves only /m/odd,
    // whose key is a time.
    EXPECT_EQ(after["rows"].size(), 1u);
}

// A phone's thumbs and pushes beside the background build of the query structures (a
// stand-in on a second connection) wait for its step under way: unannounced, each polled for
// the lock until the busy time-out and was then refused.
TEST_F(RemoteApiTest, WritesBesideTheBackgroundBuildGoBeforeItsNextStep) {
    enable();
    exec("INSERT INTO track_stats (path) VALUES ('/m/a')");
    // Opens the same database file as the fixture's store, so the two connections really compete
    // for SQLite's write lock.
    stats::test::StandInBuild build(*stats_db, dir / "db");
    build.expect_within_a_few_steps("thumb", [&] {
        EXPECT_EQ(api("PUT", "/api/v1/stats/thumb", R"({"path":"/m/a","thumb":"up"})").status, 200);
    });
    build.expect_within_a_few_steps("push", [&] {
        auto r = api("POST", "/api/v1/sync/push",
                     R"({"track_feedback":[{"path":"/m/a","thumb":"down","created_at":"2026-03-01T10:00:00Z"}]})");
        EXPECT_EQ(r.status, 200) << r.body;
    });
    build.stop();
    // The thumb up from the first request and the thumb down from the push are kept as two rows;
    // the second does not replace the first.
    EXPECT_EQ(count("SELECT COUNT(*) FROM track_feedback WHERE path = '/m/a'"), 2);
}

TEST_F(RemoteApiTest, PushAppliesItsRulesInStoreTimeForm) {
    enable();
    // Carries the very time that the push below gives for /m/a. A tie goes to the stored rating,
    // so that entry must count as stale.
    exec("INSERT INTO track_stats (path, rating, rating_updated_at) VALUES ('/m/a', 2, '2026-03-01T10:00:00+00:00')");
    // Of the ratings, /m/a is stale, /m/b is cut from 9 to 5, and /m/c without a rating and /m/d
    // with an unreadable time are skipped. The thumb UP and the blank tag are skipped too. The
    // long tag is accepted: at three bytes a character it is over 64 bytes, but under 64
    // characters.
    const std::string body = R"({
        "track_stats": [
            {"path": "/m/a", "rating": 4, "rating_updated_at": "2026-03-01T10:00:00Z"},
            {"path": "/m/b", "rating": 9, "rating_updated_at": "2026-03-02T10:00:00+01:00"},
            {"path": "/m/c", "rating": null, "rating_updated_at": "2026-03-02T10:00:00Z"},
            {"path": "/m/d", "rating": 3, "rating_updated_at": "yesterday"}
        ],
        "track_feedback": [
            {"path": "/m/a", "thumb": "up", "created_at": "2026-03-01T10:00:00Z"},
            {"path": "/m/a", "thumb": "UP", "created_at": "2026-03-01T10:00:00Z"}
        ],
        "track_tags": [
            {"path": "/m/a", "tag": "  Jazz ", "created_at": "2026-03-01T10:00:00Z"},
            {"path": "/m/a", "tag": "   ", "created_at": "2026-03-01T10:00:00Z"},
            {"path": "/m/a", "tag": "夏夏夏夏夏夏夏夏夏夏夏夏夏夏夏夏夏夏夏夏夏夏夏夏夏夏夏夏夏夏", "created_at": "2026-03-01T10:00:00Z"}
        ],
        "unknown": 1
    })";
    auto r = api("POST", "/api/v1/sync/push", body);
    ASSERT_EQ(r.status, 200) << r.body;
    // Skipped entries appear in none of the four counts. The stale count holds only ratings that
    // were valid but not later than the stored one.
    EXPECT_EQ(r.body, R"({"accepted_feedback":1,"accepted_stats":1,"accepted_tags":2,"rejected_stats_stale":1})");
    // The time is converted as well as the rating: 10:00 at +01:00 is stored as 09:00+00:00. Keys
    // that are compared as text need one offset, or their order would not be the order in time.
    EXPECT_EQ(count("SELECT rating FROM track_stats WHERE path = '/m/b'"), 5);
    EXPECT_EQ(stats_db->locked([](sqlite::Connection& c) {
        return c.query_text("SELECT rating_updated_at FROM track_stats WHERE path = '/m/b'").value_or("");
    }), "2026-03-02T09:00:00+00:00");
    EXPECT_EQ(count("SELECT COUNT(*) FROM track_tags WHERE tag = 'jazz'"), 1);
    const std::vector<std::vector<server::RatingChange>> expected = {{{"/m/b", 5}}};
    EXPECT_EQ(taken_changes(), expected);

    auto empty = api("POST", "/api/v1/sync/push", "{}");
    EXPECT_EQ(empty.body, R"({"accepted_feedback":0,"accepted_stats":0,"accepted_tags":0,"rejected_stats_stale":0})");
    // The list still holds the first push's report, so there are two now. A push that changes
    // nothing reports all the same, with an empty list.
    EXPECT_EQ(taken_changes().size(), 2u);
    EXPECT_EQ(taken_changes().back().size(), 0u);
    // A negative rating makes the whole body invalid, unlike the 9 above, which is cut down to 5.
    EXPECT_EQ(api("POST", "/api/v1/sync/push", R"({"track_stats":[{"path":"/m/x","rating":-1,"rating_updated_at":"x"}]})").status, 400);
}

// A phone that pushes its tags again, or late, brings back no tag taken off here since, and
// takes off none put on here since; the later of the two acts stands, as for ratings.
TEST_F(RemoteApiTest, PushedTagsOlderThanTheStoredChangeLeaveIt) {
    enable();
    // The pushed act is held against the latest act on the stored row. In the first case the add
    // of 12:00 is later than the stored add but earlier than the removal, so the row stays as it
    // is. A later add takes over the new time and clears the removal. A later removal sets only
    // deleted_at: created_at stays at the stored 2 March, not the pushed 1 March.
    struct Case {
        const char* name;
        const char* stored;  // created_at, deleted_at of the stored row
        const char* pushed;  // the pushed entry's time fields
        const char* expected;  // the row's created_at and deleted_at afterwards
    } cases[] = {
        {"add older than the removal", "'2026-03-01T10:00:00+00:00', '2026-03-02T10:00:00+00:00'",
         R"("created_at":"2026-03-01T12:00:00Z")", "2026-03-01T10:00:00+00:00,2026-03-02T10:00:00+00:00"},
        {"add after the removal", "'2026-03-01T10:00:00+00:00', '2026-03-02T10:00:00+00:00'",
         R"("created_at":"2026-03-03T10:00:00Z")", "2026-03-03T10:00:00+00:00,-"},
        {"removal older than the add", "'2026-03-02T10:00:00+00:00', NULL",
         R"("created_at":"2026-03-01T10:00:00Z","deleted_at":"2026-03-01T12:00:00Z")", "2026-03-02T10:00:00+00:00,-"},
        {"removal after the add", "'2026-03-02T10:00:00+00:00', NULL",
         R"("created_at":"2026-03-01T10:00:00Z","deleted_at":"2026-03-03T10:00:00Z")",
         "2026-03-02T10:00:00+00:00,2026-03-03T10:00:00+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a single row, because the query at the end reads the table without
        // a condition. The tag is stored as jazz and pushed as Jazz, so the two only meet if the
        // push puts it in lower case first.
        exec("DELETE FROM track_tags");
        exec(std::string("INSERT INTO track_tags (path, tag, created_at, deleted_at) VALUES ('/m/a', 'jazz', ") +
             c.stored + ")");
        auto r = api("POST", "/api/v1/sync/push",
                     std::string(R"({"track_tags":[{"path":"/m/a","tag":"Jazz",)") + c.pushed + "}]}");
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(stats_db->locked([](sqlite::Connection& conn) {
            return conn.query_text("SELECT created_at || ',' || COALESCE(deleted_at, '-') FROM track_tags").value_or("");
        }), c.expected);
    }
}

// A client whose clock runs years ahead would otherwise stamp a rating no later one could
// beat, and the pages' change keys would carry every client's cursor past all real changes.
TEST_F(RemoteApiTest, APushedTimeFarAheadIsSkippedAndBlocksNoLaterChange) {
    enable();
    // Times near the limit are reckoned from the present moment, as a fixed date would drift to
    // the other side of it; the far one can be fixed.
    const auto at = [](std::chrono::hours ahead) { return rfc3339_utc(now_utc() + ahead); };
    const std::string far = "2099-01-01T00:00:00Z";
    auto r = api("POST", "/api/v1/sync/push",
                 R"({"track_stats":[{"path":"/m/a","rating":5,"rating_updated_at":")" + far +
                     R"("},{"path":"/m/b","rating":2,"rating_updated_at":")" + at(std::chrono::hours(1)) +
                     R"("}],"track_feedback":[{"path":"/m/a","thumb":"up","created_at":")" + far +
                     R"("}],"track_tags":[{"path":"/m/a","tag":"rock","created_at":")" + far +
                     R"("},{"path":"/m/a","tag":"pop","created_at":"2026-01-01T00:00:00Z","deleted_at":")" + far +
                     R"("}]})");
    ASSERT_EQ(r.status, 200) << r.body;
    // Only the rating an hour ahead is accepted. The entries from 2099 are skipped without
    // counting as stale, and one such time is enough: the tag pop has a sound created_at, yet its
    // deleted_at drops the whole entry.
    EXPECT_EQ(r.body, R"({"accepted_feedback":0,"accepted_stats":1,"accepted_tags":0,"rejected_stats_stale":0})");
    // Not even an empty row may be left for /m/a, or the skipped entry would still have touched
    // the store.
    EXPECT_EQ(count("SELECT COUNT(*) FROM track_stats WHERE path = '/m/a'"), 0);

    auto later = api("POST", "/api/v1/sync/push",
                     R"({"track_stats":[{"path":"/m/a","rating":3,"rating_updated_at":")" +
                         at(std::chrono::hours(0)) + R"("}]})");
    EXPECT_EQ(later.body, R"({"accepted_feedback":0,"accepted_stats":1,"accepted_tags":0,"rejected_stats_stale":0})");
    // The rating stamped an hour ahead is stored, and reaches the pages once its time comes.
    EXPECT_EQ(count("SELECT rating FROM track_stats WHERE path = '/m/b'"), 2);
    // Accepted and shown are two things: /m/b is stored, but its time has not come, so the pages
    // leave it out and their cursor stays behind it.
    EXPECT_EQ(page_through("/api/v1/sync/track_stats"), (std::vector<std::string>{"/m/a"}));
}

// A rating, play or tag stored while this computer's clock read a later year: as a page's
// last row it carried the phone's cursor past every real change until that year came.
TEST_F(RemoteApiTest, ARowStoredFarAheadCarriesNoCursorPastLaterChanges) {
    enable();
    const std::string earlier = rfc3339_utc(now_utc() - std::chrono::hours(2));
    // Written by SQL, because a push would skip a time this far ahead and the row could not come
    // about that way.
    exec("INSERT INTO track_stats (path, rating, rating_updated_at) VALUES ('/m/ahead', 4, '2099-01-01T00:00:00+00:00')");
    exec("INSERT INTO track_stats (path, last_played) VALUES ('/m/before', '" + earlier + "')");
    exec("INSERT INTO track_tags (path, tag, created_at) VALUES ('/m/ahead', 'x', '2099-01-01T00:00:00+00:00'), "
         "('/m/before', 'y', '" + earlier + "')");
    // The later statement has one open parameter, the time, which is bound only after the first
    // page has been read.
    struct Case {
        const char* route;
        const char* later;
    };
    for (const Case c : {Case{"/api/v1/sync/track_stats",
                              "INSERT INTO track_stats (path, rating, rating_updated_at) VALUES ('/m/later', 2, ?)"},
                         Case{"/api/v1/sync/track_tags",
                              "INSERT INTO track_tags (path, tag, created_at) VALUES ('/m/later', 'z', ?)"}}) {
        SCOPED_TRACE(c.route);
        auto first = api("GET", c.route);
        ASSERT_EQ(first.status, 200) << first.body;
        auto page = sorted_json::parse(first.body);
        // The row from 2099 is held back from the page. Sorted by its time it would be the last
        // row and set the cursor, and the row added below would then never be sent.
        ASSERT_EQ(page["rows"].size(), 1u) << first.body;
        EXPECT_EQ(page["rows"][0]["path"].get<std::string>(), "/m/before");
        const std::string cursor = page["next_since"].get<std::string>();

        // Taken after the first page, and so about two hours past the cursor, which stands at the
        // time of /m/before.
        const std::string now = rfc3339_utc(now_utc());
        stats_db->locked([&](sqlite::Connection& conn) {
            auto st = conn.prepare(c.later);
            st.bind(1, now);
            st.run();
        });
        auto next = api("GET", std::string(c.route) + "?since=" + percent_encode(cursor));
        ASSERT_EQ(next.status, 200) << next.body;
        auto rows = sorted_json::parse(next.body)["rows"];
        ASSERT_EQ(rows.size(), 1u) << next.body;
        EXPECT_EQ(rows[0]["path"].get<std::string>(), "/m/later");
    }
}

// A phone whose clock runs an hour fast pushes a rating and a tag stamped an hour ahead.
// As the last row of a page its time carried every client's cursor past what is rated and
// tagged here meanwhile; until its time comes it waits, and what happens here goes first.
TEST_F(RemoteApiTest, ARowStampedByAClockRunningAheadCarriesNoCursorPastChangesMadeHere) {
    enable();
    const std::string ahead = rfc3339_utc(now_utc() + std::chrono::hours(1));
    exec("INSERT INTO track_stats (path, last_played) VALUES ('/m/before', '" +
         rfc3339_utc(now_utc() - std::chrono::hours(2)) + "')");
    exec("INSERT INTO track_tags (path, tag, created_at) VALUES ('/m/before', 'y', '" +
         rfc3339_utc(now_utc() - std::chrono::hours(2)) + "')");
    auto pushed = api("POST", "/api/v1/sync/push",
                      R"({"track_stats":[{"path":"/m/fast","rating":4,"rating_updated_at":")" + ahead +
                          R"("}],"track_tags":[{"path":"/m/fast","tag":"x","created_at":")" + ahead + R"("}]})");
    // An hour ahead is within what a push may carry, so both entries are stored. The pages are
    // what must hold them back.
    ASSERT_EQ(pushed.body, R"({"accepted_feedback":0,"accepted_stats":1,"accepted_tags":1,"rejected_stats_stale":0})");
    struct Case {
        const char* route;
        const char* write_here;
        const char* body;
    };
    for (const Case c : {Case{"/api/v1/sync/track_stats", "/api/v1/stats/rating", R"({"path":"/m/here","rating":3})"},
                         Case{"/api/v1/sync/track_tags", "/api/v1/stats/tag",
                              R"({"path":"/m/here","tag":"z","op":"add"})"}}) {
        SCOPED_TRACE(c.route);
        auto first = sorted_json::parse(api("GET", c.route).body);
        // The rows of /m/before are there for this: they give each first page something to send
        // and with it a cursor. On an empty page the cursor would be null and the next line would
        // throw.
        ASSERT_FALSE(first["next_since"].is_null());
        const std::string cursor = first["next_since"].get<std::string>();
        // Goes through the API, so the server stamps the change with its own present time, which
        // lies after the cursor and before the pushed time.
        ASSERT_EQ(api("PUT", c.write_here, c.body).status, 200);
        std::vector<std::string> paths;
        const auto next = sorted_json::parse(api("GET", std::string(c.route) + "?since=" + percent_encode(cursor)).body);
        for (const auto& row : next["rows"]) paths.push_back(row["path"].get<std::string>());
        // Exactly one path: /m/before is already passed, /m/fast still waits for its time, and the
        // change made here is neither lost nor delayed by it.
        EXPECT_EQ(paths, std::vector<std::string>{"/m/here"});
    }
}

// A rating given here while this computer's clock read a later year is no later change
// than the one the phone sends now: it refused every rating of that track until the year came.
TEST_F(RemoteApiTest, AStoredRatingFarAheadLosesToAPushedOneOfNow) {
    enable();
    // Both stored ratings lie ahead of the pushed ones. The one from 2099 is too far ahead to
    // count as a later change and gives way; the one two hours ahead still counts, so that track
    // keeps its 1.
    exec("INSERT INTO track_stats (path, rating, rating_updated_at) VALUES ('/m/a', 1, '2099-01-01T00:00:00+00:00'), "
         "('/m/b', 1, '" + rfc3339_utc(now_utc() + std::chrono::hours(2)) + "')");
    const std::string now = rfc3339_utc(now_utc());
    auto r = api("POST", "/api/v1/sync/push",
                 R"({"track_stats":[{"path":"/m/a","rating":4,"rating_updated_at":")" + now +
                     R"("},{"path":"/m/b","rating":4,"rating_updated_at":")" + now + R"("}]})");
    ASSERT_EQ(r.status, 200) << r.body;
    // Within the day a clock may lie ahead the stored rating is still the later one.
    EXPECT_EQ(r.body, R"({"accepted_feedback":0,"accepted_stats":1,"accepted_tags":0,"rejected_stats_stale":1})");
    EXPECT_EQ(count("SELECT rating FROM track_stats WHERE path = '/m/a'"), 4);
    EXPECT_EQ(count("SELECT rating FROM track_stats WHERE path = '/m/b'"), 1);
}

TEST_F(RemoteApiTest, APushFailingOnItsLastEntryLeavesTheStoreUnchanged) {
    enable();
    // RAISE(ABORT) undoes only the statement that failed and leaves the surrounding transaction
    // open with its earlier writes. The store ends up empty only if the push itself rolls
    // everything back. A temporary trigger fires only on the connection that made it, so it has to
    // be created through the same store the server writes to.
    exec("CREATE TEMP TRIGGER refuse_boom BEFORE INSERT ON track_tags WHEN NEW.tag = 'boom' "
         "BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
    // The refused tag comes last, after a rating, a thumb and a tag that are all valid. With the
    // bad entry first, the test could pass without any rollback.
    const std::string body = R"({
        "track_stats": [{"path": "/m/new", "rating": 3, "rating_updated_at": "2026-03-01T10:00:00Z"}],
        "track_feedback": [{"path": "/m/new", "thumb": "down", "created_at": "2026-03-01T10:00:00Z"}],
        "track_tags": [{"path": "/m/new", "tag": "ok", "created_at": "2026-03-01T10:00:00Z"},
                       {"path": "/m/new", "tag": "boom", "created_at": "2026-03-01T10:00:00Z"}]
    })";
    auto r = api("POST", "/api/v1/sync/push", body);
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("boom refused"), std::string::npos) << r.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM track_stats"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM track_feedback"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM track_tags"), 0);
    // The push held a valid rating, but nothing of it was kept, so a report would announce a
    // change that the store does not have.
    EXPECT_TRUE(taken_changes().empty());
}

TEST_F(RemoteApiTest, ADeclaredOversizedBodyIsRefusedBeforeItIsRead) {
    enable();
    // Only the length is announced and no such body follows. The 413 must therefore come from the
    // head alone; a server that waited for the body first would not get as far as this answer.
    auto r = test::raw_request(ep->http_port, boost::beast::http::verb::post, "/api/v1/sync/push",
                               {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Length", "999999999"}});
    EXPECT_EQ(r.status, 413u);
    EXPECT_EQ(r.body, R"({"error":"request body too large"})");
    // With a wrong token the same length gives 401, so the token is checked before the size, and a
    // stranger learns nothing about the limit.
    auto refused = test::raw_request(ep->http_port, boost::beast::http::verb::post, "/api/v1/sync/push",
                                     {{"Authorization", "Bearer wrong"}, {"Content-Length", "999999999"}});
    EXPECT_EQ(refused.status, 401u);
}

}  // namespace
