/*
 * Pins down which window may call which operation, which addresses may be opened and which paths
 * may be touched. check_access decides by window label, local or remote page and operation name,
 * and its result also names the kind of scope, files or addresses, that goes with the operation.
 * url_allowed and file_allowed are tested apart from it. The path tests work on folders built
 * under a temporary directory, with the XDG variables pointed there before file_scope() is called.
 */
#include "app_config/access_control.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "app_config/app_config.hpp"
#include "platform/folders.hpp"
#include "support/temp_dir.hpp"
#include "settings/webview_profile.hpp"

namespace mavelin::app_config {
namespace {

namespace fs = std::filesystem;
using test::EnvGuard;
using test::TempDir;

TEST(WildcardMatch, StarMatchesAnyRun) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    // A pattern has to cover the whole text, so "main" refuses "main2". A star may stand for
    // nothing: "panel-*" takes "panel-" but not "panel", which lacks the dash. For "abcbc" the
    // second star must stretch over "cb"; a matcher content with the first "c" would leave "bc"
    // over and fail.
    const Case cases[] = {
        {"main", "main", true},         {"main", "main2", false},       {"main", "mai", false},
        {"panel-*", "panel-", true},    {"panel-*", "panel-queue", true}, {"panel-*", "panel", false},
        {"panel-*", "xpanel-queue", false}, {"*", "", true},            {"a*b*c", "aXbYc", true},
        {"a*b*c", "abcbc", true},       {"a*b*c", "acb", false},        {"http://*", "http://x/y?z", true},
        {"http://*", "HTTP://x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(AccessControl, WindowsAndOperations) {
    struct Case {
        const char* label;
        const char* operation;
        bool allowed;
    };
    // "mainx" shows that the main window's label is matched exactly, while any label beginning
    // with "panel-" gets the window operations listed here. The shortcut operations stay with the
    // main window.
    const Case cases[] = {
        {"main", "window:set_size", true},
        {"main", "global-shortcut:register", true},
        {"main", "global-shortcut:unregister_all", true},
        {"panel-queue", "window:set_size", true},
        {"panel-queue", "global-shortcut:register", false},
        {"panel-whatever-else", "window:start_dragging", true},
        {"panel-whatever-else", "global-shortcut:unregister_all", false},
        {"settings", "window:set_size", false},  // outside the ten patterns
        {"mainx", "window:set_size", false},
        {"", "app:version", false},
        // Never granted, whoever asks.
        {"main", "window:hide", false},
        {"main", "window:show", false},
        {"main", "window:center", false},
        {"main", "window:set_title", false},
        {"main", "window:set_decorations", false},
        {"main", "window:set_min_size", false},
        {"main", "webview:close", false},
        {"main", "fs:write_file", false},
        {"main", "fs:remove", false},
        {"main", "fs:rename", false},
        {"main", "no-such:thing", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check_access(c.label, true, c.operation).allowed, c.allowed) << c.label << " " << c.operation;
    }
}

// "main" with "window:set_size" passes in the table above, where the second argument is true. With
// false, meaning a remote page, the same pair is refused, so a known label alone grants nothing.
TEST(AccessControl, RemotePagesGetNothing) {
    EXPECT_FALSE(check_access("main", false, "window:set_size").allowed);
    EXPECT_FALSE(check_access("main", false, "app:version").allowed);
}

// Only the scope is compared here, not whether the call is allowed. An operation that touches
// neither paths nor addresses reports Scope::None.
TEST(AccessControl, ScopedOperationsSayWhichScope) {
    EXPECT_EQ(check_access("main", true, "fs:read_file").scope, Scope::Files);
    EXPECT_EQ(check_access("panel-library", true, "fs:read_dir").scope, Scope::Files);
    EXPECT_EQ(check_access("main", true, "opener:open_url").scope, Scope::Urls);
    EXPECT_EQ(check_access("main", true, "window:set_size").scope, Scope::None);
}

// The scheme decides, not the host: plain http to the loopback address passes. An empty string has
// no scheme and is refused.
TEST(AccessControl, OpenerTakesWebMailAndPhoneAddressesOnly) {
    EXPECT_TRUE(url_allowed("https://musicbrainz.org/recording/1"));
    EXPECT_TRUE(url_allowed("http://127.0.0.1:4533/"));
    EXPECT_TRUE(url_allowed("mailto:someone@example.org"));
    EXPECT_TRUE(url_allowed("tel:+49301234"));
    EXPECT_FALSE(url_allowed("file:///etc/passwd"));
    EXPECT_FALSE(url_allowed("javascript:alert(1)"));
    EXPECT_FALSE(url_allowed("smb://host/share"));
    EXPECT_FALSE(url_allowed(""));
}

// Members are built in the order written, so tmp has to come first: the guards and paths below are
// derived from it. Destruction runs the other way, and the guards go before the directory they
// point into.
class FileScopeTest : public ::testing::Test {
protected:
    TempDir tmp;
    EnvGuard config{"XDG_CONFIG_HOME", (tmp / "config").c_str()};
    EnvGuard data{"XDG_DATA_HOME", (tmp / "data").c_str()};
    EnvGuard cache{"XDG_CACHE_HOME", (tmp / "cache").c_str()};
    fs::path roaming = tmp / "config" / platform::kAppId;
    fs::path local = tmp / "data" / platform::kAppId;
    // The profile lies inside local, a folder that is otherwise allowed, so the refusal of the
    // profile must win over the grant for its parent.
    fs::path profile = local / kWebViewFolder;  // "EBWebView"

    void SetUp() override {
        fs::create_directories(roaming / "logs");
        fs::create_directories(profile);
        fs::create_directories(tmp / "outside");
        test::write_file(roaming / "logs" / "panic.log", "x");
        test::write_file(profile / "cookies", "secret");
        // The refused files really exist, so a refusal is owed to where they lie and not to their
        // absence.
        test::write_file(tmp / "outside" / "private.txt", "secret");
    }
};

TEST_F(FileScopeTest, OwnFoldersAllowedProfileAndElsewhereRefused) {
    FileScope scope = file_scope();
    struct Case {
        fs::path path;
        bool allowed;
    };
    // A path need not exist to be allowed, as "not-yet-there.bin" shows. The climbing case starts
    // in config/<app id>, goes up two levels to the temporary root and ends at
    // outside/private.txt. Relative and empty paths are refused outright.
    const Case cases[] = {
        {roaming, true},
        {roaming / "logs" / "panic.log", true},
        {local / "waveforms" / "not-yet-there.bin", true},
        {tmp / "cache" / platform::kAppId / "now-playing", true},
        {profile, false},
        {profile / "cookies", false},
        {local / "sub" / ".." / kWebViewFolder / "cookies", false},  // ".." cannot dodge the deny
        {roaming / ".." / ".." / "outside" / "private.txt", false},   // nor climb out
        {tmp / "outside" / "private.txt", false},
        {tmp / "config" / "other-app" / "x", false},
        {fs::path(roaming.string() + "-evil") / "x", false},  // a sibling with the same prefix
        {"/etc/passwd", false},
        {"relative/panic.log", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(file_allowed(scope, c.path), c.allowed) << c.path;
}

TEST_F(FileScopeTest, LinksAreFollowedBeforeTheCheck) {
    fs::create_symlink(tmp / "outside", roaming / "escape");
    fs::create_symlink(profile, roaming / "profile-link");
    FileScope scope = file_scope();
    // As text this path lies below the allowed roaming folder; only resolving the link reveals
    // that it ends in "outside".
    EXPECT_FALSE(file_allowed(scope, roaming / "escape" / "private.txt"));
    EXPECT_FALSE(file_allowed(scope, roaming / "profile-link" / "cookies"));
}

TEST(AppConfig, OneFramelessMainWindow) {
    ASSERT_EQ(windows().size(), 1u);
    const WindowConfig& w = main_window();
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Mavelin — Hub");
    EXPECT_EQ(w.width, 920);
    EXPECT_EQ(w.height, 560);
    EXPECT_EQ(w.min_width, 700);
    EXPECT_EQ(w.min_height, 360);
    EXPECT_FALSE(w.decorations);
    EXPECT_TRUE(w.resizable);
    EXPECT_TRUE(w.center);
    // The window grant must reach the configured window.
    EXPECT_TRUE(check_access(w.label, true, "window:start_dragging").allowed);
    // The folder tests above build their paths from kAppId, so the configured identifier has to
    // agree with it.
    EXPECT_EQ(identity().identifier, platform::kAppId);
}

}  // namespace
}  // namespace mavelin::app_config
