// The real program in browser mode: the one address line, the token guarding the bridge,
// media keys failing alone, and the exit paths.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "core/json.hpp"
#include "core/time.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "library/folder_scan.hpp"
#include "library/library_database.hpp"
#include "platform/secret_store.hpp"
#include "settings/panic_log.hpp"
#include "settings/settings_database.hpp"
#include "shell/single_instance.hpp"
#include "stats/fingerprint.hpp"
#include "stats/stats_database.hpp"
#include "support/audio_fixtures.hpp"
#include "support/browser_program.hpp"
#include "support/child_process.hpp"
#include "support/loopback_http.hpp"
#include "support/private_network.hpp"
#include "support/pulse_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/wait_until.hpp"

using namespace mavelin;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

const std::string kProgram = std::string(MAVELIN_BINARY_DIR) + "/bin/mavelin_v9";

using Started = test::FrontEndAddress;

// A start, an answer or an exit of the program takes a fraction of a second on a quiet
// machine and many seconds under sanitizers beside other tests; a wrong program never comes.
constexpr int kProgramMs = 60'000;

std::map<std::string, std::string> browser_env(const test::TempDir& dir, bool with_data_dir = true) {
    auto env = test::browser_program_env(dir);
    env["MAVELIN_DATA_DIR"] = with_data_dir ? (dir / "db").string() : "";
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir / "no-bus").string();
    return env;
}

// A free loopback port, found by binding and letting go.
std::string free_port() {
    asio::io_context ioc;
    asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    return std::to_string(a.local_endpoint().port());
}

Started read_address(test::ChildProcess& p) {
    auto line = p.read_line(kProgramMs);
    if (!line) {
        ADD_FAILURE() << "no address line; stderr: " << p.err();
        return {};
    }
    auto started = test::front_end_address(*line);
    if (!started) ADD_FAILURE() << "unexpected line: " << *line;
    return started.value_or(Started{});
}

// Asks the program at `at` to restart itself, beside the test: the call is never answered,
// as the connection ends with the old image.
std::future<unsigned> ask_restart(const Started& at) {
    return std::async(std::launch::async, [at] {
        try {
            return test::post_ipc(at.port, at.token, "restart_app").first;
        } catch (const std::exception&) {
            return 0u;
        }
    });
}

// The next address line, past the old image's set-up lines.
Started next_address(test::ChildProcess& p) {
    Started next;
    for (int i = 0; i < 50 && next.port == 0; ++i) {
        auto line = p.read_line(kProgramMs);
        if (!line) break;
        next = test::front_end_address(*line).value_or(Started{});
    }
    return next;
}

}  // namespace

TEST(Program, BrowserModeServesCommandsAndEndsOnSigterm) {
    test::TempDir dir;
    test::ChildProcess p({kProgram}, browser_env(dir));
    auto started = read_address(p);
    ASSERT_NE(started.port, 0);

    EXPECT_EQ(test::post_ipc(started.port, "", "storage_status").first, 401u);
    auto ok = test::post_ipc(started.port, started.token, "storage_status");
    EXPECT_EQ(ok.first, 200u);
    EXPECT_EQ(json::parse(ok.second)["audio"], true);

    // A session bus that cannot be reached disables the media keys and nothing else: the
    // front end's reports of what plays are taken without effect.
    for (const auto& [cmd, body] : {std::pair{"media_controls_set_playback", R"({"state":"playing","positionSeconds":3})"},
                                    std::pair{"media_controls_set_metadata", R"({"meta":{"title":"T","track_path":"http://x/s"}})"}}) {
        auto mc = test::post_ipc(started.port, started.token, cmd, body);
        EXPECT_EQ(mc.first, 200u) << cmd << ": " << mc.second;
        EXPECT_EQ(mc.second, "null") << cmd;
    }

    p.signal(SIGTERM);
    auto code = p.wait(kProgramMs);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    std::string out = p.out(), err = p.err();
    EXPECT_NE(err.find("[media-controls] init returned error: create: session bus: "), std::string::npos) << err;
    EXPECT_NE(err.find(" — media keys disabled"), std::string::npos);
    // The token appears in the one address line and nowhere else.
    auto first = out.find(started.token);
    EXPECT_EQ(out.find(started.token, first + 1), std::string::npos);
    EXPECT_EQ(err.find(started.token), std::string::npos);
    EXPECT_EQ(out.find("Front end at", out.find("Front end at") + 1), std::string::npos);

    // The run is bracketed by one "start" and one "stop" row, in that order.
    auto c = sqlite::Connection::open((dir / "db" / "stats.db").string());
    auto st = c.prepare("SELECT event_type, at FROM app_focus_events ORDER BY id");
    std::vector<std::string> rows;
    while (st.step()) {
        rows.push_back(st.text(0));
        EXPECT_TRUE(parse_rfc3339(st.text(1)).has_value()) << st.text(1);
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"start", "stop"}));

    // A clean exit leaves every row in the files themselves, so that copying the ".db" files
    // is a whole backup.
    for (const char* db : {"stats.db", "settings.db", "library.db"}) {
        SCOPED_TRACE(db);
        const auto file = dir / "db" / db;
        const auto wal = std::filesystem::path(file.string() + "-wal");
        EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0);
        auto alone = sqlite::Connection::open(file.string(), {.immutable = true});
        EXPECT_EQ(alone.query_int("PRAGMA application_id"), 0x4D564C4E);
    }
    auto alone = sqlite::Connection::open((dir / "db" / "settings.db").string(), {.immutable = true});
    EXPECT_EQ(alone.query_text("SELECT value FROM settings WHERE key = 'defaultVolume'"), "1.0");
    auto stats_alone = sqlite::Connection::open((dir / "db" / "stats.db").string(), {.immutable = true});
    EXPECT_EQ(stats_alone.query_int("SELECT count(*) FROM app_focus_events"), 2);
}

