// The LAN server's announcement through a real avahi-daemon, in a network namespace of its
// own: what a browsing device resolves, and the re-announcement after the machine's LAN
// address changes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <unistd.h>

#include "server/lan_address.hpp"
#include "server/mdns_announcement.hpp"
#include "server/lan_fixture.hpp"
#include "server/remote_api_config.hpp"
#include "support/avahi_daemon.hpp"
#include "support/child_process.hpp"
#include "support/output_file.hpp"
#include "support/private_network.hpp"
#include "support/wait_until.hpp"

using namespace mavelin;

namespace {

// The resolved "_mavelin._tcp" lines of one `avahi-browse -rpt` run.
std::vector<std::string> browse() {
    test::ChildProcess b({"avahi-browse", "-rpt", "_mavelin._tcp"});
    b.wait(15000);
    std::vector<std::string> lines;
    const std::string out = b.out();
    for (std::size_t at = 0; at < out.size();) {
        auto end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        if (out[at] == '=') lines.push_back(out.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

class LanAnnouncementTest : public test::LanTest {
protected:
    // v0 becomes the LAN interface of a network without a gateway (10.77.0.1/24, no default
    // route), on a machine whose host name needs cleaning for the record.
    static void on_a_lan_without_gateway() {
        test::ip_command({"addr", "del", "127.0.0.2/32", "dev", "v0"});
        test::ip_command({"addr", "add", "10.77.0.1/24", "dev", "v0"});
        ::setenv("HOSTNAME", "mav test", 1);
        ::unsetenv("COMPUTERNAME");
    }

    static constexpr const char* kToken = "tok_tok_tok_tok_tok_tok_tok_tok_";

    // The LAN server of device "0123456789abcdef…" called `name`, the Remote API switched on.
    std::shared_ptr<server::LanEndpoints> serve_remote_api(std::string name) {
        server::LanHooks hooks;
        hooks.device_id = [] { return std::optional<std::string>("0123456789abcdef0123456789abcdef"); };
        hooks.device_name = [name = std::move(name)] { return name; };
        lan = std::make_shared<server::LanServer>(settings, hub, std::move(hooks));
        lan->set_preferred_port(test::free_port_triple());
        EXPECT_TRUE(server::save_remote_api_config(db, {true, kToken, std::nullopt}).ok());
        return lan->reconcile();
    }
};

// One device's record: instance "Mavelin-01234567", HTTPS on `port`, WSS one below.
server::LanServiceRecord device_record(std::string address, std::uint16_t port) {
    server::LanServiceRecord r;
    r.address = std::move(address);
    r.fingerprint = std::string(64, 'a');
    r.device_id = "0123456789abcdef0123456789abcdef";
    r.device_name = "Desk";
    r.platform = "linux";
    r.https_port = port;
    r.wss_port = static_cast<std::uint16_t>(port - 1);
    return r;
}

// Two programs with the same device id prefix on one responder: the second moves to avahi's
// alternative name, both stay visible, and each says what it announced only once the
// name is its own on the network.
TEST_F(LanAnnouncementTest, AClashingNameMovesToTheAlternativeAndBothStayVisible) {
    MAVELIN_IN_PRIVATE_NETWORK();
    on_a_lan_without_gateway();
    test::AvahiDaemon avahi(dir.path());
    if (!avahi.ready()) GTEST_SKIP() << "avahi-daemon did not come up in the namespace: " << avahi.errors();

    const auto record = device_record("10.77.0.1", 4535);
    const auto other = device_record("10.77.0.1", 4545);

    // Standard output goes to the file only while the two announce: the test's own
    // report must reach the terminal.
    auto out = std::make_optional<test::OutputFile>(1, dir.path() / "stdout.txt");
    auto first = server::announce_lan_service(record);
    auto second = server::announce_lan_service(other);
    const std::string second_line = "[mdns] announced _mavelin._tcp.local. as Mavelin-01234567 #2 at 10.77.0.1:4545\n";
    const auto logged = second ? out->wait_for(second_line) : out->text();
    out.reset();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second) << "the clashing announcement was given up: " << logged;
    ASSERT_NE(logged.find(second_line), std::string::npos) << logged;

    // Logged means established: a browser on the same responder resolves both at once.
    const auto found = browse();
    auto has = [&](const std::string& part) {
        for (const auto& l : found)
            if (l.find(part) != std::string::npos) return true;
        return false;
    };
    // avahi-browse -p writes the blank and the "#" as decimal escapes.
    EXPECT_TRUE(has(";Mavelin-01234567;_mavelin._tcp;local;mav-test.local;10.77.0.1;4535;"))
        << ::testing::PrintToString(found);
    EXPECT_TRUE(has(";Mavelin-01234567\\032\\0352;_mavelin._tcp;local;mav-test.local;10.77.0.1;4545;"))
        << ::testing::PrintToString(found);
    EXPECT_NE(logged.find("[mdns] announced _mavelin._tcp.local. as Mavelin-01234567 at 10.77.0.1:4535\n"),
              std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("as Mavelin-01234567 at 10.77.0.1:4545"), std::string::npos) << logged;
}

// Switched on and at once off again (on the two settings pages, or a pairing turned down):
// the off switch is answered while the first start, which may take seconds, still runs.
// Once that start is done, the service must not be announced after all.
TEST_F(LanAnnouncementTest, SwitchedOffDuringTheFirstStartNothingIsAnnounced) {
    MAVELIN_IN_PRIVATE_NETWORK();
    on_a_lan_without_gateway();
    test::AvahiDaemon avahi(dir.path());
    if (!avahi.ready()) GTEST_SKIP() << "avahi-daemon did not come up in the namespace: " << avahi.errors();

    std::mutex m;
    std::condition_variable cv;
    bool starting = false, go_on = false;
    server::LanHooks hooks;
    hooks.device_id = [] { return std::optional<std::string>("0123456789abcdef0123456789abcdef"); };
    hooks.device_name = [] { return std::string("Desk"); };
    hooks.on_http_started = [&](server::HttpStreamServer&) {
        std::unique_lock lock(m);
        starting = true;
        cv.notify_all();
        cv.wait(lock, [&] { return go_on; });
    };
    lan = std::make_shared<server::LanServer>(settings, hub, std::move(hooks));
    lan->set_preferred_port(test::free_port_triple());
    ASSERT_TRUE(server::save_remote_api_config(db, {true, kToken, std::nullopt}).ok());
    std::thread switched_on([&] { lan->reconcile(); });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return starting; });
    }
    ASSERT_TRUE(server::save_remote_api_config(db, {false, kToken, std::nullopt}).ok());
    lan->reconcile();

