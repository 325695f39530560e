// The anonymous LAN mode with a real LAN peer: a second network namespace joined to ours by
// a veth pair, its requests reaching the server from a private address as a phone's would,
// beside requests from this machine and through the TLS front.
#include <gtest/gtest.h>

#include "server/api_fixture.hpp"
#include "server/subsonic_config.hpp"
#include "support/child_process.hpp"
#include "support/private_network.hpp"

using namespace mavelin;

namespace {

// One request made from the peer's namespace; the body, or the empty text when it failed.
std::string from_peer(const std::string& url) {
    test::ChildProcess p({"ip", "netns", "exec", "peer", "curl", "-sk", "--max-time", "10", url});
    p.wait(15000);
    return p.out();
}

// The same from one of the peer's addresses.
std::string from_peer_address(const std::string& source, const std::string& url) {
    test::ChildProcess p({"ip", "netns", "exec", "peer", "curl", "-sk", "--interface", source, "--max-time", "10", url});
    p.wait(15000);
    return p.out();
}

class SubsonicLanPeerTest : public test::ApiServerTest {};

// Guessing from one address slows down at once and then stops for a while; the owner's
// phone at another address logs in all the while, and the wait applies over TLS as well.
TEST_F(SubsonicLanPeerTest, WrongPasswordsSlowTheirOwnAddressOnly) {
    MAVELIN_IN_PRIVATE_NETWORK();
    const auto& peer = test::lan_peer();
    const auto guesser = test::lan_peer_addresses(10, 1).front();
    ASSERT_TRUE(server::save_subsonic_server_config(*settings, {true, "anna", "sesam", false, false}).ok());
    const std::string lan = "http://" + peer.host_address + ":" + std::to_string(ep->http_port);
    const std::string tls = "https://" + peer.host_address + ":" + std::to_string(ep->tls->https_port);
    const std::string wrong = R"("message":"wrong username or password")";
    const std::string slowed = R"("message":"too many failed logins from this address, try again in )";
    const std::string ok = R"("status":"ok")";

    std::vector<std::string> answers;
    for (int i = 0; i < 12; ++i)
        answers.push_back(from_peer_address(guesser, (i % 2 ? tls : lan) + "/rest/ping?f=json&u=anna&p=guess" + std::to_string(i)));
    // The first few are checked; then the address waits, and what it sends meanwhile is
    // refused unchecked.
    for (int i = 0; i < 3; ++i) EXPECT_NE(answers[i].find(wrong), std::string::npos) << i << ": " << answers[i];
    std::size_t refused_unchecked = 0;
    for (const auto& a : answers) refused_unchecked += a.find(slowed) != std::string::npos ? 1 : 0;
    EXPECT_GE(refused_unchecked, 4u);

    EXPECT_NE(from_peer_address(peer.address, lan + "/rest/ping?f=json&u=anna&p=sesam").find(ok), std::string::npos);
    EXPECT_NE(from_peer_address(peer.address, tls + "/rest/ping?f=json&u=anna&p=sesam").find(ok), std::string::npos);
}

TEST_F(SubsonicLanPeerTest, AnonymousModeAdmitsTheLanPeerOnlyOnThePlainPort) {
    MAVELIN_IN_PRIVATE_NETWORK();
    const auto& peer = test::lan_peer();

    ASSERT_TRUE(server::save_subsonic_server_config(*settings, {true, "", "", true, false}).ok());
    const std::string lan = "http://" + peer.host_address + ":" + std::to_string(ep->http_port);
    const std::string ok =
        R"({"subsonic-response":{"openSubsonic":true,"serverVersion":"9.1.4","status":"ok","type":"Mavelin","version":"1.16.1"}})";
    EXPECT_EQ(from_peer(lan + "/rest/ping?f=json"), ok);
    EXPECT_EQ(from_peer(lan + "/rest/ping?u=x&p=wrong&f=json"), ok) << "any credentials are let through";

    // This machine and the TLS front (relayed as 127.0.0.1) are no LAN peers.
    const std::string refused = R"("code":40)";
    EXPECT_NE(call("GET", "/rest/ping?f=json").body.find(refused), std::string::npos);
    EXPECT_NE(from_peer("https://" + peer.host_address + ":" + std::to_string(ep->tls->https_port) + "/rest/ping?f=json").find(refused),
              std::string::npos);

    // The Remote API is not served to the LAN on the plain port.
    EXPECT_EQ(from_peer(lan + "/api/v1/status"),
              R"({"error":"TLS required","hint":"use https:// on http_port + 2, see TXT record"})");
}

}  // namespace