// Without any credential store (no session bus at all), the start-up migrations, a read and
// a refused write of a secret share one "no credential store" line, and the secrets an older
// installation kept in settings.db stay exactly where they were: nothing new in the clear.
TEST(Program, WithoutACredentialStoreOneLineAndNoSecretInTheClear) {
    test::TempDir dir;
    const std::map<std::string, std::string> plain{
        {"apikeys.anthropic", "sk-plain-7101"},
        {"remote_api.config", R"({"enabled":false,"token":"tok-plain-7102"})"},
        {"source.plex.config", R"({"token":"plex-plain-7103"})"},
        {"sync.peers", R"([{"device_id":"d1"}])"},
        {"peer.d1.fallback", "peer-plain-7104"},
    };
    {
        auto db = settings::SettingsDatabase::open(dir / "db");
        for (const auto& [key, value] : plain) db.set(key, value);
    }
    test::ChildProcess p({kProgram}, browser_env(dir));
    auto started = read_address(p);
    ASSERT_NE(started.port, 0);
    // The migrations ask first, on their worker once the front end is served.
    test::wait_until([&] { return p.err().find("no credential store") != std::string::npos; }, test::kProgramPatience);
    EXPECT_EQ(test::post_ipc(started.port, started.token, "ai_has_anthropic_key").second, "true");
    auto refused = test::post_ipc(started.port, started.token, "ai_set_anthropic_key", R"({"apiKey":"sk-new-7105"})");
    EXPECT_EQ(refused.first, 400u);
    EXPECT_NE(refused.second.find(secrets::kStoreUnavailableText), std::string::npos) << refused.second;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(kProgramMs), std::optional<int>(0));
    const std::string out = p.out(), err = p.err();
    std::size_t lines = 0;
    for (auto at = err.find("no credential store"); at != std::string::npos; at = err.find("no credential store", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << err;
    EXPECT_EQ(err.find("not readable"), std::string::npos) << "no line per key: " << err;
    for (const char* secret : {"sk-plain-7101", "tok-plain-7102", "plex-plain-7103", "peer-plain-7104", "sk-new-7105"})
        EXPECT_EQ((out + err).find(secret), std::string::npos) << secret << " reached a log line";

    auto db = settings::SettingsDatabase::open(dir / "db");
    for (const auto& [key, value] : plain) EXPECT_EQ(db.get(key), value) << key;
    for (const auto& [key, value] : db.get_all())
        EXPECT_EQ(value.find("sk-new-7105"), std::string::npos) << "the refused key was kept in " << key;
    EXPECT_NE(db.get("secrets.namespace_migrated"), "1") << "the migration stays pending";
}

namespace {

constexpr const char* kKeyringSession = "MAVELIN_TEST_LOCKED_KEYRING";

// The browser-mode environment on the session bus this test runs on.
std::map<std::string, std::string> keyring_env(const test::TempDir& dir) {
    auto env = browser_env(dir);
    env["DBUS_SESSION_BUS_ADDRESS"] = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return env;
}

std::optional<std::string> setting_of(const test::TempDir& dir, const std::string& key) {
    return settings::SettingsDatabase::open(dir / "db").get_or_none(key);
}

std::size_t lines_with(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

// As after an automatic login: the login keyring has a password and holds one of our
// items, and a fresh keyring daemon has not unlocked it, so reading that item opens the
// unlock prompt on the display and waits. The start answers at once, the migration logs
// one line and stays pending, and once the keyring is unlocked the next start completes it.
TEST(Program, ALockedKeyringHoldsUpNeitherTheStartNorMoreThanOneKey) {
    if (!std::getenv(kKeyringSession)) {
        if (test::run_shell("{ command -v gnome-keyring-daemon && command -v xvfb-run && command -v dbus-run-session; } "
                            ">/dev/null 2>&1") != 0)
            GTEST_SKIP() << "needs gnome-keyring-daemon, xvfb-run and dbus-run-session";
        test::TempDir home;
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        // The inner run's own deadlines name what did not come; the cap, below ctest's, only
        // ends a run that hangs, and leaves those deadlines room on a loaded machine.
        const std::string command = "env HOME='" + home.str() + "' XDG_DATA_HOME='" + (home / "data").string() +
                                    "' XDG_RUNTIME_DIR='" + home.runtime_dir() + "' " + kKeyringSession +
                                    "=1 timeout 280 xvfb-run -a dbus-run-session -- '" + self +
                                    "' --gtest_filter=Program.ALockedKeyringHoldsUpNeitherTheStartNorMoreThanOneKey";
        EXPECT_EQ(test::run_shell(command), 0);
        return;
    }

    test::TempDir dir;
    ASSERT_EQ(test::run_shell("echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1"), 0);
    {
        test::ChildProcess p({kProgram}, keyring_env(dir));
        auto started = read_address(p);
        ASSERT_NE(started.port, 0);
        auto set = test::post_ipc(started.port, started.token, "ai_set_anthropic_key", R"({"apiKey":"sk-locked-1"})");
        ASSERT_EQ(set.first, 200u) << set.second;
        p.signal(SIGTERM);
        ASSERT_EQ(p.wait(kProgramMs), 0);
    }
    // An older installation's first start of this version: the migration is still to run.
    settings::SettingsDatabase::open(dir / "db").delete_key("secrets.namespace_migrated");
    ASSERT_EQ(test::run_shell("gnome-keyring-daemon --replace --components=secrets >/dev/null 2>&1"), 0);

    {
        test::ChildProcess p({kProgram}, keyring_env(dir));
        auto started = read_address(p);
        ASSERT_NE(started.port, 0);
        EXPECT_EQ(test::post_ipc(started.port, started.token, "storage_status").first, 200u);
        // Answered while the read is still waiting for the keyring: a start that waited for it
        // would answer only after the read gave up and logged so, however fast the machine.
        EXPECT_EQ(p.err().find("[secrets] namespace:"), std::string::npos)
            << "the first answer waited for the locked keyring: " << p.err();
        // The one unanswered read gives up after 10 s (11 s when the cancel is not answered
        // either); nothing after it waits again.
        test::wait_until([&] { return p.err().find("[secrets] namespace:") != std::string::npos; }, test::kProgramPatience);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_EQ(test::post_ipc(started.port, started.token, "storage_status").first, 200u);
        p.signal(SIGTERM);
        ASSERT_EQ(p.wait(kProgramMs), 0);
        const std::string err = p.err();
        EXPECT_EQ(lines_with(err, "[secrets] "), 1u) << err;
        EXPECT_EQ(lines_with(err, "[secrets] namespace: apikeys.anthropic not readable: keychain unavailable: "
                                  "the Secret Service gave no answer within 10 s"),
                  1u)
            << err;
        EXPECT_NE(setting_of(dir, "secrets.namespace_migrated"), "1");
    }

    ASSERT_EQ(test::run_shell("echo -n pw | gnome-keyring-daemon --replace --unlock --components=secrets >/dev/null 2>&1"),
              0);
    {
        test::ChildProcess p({kProgram}, keyring_env(dir));
        auto started = read_address(p);
        ASSERT_NE(started.port, 0);
        test::wait_until([&] { return setting_of(dir, "secrets.namespace_migrated") == "1"; }, test::kProgramPatience);
        EXPECT_EQ(setting_of(dir, "secrets.namespace_migrated"), "1");
        EXPECT_EQ(test::post_ipc(started.port, started.token, "ai_has_anthropic_key").second, "true");
        p.signal(SIGTERM);
        ASSERT_EQ(p.wait(kProgramMs), 0);
        EXPECT_EQ(p.err().find("[secrets] "), std::string::npos) << p.err();
    }
}

// The port is free when asked for and taken by the program only later: in a network of its
// own, no test running beside it can take it in between.
TEST(Program, HonoursTheNamedPortAndRefusesABadOne) {
    MAVELIN_IN_PRIVATE_NETWORK();
    test::TempDir dir;
    auto env = browser_env(dir);
    env["MAVELIN_UI_PORT"] = free_port();
    test::ChildProcess p({kProgram}, env);
    auto started = read_address(p);
    EXPECT_EQ(std::to_string(started.port), env["MAVELIN_UI_PORT"]);
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(kProgramMs), 0);

    env["MAVELIN_UI_PORT"] = "http";
    test::ChildProcess bad({kProgram}, env);
    EXPECT_EQ(bad.wait(kProgramMs), 1);
    EXPECT_NE(bad.err().find("MAVELIN_UI_PORT is not a port number: http"), std::string::npos);

    // A port another program holds ends the start with one line in the system's words.
    asio::io_context ioc;
    asio::ip::tcp::acceptor holder(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    env["MAVELIN_UI_PORT"] = std::to_string(holder.local_endpoint().port());
    test::ChildProcess taken({kProgram}, env);
    EXPECT_EQ(taken.wait(kProgramMs), 1);
    EXPECT_NE(taken.err().find("[Mavelin v9] Front end not served: cannot listen on 127.0.0.1:" +
                               env["MAVELIN_UI_PORT"] + ": bind: Address already in use\n"),
              std::string::npos)
        << taken.err();
}

// Started with its standard output and error closed (a launcher that closes them, "2>&-" in
// a script), the program's log must not go into the next files it opens: the folder's lock
// took the first closed number, and the address line, token and all, was written into it.
TEST(Program, StartedWithItsOutputsClosedItWritesNoLogIntoItsFiles) {
    MAVELIN_IN_PRIVATE_NETWORK();
    test::TempDir dir;
    auto env = browser_env(dir);
    env["MAVELIN_UI_PORT"] = free_port();
    const std::string token(64, 'a');
    env["MAVELIN_UI_TOKEN"] = token;
    test::ChildProcess p({"sh", "-c", "exec \"$0\" </dev/null >&- 2>&-", kProgram}, env);
    const auto port = static_cast<std::uint16_t>(std::stoi(env["MAVELIN_UI_PORT"]));
    const auto answers = [&] {
        try {
            return test::post_ipc(port, token, "storage_status").first == 200;
        } catch (const std::exception&) {
            return false;  // not listening yet
        }
    };
    ASSERT_TRUE(test::wait_until(answers, test::kProgramPatience));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(kProgramMs), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find("[Mavelin v9]"), std::string::npos) << entry.path();
        EXPECT_EQ(bytes.find(token), std::string::npos) << entry.path();
    }
}

// The per-user guard's socket is shared by the whole network namespace: in one of its own,
// no other copy on the machine takes part.
TEST(Program, ASecondCopyWithoutDataDirEndsAndTheFirstRuns) {
    MAVELIN_IN_PRIVATE_NETWORK();
    test::TempDir dir;
    test::ChildProcess first({kProgram}, browser_env(dir, false));
    auto started = read_address(first);
    ASSERT_NE(started.port, 0);
    test::ChildProcess second({kProgram}, browser_env(dir, false));
    EXPECT_EQ(second.wait(kProgramMs), 0);
    EXPECT_EQ(second.out().find("Front end at"), std::string::npos);
    // Started from a terminal (an SSH session beside the desktop), the copy says why it
    // did nothing instead of ending without a word.
    EXPECT_NE(second.out().find("[Mavelin v9] Already running for this user; "), std::string::npos)
        << second.out() << second.err();
    // An empty MAVELIN_DATA_DIR names no folder: the copy is the same user's second one.
    test::ChildProcess empty({"env", "MAVELIN_DATA_DIR=", kProgram}, browser_env(dir, false));
    EXPECT_EQ(empty.wait(kProgramMs), 0);
    EXPECT_EQ(empty.out().find("Front end at"), std::string::npos) << empty.out();
    EXPECT_EQ(test::post_ipc(started.port, started.token, "storage_status").first, 200u);

    // A copy with its own database folder runs beside the first.
    test::ChildProcess third({kProgram}, browser_env(dir, true));
    auto third_started = read_address(third);
    EXPECT_NE(third_started.port, 0);
    third.signal(SIGTERM);
    first.signal(SIGTERM);
    EXPECT_EQ(third.wait(kProgramMs), 0);
    EXPECT_EQ(first.wait(kProgramMs), 0);
}

// MAVELIN_DATA_DIR lets copies run side by side, each on its own folder; two on one folder
// would share its files, so the second ends with a line that names the folder.
TEST(Program, ASecondProgramOnTheSameDataFolderEndsNamingIt) {
    test::TempDir dir;
    test::ChildProcess first({kProgram}, browser_env(dir));
    auto started = read_address(first);
    ASSERT_NE(started.port, 0);
    test::ChildProcess second({kProgram}, browser_env(dir));
    EXPECT_EQ(second.wait(kProgramMs), 1);
    EXPECT_NE(second.err().find("[Mavelin v9] Another copy of the program is using the data folder " +
                                (dir / "db").string() + "; ending."),
              std::string::npos)
        << second.err();
    EXPECT_EQ(second.out().find("Front end at"), std::string::npos);
    EXPECT_EQ(test::post_ipc(started.port, started.token, "storage_status").first, 200u);
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(kProgramMs), 0);
    // Once the first has ended, the folder is free again.
    test::ChildProcess third({kProgram}, browser_env(dir));
    EXPECT_NE(read_address(third).port, 0);
    third.signal(SIGTERM);
    EXPECT_EQ(third.wait(kProgramMs), 0);
}

