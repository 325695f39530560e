// The Subsonic source against supysonic, a real Subsonic server, on 127.0.0.1. It speaks
// API 1.10.2 and takes only password logins, so signed requests reach it through a small
// shim that checks each token and forwards the request with the password: the mappings
// meet the server's own answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "core/hex.hpp"
#include "lib/openssl/digest.hpp"
#include "net/http_client.hpp"
#include "sources/subsonic_source.hpp"
#include "sources_fixture.hpp"
#include "support/audio_fixtures.hpp"
#include "support/child_process.hpp"
#include "support/wait_until.hpp"

using namespace mavelin;
using namespace mavelin::sources;
using ::testing::StartsWith;

namespace {

namespace fs = std::filesystem;

constexpr const char* kUser = "u";
constexpr const char* kPassword = "pä ss";

// supysonic with a library of two tagged tracks, its configuration, database and cache in
// `dir` (read as HOME/.supysonic), listening on a loopback port; stops with the object.
class Supysonic {
public:
    explicit Supysonic(const fs::path& dir) : port_(test::free_loopback_port()) {
        const fs::path album = dir / "music" / "AC-DC" / "Live 1";
        fs::create_directories(album);
        test::write_file(dir / ".supysonic", "[base]\ndatabase_uri = sqlite:///" + (dir / "supysonic.db").string() +
                                                 "\n[webapp]\ncache_dir = " + (dir / "cache").string() +
                                                 "\nmount_webui = off\nlog_level = WARNING\n[daemon]\nsocket = " +
                                                 (dir / "daemon.sock").string() + "\nrun_watcher = no\n");
        test::ToneSpec tone;
        tone.seconds = 2;
        for (const auto& [file, title, track] : {std::tuple{"01.mp3", "Song One", 1}, std::tuple{"02.mp3", "Song Two", 2}}) {
            if (!test::make_with_ffmpeg(album / file, tone,
                                        fmt::format("-c:a libmp3lame -b:a 64k -metadata 'title={}' -metadata artist=AC/DC "
                                                    "-metadata 'album=Live 1' -metadata track={} -metadata date=1999",
                                                    title, track)))
                return;
        }
        env_ = {{"HOME", dir.string()}};
        for (const auto& argv : {std::vector<std::string>{"supysonic-cli", "user", "add", kUser, "-p", kPassword},
                                 std::vector<std::string>{"supysonic-cli", "folder", "add", "lib", (dir / "music").string()},
                                 std::vector<std::string>{"supysonic-cli", "folder", "scan", "--foreground", "lib"}}) {
            test::ChildProcess step(argv, env_);
            if (step.wait(60000) != 0) return;
        }
        server_ = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{"supysonic-server", "--host", "127.0.0.1", "--port", std::to_string(port_)}, env_);
        auto client = net::builder().timeout(std::chrono::seconds(2)).build();
        // A Python server on a busy machine may take long to listen.
        ready_ = test::wait_until([&] {
            try {
                net::Request r;
                r.url = base() + "/rest/ping.view?u=u&v=1.10.2&c=t&f=json&p=" + percent_encode(kPassword);
                return client.send(r).body.find("\"ok\"") != std::string::npos;
            } catch (const std::exception&) {
                return false;  // not listening yet
            }
        }, test::kProgramPatience, std::chrono::milliseconds(100));
    }

