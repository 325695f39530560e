#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "radio/radio_browser.hpp"
#include "radio/station_url.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

using namespace mavelin;
using namespace mavelin::radio;

namespace {

const char* kStation = R"({"name":"Morning Wave","url":"http://s.example/live","bitrate":128,"votes":12,
  "lastcheckok":1,"clickcount":7,"stationuuid":"x","changeuuid":{"deep":[1]},"geo_lat":48,"ssl_error":null})";

std::string list_of(std::initializer_list<std::string> items) {
    std::string out = "[";
    for (auto& i : items) out += (out.size() > 1 ? "," : "") + i;
    return out + "]";
}

// A fake directory that records each request's target and answers from `reply`.
struct FakeDirectory {
    std::mutex mutex;
    std::vector<std::string> targets;
    std::function<test::ServedReply(const test::HttpExchange&)> reply = [](const test::HttpExchange&) {
        return test::ServedReply{200, {{"Content-Type", "application/json"}}, list_of({kStation})};
    };
    test::LoopbackServer server{[this](const test::HttpExchange& x, test::LoopbackServer&) {
        {
            std::lock_guard lock(mutex);
            targets.push_back(x.target);
        }
        return reply(x);
    }};
    test::EnvGuard env{"MAVELIN_RADIO_BROWSER_URL", server.url("").c_str()};
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return targets;
    }
};

}  // namespace

TEST(RadioBrowserDecode, ExtraKeysDroppedAndAll21KeysWrittenInOrder) {
    auto list = decode_station_list(" \n" + list_of({kStation}) + "\n\t ");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].geo_lat, 48.0);
    EXPECT_FALSE(list[0].ssl_error);
    json j = list[0];
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "url", "url_resolved", "homepage", "favicon", "tags", "country",
                                              "countrycode", "state", "language", "languagecodes", "bitrate", "codec",
                                              "votes", "lastcheckok", "clickcount", "clicktimestamp", "ssl_error",
                                              "geo_lat", "geo_long", "has_extended_info"}));
    EXPECT_TRUE(j["geo_long"].is_null());
    EXPECT_TRUE(decode_station_list("[]").empty());
    // The array form of a station: 21 values in declaration order.
    auto arr = decode_station_list(
        R"([["A","u",null,null,null,null,null,null,null,null,null,64,null,1,0,2,null,3,1.5,null,true]])");
    EXPECT_EQ(arr[0].ssl_error, 3);
    EXPECT_EQ(arr[0].has_extended_info, true);
}

TEST(RadioBrowserDecode, RefusalsFailTheWholeList) {
    const std::string good = kStation;
    auto with = [&](std::string_view from, std::string_view to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return list_of({good, s});
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"null bitrate", with("\"bitrate\":128", "\"bitrate\":null")},
        {"missing votes", with("\"votes\":12,", "")},
        {"quoted integer", with("\"bitrate\":128", "\"bitrate\":\"128\"")},
        {"fraction", with("\"bitrate\":128", "\"bitrate\":128.5")},
        {"128.0", with("\"bitrate\":128", "\"bitrate\":128.0")},
        {"exponent", with("\"votes\":12", "\"votes\":1e1")},
        {"above i32", with("\"votes\":12", "\"votes\":3000000000")},
        {"boolean integer", with("\"lastcheckok\":1", "\"lastcheckok\":true")},
        {"duplicate key", with("\"votes\":12", "\"votes\":12,\"votes\":13")},
        {"number as text", with("\"name\":\"Morning Wave\"", "\"name\":5")},
        {"short array", "[[\"A\",\"u\"]]"},
        {"trailing text", list_of({good}) + " x"},
        {"object at top", good},
        {"empty body (204)", ""},
        {"html page", "<html></html>"},
    };
    for (const auto& [label, body] : cases) EXPECT_THROW(decode_station_list(body), Error) << label;
}