namespace {

// The app_focus_events rows in order.
std::vector<std::string> app_events(const std::filesystem::path& stats_db) {
    auto c = sqlite::Connection::open(stats_db.string());
    auto st = c.prepare("SELECT event_type FROM app_focus_events ORDER BY id");
    std::vector<std::string> rows;
    while (st.step()) rows.push_back(st.text(0));
    return rows;
}

std::string integrity(const std::filesystem::path& db) {
    auto c = sqlite::Connection::open(db.string());
    auto st = c.prepare("PRAGMA integrity_check");
    return st.step() ? st.text(0) : "no answer";
}

}  // namespace

// A service manager or a terminal ends the program with SIGTERM at any moment: every time
// it ends through the exit path, with exit code 0, one "stop" row after its "start" row and
// its stores whole.
TEST(Program, EndsCleanlyOnSigtermAtAnyMoment) {
    test::TempDir dir;
    test::PulseServer pulse(dir.runtime_dir());
    auto env = browser_env(dir);
    for (const auto& [k, v] : pulse.env()) env[k] = v;
    const auto track = dir / "tone.wav";
    test::write_wav(track, {.seconds = 20});

    enum class Moment { RightAway, DuringSetup, AfterACommand, Idle, WhilePlaying };
    constexpr Moment kMoments[] = {Moment::RightAway, Moment::DuringSetup, Moment::AfterACommand, Moment::Idle,
                                   Moment::WhilePlaying};
    constexpr int kRuns = 20;
    for (int run = 0; run < kRuns; ++run) {
        const Moment moment = kMoments[run % std::size(kMoments)];
        SCOPED_TRACE(testing::Message() << "run " << run << ", moment " << static_cast<int>(moment));
        test::ChildProcess p({kProgram}, env);
        auto started = read_address(p);
        ASSERT_NE(started.port, 0);
        switch (moment) {
            case Moment::RightAway:
                break;
            case Moment::DuringSetup:
                std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * run));
                break;
            case Moment::AfterACommand:
                EXPECT_EQ(test::post_ipc(started.port, started.token, "storage_status").first, 200u);
                break;
            case Moment::Idle: std::this_thread::sleep_for(std::chrono::milliseconds(700)); break;
            case Moment::WhilePlaying: {
                auto played = test::post_ipc(started.port, started.token, "play_track",
                                             json{{"path", track.string()}}.dump());
                if (pulse.ok()) { EXPECT_EQ(played.first, 200u) << played.second; }
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                break;
            }
        }
        p.signal(SIGTERM);
        auto code = p.wait(kProgramMs);
        ASSERT_TRUE(code.has_value()) << "still running after SIGTERM";
        EXPECT_EQ(*code, 0) << p.err();

        std::vector<std::string> expected;
        for (int i = 0; i <= run; ++i) {
            expected.push_back("start");
            expected.push_back("stop");
        }
        ASSERT_EQ(app_events(dir / "db" / "stats.db"), expected);
    }
    for (const char* db : {"stats.db", "settings.db", "library.db"}) {
        if (!std::filesystem::exists(dir / "db" / db)) continue;
        EXPECT_EQ(integrity(dir / "db" / db), "ok") << db;
    }
    // No write was cut off half-way: no temporary file of an unfinished replace is left.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "db"))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

