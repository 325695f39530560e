// The real window under Xvfb, driven by WebKitWebDriver: the front end shows, a call goes
// through the script message handler and back, the screenshot lands in the test log, and
// closing the window ends the program with its "stop" row.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "shell/webdriver_session.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

using namespace mavelin;
namespace http = boost::beast::http;
namespace fs = std::filesystem;

TEST(Window, ShowsTheFrontEndAndAnswersCalls) {
    if (!test::WebDriverSession::tools_present()) GTEST_SKIP() << "Xvfb, WebKitWebDriver or D-Bus is not installed";
    test::TempDir dir;
    test::WebDriverSession d(dir);
    ASSERT_TRUE(d.ok()) << d.driver_errors();

    // The page is ours and has rendered some text.
    ASSERT_TRUE(d.wait_for_page());
    EXPECT_EQ(d.execute_sync("return location.href"), "mavelin://app/");

    // A call through the message handler gets one reply with the command's result, and an
    // unknown command gets its error text.
    auto call = [&](const std::string& cmd) {
        return d.execute_async("const done = arguments[arguments.length - 1];"
                               "window.webkit.messageHandlers.ipc.postMessage({cmd: arguments[0], args: {}})"
                               ".then(done, (e) => done(String(e)));",
                               json::array({cmd}));
    };
    json ok = call("storage_status");
    EXPECT_EQ(ok.value("ok", false), true) << ok.dump();
    EXPECT_EQ(ok["value"].value("allFiles", false), true) << ok.dump();
    json bad = call("no_such_command");
    EXPECT_EQ(bad.value("ok", true), false) << bad.dump();
    EXPECT_EQ(bad.value("error", ""), "Command no_such_command not found") << bad.dump();

    // The page's stored values live in the profile folder the start-up carries over.
    d.execute_sync("localStorage.setItem('mavelin-test', '1'); return true");

    // The screenshot goes into the test log, once two frames have been painted.
    d.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => "
                    "setTimeout(done, 300)));");
    std::cout << "page text: " << d.execute_sync("return document.body.innerText.trim().slice(0, 200)").dump()
              << "\n";
    const json shot = d.command(http::verb::get, "/screenshot");
    ASSERT_TRUE(shot.is_string()) << shot.dump();
    const std::string png = base64_decode(shot.get<std::string>()).value_or("");
    EXPECT_EQ(png.substr(1, 3), "PNG");
    EXPECT_GT(png.size(), 1000u);
    fs::path log_dir = fs::path(MAVELIN_BINARY_DIR) / "test-logs";
    fs::create_directories(log_dir);
    fs::path out = log_dir / "main-window.png";
    std::ofstream(out, std::ios::binary) << png;
    std::cout << "screenshot of the main window: " << out.string() << "\n";
    RecordProperty("screenshot", out.string());

    // Closing the window (the page's own window.close(), as the driver does it): the last
    // window closed ends the program, which records its "stop" row.
    d.command(http::verb::delete_, "/window");
    std::vector<std::string> rows;
    test::wait_until(
        [&] {
            rows.clear();
            try {
                auto c = sqlite::Connection::open((dir / "db" / "stats.db").string());
                auto st = c.prepare("SELECT event_type FROM app_focus_events ORDER BY id");
                while (st.step()) rows.push_back(st.text(0));
            } catch (const std::exception&) {
            }
            return rows.size() >= 2;
        },
        test::kProgramPatience, std::chrono::milliseconds(100));
    EXPECT_EQ(rows, (std::vector<std::string>{"start", "stop"}));
    fs::path profile = dir / "data" / "com.mavelin.v9" / "EBWebView" / "Default";
    EXPECT_TRUE(fs::exists(profile) && !fs::is_empty(profile)) << profile;
}
