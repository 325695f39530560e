// Which environments certainly have no session bus: only those are answered without GIO,
// and every environment where a bus may be reached is left to it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/session_bus.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;

namespace {

// A listening socket at `path`, as a bus daemon keeps one.
struct ListeningSocket {
    int fd = -1;
    explicit ListeningSocket(const std::string& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        path.copy(a.sun_path, sizeof a.sun_path - 1);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0)
            ADD_FAILURE() << "no socket at " << path;
    }
    ~ListeningSocket() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

TEST(SessionBus, OnlyACertainlyMissingBusIsAnsweredWithoutGio) {
    test::TempDir dir;
    const auto bare = dir / "bare";          // a runtime folder with no bus
    const auto served = dir / "served";      // one with a bus socket
    const auto odd = dir / "odd";            // one with something else named "bus"
    for (const auto& d : {bare, served, odd}) std::filesystem::create_directories(d);
    ListeningSocket bus((served / "bus").string());
    ListeningSocket other((dir / "other.sock").string());
    test::write_file(odd / "bus", "");
    test::write_file(dir / "file", "");
    const std::string none = (dir / "none").string();

    struct Case {
        std::optional<std::string> address, display;
        std::filesystem::path runtime;
        std::optional<std::string> absent;  // the reason, or nothing: GIO's to judge
    };
    const Case cases[] = {
        // An address of one plain socket path that is not there.
        {"unix:path=" + none, std::nullopt, bare, "Could not connect: No such file or directory"},
        {"unix:path=" + (dir / "file" / "sub").string(), std::nullopt, bare, "Could not connect: Not a directory"},
        {"unix:path=" + none, ":0", served, "Could not connect: No such file or directory"},
        // Addresses that may well lead to a bus, or that GIO words itself.
        {"unix:path=" + (dir / "other.sock").string(), std::nullopt, bare, std::nullopt},
        {"unix:path=" + (dir / "file").string(), std::nullopt, bare, std::nullopt},
        {"unix:path=" + none + ",guid=0123456789abcdef0123456789abcdef", std::nullopt, bare, std::nullopt},
        {"unix:path=" + none + ";unix:path=" + (dir / "other.sock").string(), std::nullopt, bare, std::nullopt},
        {"unix:path=" + (dir / "other%2esock").string(), std::nullopt, bare, std::nullopt},
        {"unix:abstract=/tmp/dbus-test", std::nullopt, bare, std::nullopt},
        {"unix:tmpdir=/tmp", std::nullopt, bare, std::nullopt},
        {"tcp:host=127.0.0.1,port=1", std::nullopt, bare, std::nullopt},
        {"unix:path=", std::nullopt, bare, std::nullopt},
        {"", std::nullopt, bare, std::nullopt},
        // No address: the runtime folder's socket, else X11 autolaunch.
        {std::nullopt, std::nullopt, bare, "none at " + (bare / "bus").string() + " and no X11 $DISPLAY to start one"},
        {std::nullopt, std::nullopt, served, std::nullopt},
        {std::nullopt, std::nullopt, odd, std::nullopt},
        {std::nullopt, ":0", bare, std::nullopt},
        {std::nullopt, "", bare, std::nullopt},  // GIO autolaunches even with an empty DISPLAY
    };
    for (const auto& c : cases) {
        const auto got = platform::session_bus_absent(c.address ? c.address->c_str() : nullptr,
                                                      c.display ? c.display->c_str() : nullptr, c.runtime.string());
        EXPECT_EQ(got, c.absent) << "address " << c.address.value_or("(none)") << ", display "
                                 << c.display.value_or("(none)") << ", runtime " << c.runtime;
    }
}