// A terminal that closes sends SIGHUP; a login manager that ends the session sends SIGTERM
// with SIGHUP right behind it. Either way the program leaves through its exit path.
TEST(Program, EndsThroughTheExitPathWhenItsTerminalOrSessionEnds) {
    struct Case {
        const char* name;
        std::vector<int> signals;
    } cases[] = {
        {"terminal closed", {SIGHUP}},
        {"session ended", {SIGTERM, SIGHUP}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::ChildProcess p({kProgram}, browser_env(dir));
        auto started = read_address(p);
        ASSERT_NE(started.port, 0);
        // Answered once set-up is done: the program runs.
        EXPECT_EQ(test::post_ipc(started.port, started.token, "storage_status").first, 200u);
        for (int sig : c.signals) p.signal(sig);
        auto code = p.wait(kProgramMs);
        ASSERT_TRUE(code.has_value()) << "still running";
        EXPECT_EQ(*code, 0) << p.err();
        EXPECT_EQ(app_events(dir / "db" / "stats.db"), (std::vector<std::string>{"start", "stop"}));
    }
}

namespace {

// How many sockets of this network namespace carry the guard's name: its listener and one
// per copy whose request it has taken and not yet answered.
int guard_sockets() {
    std::ifstream in("/proc/net/unix");
    const std::string name = "@" + shell::SingleInstance::default_name();
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0) ++n;
    return n;
}

// The running copy `first`, answering and with its statistics store at `stats_db`, told to
// end while `writer` holds that store (its end then waits on its "stop" row), and a second
// copy started meanwhile. True once the second one waits for the first, or one has ended.
bool second_started_while_first_ends(const test::TempDir& dir, test::ChildProcess& first,
                                     std::optional<test::ChildProcess>& second, sqlite::Connection& writer) {
    writer.exec("BEGIN IMMEDIATE");
    first.signal(SIGTERM);
    second.emplace(std::vector<std::string>{kProgram}, browser_env(dir, false));
    return test::wait_until(
        [&] { return guard_sockets() >= 2 || second->wait(0).has_value() || first.wait(0).has_value(); },
        test::kProgramPatience);
}

// The store of a copy started on `dir` once it answers; empty when it does not.
std::filesystem::path answering_store(const test::TempDir& dir, test::ChildProcess& first) {
    auto started = read_address(first);
    if (started.port == 0 || test::post_ipc(started.port, started.token, "storage_status").first != 200u) return {};
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
        if (e.path().filename() == "stats.db") return e.path();
    return {};
}

// A first copy started on a folder of its own, its store once it answers (empty when it
// does not), and the second copy the tests start beside it.
struct TwoCopies {
    test::TempDir dir;
    test::ChildProcess first{{kProgram}, browser_env(dir, false)};
    std::filesystem::path stats_db = answering_store(dir, first);
    std::optional<test::ChildProcess> second;
};

}  // namespace

