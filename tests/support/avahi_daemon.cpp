#include "support/avahi_daemon.hpp"

#include <sys/mount.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "core/error.hpp"
#include "platform/mdns.hpp"
#include "support/wait_until.hpp"

namespace mavelin::test {

namespace {

void write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream f(p);
    f << text;
}

void mount_or_throw(const char* source, const char* target, const char* type, unsigned long flags) {
    if (::mount(source, target, type, flags, nullptr) != 0)
        throw std::runtime_error(std::string("mount ") + target + ": " + std::strerror(errno));
}

}  // namespace

std::string avahi_service_group(const std::string& name, const std::string& type, int port,
                                const std::vector<std::string>& txt) {
    std::string records;
    for (const auto& t : txt) records += "<txt-record>" + t + "</txt-record>";
    return "<?xml version=\"1.0\" standalone='no'?>\n<service-group><name>" + name + "</name><service><type>" + type +
           "</type><port>" + std::to_string(port) + "</port>" + records + "</service></service-group>\n";
}

AvahiDaemon::AvahiDaemon(const std::filesystem::path& work, const std::optional<std::filesystem::path>& services,
                         const std::string& interfaces) {
    // The daemon's own paths get folders of this test; the mounts stay in the namespace.
    mount_or_throw("tmpfs", "/run", "tmpfs", 0);
    std::filesystem::create_directories("/run/avahi-daemon");
    if (services) {
        std::filesystem::create_directories("/etc/avahi/services");
        mount_or_throw(services->c_str(), "/etc/avahi/services", nullptr, MS_BIND);
    }

    write(work / "bus.conf",
          "<busconfig><type>system</type><listen>unix:path=" + (work / "bus").string() +
              "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
              "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n");
    bus_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "dbus-daemon", "--config-file=" + (work / "bus.conf").string(), "--nofork", "--print-address"});
    auto address = bus_->read_line(int(kPatience.count()));  // a busy machine may take long over starting the bus
    if (!address) throw std::runtime_error("no system bus: " + bus_->err());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address->c_str(), 1);

    write(work / "avahi.conf",
          "[server]\nhost-name=fakehost\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" + interfaces + "\nenable-dbus=yes\n"
          "ratelimit-interval-usec=1000000\nratelimit-burst=1000\n[wide-area]\nenable-wide-area=no\n"
          "[publish]\npublish-hinfo=no\npublish-workstation=no\n");
    argv_ = {"avahi-daemon", "-f", (work / "avahi.conf").string(), "--no-drop-root", "--no-chroot", "--no-rlimits"};
    env_ = {{"DBUS_SYSTEM_BUS_ADDRESS", *address}};
    avahi_ = std::make_unique<ChildProcess>(argv_, env_);
}

void AvahiDaemon::restart() {
    avahi_->signal(SIGTERM);
    if (!avahi_->wait(int(kPatience.count()))) throw std::runtime_error("avahi-daemon did not end: " + avahi_->err());
    avahi_ = std::make_unique<ChildProcess>(argv_, env_);
}

bool AvahiDaemon::ready() {
    // Ready once its D-Bus name answers and the host name is established.
    for (int i = 0; i < 300; ++i) {
        try {
            platform::MdnsBrowser probe;
            return true;
        } catch (const Error&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    return false;
}

}  // namespace mavelin::test
