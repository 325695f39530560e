// The shell's operations on real windows under Xvfb, driven by WebKitWebDriver: pop-out
// windows opened, listed and closed by label, the front end's small sizes taking effect
// below the configured minimum, the access control refusing a window outside its
// patterns, and global shortcuts grabbed on Xvfb's X server.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "shell/webdriver_session.hpp"

using namespace mavelin;
namespace http = boost::beast::http;

namespace {

// Sends {"op", "label", "args"} through the window's message handler; the reply as the
// page got it ({ok, value} or {ok: false, error}).
json op(test::WebDriverSession& d, const std::string& name, const json& args = json::object(),
        const json& label = nullptr) {
    return d.execute_async(
        "const done = arguments[arguments.length - 1];"
        "const m = {op: arguments[0], args: arguments[1]}; if (arguments[2] !== null) m.label = arguments[2];"
        "window.webkit.messageHandlers.ipc.postMessage(m).then(done, (e) => done({thrown: String(e)}));",
        json::array({name, args, label}));
}

std::string own_label(test::WebDriverSession& d) {
    json v = d.execute_sync("return window.__mavelinWindow ? window.__mavelinWindow.label : null");
    return v.is_string() ? v.get<std::string>() : "";
}

// Switches the driver to the window with that label.
bool switch_to(test::WebDriverSession& d, const std::string& label) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        json handles = d.command(http::verb::get, "/window/handles");
        for (const auto& h : handles) {
            d.command(http::verb::post, "/window", json{{"handle", h}});
            if (own_label(d) == label) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

json labels(test::WebDriverSession& d) { return op(d, "window:get_all_windows")["value"]; }

}  // namespace

TEST(WindowOperations, PopOutWindowsByLabelAccessAndShortcuts) {
    if (!test::WebDriverSession::tools_present()) GTEST_SKIP() << "Xvfb, WebKitWebDriver or dbus-run-session missing";
    test::TempDir dir;
    test::WebDriverSession d(dir);
    ASSERT_TRUE(d.ok()) << d.driver_errors();
    ASSERT_TRUE(d.wait_for_page());
    EXPECT_EQ(own_label(d), "main");
    // Record the events that reach the main window.
    d.execute_sync(
        "window.__seen = []; const prev = window.__mavelinEvent;"
        "window.__mavelinEvent = (n, p) => { window.__seen.push([n, p]); if (prev) prev(n, p); }; return true");

    // The mini player's 320 x 80 lies below the configured minimum of 700 x 360 and still
    // takes effect; a normal size afterwards does too.
    for (auto [w, h] : {std::pair{320, 80}, std::pair{880, 600}}) {
        json set = op(d, "window:set_size", {{"width", w}, {"height", h}});
        ASSERT_EQ(set.value("ok", false), true) << set.dump();
        std::pair<int, int> size;
        for (int i = 0; i < 50; ++i) {
            json got = op(d, "window:inner_size")["value"];
            size = {got.value("width", 0), got.value("height", 0)};
            if (size == std::pair{w, h}) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(size, (std::pair{w, h}));
    }
    ASSERT_EQ(op(d, "window:set_position", {{"x", 40}, {"y", 30}}).value("ok", false), true);
    std::pair<int, int> at;
    for (int i = 0; i < 50 && at != std::pair{40, 30}; ++i) {
        json got = op(d, "window:outer_position")["value"];
        at = {got.value("x", -1), got.value("y", -1)};
        if (at != std::pair{40, 30}) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(at, (std::pair{40, 30}));
    EXPECT_EQ(op(d, "window:is_minimized")["value"], false);
    json scale = op(d, "window:scale_factor");
    EXPECT_EQ(scale["value"], 1) << scale.dump();
    json monitor = op(d, "window:current_monitor")["value"];
    EXPECT_TRUE(monitor.is_object() && monitor["size"].value("width", 0) > 0) << monitor.dump();

    // Pop-out windows by label.
    json created = op(d, "webview:create_webview_window",
                      {{"label", "panel-queue"}, {"url", "/?panel=queue"}, {"title", "Mavelin — Queue"},
                       {"width", 400}, {"height", 350}, {"x", 150}, {"y", 150}});
    ASSERT_EQ(created.value("ok", false), true) << created.dump();
    EXPECT_EQ(created["value"].value("label", ""), "panel-queue");
    ASSERT_EQ(op(d, "webview:create_webview_window", {{"label", "stray"}, {"width", 300}, {"height", 200}})
                  .value("ok", false),
              true);
    EXPECT_EQ(labels(d), (json{"main", "panel-queue", "stray"}));
    json twice = op(d, "webview:create_webview_window", {{"label", "panel-queue"}});
    EXPECT_EQ(twice.value("error", ""), "A window with the label panel-queue already exists") << twice.dump();
    json foreign = op(d, "webview:create_webview_window", {{"label", "panel-web"}, {"url", "https://example.com/"}});
    EXPECT_EQ(foreign.value("ok", true), false) << foreign.dump();
    EXPECT_EQ(labels(d), (json{"main", "panel-queue", "stray"}));

    // A window outside the ten label patterns may call no shell operation; its commands
    // still work.
    ASSERT_TRUE(switch_to(d, "stray"));
    json refused = op(d, "window:set_size", {{"width", 100}, {"height", 100}});
    EXPECT_EQ(refused.value("error", ""), "window:set_size not allowed for window stray") << refused.dump();
    json command = d.execute_async(
        "const done = arguments[0];"
        "window.webkit.messageHandlers.ipc.postMessage({cmd: 'storage_status', args: {}}).then(done, (e) => done(String(e)));");
    EXPECT_EQ(command.value("ok", false), true) << command.dump();

    // A panel window may size itself but not grab global shortcuts.
    ASSERT_TRUE(switch_to(d, "panel-queue"));
    json panel_shortcut = op(d, "global-shortcut:register", {{"shortcuts", {"Alt+Up"}}});
    EXPECT_EQ(panel_shortcut.value("error", ""), "global-shortcut:register not allowed for window panel-queue");
    EXPECT_EQ(op(d, "window:inner_size").value("ok", false), true);

    // The main window grabs the front end's defaults on Xvfb's X server and lets them go.
    // The page itself registers them once it has started, so they are let go first.
    ASSERT_TRUE(switch_to(d, "main"));
    EXPECT_EQ(op(d, "global-shortcut:unregister_all").value("ok", false), true);
    json grabbed = op(d, "global-shortcut:register",
                      {{"shortcuts", {"MediaPlayPause", "MediaStop", "MediaTrackNext", "MediaTrackPrevious", "Alt+Up",
                                      "Alt+Down"}}});
    EXPECT_EQ(grabbed.value("ok", false), true) << grabbed.dump();
    json again = op(d, "global-shortcut:register", {{"shortcuts", {"Alt+Up"}}});
    EXPECT_EQ(again.value("error", ""), "Shortcut Alt+Up is already registered") << again.dump();
    EXPECT_EQ(op(d, "global-shortcut:unregister_all").value("ok", false), true);
    EXPECT_EQ(op(d, "global-shortcut:register", {{"shortcuts", {"Alt+Up"}}}).value("ok", false), true);
    json unknown = op(d, "global-shortcut:register", {{"shortcuts", {"Hyper+Banana"}}});
    EXPECT_EQ(unknown.value("error", ""), "Unknown shortcut: Hyper+Banana") << unknown.dump();

    // Closing by label: the close request and the end reach the windows, the list shrinks,
    // the program goes on.
    EXPECT_EQ(op(d, "window:close", json::object(), "panel-queue").value("ok", false), true);
    EXPECT_EQ(op(d, "window:close", json::object(), "stray").value("ok", false), true);
    json left;
    for (int i = 0; i < 50 && left != json{"main"}; ++i) {
        left = labels(d);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(left, json{"main"});
    json missing = op(d, "window:set_focus", json::object(), "panel-queue");
    EXPECT_EQ(missing.value("error", ""), "No window with the label panel-queue");
    json seen;
    for (int i = 0; i < 50; ++i) {
        seen = d.execute_sync(
            "return window.__seen.filter(e => e[0] === 'window:close-requested' || e[0] === 'window:destroyed')"
            ".map(e => e[0] + ' ' + e[1].label)");
        if (seen.size() >= 4) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(seen, (json{"window:close-requested panel-queue", "window:destroyed panel-queue",
                          "window:close-requested stray", "window:destroyed stray"}));
}