// A copy started while the running one is on its way out (here held up writing its "stop"
// row) gets no window from it: it waits for it to be gone and starts in its place.
TEST(Program, ACopyStartedWhileTheFirstEndsStartsOnceItIsGone) {
    MAVELIN_IN_PRIVATE_NETWORK();
    TwoCopies copies;
    auto& [dir, first, stats_db, second] = copies;
    ASSERT_FALSE(stats_db.empty());
    {
        auto writer = sqlite::Connection::open(stats_db.string(), {.create = false, .pragmas = false});
        ASSERT_TRUE(second_started_while_first_ends(dir, first, second, writer));
        ASSERT_FALSE(second->wait(0).has_value()) << "the second copy ended while the first was ending";
        // The first gives up on the held store after a while; on a machine so busy that it
        // was gone before the second asked, there is nothing to see.
        if (first.wait(0).has_value()) GTEST_SKIP() << "the first copy ended before the second one asked";
        writer.exec("COMMIT");
    }
    EXPECT_EQ(first.wait(kProgramMs), std::optional<int>(0)) << first.err();
    auto second_started = read_address(*second);
    ASSERT_NE(second_started.port, 0) << second->err();
    EXPECT_EQ(test::post_ipc(second_started.port, second_started.token, "storage_status").first, 200u);
    second->signal(SIGTERM);
    EXPECT_EQ(second->wait(kProgramMs), std::optional<int>(0)) << second->err();
    // The second copy's run is recorded after the first's.
    const auto rows = app_events(stats_db);
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows.front(), "start");
    EXPECT_EQ(std::vector<std::string>(rows.end() - 2, rows.end()), (std::vector<std::string>{"start", "stop"}));
}

// A logout ends the copy on its way out and the one waiting for it alike: the waiting copy,
// told to end while it waited, ends once the first is gone instead of starting in its place.
TEST(Program, ACopyToldToEndWhileWaitingForTheFirstDoesNotStart) {
    MAVELIN_IN_PRIVATE_NETWORK();
    TwoCopies copies;
    auto& [dir, first, stats_db, second] = copies;
    ASSERT_FALSE(stats_db.empty());
    {
        auto writer = sqlite::Connection::open(stats_db.string(), {.create = false, .pragmas = false});
        ASSERT_TRUE(second_started_while_first_ends(dir, first, second, writer));
        if (first.wait(0).has_value()) GTEST_SKIP() << "the first copy ended before the second one asked";
        ASSERT_FALSE(second->wait(0).has_value()) << "the second copy ended while the first was ending";
        second->signal(SIGTERM);
        writer.exec("COMMIT");
    }
    EXPECT_EQ(first.wait(kProgramMs), std::optional<int>(0)) << first.err();
    EXPECT_EQ(second->wait(kProgramMs), std::optional<int>(0)) << second->err();
    EXPECT_EQ(second->out().find("Front end at"), std::string::npos) << second->out();
    EXPECT_EQ(app_events(stats_db), (std::vector<std::string>{"start", "stop"}));
}

// While the program restarts itself its address is free for a moment, and another local
// user's program may take it: the restarted program does not end then, and the pages that
// reconnect to the other program (showing it the old token) open no way in: the front end
// comes up at a new address with a new token.
TEST(Program, ARestartWhoseAddressWasTakenMeanwhileServesANewAddressWithANewToken) {
    MAVELIN_IN_PRIVATE_NETWORK();
    test::TempDir dir;
    test::ChildProcess p({kProgram}, browser_env(dir));
    auto first = read_address(p);
    ASSERT_NE(first.port, 0);

    // The other program binds the port the moment the old image lets it go.
    std::atomic<bool> give_up{false};
    asio::io_context ioc;
    asio::ip::tcp::acceptor holder(ioc);
    auto taken = std::async(std::launch::async, [&] {
        const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), first.port);
        while (!give_up.load()) {
            boost::system::error_code ec;
            holder.open(at.protocol(), ec);
            holder.set_option(asio::socket_base::reuse_address(true), ec);
            if (!holder.bind(at, ec) && !holder.listen(asio::socket_base::max_listen_connections, ec)) return true;
            holder.close(ec);
            std::this_thread::yield();
        }
        return false;
    });
    auto restart = ask_restart(first);
    const Started second = next_address(p);
    give_up = true;
    const bool held = taken.get();
    restart.get();
    if (!held) {
        p.signal(SIGTERM);
        p.wait(kProgramMs);
        GTEST_SKIP() << "the restarted program took its address back before the other one could";
    }
    ASSERT_NE(second.port, 0) << "the restarted program ended: " << p.err();
    EXPECT_NE(second.port, first.port);
    EXPECT_NE(second.token, first.token);
    EXPECT_NE(p.err().find("[Mavelin v9] The front end's address was taken during the restart"), std::string::npos)
        << p.err();
    EXPECT_EQ(test::post_ipc(second.port, first.token, "storage_status").first, 401u);
    EXPECT_EQ(test::post_ipc(second.port, second.token, "storage_status").first, 200u);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(kProgramMs), 0);
}