    bool ready() const noexcept { return ready_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int port_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<test::ChildProcess> server_;
    bool ready_ = false;
};

// Checks t = md5(password + s) of every request, then forwards it to the server with
// "p" in place of "t" and "s".
class TokenShim {
public:
    explicit TokenShim(std::string upstream) : upstream_(std::move(upstream)) {}
    std::string base() const { return server_.base(); }
    int checked() const noexcept { return checked_.load(); }

private:
    test::ServedReply forward(const test::HttpExchange& ex) {
        const auto q = ex.target.find('?');
        const std::string path = ex.target.substr(0, q);
        std::string kept, t, s;
        std::string_view query = q == std::string::npos ? std::string_view() : std::string_view(ex.target).substr(q + 1);
        while (!query.empty()) {
            const auto amp = query.find('&');
            const std::string_view pair = query.substr(0, amp);
            query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
            if (pair.starts_with("t=")) t = pair.substr(2);
            else if (pair.starts_with("s=")) s = pair.substr(2);
            else kept += std::string(kept.empty() ? "" : "&") + std::string(pair);
        }
        if (s.empty() || t != openssl::md5_hex(std::string(kPassword) + s))
            return test::json_reply(
                {{"subsonic-response", {{"status", "failed"}, {"error", {{"code", 40}, {"message", "shim: bad token"}}}}}});
        ++checked_;
        net::Request r;
        r.url = upstream_ + path + "?" + kept + "&p=" + percent_encode(kPassword);
        const auto answer = client_.send(r);
        test::ServedReply reply{static_cast<int>(answer.status), {}, answer.body};
        if (auto type = answer.header("Content-Type")) reply.headers.emplace_back("Content-Type", *type);
        return reply;
    }

    std::string upstream_;
    net::HttpClient client_ = net::builder().timeout(std::chrono::seconds(15)).build();
    std::atomic<int> checked_{0};
    test::FakeServer server_{[this](const test::HttpExchange& ex) { return forward(ex); }};
};

class SupysonicPeer : public test::SourcesTest {
protected:
    void SetUp() override {
        test::SourcesTest::SetUp();
        if (test::run_shell("command -v supysonic-server >/dev/null && command -v supysonic-cli >/dev/null") != 0)
            GTEST_SKIP() << "supysonic is not installed (scripts/setup installs it)";
        server = std::make_unique<Supysonic>(dir / "supysonic");
        ASSERT_TRUE(server->ready()) << "supysonic did not start";
        shim = std::make_unique<TokenShim>(server->base());
    }
    void TearDown() override {
        shim.reset();
        server.reset();
        test::SourcesTest::TearDown();
    }
    std::unique_ptr<Supysonic> server;
    std::unique_ptr<TokenShim> shim;
};

}  // namespace

