// The desktop program on an X server of the test's own that goes away under it, as a
// desktop session's X server does when the user logs out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/sqlite/sqlite.hpp"
#include "shell/webdriver_session.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "support/x_server.hpp"

using namespace mavelin;

namespace {

// The app_focus_events rows in order; none while the store is not there yet.
std::vector<std::string> app_events(const std::filesystem::path& stats_db) {
    std::vector<std::string> rows;
    try {
        auto c = sqlite::Connection::open(stats_db.string(), {.read_only = true, .create = false, .pragmas = false});
        auto st = c.prepare("SELECT event_type FROM app_focus_events ORDER BY id");
        while (st.step()) rows.push_back(st.text(0));
    } catch (const std::exception&) {
        rows.clear();
    }
    return rows;
}

}  // namespace

TEST(DisplayLoss, TheProgramLeavesThroughItsExitPathWhenItsXServerEnds) {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/dbus-run-session"})
        if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    std::optional<test::XServer> x(std::in_place);
    ASSERT_TRUE(x->display()) << "Xvfb did not start";
    test::TempDir dir;
    const auto stats_db = dir / "db" / "stats.db";
    test::ChildProcess program({"dbus-run-session", "--", std::string(MAVELIN_BINARY_DIR) + "/bin/mavelin_v9"},
                               test::WebDriverSession::program_env(dir, *x->display()));
    ASSERT_TRUE(test::wait_until([&] { return !app_events(stats_db).empty(); }, test::kProgramPatience))
        << program.err();

    x.reset();
    const auto code = program.wait(static_cast<int>(test::kProgramPatience.count()));
    ASSERT_TRUE(code.has_value()) << "still running without its display";
    EXPECT_EQ(*code, 0) << program.err();
    EXPECT_EQ(app_events(stats_db), (std::vector<std::string>{"start", "stop"}));
}
