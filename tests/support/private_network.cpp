/*
 * Moves a test into a network namespace and builds the network it finds there. Outside,
 * private_network() starts the same program again for the current test alone, with a marker in its
 * environment; inside, the marker makes the same call set up the links and let the test body run.
 * The peer is a second namespace, added on first use, and the helpers that change addresses or run
 * code there go through lan_peer() first.
 */
#include "support/private_network.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/child_process.hpp"

namespace mavelin::test {

namespace {

constexpr const char* kMarker = "MAVELIN_PRIVATE_NETWORK";

// Throws for a command that exceeds ten seconds as well as for one that fails, since later steps
// build on earlier ones.
void run(const std::vector<std::string>& argv) {
    ChildProcess p(argv);
    auto status = p.wait(10000);
    if (!status || *status != 0) throw std::runtime_error("network set-up failed: " + argv[0] + " " + argv[1] + ": " + p.err());
}

void write_sysctl(const std::string& path, const std::string& value) {
    std::ofstream f(path);
    f << value;
    // The stream buffers the value, so a refusal by the kernel shows only once it is flushed.
    if (!f.flush()) throw std::runtime_error("cannot write " + path);
}

void set_up_namespace() {
    run({"ip", "link", "set", "lo", "up"});
    run({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"});
    run({"ip", "link", "set", "v0", "up"});
    run({"ip", "link", "set", "v1", "up"});
    run({"ip", "addr", "add", "127.0.0.2/32", "dev", "v0"});
    // Needs v0 up already: the kernel refuses a route over a link that is down.
    run({"ip", "route", "add", "224.0.0.0/4", "dev", "v0"});
    // libupnp waits on a tentative IPv6 address otherwise.
    write_sysctl("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
    write_sysctl("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
    write_sysctl("/proc/sys/net/ipv4/conf/all/route_localnet", "1");
    write_sysctl("/proc/sys/net/ipv4/conf/v0/route_localnet", "1");
}

LanPeer make_lan_peer() {
    LanPeer peer;
    // The peer's namespace is named under a /run of this test's own mounts.
    if (::mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0) throw std::runtime_error("cannot mount /run");
    run({"ip", "netns", "add", "peer"});
    run({"ip", "link", "set", "v1", "netns", "peer"});
    run({"ip", "-n", "peer", "link", "set", "lo", "up"});
    run({"ip", "-n", "peer", "addr", "add", peer.address + "/24", "dev", "v1"});
    // Moving v1 to another namespace took it down and dropped its addresses, so it is brought up
    // again only here, on the peer's side.
    run({"ip", "-n", "peer", "link", "set", "v1", "up"});
    run({"ip", "addr", "add", peer.host_address + "/24", "dev", "v0"});
    return peer;
}

}  // namespace

const LanPeer& lan_peer() {
    if (!std::getenv(kMarker)) throw std::runtime_error("a LAN peer exists only inside the private network");
    // Built once per process; if the set-up throws, the static stays uninitialised and the next
    // call tries again.
    static const LanPeer peer = make_lan_peer();
    return peer;
}

std::vector<std::string> lan_peer_addresses(int first, int count) {
    static std::mutex mutex;
    static std::set<std::string> added;
    const auto& peer = lan_peer();
    // Keeps everything up to the last dot, "10.79.0." here. A call with first 2 and count 3
    // returns .2, .3 and .4 but adds only the last two, as the peer already holds .2.
    const auto prefix = peer.address.substr(0, peer.address.rfind('.') + 1);
    std::vector<std::string> out;
    std::lock_guard lock(mutex);
    for (int i = first; i < first + count; ++i) {
        auto address = prefix + std::to_string(i);
        if (address != peer.address && added.insert(address).second)
            run({"ip", "-n", "peer", "addr", "add", address + "/24", "dev", "v1"});
        out.push_back(std::move(address));
    }
    return out;
}

void ip_command(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    ChildProcess p(args);
    auto status = p.wait(30000);
    // A fatal assertion leaves only this function, so a caller goes on after a failure unless it
    // checks for one. The message needs at least two arguments from the caller.
    ASSERT_TRUE(status && *status == 0) << args[1] << " " << args[2] << ": " << p.err();
}

void add_split_tunnel() {
    ip_command({"link", "add", "tun0", "type", "veth", "peer", "name", "tun0p"});
    ip_command({"link", "set", "tun0", "up"});
    ip_command({"link", "set", "tun0p", "up"});
    ip_command({"addr", "add", "10.8.0.6/24", "dev", "tun0"});
    // Two /1 routes together cover every IPv4 address and are more specific than a /0 default, so
    // they win without replacing it.
    ip_command({"route", "add", "0.0.0.0/1", "via", "10.8.0.1", "dev", "tun0", "onlink"});
    ip_command({"route", "add", "128.0.0.0/1", "via", "10.8.0.1", "dev", "tun0", "onlink"});
}

void as_lan_peer(const std::function<void()>& f) {
    lan_peer();
    std::exception_ptr failure;
    // setns() changes the calling thread alone, so a thread of its own keeps the caller in its
    // namespace. An exception leaving that thread would end the program; it is carried over and
    // thrown again after the join.
    std::thread([&] {
        try {
            const int fd = ::open("/run/netns/peer", O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("cannot enter the peer's namespace");
            ::close(fd);
            f();
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure) std::rethrow_exception(failure);
}

PrivateNetwork private_network() {
    if (std::getenv(kMarker)) {
        static std::once_flag once;
        std::call_once(once, set_up_namespace);
        return PrivateNetwork::Inside;
    }
    if (geteuid() != 0) return PrivateNetwork::NotRoot;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Limits the child to the running test, so this must be called from within one.
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    // A mount namespace too, so a test may lay a folder of its own over a system path.
    ChildProcess child({"unshare", "-n", "-m", self, filter}, {{kMarker, "1"}});
    auto status = child.wait(240000);
    const std::string out = child.out(), err = child.err();
    if (!status) {
        ADD_FAILURE() << "the test in its namespace did not end in time\n" << out << err;
    } else if (*status != 0) {
        ADD_FAILURE() << "the test in its namespace failed (status " << *status << ")\n" << out << err;
    }
    // Also the answer after a failure, which by then is recorded against the outer test.
    return PrivateNetwork::RanInChild;
}

}  // namespace mavelin::test
