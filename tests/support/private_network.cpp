#include "support/private_network.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "support/child_process.hpp"

namespace mavelin::test {

namespace {

constexpr const char* kMarker = "MAVELIN_PRIVATE_NETWORK";

void run(const std::vector<std::string>& argv) {
    ChildProcess p(argv);
    auto status = p.wait(10000);
    if (!status || *status != 0) throw std::runtime_error("network set-up failed: " + argv[0] + " " + argv[1] + ": " + p.err());
}

void write_sysctl(const std::string& path, const std::string& value) {
    std::ofstream f(path);
    f << value;
    if (!f.flush()) throw std::runtime_error("cannot write " + path);
}

void set_up_namespace() {
    run({"ip", "link", "set", "lo", "up"});
    run({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"});
    run({"ip", "link", "set", "v0", "up"});
    run({"ip", "link", "set", "v1", "up"});
    run({"ip", "addr", "add", "127.0.0.2/32", "dev", "v0"});
    run({"ip", "route", "add", "224.0.0.0/4", "dev", "v0"});
    // libupnp waits on a tentative IPv6 address otherwise.
    write_sysctl("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
    write_sysctl("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
    write_sysctl("/proc/sys/net/ipv4/conf/all/route_localnet", "1");
    write_sysctl("/proc/sys/net/ipv4/conf/v0/route_localnet", "1");
}

}  // namespace

PrivateNetwork private_network() {
    if (std::getenv(kMarker)) {
        static std::once_flag once;
        std::call_once(once, set_up_namespace);
        return PrivateNetwork::Inside;
    }
    if (geteuid() != 0) return PrivateNetwork::NotRoot;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    ChildProcess child({"unshare", "-n", self, filter}, {{kMarker, "1"}});
    auto status = child.wait(240000);
    const std::string out = child.out(), err = child.err();
    if (!status) {
        ADD_FAILURE() << "the test in its namespace did not end in time\n" << out << err;
    } else if (*status != 0) {
        ADD_FAILURE() << "the test in its namespace failed (status " << *status << ")\n" << out << err;
    }
    return PrivateNetwork::RanInChild;
}

}  // namespace mavelin::test
