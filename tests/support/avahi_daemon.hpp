#pragma once
// avahi-daemon for a test inside its private network namespace (see private_network.hpp):
// a system bus of its own, the daemon's run folder on a tmpfs over /run and the test's
// static service files over /etc/avahi/services, all mounts staying in the namespace. The
// daemon announces those services on the namespace's v0 only; no packet leaves.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace mavelin::test {

// A service file's text: one service of `type` ("_x._tcp") on `port` with the TXT records
// given as "key=value".
std::string avahi_service_group(const std::string& name, const std::string& type, int port,
                                const std::vector<std::string>& txt);

class AvahiDaemon {
public:
    // Runs inside the namespace only. `services`, when given, holds the *.service files to
    // announce; `interfaces` are the namespace's adapters it serves ("v0,v2"). Sets
    // DBUS_SYSTEM_BUS_ADDRESS for this process. Throws std::runtime_error when a mount, the
    // bus or the daemon cannot be started.
    explicit AvahiDaemon(const std::filesystem::path& work,
                         const std::optional<std::filesystem::path>& services = std::nullopt,
                         const std::string& interfaces = "v0");
    // Whether the daemon answers on the bus (waits up to thirty seconds).
    bool ready();
    // Ends the daemon and starts it again on the same bus, as an update of it does; the
    // records its clients had published are gone with it. Throws std::runtime_error when
    // it does not end.
    void restart();
    std::string errors() { return avahi_ ? avahi_->err() : std::string(); }

private:
    std::vector<std::string> argv_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ChildProcess> avahi_;
};

}  // namespace mavelin::test