TEST(RadioSearch, QueryPairsInFixedOrderAndFormEncoded) {
    FakeDirectory dir;
    test::TestApp app;
    struct Case {
        json params;
        std::string target;
    };
    const std::vector<Case> cases = {
        {json::object(), "/json/stations/search?order=votes&limit=100"},
        {{{"name", ""}}, "/json/stations/search?name=&order=votes&limit=100"},
        {{{"name", nullptr}, {"reverse", true}}, "/json/stations/search?order=votes&limit=100"},
        {{{"bitrate_min", -1}, {"countrycode", "DE"}, {"name", "a b&\xC3\xA4*~"}, {"limit", 0}},
         "/json/stations/search?name=a+b%26%C3%A4*%7E&countrycode=DE&bitrate_min=-1&order=votes&limit=0"},
        {json::array({"n", nullptr, nullptr, nullptr, nullptr, "jazz", 64, 320, "name", 5}),
         "/json/stations/search?name=n&tag=jazz&bitrate_min=64&bitrate_max=320&order=name&limit=5"},
    };
    for (const auto& c : cases) {
        auto a = test::invoke(app, "search_radio_stations", json{{"params", c.params}});
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_EQ(dir.seen().back(), c.target);
        EXPECT_EQ(a.value()[0]["name"], "Morning Wave");
    }
    // Refused before anything is sent.
    const auto sent = dir.seen().size();
    for (json bad : {json{{"limit", 100.0}}, json{{"limit", 3000000000LL}}, json{{"tag", 5}},
                     json::array({1, 2, 3, 4, 5, 6, 7, 8, 9}), json(nullptr), json("x")}) {
        auto a = test::invoke(app, "search_radio_stations", json{{"params", bad}});
        ASSERT_FALSE(a.ok) << bad.dump();
        EXPECT_EQ(a.error().rfind("invalid args `params` for command `search_radio_stations`", 0), 0u) << a.error();
    }
    EXPECT_EQ(dir.seen().size(), sent);
}

// A directory host that takes each connection and closes it without a word.
// A host that takes every connection and says nothing: it hangs up at once, or, with
// `hold`, keeps the connection open without a word until it goes away.
class MuteHost {
public:
    explicit MuteHost(bool hold = false) {
        thread_ = std::thread([this, hold] {
            for (int c; (c = ::accept(listener_.fd(), nullptr, nullptr)) >= 0;) {
                if (hold) held_.push_back(c);
                else ::close(c);
            }
        });
    }
    ~MuteHost() {
        ::shutdown(listener_.fd(), SHUT_RDWR);
        thread_.join();
        for (int c : held_) ::close(c);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }

private:
    test::LoopbackListener listener_;
    std::vector<int> held_;  // the accepting thread's until it is joined
    std::thread thread_;
};

TEST(RadioSearch, FailureTexts) {
    FakeDirectory dir;
    test::TestApp app;
    auto search = [&] { return test::invoke(app, "search_radio_stations", json{{"params", json::object()}}); };
    dir.reply = [](const test::HttpExchange&) { return test::ServedReply{503, {}, "[]"}; };
    EXPECT_EQ(search().error(), "Radio Browser Fehler: 503 Service Unavailable");
    dir.reply = [](const test::HttpExchange&) { return test::ServedReply{599, {}, ""}; };
    EXPECT_EQ(search().error(), "Radio Browser Fehler: 599 <unknown status code>");
    dir.reply = [](const test::HttpExchange&) { return test::ServedReply{204, {}, ""}; };
    EXPECT_EQ(search().error().rfind("Radio Browser Antwort ungültig: ", 0), 0u);
    dir.reply = [](const test::HttpExchange&) { return test::ServedReply{200, {}, std::string(9u << 20, ' ')}; };
    EXPECT_EQ(search().error(), "Radio Browser Antwort ungültig: response body is larger than 8 MiB");
    dir.reply = [](const test::HttpExchange&) { return test::ServedReply{200, {}, "[]"}; };
    EXPECT_EQ(search().value(), json::array());

    // No raw client text reaches the user when the directory cannot be had: nobody
    // listening reads as offline, a host that hangs up at once as not answering.
    dir.server.stop();
    EXPECT_EQ(search().error(), "Keine Verbindung zum Radio-Verzeichnis — offline?");
    MuteHost mute;
    test::EnvGuard env{"MAVELIN_RADIO_BROWSER_URL", mute.url().c_str()};
    EXPECT_EQ(search().error(), "Radio-Verzeichnis antwortet nicht");

    // A directory that takes the connection and then keeps silent until the time-out is
    // not answering either: the user is online, and is not to be told otherwise.
    MuteHost silent(true);
    test::EnvGuard silent_env{"MAVELIN_RADIO_BROWSER_URL", silent.url().c_str()};
    const auto impatient = net::builder().timeout(std::chrono::milliseconds(300)).build();
    try {
        request_station_list(impatient, "/json/stations/search", {}, StatusRule::Only2xx);
        ADD_FAILURE() << "a silent directory answered";
    } catch (const DirectoryFailure& f) {
        EXPECT_EQ(f.kind, DirectoryFailure::Kind::Transport);
        EXPECT_EQ(directory_failure_text(f), "Radio-Verzeichnis antwortet nicht") << f.what();
    }
}

