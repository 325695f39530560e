#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/base64.hpp"
#include "sources/fake_tls_service.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "net/http_client.hpp"

using namespace mavelin;
using namespace std::chrono_literals;
using test::HttpExchange;
using test::ServedReply;
using test::LoopbackServer;

namespace {

ServedReply route(const HttpExchange& ex, LoopbackServer& server) {
    if (ex.target == "/ok") return {200, {}, "hello"};
    if (ex.target.starts_with("/slow")) {
        server.wait_or_stop(10'000);
        return {200, {}, "late"};
    }
    if (ex.target == "/redirect") return {302, {{"Location", "/ok"}}, ""};
    if (ex.target == "/to-file") return {302, {{"Location", "file:///etc/hostname"}}, ""};
    if (ex.target == "/loop") return {302, {{"Location", "/loop"}}, ""};
    if (ex.target == "/fail") return {500, {{"X-Why", "broken"}}, "nope"};
    if (ex.target == "/echo") {
        auto h = [&](const char* k) { auto it = ex.headers.find(k); return it == ex.headers.end() ? std::string("-") : it->second; };
        return {200, {}, ex.method + "|" + h("user-agent") + "|" + h("content-type") + "|" + h("x-app") + "|" + ex.body};
    }
    if (ex.target == "/big") return {200, {}, std::string(100'000, 'x')};
    return {404, {}, ""};
}

class HttpClientTest : public ::testing::Test {
protected:
    LoopbackServer server{route};
};

}  // namespace

TEST_F(HttpClientTest, GetSendsOurUserAgentAndReturnsTheBody) {
    auto r = net::client().get(server.url("/ok"));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.body, "hello");
    EXPECT_EQ(r.header("content-length"), "5");

    auto echo = net::blocking_client().get(server.url("/echo"));
    EXPECT_EQ(echo.body, "GET|Mavelin/" MAVELIN_VERSION "|-|-|");
}

TEST_F(HttpClientTest, PostAndDefaultHeadersReachTheServer) {
    auto c = net::builder().user_agent("probe/1").default_header("X-App", "mavelin").build();
    auto r = c.post(server.url("/echo"), "{\"a\":1}", "application/json");
    EXPECT_EQ(r.body, "POST|probe/1|application/json|mavelin|{\"a\":1}");

    // A request's own header replaces the client's default of the same name.
    net::Request req;
    req.method = "PUT";
    req.url = server.url("/echo");
    req.headers.push_back({"x-app", "other"});
    EXPECT_EQ(c.send(req).body, "PUT|probe/1|application/x-www-form-urlencoded|other|");
}

// A key pasted from wrapped text, or a token a server handed us, must not end its header
// and begin another one.
TEST_F(HttpClientTest, AHeaderWithALineBreakIsRefusedBeforeAnythingIsSent) {
    for (const std::string& value : std::vector<std::string>{"sk-a\r\nX-App: injected", "sk-a\nrest", std::string("sk-a\0b", 6)}) {
        net::Request req;
        req.url = server.url("/echo");
        req.headers.push_back({"x-api-key", value});
        try {
            net::client().send(req);
            ADD_FAILURE() << "sent";
        } catch (const net::HttpError& e) {
            EXPECT_EQ(e.kind(), net::HttpError::Kind::Other);
            EXPECT_STREQ(e.what(), "the header x-api-key holds a line break");
        }
    }
    auto c = net::builder().default_header("X-App", "a\r\nX-Other: b").build();
    EXPECT_THROW(c.get(server.url("/echo")), net::HttpError);
    EXPECT_EQ(server.requests(), 0);
}

TEST_F(HttpClientTest, ErrorStatusIsAResponseNotAnError) {
    auto r = net::client().get(server.url("/fail"));
    EXPECT_EQ(r.status, 500);
    EXPECT_FALSE(r.success());
    EXPECT_EQ(r.header("X-WHY"), "broken");
    EXPECT_EQ(r.body, "nope");
}

TEST_F(HttpClientTest, TotalTimeOutEndsARequestToAServerThatNeverAnswers) {
    auto c = net::builder().timeout(300ms).build();
    auto start = std::chrono::steady_clock::now();
    try {
        (void)c.get(server.url("/slow?p=hunter2"));
        FAIL() << "expected a time-out";
    } catch (const net::HttpError& e) {
        EXPECT_EQ(e.kind(), net::HttpError::Kind::Timeout) << e.what();
        // The address may carry a password; it never reaches the error text.
        EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
    }
    // Returned long before the server would have answered.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // A per-request limit overrides the client's.
    net::Request req;
    req.url = server.url("/slow");
    req.timeout = 200ms;
    EXPECT_THROW((void)net::client().send(req), net::HttpError);
}

TEST_F(HttpClientTest, RedirectsAreFollowedWithinTheLimit) {
    auto r = net::client().get(server.url("/redirect"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello");
    EXPECT_EQ(r.url, server.url("/ok"));

    auto no_follow = net::builder().max_redirects(0).build().get(server.url("/redirect"));
    EXPECT_EQ(no_follow.status, 302);
    EXPECT_EQ(no_follow.header("location"), "/ok");

    try {
        (void)net::builder().max_redirects(3).build().get(server.url("/loop"));
        FAIL() << "expected too many redirects";
    } catch (const net::HttpError& e) {
        EXPECT_EQ(e.kind(), net::HttpError::Kind::TooManyRedirects) << e.what();
    }
}

// A station list or a playlist file may write a blank inside a stream's address; it is
// sent escaped, as a browser sends it, for plain and same-server requests alike. A blank
// in the host name is no address.
TEST(HttpClientAddresses, ABlankInThePathOrQueryIsSentEscaped) {
    LoopbackServer server([](const HttpExchange& ex, LoopbackServer&) { return ServedReply{200, {}, ex.target}; });
    for (const bool same_origin : {false, true}) {
        net::Request req;
        req.url = server.url("/My Radio/live stream.mp3?name=Radio Eins&x=1");
        req.same_origin_redirects = same_origin;
        const auto r = net::client().send(req);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "/My%20Radio/live%20stream.mp3?name=Radio%20Eins&x=1") << same_origin;
    }
    try {
        (void)net::client().get("http://127.0.0 .1:" + std::to_string(server.port()) + "/");
        ADD_FAILURE() << "a host with a blank was asked";
    } catch (const net::HttpError& e) {
        EXPECT_EQ(e.kind(), net::HttpError::Kind::Other) << e.what();  // refused as it stands, never looked up
    }
    EXPECT_EQ(server.requests(), 2);
}

// A server named in other letters than ASCII ("bücher.example") is reached whatever the
// locale: the console and a start without display run in the C locale, whose character set
// is ASCII, and curl's own conversion of such a host goes through the locale's.
TEST(HttpClientAddresses, AHostInOtherLettersThanAsciiIsReachedUnderTheCLocale) {
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    LoopbackServer server([](const HttpExchange& ex, LoopbackServer&) {
        const auto host = ex.headers.find("host");
        return ServedReply{200, {}, host == ex.headers.end() ? std::string("-") : host->second};
    });
    const std::string port = std::to_string(server.port());
    for (const bool same_origin : {false, true}) {
        net::Request req;
        req.url = "http://b\xC3\xBC" "cher.localhost:" + port + "/ok";
        req.same_origin_redirects = same_origin;
        const auto r = net::client().send(req);
        EXPECT_EQ(r.status, 200) << same_origin;
        EXPECT_EQ(r.body, "xn--bcher-kva.localhost:" + port) << same_origin;
    }
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreAllowedAlsoAfterARedirect) {
    try {
        (void)net::client().get(server.url("/to-file"));
        FAIL() << "a redirect to file:// was followed";
    } catch (const net::HttpError& e) {
        EXPECT_EQ(e.kind(), net::HttpError::Kind::Scheme) << e.what();
    }

    const std::string port = std::to_string(server.port());
    for (const std::string& url : std::vector<std::string>{"file:///etc/hostname", "ftp://127.0.0.1:" + port + "/",
                                  "dict://127.0.0.1:" + port + "/d", "gopher://127.0.0.1:" + port + "/",
                                  "telnet://127.0.0.1:" + port, "scp://127.0.0.1/x"}) {
        try {
            (void)net::client().get(url);
            ADD_FAILURE() << url << " was fetched";
        } catch (const net::HttpError& e) {
            EXPECT_EQ(e.kind(), net::HttpError::Kind::Scheme) << url << ": " << e.what();
        }
    }
    // None of them reached the server.
    EXPECT_EQ(server.requests(), 1);
}

TEST_F(HttpClientTest, HttpsToAPlainServerIsATlsFailure) {
    auto url = "https://127.0.0.1:" + std::to_string(server.port()) + "/ok";
    try {
        (void)net::builder().timeout(5s).build().get(url);
        FAIL() << "TLS handshake with a plain server succeeded";
    } catch (const net::HttpError& e) {
        EXPECT_EQ(e.kind(), net::HttpError::Kind::Tls) << e.what();
    }
}

namespace {

// "openssl s_server" with a fresh self-signed certificate for 127.0.0.1.
class SelfSignedServer {
public:
    SelfSignedServer() {
        auto cert = dir_ / "cert.pem", key = dir_ / "key.pem";
        std::string gen = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                          "-addext subjectAltName=IP:127.0.0.1 -keyout " + key.string() + " -out " +
                          cert.string() + " >/dev/null 2>&1";
        if (std::system(gen.c_str()) != 0) throw std::runtime_error("openssl req failed");
        port_ = test::free_loopback_port();
        pid_ = ::fork();
        if (pid_ == 0) {
            int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            std::string accept = "127.0.0.1:" + std::to_string(port_);
            ::execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", cert.c_str(), "-key",
                     key.c_str(), "-www", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Wait until it listens (a busy machine may take long over starting it).
        const bool up = test::wait_until([&] {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(std::uint16_t(port_));
            const bool listening = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            return listening;
        }, 60s, 50ms);
        if (!up) throw std::runtime_error("openssl s_server did not start");
    }
    ~SelfSignedServer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::string ca_file() const { return (dir_ / "cert.pem").string(); }

private:
    test::TempDir dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace

TEST(HttpClientTls, ACertificateOutsideTheSystemStoreIsRefused) {
    SelfSignedServer server;
    try {
        (void)net::builder().timeout(10s).build().get(server.url());
        FAIL() << "a self-signed certificate was accepted";
    } catch (const net::HttpError& e) {
        // Told apart from other TLS failures (a plain server above), and still no server reached.
        EXPECT_EQ(e.kind(), net::HttpError::Kind::Certificate) << e.what();
        EXPECT_TRUE(e.unreachable());
    }
}

// A request whose own header carries a credential follows a redirect only where that
// credential already goes: the same server, or the same host insisting on TLS (a proxy in
// front of a media server, or the server's own https port).
TEST(HttpClientSameOrigin, ARedirectIsFollowedOnlyToTheSameServerOrItsHttpsUpgrade) {
    SelfSignedServer tls;
    test::EnvGuard ca{"MAVELIN_EXTRA_CA_FILE", tls.ca_file().c_str()};
    const std::string tls_port = tls.url().substr(std::string("https://127.0.0.1:").size());
    std::map<std::string, std::string> tokens;  // what each target was asked with
    std::mutex mutex;
    LoopbackServer other([&](const HttpExchange&, LoopbackServer&) { return ServedReply{200, {}, "other"}; });
    LoopbackServer server([&](const HttpExchange& ex, LoopbackServer& self) {
        {
            std::lock_guard lock(mutex);
            const auto it = ex.headers.find("x-token");
            tokens[ex.target] = it == ex.headers.end() ? "-" : it->second;
        }
        const std::string port = std::to_string(self.port());
        if (ex.target == "/same") return ServedReply{302, {{"Location", "/ok"}}, ""};
        if (ex.target == "/upgrade") return ServedReply{301, {{"Location", "https://127.0.0.1:" + tls_port}}, ""};
        if (ex.target == "/other-host")
            return ServedReply{301, {{"Location", "https://localhost:" + tls_port + "/"}}, ""};
        if (ex.target == "/other-port")
            return ServedReply{302, {{"Location", "http://127.0.0.1:" + std::to_string(other.port()) + "/"}}, ""};
        return ServedReply{200, {}, "ok"};
    });
    const struct {
        const char* target;
        long status;
        bool followed;
    } cases[] = {
        {"/same", 200, true},
        {"/upgrade", 200, true},
        {"/other-host", 301, false},
        {"/other-port", 302, false},
    };
    const auto client = net::builder().timeout(20s).build();
    for (const auto& c : cases) {
        net::Request req;
        req.url = server.url(c.target);
        req.headers.push_back({"X-Token", "secret"});
        req.same_origin_redirects = true;
        try {
            const auto r = client.send(req);
            EXPECT_EQ(r.status, c.status) << c.target;
            EXPECT_EQ(r.url != req.url, c.followed) << c.target << " ended at " << r.url;
        } catch (const net::HttpError& e) {
            ADD_FAILURE() << c.target << ": " << e.what();
        }
    }
    EXPECT_EQ(other.requests(), 0);
    std::lock_guard lock(mutex);
    EXPECT_EQ(tokens["/same"], "secret");
    EXPECT_EQ(tokens["/ok"], "secret");
}

// A link-local address names a machine only together with its link: fe80::1 on the
// wired network and fe80::1 on the Wi-Fi are two devices. A redirect that keeps the
// address and changes the zone leads to another server, which gets no credential; one
// that stays on the same zone (a relative address) is followed with it. [::1] stands in
// for the link-local address: it is reached whatever zone is written.
TEST(HttpClientSameOrigin, ARedirectToTheSameAddressOnAnotherLinkIsAnotherServer) {
    if (!test::ipv6_loopback_available()) GTEST_SKIP() << "this machine has no IPv6 loopback";
    std::string other_link;
    if (auto* names = ::if_nameindex()) {
        for (auto* n = names; n->if_index != 0; ++n)
            if (other_link.empty() && std::string_view(n->if_name) != "lo") other_link = n->if_name;
        ::if_freenameindex(names);
    }
    if (other_link.empty()) GTEST_SKIP() << "this machine has no network interface besides loopback";
    std::mutex mutex;
    std::map<std::string, std::string> tokens;  // what each target was asked with
    LoopbackServer server(
        [&](const HttpExchange& ex, LoopbackServer& self) {
            {
                std::lock_guard lock(mutex);
                const auto it = ex.headers.find("x-token");
                tokens[ex.target] = it == ex.headers.end() ? "-" : it->second;
            }
            const std::string port = std::to_string(self.port());
            if (ex.target == "/here") return ServedReply{302, {{"Location", "/landed-here"}}, ""};
            if (ex.target == "/away")
                return ServedReply{302, {{"Location", "http://[::1%25" + other_link + "]:" + port + "/landed-away"}}, ""};
            return ServedReply{200, {}, "ok"};
        },
        test::LoopbackFamily::v6);
    const std::string start = "http://[::1%25lo]:" + std::to_string(server.port());
    const auto client = net::builder().timeout(20s).build();
    for (const auto& [target, status] : {std::pair{"/here", 200L}, std::pair{"/away", 302L}}) {
        net::Request req;
        req.url = start + target;
        req.headers.push_back({"X-Token", "secret"});
        req.same_origin_redirects = true;
        try {
            EXPECT_EQ(client.send(req).status, status) << target;
        } catch (const net::HttpError& e) {
            ADD_FAILURE() << target << ": " << e.what();
        }
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(tokens["/landed-here"], "secret");
    EXPECT_EQ(tokens.count("/landed-away"), 0u) << tokens["/landed-away"];
}

// What a server's redirect does to the request, whether curl follows it or we do (for
// requests that carry a credential of their own): 301 and 302 turn a POST into a GET, as
// every client does; 303 asks for the result with a GET; 307 and 308 repeat the request,
// method and body alike (a sign-in behind a proxy that moves it to TLS). A relative
// address is read against the request's.
TEST(HttpClientRedirects, TheMethodAndBodyFollowTheRedirectAsHttpSays) {
    std::mutex mutex;
    std::vector<std::string> arrived;  // method and body of each request that reached "/done"
    LoopbackServer server([&](const HttpExchange& ex, LoopbackServer&) {
        if (ex.target.starts_with("/moved/"))
            return ServedReply{std::stoi(ex.target.substr(7)), {{"Location", "../done?from=" + ex.target.substr(7)}}, ""};
        std::lock_guard lock(mutex);
        arrived.push_back(ex.method + " " + ex.target + " [" + ex.body + "]");
        return ServedReply{200, {}, "done"};
    });
    const struct {
        const char* method;
        int status;
        const char* arrives;
    } cases[] = {
        {"POST", 301, "GET /done?from=301 []"},
        {"POST", 302, "GET /done?from=302 []"},
        {"POST", 303, "GET /done?from=303 []"},
        {"POST", 307, "POST /done?from=307 [Pw=secret]"},
        {"POST", 308, "POST /done?from=308 [Pw=secret]"},
        {"HEAD", 303, "HEAD /done?from=303 []"},
        {"GET", 308, "GET /done?from=308 []"},
    };
    const auto client = net::builder().timeout(20s).build();
    for (const bool same_origin : {false, true}) {
        for (const auto& c : cases) {
            const std::string label = std::string(same_origin ? "same server only, " : "any server, ") + c.method +
                                      " " + std::to_string(c.status);
            net::Request req;
            req.method = c.method;
            req.url = server.url("/moved/" + std::to_string(c.status));
            if (req.method == "POST") req.body = "Pw=secret";
            req.same_origin_redirects = same_origin;
            {
                std::lock_guard lock(mutex);
                arrived.clear();
            }
            try {
                const auto r = client.send(req);
                EXPECT_EQ(r.status, 200) << label;
                EXPECT_EQ(r.url, server.url("/done?from=" + std::to_string(c.status))) << label;
            } catch (const net::HttpError& e) {
                ADD_FAILURE() << label << ": " << e.what();
            }
            std::lock_guard lock(mutex);
            EXPECT_EQ(arrived, std::vector<std::string>{c.arrives}) << label;
        }
    }
}

// A redirect to another port is another server: the account's Authorization header and
// the cookies a request names stay behind, and come along again where the chain returns to
// the server they were meant for.
TEST(HttpClientRedirects, AuthorizationAndCookiesDoNotFollowARedirectToAnotherServer) {
    std::mutex mutex;
    std::map<std::string, std::string> seen;  // "<server> <target>" -> its credentials
    const auto note = [&](const std::string& who, const HttpExchange& ex) {
        const auto h = [&](const char* k) {
            const auto it = ex.headers.find(k);
            return it == ex.headers.end() ? std::string("-") : it->second;
        };
        std::lock_guard lock(mutex);
        seen[who + " " + ex.target] = h("authorization") + " | " + h("cookie");
    };
    LoopbackServer other([&](const HttpExchange& ex, LoopbackServer&) {
        note("other", ex);
        return ServedReply{200, {}, "other"};
    });
    LoopbackServer server([&](const HttpExchange& ex, LoopbackServer&) {
        note("server", ex);
        if (ex.target == "/away") return ServedReply{302, {{"Location", other.url("/landed")}}, ""};
        if (ex.target == "/here") return ServedReply{302, {{"Location", "/landed"}}, ""};
        return ServedReply{200, {}, "ok"};
    });
    for (const char* target : {"/away", "/here"}) {
        net::Request req;
        req.url = server.url(target);
        req.headers = {{"Authorization", "Token secret"}, {"Cookie", "session=secret"}};
        EXPECT_EQ(net::client().send(req).status, 200) << target;
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen["server /away"], "Token secret | session=secret");
    EXPECT_EQ(seen["other /landed"], "- | -");
    EXPECT_EQ(seen["server /landed"], "Token secret | session=secret");
}

// A media server's download address carries its account ("user:password@"): it goes along
// where a redirect stays with that server (another path, its move to https on a port of its
// own), never to another port, and the reader's sinks hear of the answer the chain ends at
// alone, not of the redirects' pages.
TEST(HttpClientRedirects, AnAccountInTheAddressGoesAlongOnlyWhereTheRedirectStaysWithItsServer) {
    std::mutex mutex;
    std::map<std::string, std::string> seen;  // "<server> <target>" -> its Authorization
    const auto note = [&](const std::string& who, const std::string& target,
                          const std::map<std::string, std::string>& headers) {
        const auto it = headers.find("authorization");
        std::lock_guard lock(mutex);
        seen[who + " " + target] = it == headers.end() ? "-" : it->second;
    };
    test::TempDir certs;
    test::FakeTlsService tls(certs, [&](const test::FakeTlsService::Seen& s) -> std::pair<int, json> {
        note("tls", s.target, s.headers);
        return {200, json{{"track", s.target}}};
    });
    test::EnvGuard ca{"MAVELIN_EXTRA_CA_FILE", tls.ca_file().c_str()};
    LoopbackServer other([&](const HttpExchange& ex, LoopbackServer&) {
        note("other", ex.target, ex.headers);
        return ServedReply{200, {}, "other"};
    });
    const std::string away = "http://localhost:" + std::to_string(other.port()) + "/landed";
    LoopbackServer server([&](const HttpExchange& ex, LoopbackServer&) {
        note("server", ex.target, ex.headers);
        if (ex.target == "/upgrade") return ServedReply{301, {{"Location", tls.url() + "/music/1/download"}}, "moved"};
        if (ex.target == "/here") return ServedReply{302, {{"Location", "/landed"}}, "moved"};
        if (ex.target == "/away") return ServedReply{302, {{"Location", away}}, "moved"};
        return ServedReply{200, {}, "ok"};
    });
    const std::string account = "dj al:pä:ss@";
    const std::string basic =
        "Basic " + base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(account.data()), account.size()));
    const struct {
        const char* target;
        std::string body;
    } cases[] = {
        {"/upgrade", dump(json{{"track", "/music/1/download"}})},
        {"/here", "ok"},
        {"/away", "other"},
    };
    const auto client = net::builder().timeout(20s).reuse_connections().build();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        net::Request req;
        req.url = "http://dj%20al:p%C3%A4%3Ass%40@localhost:" + std::to_string(server.port()) + c.target;
        std::vector<long> heads;
        std::string body;
        try {
            const auto r = client.send(
                req,
                [&](const net::Response& h) {
                    heads.push_back(h.status);
                    return true;
                },
                [&](std::string_view chunk) {
                    body.append(chunk);
                    return true;
                });
            EXPECT_EQ(r.status, 200);
        } catch (const net::HttpError& e) {
            ADD_FAILURE() << e.what();
        }
        EXPECT_EQ(heads, std::vector<long>{200});
        EXPECT_EQ(body, c.body);
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen["server /upgrade"], basic);
    EXPECT_EQ(seen["tls /music/1/download"], basic);
    EXPECT_EQ(seen["server /landed"], basic);
    EXPECT_EQ(seen["other /landed"], "-");
}

TEST_F(HttpClientTest, SinkReceivesTheBodyAndCanAbort) {
    std::string got;
    net::Request req;
    req.url = server.url("/big");
    auto r = net::client().send(req, [&](std::string_view chunk) {
        got.append(chunk);
        return true;
    });
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(got, std::string(100'000, 'x'));

    try {
        (void)net::client().send(req, [](std::string_view) { return false; });
        FAIL() << "expected an abort";
    } catch (const net::HttpError& e) {
        EXPECT_EQ(e.kind(), net::HttpError::Kind::Aborted) << e.what();
    }
}

TEST_F(HttpClientTest, ABodyCapRefusesLargerAnswersAndLeavesSinksAlone) {
    const auto capped = [](std::size_t n) { return net::builder().max_body_bytes(n).build(); };
    try {
        (void)capped(99'999).get(server.url("/big"));
        FAIL() << "expected the cap to refuse the answer";
    } catch (const net::HttpError& e) {
        EXPECT_EQ(e.kind(), net::HttpError::Kind::TooLarge);
        EXPECT_STREQ(e.what(), "answer larger than 99999 bytes");
    }
    EXPECT_EQ(capped(100'000).get(server.url("/big")).body.size(), 100'000u);
    // A body handed to a sink is the sink's to bound.
    net::Request req;
    req.url = server.url("/big");
    std::size_t got = 0;
    (void)capped(10).send(req, [&](std::string_view chunk) {
        got += chunk.size();
        return true;
    });
    EXPECT_EQ(got, 100'000u);
}

// A station address that redirects to an old-style server: the head handed over is that
// server's, not the redirect's beside it (whose type would name the stream's format).
TEST(HttpClientIcy, TheHeadersAfterARedirectToAnIcyServerAreThatServersAlone) {
    LoopbackServer server([](const HttpExchange& ex, LoopbackServer&) {
        if (ex.target == "/listen") return ServedReply{302, {{"Location", "/live"}, {"Content-Type", "text/html"}}, "moved"};
        ServedReply r{200, {{"Content-Type", "audio/aacp"}, {"icy-metaint", "8192"}}, "stream"};
        r.status_line = "ICY 200 OK";
        return r;
    });
    const auto client = net::builder().accept_icy_status_line().build();
    std::optional<net::Response> head;
    net::Request req;
    req.url = server.url("/listen");
    const auto r = client.send(
        req,
        [&](const net::Response& h) {
            head = h;
            return true;
        },
        [](std::string_view) { return true; });
    ASSERT_TRUE(head);
    for (const net::Response* seen : {&r, static_cast<const net::Response*>(&*head)}) {
        EXPECT_EQ(seen->status, 200);
        EXPECT_EQ(seen->header("Content-Type").value_or("-"), "audio/aacp");
        EXPECT_EQ(seen->header("Location").value_or("-"), "-");
        EXPECT_EQ(seen->header("icy-metaint").value_or("-"), "8192");
    }
}

// An old server may fold a long header onto more lines; the value is read as one line
// with a blank for each fold, as a client must.
TEST_F(HttpClientTest, AFoldedHeaderIsReadAsOneValue) {
    LoopbackServer folding([](const HttpExchange&, LoopbackServer&) {
        return ServedReply{200, {{"icy-name", "Radio\r\n  Eins\r\n\tBerlin"}, {"X-After", "kept"}}, "ok"};
    });
    const auto r = net::client().get(folding.url("/"));
    EXPECT_EQ(r.header("icy-name").value_or("-"), "Radio Eins Berlin");
    EXPECT_EQ(r.header("X-After").value_or("-"), "kept");
    EXPECT_EQ(r.headers.size(), 4u);  // with Content-Length and Connection
}

// A server's refusal is quoted to the user: a rate limit or another registered code must
// read as what it is, and only a code no registry holds as unknown.
TEST(HttpStatusWording, RegisteredCodesKeepTheirPhraseAndOthersReadAsUnknown) {
    const std::pair<long, const char*> cases[] = {
        {200, "200 OK"},
        {404, "404 Not Found"},
        {503, "503 Service Unavailable"},
        {429, "429 Too Many Requests"},
        {451, "451 Unavailable For Legal Reasons"},
        {511, "511 Network Authentication Required"},
        {207, "207 Multi-Status"},
        {499, "499 <unknown status code>"},  // a proxy's own, in no registry
        {444, "444 <unknown status code>"},
        {299, "299 <unknown status code>"},
        {0, "0 <unknown status code>"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(net::status_description(code), text) << code;
}

// A proxy set for the desktop (a company's, or one a VPN client installs) serves the world,
// never this computer's own servers: this computer's loopback is the proxy's own, so the
// assistant's Ollama or a media server on the same machine must be asked directly. Other
// hosts still go through it.
TEST(HttpClientProxy, ServersOnThisComputerAreAskedPastAProxyOfTheEnvironment) {
    std::mutex mutex;
    std::vector<std::string> proxied;
    LoopbackServer proxy([&](const HttpExchange& ex, LoopbackServer&) {
        std::lock_guard lock(mutex);
        proxied.push_back(ex.method + " " + ex.target);
        return ServedReply{200, {}, "via proxy"};
    });
    const auto direct = [](const HttpExchange&, LoopbackServer&) { return ServedReply{200, {}, "direct"}; };
    LoopbackServer server(direct);
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    test::EnvGuard http_proxy{"http_proxy", proxy_url.c_str()};
    test::EnvGuard https_proxy{"https_proxy", proxy_url.c_str()};
    test::EnvGuard all_proxy{"all_proxy", proxy_url.c_str()};
    test::EnvGuard no_proxy{"no_proxy", "intranet.example"};
    test::EnvGuard no_proxy_upper{"NO_PROXY", nullptr};

    const auto port = std::to_string(server.port());
    std::vector<std::string> addresses = {"http://127.0.0.1:" + port + "/api/chat",
                                          "http://localhost:" + port + "/api/chat"};
    std::optional<LoopbackServer> v6;
    if (test::ipv6_loopback_available()) {
        v6.emplace(direct, test::LoopbackFamily::v6);
        addresses.push_back("http://[::1]:" + std::to_string(v6->port()) + "/api/chat");
    }
    const auto client = net::builder().timeout(20s).build();
    for (const auto& address : addresses) {
        const auto r = client.get(address);
        EXPECT_EQ(r.status, 200) << address;
        EXPECT_EQ(r.body, "direct") << address;
    }
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(proxied.empty()) << proxied.front();
    }

    // The proxy answers for the rest, as the environment asks: nothing is looked up here.
    const auto r = client.get("http://music.example/track?id=1");
    EXPECT_EQ(r.body, "via proxy");
    std::lock_guard lock(mutex);
    EXPECT_EQ(proxied, std::vector<std::string>{"GET http://music.example/track?id=1"});
}
