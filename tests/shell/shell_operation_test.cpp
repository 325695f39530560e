// The one entry of the shell's operations: the access control decides by the calling
// window's label before the window system sees anything, the opener's addresses are
// scoped, malformed messages are refused, and the browser mode says it has no windows.
#include <gtest/gtest.h>

#include <optional>

#include "core/error.hpp"
#include "shell/headless_loop.hpp"
#include "shell/shell_operation.hpp"

using namespace mavelin;

namespace {

// Records the operations that got through and answers each with its name.
class RecordingWindows final : public shell::WindowSystem {
public:
    std::vector<std::string> ran;
    void emit_to_windows(std::string_view, const json&) noexcept override {}
    bool has_window(std::string_view) override { return true; }
    void show(std::string_view) override {}
    void unminimize(std::string_view) override {}
    void focus(std::string_view) override {}
    void post(std::function<void()> t) override { t(); }
    void request_exit(int) override {}
    bool has_tray() const noexcept override { return false; }
    void build_tray(shell::TrayContent) override {}
    int run(App&, const std::function<void()>&) override { return 0; }
    void run_operation(const shell::Operation& op, ipc::Responder r) override {
        ran.push_back(op.name + " " + op.caller + "->" + op.target);
        r.resolve_json(op.name);
    }
};

struct Answer {
    bool ok = false;
    json value;
};

Answer run(shell::WindowSystem& windows, const json& message, const std::string& caller, bool own_page = true) {
    Answer a;
    ipc::Responder r([&a](bool ok, std::string text) {
        a.ok = ok;
        a.value = json::parse(text);
    });
    try {
        shell::run_operation(windows, shell::parse_operation(message, caller), own_page, r);
    } catch (const std::exception& e) {
        r.reject(e.what());
    }
    EXPECT_TRUE(r.answered());
    return a;
}

}  // namespace

TEST(ShellOperation, AccessControlDecidesByTheCallingWindow) {
    struct Case {
        const char* caller;
        const char* op;
        bool allowed;
    } cases[] = {
        {"main", "window:set_size", true},
        {"main", "global-shortcut:register", true},
        {"main", "global-shortcut:unregister_all", true},
        {"panel-queue", "window:set_size", true},
        {"panel-somethingNew", "webview:create_webview_window", true},
        {"panel-queue", "global-shortcut:register", false},
        {"panel-library", "global-shortcut:unregister_all", false},
        {"stray", "window:set_size", false},
        {"stray", "window:get_all_windows", false},
        {"mainx", "window:close", false},
        // Granted to nobody: hiding, showing, retitling, a global-shortcut unregister by name.
        {"main", "window:hide", false},
        {"main", "window:set_title", false},
        {"main", "global-shortcut:unregister", false},
    };
    for (const auto& c : cases) {
        RecordingWindows windows;
        Answer a = run(windows, json{{"op", c.op}, {"args", json::object()}}, c.caller);
        EXPECT_EQ(a.ok, c.allowed) << c.caller << " " << c.op << ": " << a.value.dump();
        EXPECT_EQ(windows.ran.size(), c.allowed ? 1u : 0u) << c.caller << " " << c.op;
        if (!c.allowed) {
            EXPECT_EQ(a.value, shell::refused_text(c.op, c.caller));
        }
    }
}

TEST(ShellOperation, TargetDefaultsToTheCallerAndTheCallerIsNeverThePagesWord) {
    RecordingWindows windows;
    run(windows, json{{"op", "window:inner_size"}}, "panel-queue");
    run(windows, json{{"op", "window:close"}, {"label", "panel-queue"}}, "main");
    // A message cannot name its own caller: "caller" is no key of it.
    run(windows, json{{"op", "global-shortcut:register"}, {"caller", "main"}}, "panel-radio");
    EXPECT_EQ(windows.ran, (std::vector<std::string>{"window:inner_size panel-queue->panel-queue",
                                                     "window:close main->panel-queue"}));
}

TEST(ShellOperation, ForeignPagesGetNothing) {
    RecordingWindows windows;
    Answer a = run(windows, json{{"op", "window:set_size"}}, "main", /*own_page=*/false);
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(windows.ran.empty());
}