TEST(StationUrl, NormaliseNamesAndScore) {
    EXPECT_EQ(normalize_station_url("  radio.example/live ").text, "https://radio.example/live");
    EXPECT_EQ(normalize_station_url("http://Radio.Example").text, "http://radio.example/");
    // A scheme is a scheme whatever its letter case (old pages and phone keyboards write
    // "HTTP://" and "Http://"); only a missing one becomes https.
    EXPECT_EQ(normalize_station_url("HTTP://X.example").text, "http://x.example/");
    EXPECT_EQ(normalize_station_url("Https://x.example:8000/live").text, "https://x.example:8000/live");
    for (const char* bad : {"", " \t "}) {
        try {
            normalize_station_url(bad);
            ADD_FAILURE();
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Bitte eine URL eingeben.");
        }
    }
    EXPECT_THROW(normalize_station_url("exa mple.com/x y"), Error);
    EXPECT_FALSE(parse_station_url("file:///etc/passwd"));
    EXPECT_FALSE(parse_station_url("radio.example/live"));  // no scheme guessing
    // A port that is not all digits: the rest must not become a path glued to the host.
    for (const char* bad : {"https://$:YX", "https://radio.example:evil.example", "http://a.example:8x0/live"}) {
        EXPECT_FALSE(parse_station_url(bad)) << bad;
        EXPECT_THROW(normalize_station_url(bad), Error) << bad;
    }
    EXPECT_EQ(normalize_station_url("radio.example:/live").text, "https://radio.example/live");
    // Addresses as browsers take them: copied from a page or a wrapped mail, with umlauts,
    // blanks or a host in other letters. They come out in the form the server is asked for.
    for (auto [typed, text] : std::vector<std::pair<std::string, std::string>>{
             {"radio.example/h\xC3\xB6ren.mp3", "https://radio.example/h%C3%B6ren.mp3"},
             {"http://radio.example/live stream.mp3?q=a b", "http://radio.example/live%20stream.mp3?q=a%20b"},
             {"http://radio.example/li\r\nve.mp3", "http://radio.example/live.mp3"},
             {"M\xC3\xBCnchen-Radio.de:8000/live", "https://xn--mnchen-radio-dlb.de:8000/live"},
             {"http://h\xC3\xB6rer:pw@radio.example/", "http://h%C3%B6rer:pw@radio.example/"}}) {
        EXPECT_EQ(normalize_station_url(typed).text, text) << typed;
    }
    // Not a host: ill-formed, a right-to-left override, a wide solidus that would end it.
    for (const char* bad : {"http://a\xFF.example/", "http://a\xE2\x80\xAE.example/", "http://a\xEF\xBC\x8F\xC3\xA4.example/"}) {
        EXPECT_FALSE(parse_station_url(bad)) << bad;
    }
    EXPECT_EQ(normalize_station_url("radio.example:8000").text, "https://radio.example:8000/");
    // A station on the home network's link-local address names the link it is on: the
    // zone stays with the host, in the address's own form, with its interface's letter case.
    for (auto [typed, text, host] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"http://[fe80::1%25eth0]:8000/live", "http://[fe80::1%25eth0]:8000/live", "[fe80::1%25eth0]"},
             {"http://[FE80::1%Wlan0]/live", "http://[fe80::1%25Wlan0]/live", "[fe80::1%25Wlan0]"},
             {"[fe80::a%252]:8000", "https://[fe80::a%252]:8000/", "[fe80::a%252]"},
             {"http://u:p@[fe80::1%25br-lan]:80/", "http://u:p@[fe80::1%25br-lan]/", "[fe80::1%25br-lan]"},
             {"http://[::1]:8000/live", "http://[::1]:8000/live", "[::1]"}}) {
        const auto url = normalize_station_url(typed);
        EXPECT_EQ(url.text, text) << typed;
        EXPECT_EQ(url.host, host) << typed;
    }
    for (const char* bad : {"http://[fe80::1%]/", "http://[fe80::1%25]/", "http://[fe80::1%25e%th0]/",
                            "http://[fe80::1%25eth0/]/", "http://[v1.x%25eth0]/", "http://fe80::1%25eth0/"}) {
        EXPECT_FALSE(parse_station_url(bad)) << bad;
    }

    struct NameCase {
        std::string host;
        std::vector<std::string> names;
    };
    for (const auto& c : std::vector<NameCase>{{"www.my-radio.de", {"-radio", "my radio", "my-radio"}},
                                               {"fm.de", {}},
                                               {"xn--radio-kln-67a.de", {"radio k\xC3\xB6ln", "radio-k\xC3\xB6ln"}},
                                               {"www.www.jazz.example.com", {"jazz", "jazz example"}}}) {
        EXPECT_EQ(station_name_from_url(*parse_station_url("https://" + c.host + "/")), c.names) << c.host;
    }
    for (auto [name, usable] : std::vector<std::pair<std::string, bool>>{
             {"Unspecified name", false}, {"no name", false}, {"live.mp3", false}, {"stream.M3U8", false},
             {"FM", true}, {"Morning Wave", true}, {"", false}})
        EXPECT_EQ(is_usable_station_name(name), usable) << name;

    auto url = *parse_station_url("https://www.wave.example/");
    RadioBrowserStation s;
    s.name = "Wave Radio";
    s.url = "http://stream.other/x";
    s.url_resolved = "http://wave.example/live";
    s.homepage = "https://WAVE.example/home-kiosk";
    s.votes = 120, s.clickcount = 30, s.lastcheckok = 1;
    EXPECT_EQ(score_radio_candidate(s, url, {"wave radio", "kiosk"}), 195150);
    RadioBrowserStation weak;
    weak.votes = -4, weak.clickcount = 9;
    EXPECT_EQ(score_radio_candidate(weak, url, {"zzz"}), 9);
    weak.votes = weak.clickcount = 2147483647;  // no overflow: the sum needs 64 bits
    EXPECT_EQ(score_radio_candidate(weak, url, {"zzz"}), 4294967294LL);

    EXPECT_TRUE(looks_like_stream_url(*parse_station_url("http://a.example/x.PLS"), std::string("text/html")));
    EXPECT_FALSE(looks_like_stream_url(*parse_station_url("http://a.example/x"), std::string("text/html")));
    EXPECT_TRUE(looks_like_stream_url(*parse_station_url("http://a.example/x"), std::string("Application/OGG")));
}

