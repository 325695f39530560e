// The window layer is a module of its own: the program maps GTK, WebKitGTK and what they
// pull in only when it makes a window.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>

#include "shell/desktop_module.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "support/x_server.hpp"
#include "shell/webdriver_session.hpp"

using namespace mavelin;

namespace {

const std::string kProgram = std::string(MAVELIN_BINARY_DIR) + "/bin/mavelin_v9";

std::string maps_of(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The libraries of the window layer, none of which the browser mode needs (librsvg is not
// among them: Debian's libavcodec links it for its SVG decoder).
const char* const kWindowLibraries[] = {"libmavelin_desktop.so", "libwebkit2gtk-", "libjavascriptcoregtk-",
                                        "libgtk-3.so", "libflite.so"};

}  // namespace

TEST(DesktopModule, MappedOnlyWhenAWindowIsMade) {
    test::XServer x;
    ASSERT_TRUE(x.display().has_value()) << "Xvfb did not start";
    struct Case {
        const char* name;
        const char* display;
        const char* shell;
        bool window;
    };
    const Case cases[] = {
        {"no display", "", "", false},
        {"a display, browser mode asked for", x.display()->c_str(), "browser", false},
        {"a display", x.display()->c_str(), "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::ChildProcess p({kProgram},
                             test::WebDriverSession::program_env(
                                 dir, c.display,
                                 {{"MAVELIN_SHELL", c.shell},
                                  {"MAVELIN_HTTP_PORT", "0"},
                                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}}));
        std::string maps;
        if (c.window) {
            // The module and what it needs are mapped one by one as it is opened: wait for all.
            auto all_mapped = [&] {
                for (const char* lib : kWindowLibraries)
                    if (maps.find(lib) == std::string::npos) return false;
                return true;
            };
            test::wait_until([&] {
                maps = maps_of(p.pid());
                return all_mapped();
            }, test::kProgramPatience);
            for (const char* lib : kWindowLibraries) EXPECT_NE(maps.find(lib), std::string::npos) << lib;
        } else {
            const auto line = p.read_line(60000);
            ASSERT_TRUE(line.has_value()) << p.err();
            EXPECT_NE(line->find("Front end at"), std::string::npos) << *line;
            maps = maps_of(p.pid());
            for (const char* lib : kWindowLibraries) EXPECT_EQ(maps.find(lib), std::string::npos) << lib;
        }
        p.signal(SIGTERM);
        const auto code = p.wait(30000);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 0) << p.err();
        EXPECT_EQ(p.err().find("No desktop windows"), std::string::npos) << p.err();
    }
}

// A DISPLAY left over from a session that has ended: the program runs in the browser mode
// and says which display it could not open, rather than leaving the user without a window
// and without a word.
TEST(DesktopModule, ADisplayThatCannotBeOpenedIsNamedAndTheBrowserModeFollows) {
    test::TempDir dir;
    test::ChildProcess p({kProgram},
                         test::WebDriverSession::program_env(
                             dir, ":4093",
                             {{"MAVELIN_HTTP_PORT", "0"},
                              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}}));
    std::optional<std::string> line;
    while ((line = p.read_line(60000)) && line->find("Front end at") == std::string::npos) {
    }
    ASSERT_TRUE(line.has_value()) << p.err();
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(30000), 0) << p.err();
    EXPECT_NE(p.err().find("[Mavelin v9] No desktop windows: cannot open the display (DISPLAY=:4093)"),
              std::string::npos)
        << p.err();
}

TEST(DesktopModule, AModuleThatCannotBeLoadedNamesWhy) {
    test::TempDir dir;
    const auto not_a_module = dir / "libmavelin_desktop.so";
    std::ofstream(not_a_module) << "not an ELF file";
    for (const auto& path : {(dir / "missing.so").string(), not_a_module.string()}) {
        SCOPED_TRACE(path);
        std::string error;
        EXPECT_EQ(shell::load_desktop_module(path, shell::AppContext{}, error), nullptr);
        EXPECT_NE(error.find(path), std::string::npos) << error;
    }
}