    // What the first switch's reconcile says once its start is done.
    auto out = std::make_optional<test::OutputFile>(1, dir.path() / "stdout.txt");
    {
        std::lock_guard lock(m);
        go_on = true;
    }
    cv.notify_all();
    switched_on.join();
    const auto logged = out->text();
    out.reset();
    EXPECT_NE(logged.find("[mdns] not announced"), std::string::npos) << logged;
    EXPECT_TRUE(lan->running()) << "the start itself goes through";
}

TEST_F(LanAnnouncementTest, ResolvedByABrowserAndReannouncedWhenTheAddressChanges) {
    MAVELIN_IN_PRIVATE_NETWORK();
    // v0 becomes the LAN interface of a network without a gateway: a LAN address of its
    // own and no default route.
    test::ip_command({"addr", "del", "127.0.0.2/32", "dev", "v0"});
    test::ip_command({"addr", "add", "10.77.0.1/24", "dev", "v0"});
    ASSERT_EQ(server::primary_lan_ip(), "10.77.0.1");
    ::setenv("HOSTNAME", "mav test", 1);
    ::unsetenv("COMPUTERNAME");

    test::AvahiDaemon avahi(dir.path());
    if (!avahi.ready()) GTEST_SKIP() << "avahi-daemon did not come up in the namespace: " << avahi.errors();

    auto ep = serve_remote_api(std::string(50, 'n'));
    ASSERT_TRUE(ep && ep->tls);

    std::vector<std::string> found;
    for (int i = 0; i < 10 && found.empty(); ++i) found = browse();
    ASSERT_EQ(found.size(), 1u);
    const auto& line = found[0];
    const std::string where = ";Mavelin-01234567;_mavelin._tcp;local;mav-test.local;10.77.0.1;" +
                              std::to_string(ep->tls->https_port) + ";";
    EXPECT_NE(line.find(where), std::string::npos) << line;
    for (const auto& txt : {"\"tls_fp=" + ep->tls->fingerprint + "\"", "\"ws_port=" + std::to_string(ep->tls->wss_port) + "\"",
                            std::string("\"name=") + std::string(40, 'n') + "\"", std::string("\"api=/api/v1\""),
                            std::string("\"api2=/api/v2\""), std::string("\"subsonic=/rest\""),
                            std::string("\"id=0123456789abcdef0123456789abcdef\""), std::string("\"needs_token=1\""),
                            std::string("\"tls=1\""), std::string("\"version=9.1.4\""), std::string("\"platform=linux\"")})
        EXPECT_NE(line.find(txt), std::string::npos) << txt << " in " << line;

    // The machine moves to another address, now with a gateway: within the watcher's 10 s
    // the service follows.
    test::ip_command({"addr", "del", "10.77.0.1/24", "dev", "v0"});
    test::ip_command({"addr", "add", "10.78.0.2/24", "dev", "v0"});
    test::ip_command({"route", "replace", "default", "via", "10.78.0.254", "dev", "v0", "onlink"});
    ASSERT_EQ(server::primary_lan_ip(), "10.78.0.2");
    // The deadline leaves a busy machine room over the watcher's time and the browses.
    const bool moved = test::wait_until([] {
        for (const auto& l : browse())
            if (l.find(";mav-test.local;10.78.0.2;") != std::string::npos) return true;
        return false;
    }, std::chrono::seconds(90), std::chrono::seconds(1));
    EXPECT_TRUE(moved) << "not re-announced at 10.78.0.2";

    // Switched off while it runs: the server stays for the network players it streams to,
    // but no device is shown a service whose every request it now refuses. Switched on
    // again, it is there once more.
    ASSERT_TRUE(server::save_remote_api_config(db, {false, kToken, std::nullopt}).ok());
    lan->reconcile();
    EXPECT_TRUE(lan->running()) << "a running server is never stopped by the switch";
    const bool gone = test::wait_until([] { return browse().empty(); }, test::kProgramPatience,
                                       std::chrono::milliseconds(500));
    EXPECT_TRUE(gone) << "still announced after the Remote API was switched off";
    ASSERT_TRUE(server::save_remote_api_config(db, {true, kToken, std::nullopt}).ok());
    lan->reconcile();
    const bool back = test::wait_until([] { return !browse().empty(); }, test::kProgramPatience,
                                       std::chrono::milliseconds(500));
    EXPECT_TRUE(back) << "not announced again once switched on";
}

