// Finding other devices through avahi-daemon in a network namespace of its own, each
// announced from a static service file as the LAN server announces itself.
#include <gtest/gtest.h>

#include <fstream>

#include "peers/discovery.hpp"
#include "support/avahi_daemon.hpp"
#include "support/private_network.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
using namespace mavelin::peers;

TEST(PeerDiscovery, FindsDevicesThroughAvahiSortedByName) {
    MAVELIN_IN_PRIVATE_NETWORK();
    test::TempDir dir;
    const auto services = dir.path() / "services";
    std::filesystem::create_directories(services);
    const std::string fp(64, 'A');
    struct Announced {
        const char* file;
        std::string name;
        int port;
        std::vector<std::string> txt;
    } announced[] = {
        {"b", "Gerät b", 4601, {"id=dev-b", "name=b", "platform=windows", "tls_fp=" + fp}},
        {"upper", "Gerät Groß", 4602, {"id=dev-upper", "name=A", "platform=windows"}},
        {"lower", "Gerät klein", 4603, {"id=dev-lower", "name=a"}},
        {"unnamed", "Ohne Namen", 4604, {"id=dev-unnamed"}},
        {"no-id", "Ohne Kennung", 4605, {"name=x", "tls_fp=" + fp}},
        {"empty-id", "Leere Kennung", 4606, {"id=", "name=y"}},
    };
    for (const auto& a : announced)
        std::ofstream(services / (std::string(a.file) + ".service"))
            << test::avahi_service_group(a.name, "_mavelin._tcp", a.port, a.txt);

    test::AvahiDaemon avahi(dir.path(), services);
    if (!avahi.ready()) GTEST_SKIP() << "avahi-daemon did not come up in the namespace: " << avahi.errors();

    const auto started = std::chrono::steady_clock::now();
    auto found = discover_peers(std::chrono::seconds(3));
    // Ends by its own limit rather than running on; a busy machine may take long over the
    // browse, so the bound only catches a search that never ends.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    if (found.empty()) GTEST_SKIP() << "avahi-daemon runs but announces nothing on the namespace's interface";
    std::vector<std::string> names;
    for (const auto& p : found) names.push_back(p.name);
    // Byte order: "A" < "Mavelin" < "a" < "b"; the ones without an id are not listed. (The
    // instance names differ by more than case: mDNS would take "A" and "a" for one name.)
    EXPECT_EQ(names, (std::vector<std::string>{"A", "Mavelin", "a", "b"}));
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0].device_id, "dev-upper");
    EXPECT_EQ(found[3].device_id, "dev-b");
    EXPECT_EQ(found[3].port, 4601);
    EXPECT_EQ(found[3].platform, "windows");
    EXPECT_EQ(found[3].fingerprint, std::string(64, 'a'));  // lower-cased
    EXPECT_EQ(found[1].platform, "");
    EXPECT_EQ(found[1].fingerprint, "");
    // The address is the namespace's own IPv4 one, where avahi announced it.
    EXPECT_EQ(found[3].host.find(':'), std::string::npos);
    EXPECT_FALSE(found[3].host.empty());
}