namespace {

// A NUL-separated /proc file of the child as a list of texts.
std::vector<std::string> proc_list(pid_t pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    for (std::size_t i = 0; i < bytes.size(); i = bytes.find('\0', i) + 1) out.push_back(bytes.substr(i, bytes.find('\0', i) - i));
    return out;
}

}  // namespace

// The front end stages an import and asks for a restart: the program leaves through its
// exit path (the "stop" row), starts again in the same process with the same arguments and
// environment, comes back at the same address (port and token, though no port was asked
// for), so that open pages reconnect, and applies the import.
TEST(Program, RestartGoesThroughTheExitPathAndAppliesAStagedImport) {
    test::TempDir dir;
    auto env = browser_env(dir);
    env["MAVELIN_RESTART_PROBE"] = "kept across the restart";
    test::ChildProcess p({kProgram, "--an-argument", "two words"}, env);
    auto first = read_address(p);
    ASSERT_NE(first.port, 0);
    const auto args_before = proc_list(p.pid(), "cmdline");
    const auto env_before = proc_list(p.pid(), "environ");

    // A statistics database of the store's own making, with two tracks.
    const auto source = dir / "other" / "stats.db";
    {
        auto db = stats::create_stats_database(dir / "other", {.start_maintenance = false, .build_query_structures = false});
        db->locked([](sqlite::Connection& c) {
            c.exec("INSERT INTO track_stats (path, play_count) VALUES ('/music/a.flac', 3), ('/music/b.flac', 1)");
        });
    }
    auto staged = test::post_ipc(first.port, first.token, "import_database", json{{"sourcePath", source.string()}}.dump());
    ASSERT_EQ(staged.first, 200u) << staged.second;
    auto origin = test::post_ipc(first.port, first.token, "get_db_origin");
    EXPECT_EQ(json::parse(origin.second)["imported"], false);

    // The call is never answered: the connection ends with the old image.
    auto restart = ask_restart(first);
    // The old image's set-up lines come first; the new image's address line follows.
    const Started second = next_address(p);
    ASSERT_EQ(second.port, first.port);
    EXPECT_EQ(second.token, first.token);
    EXPECT_EQ(restart.get(), 0u);
    EXPECT_EQ(proc_list(p.pid(), "cmdline"), args_before);
    // The environment as it was, plus the address handed over.
    auto env_after = proc_list(p.pid(), "environ");
    auto expected = env_before;
    expected.push_back("MAVELIN_UI_PORT=" + std::to_string(first.port));
    expected.push_back("MAVELIN_UI_TOKEN=" + first.token);
    std::sort(env_after.begin(), env_after.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(env_after, expected);

    try {
        origin = test::post_ipc(second.port, second.token, "get_db_origin");
    } catch (const std::exception& e) {
        FAIL() << e.what() << "\n" << p.out() << "\n" << p.err();
    }
    ASSERT_EQ(origin.first, 200u) << origin.second;
    auto o = json::parse(origin.second);
    EXPECT_EQ(o["imported"], true);
    EXPECT_EQ(o["track_count"], 2);
    EXPECT_FALSE(std::filesystem::exists(dir / "db" / "stats.db.import-pending"));

    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(kProgramMs), 0) << p.err();
    // The first run's "stop" went into the database that the import replaced; the new
    // database holds the second run's rows.
    EXPECT_EQ(app_events(dir / "db" / "stats.db"), (std::vector<std::string>{"start", "stop"}));
    bool replaced_has_stop = false;
    for (const auto& e : std::filesystem::directory_iterator(dir / "db")) {
        auto name = e.path().filename().string();
        if (name.starts_with("stats.db.replaced-") && !name.ends_with("-wal") && !name.ends_with("-shm"))
            replaced_has_stop = app_events(e.path()) == std::vector<std::string>{"start", "stop"};
    }
    EXPECT_TRUE(replaced_has_stop);
}

namespace {

struct PlaySession {
    bool open = true;
    double played = -1;
    int skipped = -1;
    int naturally_ended = -1;
};

// The play sessions of `path`, oldest first; read beside a running program.
std::vector<PlaySession> sessions_of(const std::filesystem::path& stats_db, const std::string& path) {
    auto c = sqlite::Connection::open(stats_db.string(), {.read_only = true, .create = false, .pragmas = false});
    auto st = c.prepare(
        "SELECT ended_at IS NULL, COALESCE(played_duration, -1), COALESCE(was_skipped, -1), "
        "COALESCE(naturally_ended, -1) FROM play_sessions WHERE path = ?1 ORDER BY id");
    st.bind(1, path);
    std::vector<PlaySession> out;
    while (st.step())
        out.push_back({st.i64(0) != 0, st.f64(1), static_cast<int>(st.i64(2)), static_cast<int>(st.i64(3))});
    return out;
}

// Plays `track` (60 s) as a page does, with its play session opened, and waits until the
// engine stands at least `seconds` into it; returns that position.
double play_with_open_session(const Started& started, const std::filesystem::path& track, double seconds) {
    auto played = test::post_ipc(started.port, started.token, "play_track", json{{"path", track.string()}}.dump());
    EXPECT_EQ(played.first, 200u) << played.second;
    auto opened = test::post_ipc(started.port, started.token, "record_play_start_full",
                                 json{{"path", track.string()}, {"title", "Tone"}, {"duration", 60.0}}.dump());
    EXPECT_EQ(opened.first, 200u) << opened.second;
    double position = 0;
    const bool reached = test::wait_until([&] {
        const auto state = json::parse(test::post_ipc(started.port, started.token, "get_player_state").second);
        position = state.value("position", 0.0);
        return position >= seconds;
    }, test::kProgramPatience, std::chrono::milliseconds(100));
    if (reached) return position;
    ADD_FAILURE() << "the engine never reached " << seconds << " s";
    return 0;
}

// The last position the program stored of its open play; 0 without one.
double stored_position(const std::filesystem::path& stats_db) {
    auto c = sqlite::Connection::open(stats_db.string(), {.read_only = true, .create = false, .pragmas = false});
    auto st = c.prepare("SELECT position FROM open_play_positions");
    return st.step() ? st.f64(0) : 0;
}

// A data folder, a sound server of its own and a 60 s track to play.
struct WithSound {
    test::TempDir dir;
    test::PulseServer pulse{dir.runtime_dir()};
    std::map<std::string, std::string> env = browser_env(dir);
    std::filesystem::path track = dir / "tone.wav";
    std::filesystem::path stats_db = dir / "db" / "stats.db";

