#pragma once
// avahi-daemon on a private system bus, for tests already inside a private network
// (MAVELIN_IN_PRIVATE_NETWORK): /run is a tmpfs of the test's mount namespace, the
// daemon serves v0 only, and its static services come from a folder of the test.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace mavelin::test {

// A static service file's text (what avahi-daemon announces from /etc/avahi/services).
std::string avahi_service_group(const std::string& name, const std::string& type, int port,
                                const std::vector<std::string>& txt);

class PrivateAvahi {
public:
    // Starts the bus and the daemon under `dir`, `services` (if given) laid over
    // /etc/avahi/services, and sets DBUS_SYSTEM_BUS_ADDRESS for this process. Throws
    // std::runtime_error when a mount or the bus fails.
    explicit PrivateAvahi(const std::filesystem::path& dir,
                          const std::optional<std::filesystem::path>& services = std::nullopt);
    // Whether the daemon answers on the bus within about five seconds.
    bool ready();
    std::string daemon_errors() { return avahi_ ? avahi_->err() : std::string(); }

private:
    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ChildProcess> avahi_;
};

}  // namespace mavelin::test
