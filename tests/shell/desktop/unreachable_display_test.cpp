// A display that is named but cannot be opened (a stale DISPLAY after the X server went, a
// session reached over SSH): the toolkit has taken the user's locale before it fails, and the
// program goes on without windows under it, told which display it could not open.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/error.hpp"
#include "shell/desktop/gtk_window_system.hpp"
#include "support/temp_dir.hpp"
#include "support/user_locale.hpp"

using namespace mavelin;

TEST(UnreachableDisplay, TheProgramKeepsThePointInNumbersWhenNoWindowsOpen) {
    test::UserLocale german("de_DE");
    if (!german.available()) GTEST_SKIP() << "no German locale can be built here";
    // In a fresh process of its own: GTK initialises once per process, and the other tests
    // here open a display (a forked child would inherit theirs).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::setlocale(LC_ALL, "C");
            test::EnvGuard language("LC_ALL", "de_DE.UTF-8");
            test::EnvGuard display("DISPLAY", ":4093");
            test::EnvGuard wayland("WAYLAND_DISPLAY", nullptr);
            bool windows = false;
            std::string error = "none";
            try {
                windows = desktop::make_gtk_window_system({}) != nullptr;
            } catch (const Error& e) {
                error = e.what();
            }
            char printed[16];
            std::snprintf(printed, sizeof printed, "%.1f", 2.5);
            const bool point = std::strtod("0.5", nullptr) == 0.5 && std::string(printed) == "2.5";
            std::fprintf(stderr, "windows=%d point=%d numeric=%s error=%s\n", windows, point,
                         std::setlocale(LC_NUMERIC, nullptr), error.c_str());
            std::_Exit(!windows && point ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), R"(windows=0 point=1 numeric=C error=cannot open the display \(DISPLAY=:4093\))");
}