    WithSound() {
        for (const auto& [k, v] : pulse.env()) env[k] = v;
        test::write_wav(track, {.seconds = 60});
    }
};

}  // namespace

// The program ends under a play the page opened and can no longer close: the orderly exit
// closes it with the time heard so far, as played: neither skipped nor completed.
TEST(Program, AnOrderlyExitClosesTheOpenPlayWithTheTimePlayed) {
    WithSound w;
    if (!w.pulse.ok()) GTEST_SKIP() << "no sound server";
    test::ChildProcess p({kProgram}, w.env);
    auto started = read_address(p);
    ASSERT_NE(started.port, 0);
    const double heard = play_with_open_session(started, w.track, 1.5);
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(kProgramMs), std::optional<int>(0)) << p.err();

    const auto sessions = sessions_of(w.stats_db, w.track.string());
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_FALSE(sessions[0].open);
    EXPECT_GE(sessions[0].played, heard);
    EXPECT_LT(sessions[0].played, 60);
    EXPECT_EQ(sessions[0].skipped, 0);
    EXPECT_EQ(sessions[0].naturally_ended, 0);
    EXPECT_EQ(app_events(w.stats_db), (std::vector<std::string>{"start", "stop"}));
}

// A killed program closes nothing; the next start closes the play it left open with the
// last position it stored, before its own "start" row.
TEST(Program, TheNextStartClosesAPlayAKilledProgramLeftOpen) {
    WithSound w;
    if (!w.pulse.ok()) GTEST_SKIP() << "no sound server";
    double stored = 0;
    {
        test::ChildProcess p({kProgram}, w.env);
        auto started = read_address(p);
        ASSERT_NE(started.port, 0);
        play_with_open_session(started, w.track, 0.5);
        // The position is kept now and then while the track plays.
        test::wait_until([&] { return (stored = stored_position(w.stats_db)) > 0; }, test::kProgramPatience);
        ASSERT_GT(stored, 0) << "no position was stored";
        p.signal(SIGKILL);
        ASSERT_TRUE(p.wait(kProgramMs).has_value());
    }
    auto sessions = sessions_of(w.stats_db, w.track.string());
    ASSERT_EQ(sessions.size(), 1u);
    ASSERT_TRUE(sessions[0].open);
    // One stored after the one read above is the last one, and no smaller.
    const double last = stored_position(w.stats_db);
    EXPECT_GE(last, stored);

    test::ChildProcess p({kProgram}, w.env);
    auto started = read_address(p);
    ASSERT_NE(started.port, 0);
    // Set-up goes on after the address line; its "start" row follows the closing.
    test::wait_until([&] { return app_events(w.stats_db).size() >= 2; }, test::kProgramPatience);
    ASSERT_EQ(app_events(w.stats_db), (std::vector<std::string>{"start", "start"}));
    sessions = sessions_of(w.stats_db, w.track.string());
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_FALSE(sessions[0].open) << "closed at start, not at the next exit";
    EXPECT_EQ(sessions[0].played, last);
    EXPECT_EQ(sessions[0].skipped, 0);
    EXPECT_EQ(sessions[0].naturally_ended, 0);
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(kProgramMs), std::optional<int>(0)) << p.err();
    // The killed run has no "stop" row.
    EXPECT_EQ(app_events(w.stats_db), (std::vector<std::string>{"start", "start", "stop"}));
}

namespace {

std::int64_t count_of(const std::filesystem::path& db, const char* sql) {
    auto c = sqlite::Connection::open(db.string(), {.read_only = true, .create = false, .pragmas = false});
    auto st = c.prepare(sql);
    return st.step() ? st.i64(0) : 0;
}

std::vector<std::string> library_folders(const std::filesystem::path& library_db) {
    auto c = sqlite::Connection::open(library_db.string(), {.read_only = true, .create = false, .pragmas = false});
    auto st = c.prepare("SELECT path FROM library_folders");
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
}

}  // namespace

// Tracks moved and retagged outside the program were scanned, and the program ended before
// the fingerprint pass that follows a scan had fingerprinted them (killed, logged out): a
// rescan finds every file as it was and follows with nothing, so their plays and ratings
// stayed under the old names. The next start's pass fingerprints them, and the search for
// moved tracks follows it as it follows the scan's.
TEST(Program, TracksMovedAndScannedBeforeAnEndAreRelinkedAfterTheNextStartsFingerprints) {
    test::TempDir dir;
    const auto db = dir / "db";
    const auto old_path = (dir / "old" / "track01.wav").string();
    const auto new_path = (dir / "music" / "Artist - Title.wav").string();
    std::filesystem::create_directories(dir / "old");
    std::filesystem::create_directories(dir / "music");
    test::write_tune_wav(old_path, 12, 5);
    {
        auto stats_db = stats::create_stats_database(db, {.start_maintenance = false});
        stats_db->locked([&](sqlite::Connection& c) {
            c.exec("INSERT INTO track_stats (path, play_count, rating) VALUES (" + sqlite::quote_literal(old_path) +
                   ", 7, 4)");
        });
        stats::store_fingerprint(*stats_db, old_path, stats::compute_audio_fingerprint(old_path).value());
        std::filesystem::remove(old_path);
        test::write_tune_wav(new_path, 12, 5, 44100);  // the same recording, another file
        // What the scan wrote before the program ended.
        auto library_db = library::open_library_db(db);
        test::TestApp app;
        library::ScanProgress progress(app);
        library::scan_folder_into_library(*library_db, (dir / "music").string(), {}, progress);
    }

    test::ChildProcess p({kProgram}, browser_env(dir));
    auto started = read_address(p);
    ASSERT_NE(started.port, 0);
    const std::string relinked = "SELECT COUNT(*) FROM track_stats WHERE path = " + sqlite::quote_literal(new_path) +
                                 " AND play_count = 7 AND rating = 4";
    EXPECT_TRUE(test::wait_until([&] {
        try {
            return count_of(db / "stats.db", relinked.c_str()) == 1;
        } catch (const sqlite::Error&) {
            return false;
        }
    }, test::kProgramPatience)) << p.err();
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(kProgramMs), std::optional<int>(0)) << p.err();
}