TEST(ShellOperation, OpenerTakesOnlyWebMailAndPhoneAddresses) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {{"https://musicbrainz.org/", true}, {"http://127.0.0.1:4533/", true}, {"mailto:a@b.c", true},
                 {"tel:+4930123", true},            {"file:///etc/passwd", false},      {"javascript:alert(1)", false},
                 {"/home/user/x.mp3", false}};
    for (const auto& c : cases) {
        RecordingWindows windows;
        Answer a = run(windows, json{{"op", "opener:open_url"}, {"args", {{"url", c.url}}}}, "main");
        EXPECT_EQ(a.ok, c.allowed) << c.url << ": " << a.value.dump();
        EXPECT_EQ(windows.ran.size(), c.allowed ? 1u : 0u) << c.url;
    }
    RecordingWindows windows;
    Answer missing = run(windows, json{{"op", "opener:open_url"}, {"args", json::object()}}, "main");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "invalid args `url` for operation `opener:open_url`: missing");
}

TEST(ShellOperation, MalformedMessagesAndUnservedOperations) {
    RecordingWindows windows;
    for (const json& m : {json{{"op", 5}}, json{{"op", ""}}, json{{"op", "window:close"}, {"label", 3}},
                          json{{"op", "window:close"}, {"label", ""}},
                          json{{"op", "window:set_size"}, {"args", json::array({1, 2})}}}) {
        Answer a = run(windows, m, "main");
        EXPECT_FALSE(a.ok) << m.dump();
        EXPECT_TRUE(a.value.is_string()) << m.dump();
    }
    EXPECT_TRUE(windows.ran.empty());
    // Granted but served by no shell here: reading files goes through commands.
    Answer fs = run(windows, json{{"op", "fs:read_file"}, {"args", {{"path", "/tmp/x"}}}}, "main");
    EXPECT_FALSE(fs.ok);
    EXPECT_EQ(fs.value, shell::unsupported_text("fs:read_file"));
    EXPECT_FALSE(shell::is_operation_message(json{{"cmd", "get_setting"}}));
    EXPECT_TRUE(shell::is_operation_message(json{{"op", "window:close"}}));
}

// Sizes and positions come from the page's arithmetic: one gone astray (a height summed from
// a runaway stored value, a position far off every monitor) had no int value, and turning it
// into one was undefined, so the window got an arbitrary size or the program stopped.
TEST(ShellOperation, WindowPixelsAreWholeAndWithinWhatAWindowSystemPlaces) {
    struct Case {
        json value;
        std::optional<int> want;  // nullopt: refused
    };
    const Case cases[] = {
        {800, 800},           {-1920, -1920},      {1919.5, 1919},       {-0.5, 0},
        {32767, 32767},       {-32767, -32767},    {32768, std::nullopt}, {1e12, std::nullopt},
        {-3e9, std::nullopt}, {"80", std::nullopt},
    };
    for (const auto& c : cases) {
        shell::Operation op{.name = "window:set_size", .caller = "main", .target = "main", .args = {{"width", c.value}}};
        if (c.want) {
            EXPECT_EQ(shell::pixel_arg(op, "width"), *c.want) << c.value.dump();
        } else {
            EXPECT_THROW(shell::pixel_arg(op, "width"), Error) << c.value.dump();
        }
    }
    shell::Operation none{.name = "window:set_position", .caller = "main", .target = "main"};
    EXPECT_EQ(shell::optional_pixel_arg(none, "x"), std::nullopt);
    EXPECT_THROW(shell::pixel_arg(none, "x"), Error);
}

TEST(ShellOperation, BrowserModeHasNoWindowsToOperate) {
    shell::HeadlessLoop loop;
    Answer a = run(loop, json{{"op", "window:set_size"}, {"args", {{"width", 320}, {"height", 80}}}}, "main");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "window:set_size has no meaning in the browser front end (no native windows)");
    // The access control still comes first.
    Answer refused = run(loop, json{{"op", "global-shortcut:register"}}, "panel-queue");
    EXPECT_EQ(refused.value, shell::refused_text("global-shortcut:register", "panel-queue"));
}