TEST(StationResolve, ProbeLookupStandaloneAndSearch) {
    // One server plays the directory and the station hosts (paths tell them apart).
    std::string byurl = "[]";
    std::string search = list_of({kStation});
    std::mutex m;
    std::string agent;
    test::LoopbackServer server([&](const test::HttpExchange& x, test::LoopbackServer& s) -> test::ServedReply {
        std::lock_guard lock(m);
        if (auto it = x.headers.find("user-agent"); it != x.headers.end()) agent = it->second;
        if (x.target.starts_with("/json/stations/byurl")) return {200, {}, byurl};
        if (x.target.starts_with("/json/stations/search")) return {200, {}, search};
        if (x.target == "/hop") return {302, {{"Location", s.url("/live.mp3")}}, ""};
        if (x.target == "/live.mp3")
            return {200, {{"Content-Type", "audio/mpeg"}, {"icy-name", "Morning Wave  "}}, ""};
        if (x.target == "/page") return {200, {{"Content-Type", "text/html"}}, ""};
        if (x.target == "/h%C3%B6r%20mal") return {200, {{"Content-Type", "audio/mpeg"}}, ""};
        if (x.target == "/nohead") return {405, {{"Content-Type", "audio/mpeg"}}, ""};
        if (x.target == "/ice") {
            // Icecast 2.4 refuses every HEAD with 400; a GET gets the stream.
            if (x.method == "HEAD") return {400, {{"Content-Type", "text/html"}}, ""};
            return {200, {{"Content-Type", "audio/mpeg"}, {"icy-name", "Ice Wave"}}, std::string(4096, '\xff')};
        }
        if (x.target == "/") {
            // An old-style station server: "ICY 200 OK", whatever the method, and its sound.
            test::ServedReply r{200, {{"content-type", "audio/mpeg"}, {"icy-name", "Shout Wave"}}, std::string(4096, '\xff')};
            r.status_line = "ICY 200 OK";
            return r;
        }
        return {404, {}, ""};
    });
    test::EnvGuard env{"MAVELIN_RADIO_BROWSER_URL", server.url("").c_str()};
    test::TestApp app;
    auto resolve = [&](const std::string& raw) { return test::invoke(app, "resolve_radio_station_url", json{{"rawUrl", raw}}); };

    auto standalone = resolve(server.url("/hop")).value();
    EXPECT_EQ(standalone["name"], "Morning Wave");
    EXPECT_EQ(standalone["tags"], "Custom");
    EXPECT_EQ(standalone["url"], server.url("/live.mp3"));
    EXPECT_EQ(standalone["homepage"], server.url("/hop"));
    EXPECT_EQ(standalone["lastcheckok"], 1);
    EXPECT_EQ(agent, "Mavelin/9.1.4 (https://mavelin.app)");
    // Pasted from a page: an umlaut and a blank in the path, the address wrapped in two.
    auto pasted = resolve(server.url("/h\xC3\xB6r") + "\n mal").value();
    EXPECT_EQ(pasted["url"], server.url("/h%C3%B6r%20mal"));
    EXPECT_EQ(pasted["tags"], "Custom");
    // Typed with its scheme in capitals, the address is still probed as typed.
    auto shouted = resolve("HTTP" + server.url("/hop").substr(4)).value();
    EXPECT_EQ(shouted["url"], server.url("/live.mp3"));
    EXPECT_EQ(shouted["homepage"], server.url("/hop"));

    // A stream address of an old-style server is a stream too: its own name, not a search.
    auto shout = resolve(server.url("/")).value();
    EXPECT_EQ(shout["name"], "Shout Wave");
    EXPECT_EQ(shout["url_resolved"], server.url("/"));
    EXPECT_EQ(resolve(server.url("/ice")).value()["name"], "Ice Wave");
    // Typed without a scheme, a stream on a plain HTTP server is still that stream.
    auto bare = resolve(server.url("/ice").substr(7)).value();
    EXPECT_EQ(bare["name"], "Ice Wave");
    EXPECT_EQ(bare["url"], server.url("/ice"));

    byurl = list_of({kStation, kStation});
    auto known = resolve(server.url("/hop")).value();
    EXPECT_EQ(known["url"], server.url("/hop"));
    EXPECT_EQ(known["url_resolved"], server.url("/live.mp3"));
    EXPECT_EQ(known["votes"], 12);

    // No stream: the host's names are searched; 127.0.0.1 gives "127 0 0" and the like.
    for (const char* path : {"/page", "/nohead"}) EXPECT_EQ(resolve(server.url(path)).value()["name"], "Morning Wave");
    EXPECT_EQ(resolve("   ").error(), "Bitte eine URL eingeben.");
    EXPECT_EQ(resolve("http://[zz").error(), "Die URL ist ungültig.");
    EXPECT_EQ(resolve("http://fm.de:1/").error(), "Aus der URL konnte kein Stationsname abgeleitet werden.");
    {
        std::lock_guard lock(m);
        search = "[]";
    }
    EXPECT_EQ(resolve("http://127.0.0.1:1/x").error(),
              "Keine passende Radio-Station gefunden. Du kannst Stream-URL und Namen manuell speichern.");
    // Offline, neither the station nor the directory answers: no "no match" then.
    server.stop();
    EXPECT_EQ(resolve("http://127.0.0.1:1/x").error(), "Keine Verbindung zum Radio-Verzeichnis — offline?");
    // A directory that takes each search and answers none matched nothing either.
    MuteHost mute;
    test::EnvGuard mute_env{"MAVELIN_RADIO_BROWSER_URL", mute.url().c_str()};
    EXPECT_EQ(resolve("http://127.0.0.1:1/x").error(), "Radio-Verzeichnis antwortet nicht");
}