// The program ends while a folder it was asked to add is being scanned: the rows written so
// far stay, and so does their folder in the list, where a new scan completes them or the
// user takes them out again. A library of half a folder that no folder of the list held
// could be neither.
TEST(Program, AScanCutShortByTheExitLeavesItsFolderListed) {
    test::TempDir dir;
    const auto music = dir / "music";
    std::filesystem::create_directories(music);
    test::write_wav(music / "0000.wav", {.seconds = 0.05});
    constexpr int kFiles = 40000;
    for (int i = 1; i < kFiles; ++i)
        std::filesystem::create_hard_link(music / "0000.wav", music / fmt::format("{:04}.wav", i));
    const auto library_db = dir / "db" / "library.db";

    test::ChildProcess p({kProgram}, browser_env(dir));
    auto started = read_address(p);
    ASSERT_NE(started.port, 0);
    // The call ends with the program; its answer does not matter.
    auto scan = std::async(std::launch::async, [&] {
        try {
            (void)test::post_ipc(started.port, started.token, "library_add_folder_with_progress",
                                 json{{"path", music.string()}}.dump());
        } catch (const std::exception&) {
        }
    });
    // Until set-up has made the store, there is nothing to count.
    ASSERT_TRUE(test::wait_until([&] {
        try {
            return std::filesystem::exists(library_db) &&
                   count_of(library_db, "SELECT COUNT(*) FROM library_tracks") > 0;
        } catch (const sqlite::Error&) {
            return false;
        }
    }, test::kProgramPatience, std::chrono::milliseconds(5)))
        << "no part of the scan was written";
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(kProgramMs), std::optional<int>(0)) << p.err();
    scan.get();

    const auto rows = count_of(library_db, "SELECT COUNT(*) FROM library_tracks");
    if (rows == kFiles) GTEST_SKIP() << "the scan ended before the program did";
    EXPECT_GT(rows, 0);
    EXPECT_EQ(library_folders(library_db), std::vector<std::string>{music.string()});
}

// Open rows the program did not open itself (those an earlier version never closed, or a
// paired device's) are left open at its start and at its exit: no skip, no new end time, and
// the time one of them holds stays.
TEST(Program, OpenRowsItDidNotOpenOutliveItsStartAndItsExit) {
    test::TempDir dir;
    const auto stats_db = dir / "db" / "stats.db";
    {
        std::filesystem::create_directories(dir / "db");
        auto db = stats::create_stats_database(dir / "db", {.start_maintenance = false});
        db->locked([](sqlite::Connection& c) {
            c.exec(R"SQL(
                INSERT INTO track_stats (path, duration, play_count) VALUES ('/m/old.flac', 200, 2);
                INSERT INTO play_sessions (path, started_at, played_duration) VALUES
                    ('/m/old.flac', '2025-03-01T10:00:00+00:00', 150),
                    ('/m/old.flac', '2025-03-02T10:00:00+00:00', 0);
            )SQL");
        });
    }
    test::ChildProcess p({kProgram}, browser_env(dir));
    ASSERT_NE(read_address(p).port, 0);
    // The "start" row follows the closing of the program's own open plays.
    test::wait_until([&] { return !app_events(stats_db).empty(); }, test::kProgramPatience);
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(kProgramMs), std::optional<int>(0)) << p.err();
    ASSERT_EQ(app_events(stats_db), (std::vector<std::string>{"start", "stop"}));

    const auto sessions = sessions_of(stats_db, "/m/old.flac");
    ASSERT_EQ(sessions.size(), 2u);
    for (const auto& s : sessions) {
        EXPECT_TRUE(s.open);
        EXPECT_EQ(s.skipped, 0);
    }
    EXPECT_EQ(sessions[0].played, 150);
    auto c = sqlite::Connection::open(stats_db.string(), {.read_only = true, .create = false, .pragmas = false});
    EXPECT_EQ(c.query_int("SELECT skip_count FROM track_stats WHERE path = '/m/old.flac'"), 0);
}

// A crash before set-up (the engine opening the sound server, the desktop's first window,
// a copy waiting for the one before it) is logged like any other, so the next start tells
// of it: the copy here crashes while it waits for the running copy's answer.
TEST(Program, ACrashBeforeSetUpIsInTheCrashLog) {
    MAVELIN_IN_PRIVATE_NETWORK();
    test::TempDir dir;
    std::promise<void> asked;
    std::shared_ptr<shell::SecondLaunch> held;
    auto running = shell::SingleInstance::claim(shell::SingleInstance::default_name(),
                                                [&](std::shared_ptr<shell::SecondLaunch> launch) {
                                                    held = std::move(launch);
                                                    asked.set_value();
                                                });
    ASSERT_TRUE(running);
    test::ChildProcess copy({kProgram}, browser_env(dir, false));
    ASSERT_EQ(asked.get_future().wait_for(std::chrono::milliseconds(kProgramMs)), std::future_status::ready)
        << copy.err();
    copy.signal(SIGSEGV);
    EXPECT_TRUE(copy.wait(kProgramMs).has_value());
    const auto last = read_last_panic(dir / "config" / "com.mavelin.v9" / "logs");
    ASSERT_TRUE(last) << copy.err();
    EXPECT_TRUE(last->message.starts_with("fatal signal 11 (SIGSEGV)")) << last->message;
}
