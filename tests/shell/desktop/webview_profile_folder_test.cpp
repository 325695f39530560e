// The web view's profile on a fresh start, as the desktop program makes it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "support/temp_dir.hpp"
#include "support/x_server.hpp"
#include "program_main_window.hpp"

using namespace mavelin;

// The profile holds the pages' cookies and stored state. The web view makes the folders it
// is missing readable by everyone under a usual umask; the program's own part of the path
// must keep other local users out.
TEST(WebViewProfileFolder, AFreshProfileIsClosedToOtherUsers) {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/dbus-run-session"})
        if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    test::XServer x;
    ASSERT_TRUE(x.display()) << "Xvfb did not start";
    test::TempDir dir;
    Display* d = test::watch_top_level_windows(*x.display());
    ASSERT_NE(d, nullptr);
    const mode_t before = ::umask(022);
    test::ChildProcess program = test::start_desktop_program(dir, *x.display());
    ::umask(before);
    // The window maps once its web view, and with it the profile, exists.
    ASSERT_TRUE(test::wait_for_main_window(d, std::chrono::steady_clock::now() + std::chrono::seconds(120)))
        << "no window was mapped\n" << program.err();
    const auto webview = dir / "data" / "com.mavelin.v9" / "EBWebView";
    // Its HTTP cache keeps what the pages fetched and from where, under the program's cache
    // folder, which another of the program's parts may have made before.
    const auto cache = dir / "cache" / "com.mavelin.v9";
    for (const auto& folder : {webview, webview / "Default", cache, cache / "webkit"}) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
}