// Typed the address of a station's playlist, the user gets the stream the directory
// resolved it to: the player cannot read a playlist.
TEST(StationResolve, APlaylistAddressKeepsTheStreamTheDirectoryResolved) {
    const std::string resolved = R"({"name":"Pls FM","url":"http://pls.example/listen.pls",
      "url_resolved":"http://cdn.example:8000/live","bitrate":128,"votes":3,"lastcheckok":1,"clickcount":2})";
    std::string byurl;
    std::mutex m;
    test::LoopbackServer server([&](const test::HttpExchange& x, test::LoopbackServer& s) -> test::ServedReply {
        std::lock_guard lock(m);
        if (x.target.starts_with("/json/stations/byurl")) return {200, {}, byurl};
        if (x.target == "/listen.pls") return {200, {{"Content-Type", "audio/x-scpls"}}, ""};
        if (x.target == "/tune") return {200, {{"Content-Type", "audio/x-mpegurl"}}, ""};
        if (x.target == "/hop") return {302, {{"Location", s.url("/list.M3U")}}, ""};
        if (x.target == "/list.M3U") return {200, {{"Content-Type", "text/plain"}}, ""};
        if (x.target == "/live.mp3") return {200, {{"Content-Type", "audio/mpeg"}}, ""};
        return {404, {}, ""};
    });
    test::EnvGuard env{"MAVELIN_RADIO_BROWSER_URL", server.url("").c_str()};
    test::TestApp app;
    auto resolve = [&](const std::string& raw) { return test::invoke(app, "resolve_radio_station_url", json{{"rawUrl", raw}}); };
    auto answer = [&](std::string body) {
        std::lock_guard lock(m);
        byurl = std::move(body);
    };

    answer(list_of({resolved}));
    for (const char* path : {"/listen.pls", "/tune", "/hop"}) {
        auto s = resolve(server.url(path)).value();
        EXPECT_EQ(s["url"], server.url(path)) << path;
        EXPECT_EQ(s["url_resolved"], "http://cdn.example:8000/live") << path;
        EXPECT_EQ(s["name"], "Pls FM") << path;
    }
    // A stream is taken where the probe reached it, whatever the directory wrote.
    EXPECT_EQ(resolve(server.url("/live.mp3")).value()["url_resolved"], server.url("/live.mp3"));
    // Without a resolution of the directory's own, the address reached is all there is.
    answer(list_of({R"({"name":"Bare","url":"x","url_resolved":null,"bitrate":0,"votes":0,"lastcheckok":1,"clickcount":0})"}));
    EXPECT_EQ(resolve(server.url("/listen.pls")).value()["url_resolved"], server.url("/listen.pls"));
}