// Started at login before the network is up: no address to announce yet. Once the Wi-Fi
// connects, devices find the computer, without a restart or a change of settings.
TEST_F(LanAnnouncementTest, AnnouncedOnceTheNetworkComesUpAfterTheStart) {
    MAVELIN_IN_PRIVATE_NETWORK();
    test::ip_command({"addr", "del", "127.0.0.2/32", "dev", "v0"});
    ASSERT_EQ(server::primary_lan_ip(), std::nullopt);
    ::setenv("HOSTNAME", "mav test", 1);
    ::unsetenv("COMPUTERNAME");
    test::AvahiDaemon avahi(dir.path());
    if (!avahi.ready()) GTEST_SKIP() << "avahi-daemon did not come up in the namespace: " << avahi.errors();

    auto ep = serve_remote_api("Desk");
    ASSERT_TRUE(ep && ep->tls);

    test::ip_command({"addr", "add", "10.77.0.1/24", "dev", "v0"});
    const std::string where = ";mav-test.local;10.77.0.1;" + std::to_string(ep->tls->https_port) + ";";
    const bool found = test::wait_until([&] {
        for (const auto& l : browse())
            if (l.find(where) != std::string::npos) return true;
        return false;
    }, std::chrono::seconds(90), std::chrono::seconds(1));
    EXPECT_TRUE(found) << "not announced once the address came";
}

