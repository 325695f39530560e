// The anonymous LAN mode with a real LAN peer: a second network namespace joined to ours by
// a veth pair, its requests reaching the server from a private address as a phone's would,
// beside requests from this machine and through the TLS front.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include "server/api_fixture.hpp"
#include "server/subsonic_config.hpp"
#include "support/child_process.hpp"
#include "support/private_network.hpp"

using namespace mavelin;

namespace {

void run(std::vector<std::string> argv) {
    test::ChildProcess p(argv);
    auto status = p.wait(10000);
    ASSERT_TRUE(status && *status == 0) << argv[0] << " " << argv[1] << " " << argv[2] << ": " << p.err();
}

// One request made from the peer's namespace; the body, or the empty text when it failed.
std::string from_peer(const std::string& url) {
    test::ChildProcess p({"ip", "netns", "exec", "peer", "curl", "-sk", "--max-time", "10", url});
    p.wait(15000);
    return p.out();
}

class SubsonicLanPeerTest : public test::ApiServerTest {};

TEST_F(SubsonicLanPeerTest, AnonymousModeAdmitsTheLanPeerOnlyOnThePlainPort) {
    MAVELIN_IN_PRIVATE_NETWORK();
    // The peer's namespace, named under a /run of this test's own.
    ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, nullptr), 0);
    run({"ip", "netns", "add", "peer"});
    run({"ip", "link", "set", "v1", "netns", "peer"});
    run({"ip", "-n", "peer", "link", "set", "lo", "up"});
    run({"ip", "-n", "peer", "addr", "add", "10.79.0.2/24", "dev", "v1"});
    run({"ip", "-n", "peer", "link", "set", "v1", "up"});
    run({"ip", "addr", "add", "10.79.0.1/24", "dev", "v0"});

    ASSERT_TRUE(server::save_subsonic_server_config(*settings, {true, "", "", true, false}).ok());
    const std::string lan = "http://10.79.0.1:" + std::to_string(ep->http_port);
    const std::string ok =
        R"({"subsonic-response":{"openSubsonic":true,"serverVersion":"9.1.4","status":"ok","type":"Mavelin","version":"1.16.1"}})";
    EXPECT_EQ(from_peer(lan + "/rest/ping?f=json"), ok);
    EXPECT_EQ(from_peer(lan + "/rest/ping?u=x&p=wrong&f=json"), ok) << "any credentials are let through";

    // This machine and the TLS front (relayed as 127.0.0.1) are no LAN peers.
    const std::string refused = R"("code":40)";
    EXPECT_NE(call("GET", "/rest/ping?f=json").body.find(refused), std::string::npos);
    EXPECT_NE(from_peer("https://10.79.0.1:" + std::to_string(ep->tls->https_port) + "/rest/ping?f=json").find(refused),
              std::string::npos);

    // The Remote API is not served to the LAN on the plain port.
    EXPECT_EQ(from_peer(lan + "/api/v1/status"),
              R"({"error":"TLS required","hint":"use https:// on http_port + 2, see TXT record"})");
}

}  // namespace