// A directory that says "too many requests", or one that cannot be reached, answers every
// later name the same way: the names after it are not asked (a list of stations is not a
// list of requests to be refused, or to wait out one time-out after another), and it is
// said once. A refusal of its own for one name (503) still leaves the others asked.
TEST(RadioChecks, ListenerCountsStopAtATooManyOrAnUnreachableDirectory) {
    FakeDirectory dir;
    dir.reply = [](const test::HttpExchange& x) -> test::ServedReply {
        if (x.target.find("name=Slow") != std::string::npos) return {429, {{"Retry-After", "60"}}, "<html>slow down</html>"};
        return {200, {}, list_of({kStation})};
    };
    test::TestApp app;
    auto counts = test::invoke(app, "refresh_radio_listener_counts", json{{"stationNames", {"A", "Slow", "A", "A"}}});
    EXPECT_EQ(counts.value(), json::parse(R"([["A",7]])"));
    EXPECT_EQ(dir.seen().size(), 2u);

    test::EnvGuard dead{"MAVELIN_RADIO_BROWSER_URL", "http://127.0.0.1:1"};
    ::testing::internal::CaptureStderr();
    counts = test::invoke(app, "refresh_radio_listener_counts", json{{"stationNames", {"A", "B", "C"}}});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(counts.value(), json::array());
    EXPECT_NE(err.find("Failed to refresh counts for A: "), std::string::npos) << err;
    EXPECT_EQ(err.find("Failed to refresh counts for B"), std::string::npos) << err;
}

