// The shell's operations on real windows under Xvfb, driven by WebKitWebDriver: pop-out
// windows opened, listed and closed by label, the front end's small sizes taking effect
// below the configured minimum, the access control refusing a window outside its
// patterns, and global shortcuts grabbed on Xvfb's X server.
#include <gtest/gtest.h>

#include <chrono>

#include "shell/webdriver_session.hpp"
#include "support/wait_until.hpp"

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

// How long a page waits for what it needs: the window system and the page answer late on
// a loaded machine, never wrongly.
constexpr int kPageDeadlineMs = 60'000;

// Switches the driver to the window with that label, once its page has its label.
bool switch_to(test::WebDriverSession& d, const std::string& label) {
    return test::wait_until(
        [&] {
            json handles = d.command(http::verb::get, "/window/handles");
            for (const auto& h : handles) {
                d.command(http::verb::post, "/window", json{{"handle", h}});
                if (own_label(d) == label) return true;
            }
            return false;
        },
        std::chrono::milliseconds(kPageDeadlineMs), std::chrono::milliseconds(100));
}

json labels(test::WebDriverSession& d) { return op(d, "window:get_all_windows")["value"]; }

// Records the events that reach the page; each arrival wakes the waiters below.
void record_events(test::WebDriverSession& d) {
    d.command(http::verb::post, "/timeouts", json{{"script", 2 * kPageDeadlineMs}});
    d.execute_sync(
        "window.__seen = []; window.__wake = new Set(); const prev = window.__mavelinEvent;"
        "window.__mavelinEvent = (n, p) => { window.__seen.push([n, p]); if (prev) prev(n, p);"
        " for (const f of window.__wake) f(); }; return true");
}

std::size_t events_so_far(test::WebDriverSession& d) {
    return d.execute_sync("return window.__seen.length").get<std::size_t>();
}

// Waits until an event named `name`, whose payload holds the members of `like`, has
// arrived after the first `from` ones; false when none came within the deadline.
bool wait_for_event(test::WebDriverSession& d, std::size_t from, const std::string& name, const json& like) {
    json got = d.execute_async(
        "const [from, name, like, ms] = arguments; const done = arguments[arguments.length - 1];"
        "const hit = () => window.__seen.slice(from).some(([n, p]) => n === name &&"
        "  Object.entries(like).every(([k, v]) => p && JSON.stringify(p[k]) === JSON.stringify(v)));"
        "if (hit()) return done(true);"
        "const check = () => { if (hit()) { window.__wake.delete(check); clearTimeout(timer); done(true); } };"
        "const timer = setTimeout(() => { window.__wake.delete(check); done(false); }, ms);"
        "window.__wake.add(check);",
        json::array({from, name, like, kPageDeadlineMs}));
    return got == true;
}

// Sizes the window itself and waits for the window system's answer.
void expect_resized(test::WebDriverSession& d, int w, int h) {
    const std::size_t from = events_so_far(d);
    json set = op(d, "window:set_size", {{"width", w}, {"height", h}});
    ASSERT_EQ(set.value("ok", false), true) << set.dump();
    EXPECT_TRUE(wait_for_event(d, from, "window:resized", {{"label", "main"}, {"width", w}, {"height", h}}))
        << w << " x " << h << ", now " << op(d, "window:inner_size").dump();
    json got = op(d, "window:inner_size")["value"];
    EXPECT_EQ(std::pair(got.value("width", 0), got.value("height", 0)), std::pair(w, h));
}

}  // namespace

TEST(WindowOperations, PopOutWindowsByLabelAccessAndShortcuts) {
    if (!test::WebDriverSession::tools_present()) GTEST_SKIP() << "Xvfb, WebKitWebDriver or dbus-run-session missing";
    test::TempDir dir;
    test::WebDriverSession d(dir);
    ASSERT_TRUE(d.ok()) << d.driver_errors();
    ASSERT_TRUE(d.wait_for_page());
    EXPECT_EQ(own_label(d), "main");
    record_events(d);

    // The page's own mini player: 320 x 80 lies below the configured minimum of 700 x 360
    // and still takes effect, even while the page is still fitting the window to its layout
    // after the start. In mini mode the page leaves the size alone, so sizes set from here
    // stand: a normal one, and the small one again.
    const std::size_t before_mini = events_so_far(d);
    json mini = d.execute_async(
        "const done = arguments[arguments.length - 1]; const end = Date.now() + arguments[0];"
        "const press = () => { const b = document.querySelector("
        "  'button[aria-label=\"Mini-Modus\"], button[aria-label=\"Mini mode\"]');"
        " if (b) { b.click(); done(true); } else if (Date.now() > end) done(false);"
        " else requestAnimationFrame(press); };"
        "press();",
        json::array({kPageDeadlineMs}));
    ASSERT_EQ(mini, true) << mini.dump();
    EXPECT_TRUE(wait_for_event(d, before_mini, "window:resized", {{"label", "main"}, {"width", 320}, {"height", 80}}))
        << op(d, "window:inner_size").dump();
    expect_resized(d, 880, 600);
    expect_resized(d, 320, 80);
    // A move is announced to no one: its position is read until it shows.
    ASSERT_EQ(op(d, "window:set_position", {{"x", 40}, {"y", 30}}).value("ok", false), true);
    std::pair<int, int> at;
    test::wait_until(
        [&] {
            json got = op(d, "window:outer_position")["value"];
            at = {got.value("x", -1), got.value("y", -1)};
            return at == std::pair{40, 30};
        },
        std::chrono::milliseconds(kPageDeadlineMs));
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
    const std::size_t before_close = events_so_far(d);
    EXPECT_EQ(op(d, "window:close", json::object(), "panel-queue").value("ok", false), true);
    EXPECT_EQ(op(d, "window:close", json::object(), "stray").value("ok", false), true);
    // A window leaves the list before its end is announced.
    for (const char* label : {"panel-queue", "stray"})
        EXPECT_TRUE(wait_for_event(d, before_close, "window:destroyed", {{"label", label}})) << label;
    EXPECT_EQ(labels(d), json{"main"});
    json missing = op(d, "window:set_focus", json::object(), "panel-queue");
    EXPECT_EQ(missing.value("error", ""), "No window with the label panel-queue");
    // Each window's request comes before its end; the two windows close independently (a
    // page is asked before its window goes), so their events may interleave either way.
    for (const char* label : {"panel-queue", "stray"}) {
        json seen = d.execute_sync(
            "return window.__seen.filter(e => (e[0] === 'window:close-requested' || e[0] === 'window:destroyed')"
            " && e[1].label === arguments[0]).map(e => e[0])",
            json::array({label}));
        EXPECT_EQ(seen, (json{"window:close-requested", "window:destroyed"})) << label;
    }
}