// A machine on two networks (the wired LAN on v0, another on v2): the address handed in is
// valid on v0 alone, so a device on the other network must not be told it, neither the
// service pointing at it nor the host name's record of it.
TEST_F(LanAnnouncementTest, AnnouncedOnlyOnTheNetworkItsAddressBelongsTo) {
    MAVELIN_IN_PRIVATE_NETWORK();
    on_a_lan_without_gateway();
    test::ip_command({"link", "add", "v2", "type", "veth", "peer", "name", "v3"});
    test::ip_command({"addr", "add", "10.88.0.1/24", "dev", "v2"});
    test::ip_command({"link", "set", "v3", "up"});
    test::ip_command({"link", "set", "v2", "up"});
    ASSERT_EQ(server::primary_lan_ip(), "10.77.0.1");
    test::AvahiDaemon avahi(dir.path(), std::nullopt, "v0,v2");
    if (!avahi.ready()) GTEST_SKIP() << "avahi-daemon did not come up in the namespace: " << avahi.errors();

    auto out = std::make_optional<test::OutputFile>(1, dir.path() / "stdout.txt");
    auto announcement = server::announce_lan_service(device_record("10.77.0.1", 4535));
    const std::string line = "[mdns] announced _mavelin._tcp.local. as Mavelin-01234567 at 10.77.0.1:4535\n";
    const auto logged = announcement ? out->wait_for(line) : out->text();
    out.reset();
    ASSERT_TRUE(announcement);
    ASSERT_NE(logged.find(line), std::string::npos) << logged;

    // Established means probed and announced on every interface it goes out on.
    const auto found = browse();
    bool on_lan = false;
    for (const auto& l : found) {
        on_lan = on_lan || (l.starts_with("=;v0;") && l.find(";mav-test.local;10.77.0.1;4535;") != std::string::npos);
        EXPECT_FALSE(l.starts_with("=;v2;")) << "told the other network: " << l;
    }
    EXPECT_TRUE(on_lan) << ::testing::PrintToString(found);
}

// The responder is the system's avahi-daemon, which an update of it restarts under the
// running program; what its clients had published goes with it. The announcement comes back
// once the daemon is there again, not only at the program's next start.
TEST_F(LanAnnouncementTest, AnnouncedAgainAfterTheDaemonRestarts) {
    MAVELIN_IN_PRIVATE_NETWORK();
    on_a_lan_without_gateway();
    test::AvahiDaemon avahi(dir.path());
    if (!avahi.ready()) GTEST_SKIP() << "avahi-daemon did not come up in the namespace: " << avahi.errors();

    auto announced = [] {
        for (const auto& l : browse())
            if (l.find(";Mavelin-01234567;_mavelin._tcp;local;mav-test.local;10.77.0.1;4535;") != std::string::npos)
                return true;
        return false;
    };
    auto announcement = server::announce_lan_service(device_record("10.77.0.1", 4535));
    ASSERT_TRUE(announcement);
    ASSERT_TRUE(test::wait_until(announced, test::kPatience, std::chrono::milliseconds(200)));

    // Twice: the client that took the lost one's place comes back as well.
    for (int restart = 1; restart <= 2; ++restart) {
        avahi.restart();
        ASSERT_TRUE(avahi.ready()) << avahi.errors();
        EXPECT_TRUE(test::wait_until(announced, test::kPatience, std::chrono::milliseconds(200)))
            << "not announced again after the daemon's restart " << restart;
    }
}