TEST(RadioChecks, ListenerCountsAndStreamVerification) {
    FakeDirectory dir;
    dir.reply = [](const test::HttpExchange& x) -> test::ServedReply {
        if (x.target.find("name=None") != std::string::npos) return {200, {}, "[]"};
        if (x.target.find("name=Down") != std::string::npos) return {503, {}, ""};
        if (x.target.find("name=Neg") != std::string::npos)
            return {200, {}, R"([{"name":"n","url":"u","bitrate":0,"votes":0,"lastcheckok":0,"clickcount":-1}])"};
        if (x.target == "/ok") return {200, {}, ""};
        if (x.target == "/moved") return {301, {{"Location", "/ok"}}, ""};
        if (x.target == "/nohead") return {405, {}, ""};
        if (x.target == "/ice") return {x.method == "HEAD" ? 400 : 200, {}, "stream"};
        if (x.target == "/shout") {
            // An old-style station server answers every method with "ICY 200 OK" and sound.
            test::ServedReply r{200, {{"content-type", "audio/mpeg"}}, std::string(4096, '\xff')};
            r.status_line = "ICY 200 OK";
            return r;
        }
        return {200, {}, list_of({kStation})};
    };
    test::TestApp app;
    auto counts = test::invoke(app, "refresh_radio_listener_counts",
                               json{{"stationNames", {"A", "None", "Neg", "Down", "A"}}});
    EXPECT_EQ(counts.value(), json::parse(R"([["A",7],["Neg",0],["A",7]])"));
    EXPECT_EQ(dir.seen()[0], "/json/stations/search?name=A&limit=1");
    EXPECT_EQ(test::invoke(app, "refresh_radio_listener_counts", json{{"stationNames", json::array()}}).value(),
              json::array());

    auto moved = dir.server.url("/moved"), nohead = dir.server.url("/nohead"), ice = dir.server.url("/ice"),
         shout = dir.server.url("/shout");
    auto verified = test::invoke(app, "verify_radio_streams",
                                 json{{"urls", json::array({json::array({"a", moved}), json::array({"b", nohead}), json::array({"c", "not a url"}),
                                                  json::array({"d", "file:///etc/passwd"}), json::array({"e", ice}),
                                                  json::array({"f", shout})})}});
    EXPECT_EQ(verified.value(), json::array({json::array({"a", moved, true}), json::array({"b", nohead, false}),
                                             json::array({"c", "not a url", false}),
                                             json::array({"d", "file:///etc/passwd", false}), json::array({"e", ice, true}),
                                             json::array({"f", shout, true})}));
    for (json bad : {json{{"urls", json::array({json::array({"a", "b", "c"})})}},
                     json{{"urls", json::array({json::array({1, "b"})})}}}) {
        auto a = test::invoke(app, "verify_radio_streams", bad);
        EXPECT_EQ(a.error().rfind("invalid args `urls` for command `verify_radio_streams`", 0), 0u) << a.text;
    }
}