// supysonic refuses the token ("a required parameter is missing"): the source signs in with
// the password form, keeps it, and its stream addresses use it too.
TEST_F(SupysonicPeer, StraightAtTheServerThePasswordLoginIsTakenAndKept) {
    auto a = call("configure_subsonic", {{"baseUrl", server->base()}, {"username", kUser}, {"password", kPassword}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.value()["message"], "Verbindung OK");
    EXPECT_NE(stored("subsonic"), "<none>");
    EXPECT_EQ(settings->get(kSubsonicLoginKey), "password");

    // A later command builds a fresh source from what was stored: no token is tried again.
    auto found = call("source_search", {{"kind", "subsonic"}, {"query", "Song One"}, {"limit", 10}});
    ASSERT_TRUE(found.ok) << found.text;
    ASSERT_EQ(found.value().size(), 1u) << found.text;
    const std::string address = played("subsonic", found.value()[0]["id"].get<std::string>());
    EXPECT_NE(address.find("&p=enc:" + to_hex({reinterpret_cast<const std::uint8_t*>(kPassword), std::strlen(kPassword)})),
              std::string::npos);
    EXPECT_EQ(address.find("&t="), std::string::npos);
    net::Request r;
    r.url = address;
    const auto audio = net::builder().timeout(std::chrono::seconds(15)).build().send(r);
    EXPECT_EQ(audio.status, 200);
    EXPECT_THAT(audio.body, StartsWith("ID3"));

    // The track plays here by its reference.
    auto meta = call("get_metadata", {{"path", source_reference("subsonic", found.value()[0]["id"].get<std::string>())}});
    ASSERT_TRUE(meta.ok) << meta.text;
    EXPECT_EQ(meta.value()["title"], "Song One");
}

// Both forms refused: the error names them, and neither the password nor its hex form is in it.
TEST_F(SupysonicPeer, WhenBothLoginsAreRefusedTheErrorSaysSo) {
    auto a = call("configure_subsonic", {{"baseUrl", server->base()}, {"username", kUser}, {"password", "falsch"}});
    ASSERT_FALSE(a.ok);
    EXPECT_THAT(a.error(), StartsWith("Subsonic (200 OK): "));
    EXPECT_THAT(a.error(), ::testing::EndsWith(" (abgelehnte Anmeldungen: Token, Passwort)"));
    EXPECT_EQ(a.error().find("falsch"), std::string::npos) << a.error();
    EXPECT_EQ(a.error().find("66616c736368"), std::string::npos) << a.error();
    EXPECT_EQ(stored("subsonic"), "<none>");
    EXPECT_EQ(settings->get(kSubsonicLoginKey), std::nullopt);
}

// An address with a path the server does not serve is answered with its HTML 404 page:
// the error names that status, not the JSON reader's view of the page.
TEST_F(SupysonicPeer, AnAddressWithAWrongPathIsNamedByTheServersStatus) {
    auto a = call("configure_subsonic", {{"baseUrl", server->base() + "/music"}, {"username", kUser}, {"password", kPassword}});
    EXPECT_EQ(a.error(), "ping HTTP 404 Not Found");
    EXPECT_EQ(stored("subsonic"), "<none>");
}

TEST_F(SupysonicPeer, SignedRequestsMapTheServersAnswers) {
    auto a = call("configure_subsonic", {{"baseUrl", shim->base() + "/"}, {"username", kUser}, {"password", kPassword}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.value()["server_name"], "Subsonic-compatible");
    EXPECT_EQ(a.value()["server_version"], "1.10.2");
    EXPECT_EQ(a.value()["message"], "Verbindung OK");

    auto found = call("source_search", {{"kind", "subsonic"}, {"query", "Song"}, {"limit", 10}});
    ASSERT_TRUE(found.ok) << found.text;
    ASSERT_EQ(found.value().size(), 2u) << found.text;
    std::set<std::string> titles;
    for (const auto& t : found.value()) {
        titles.insert(t["title"].get<std::string>());
        EXPECT_EQ(t["artist"], "AC/DC");
        EXPECT_EQ(t["album"], "Live 1");
        EXPECT_EQ(t["year"], 1999);
        EXPECT_EQ(t["file_format"], "mp3");
        EXPECT_TRUE(t["duration"].is_number()) << t;
        EXPECT_TRUE(t["album_id"].is_string() && t["artist_id"].is_string()) << t;
    }
    EXPECT_EQ(titles, (std::set<std::string>{"Song One", "Song Two"}));

    SubsonicSource source({shim->base(), kUser, kPassword});
    const auto artists = source.list_artists(10);
    ASSERT_EQ(artists.size(), 1u);
    EXPECT_EQ(artists[0].name, "AC/DC");
    EXPECT_EQ(artists[0].album_count, 1);
    EXPECT_TRUE(source.list_artists(0).empty());
    const auto albums = source.artist_albums(artists[0].id);
    ASSERT_EQ(albums.size(), 1u);
    EXPECT_EQ(albums[0].title, "Live 1");
    const auto tracks = source.album_tracks(albums[0].id);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].title, "Song One");
    EXPECT_EQ(tracks[0].track_number, 1);
    EXPECT_EQ(tracks[1].track_number, 2);

    // The reference resolves to a signed stream address that plays: the server sends the
    // file's bytes.
    net::Request r;
    r.url = played("subsonic", tracks[1].id);
    const auto audio = net::builder().timeout(std::chrono::seconds(15)).build().send(r);
    EXPECT_EQ(audio.status, 200);
    EXPECT_GT(audio.body.size(), 4000u);
    EXPECT_THAT(audio.body, StartsWith("ID3"));
    // ping, search3, getArtists twice, getArtist, getAlbum, stream: each with a good token.
    EXPECT_EQ(shim->checked(), 7);
}