// Another host on the LAN with the same host name already announces the same service
// name: our probe loses on both names. The service moves to the alternative name under the
// responder's own host name, and only then says it is announced.
TEST_F(LanAnnouncementTest, AnotherHostWithTheSameNamesMakesUsMoveAside) {
    MAVELIN_IN_PRIVATE_NETWORK();
    ::setenv("HOSTNAME", "mav test", 1);
    ::unsetenv("COMPUTERNAME");
    test::AvahiDaemon avahi(dir.path());
    if (!avahi.ready()) GTEST_SKIP() << "avahi-daemon did not come up in the namespace: " << avahi.errors();
    // Made after the daemon's /run, so its namespace file is not hidden by it.
    const auto& peer = test::lan_peer();

    // The other host: its own avahi-daemon in the peer's namespace, host name "mav-test",
    // announcing "Mavelin-01234567" from a service file.
    const auto other = dir.path() / "other";
    std::filesystem::create_directories(other / "services");
    {
        std::ofstream(other / "services" / "mavelin.service")
            << test::avahi_service_group("Mavelin-01234567", "_mavelin._tcp", 4545, {"id=other"});
        std::ofstream(other / "bus.conf")
            << "<busconfig><type>system</type><listen>unix:path=" << (other / "bus").string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
               "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
        std::ofstream(other / "avahi.conf")
            << "[server]\nhost-name=mav-test\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=v1\nenable-dbus=yes\n"
               "[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    }
    const std::string script =
        "mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon /etc/avahi/services && "
        "mount --bind " + (other / "services").string() + " /etc/avahi/services && "
        // The bus stays in the child's process group, so it goes when the child is ended.
        "{ dbus-daemon --config-file=" + (other / "bus.conf").string() + " --nofork & } && "
        "while [ ! -S " + (other / "bus").string() + " ]; do sleep 0.05; done && "
        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (other / "bus").string() +
        " exec avahi-daemon -f " + (other / "avahi.conf").string() + " --no-drop-root --no-chroot --no-rlimits";
    test::ChildProcess other_host({"ip", "netns", "exec", "peer", "unshare", "-m", "sh", "-c", script});

    // Ours joins once the other host's service is on the network.
    bool heard = false;
    const auto heard_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!heard && std::chrono::steady_clock::now() < heard_by)
        for (const auto& l : browse()) heard = heard || l.find(";" + peer.address + ";4545;") != std::string::npos;
    ASSERT_TRUE(heard) << other_host.err();

    const auto record = device_record(peer.host_address, 4535);

    auto out = std::make_optional<test::OutputFile>(1, dir.path() / "stdout.txt");
    auto ours = server::announce_lan_service(record);
    const std::string line =
        "[mdns] announced _mavelin._tcp.local. as Mavelin-01234567 #2 at " + peer.host_address + ":4535\n";
    const auto logged = ours ? out->wait_for(line) : out->text();
    out.reset();
    ASSERT_TRUE(ours);
    ASSERT_NE(logged.find(line), std::string::npos) << logged;
    EXPECT_EQ(logged.find("as Mavelin-01234567 at"), std::string::npos) << "announced before the name was ours: " << logged;

    // Both are there for a browser: theirs as it was, ours under the responder's host name
    // ("mav-test" is the other host's) at our address.
    std::vector<std::string> found;
    bool both = false;
    for (int i = 0; i < 10 && !both; ++i) {
        found = browse();
        bool theirs = false, mine = false;
        for (const auto& l : found) {
            // The other host may resolve to its IPv6 link-local address as well; the
            // responder's own host name may carry a suffix of its own.
            theirs = theirs || (l.find(";Mavelin-01234567;_mavelin._tcp;local;mav-test.local;") != std::string::npos &&
                                l.find(";4545;") != std::string::npos);
            mine = mine || (l.find(";Mavelin-01234567\\032\\0352;_mavelin._tcp;local;fakehost") != std::string::npos &&
                            l.find(".local;" + peer.host_address + ";4535;") != std::string::npos);
        }
        both = theirs && mine;
    }
    EXPECT_TRUE(both) << ::testing::PrintToString(found);
}

}  // namespace
