// The credential store against a real Secret Service. The outer tests re-run this program
// on a private session bus (dbus-run-session) with HOME in a temporary folder: once with an
// unlocked gnome-keyring, once with no secrets service at all. The inner tests skip unless
// they run inside such a session.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/secret_store.hpp"
#include "settings/secret_migration.hpp"
#include "settings/settings_database.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
using namespace mavelin::secrets;

namespace {

constexpr const char* kSessionVar = "MAVELIN_TEST_SECRET_SESSION";

bool in_session(std::string_view kind) {
    const char* v = std::getenv(kSessionVar);
    return v && kind == v;
}

// Re-runs this test program on a private bus; returns its exit status.
int run_in_session(const std::string& kind, const std::string& filter) {
    test::TempDir home;
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string start = kind == "keyring"
                            ? "echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 90; "
                            : "";
    std::string script = start + "exec \"$0\" --gtest_filter=" + filter;
    // The session bus of the system would start a keyring on demand; without one, the bus
    // gets a configuration that knows no services at all.
    std::string config = (home / "session.conf").string();
    test::write_file(config, R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    std::string config_arg = "--config-file=" + config;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HOME", home.str().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", home.str().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        ::setenv(kSessionVar, kind.c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("DISPLAY");
        if (kind == "keyring")
            ::execlp("timeout", "timeout", "120", "dbus-run-session", "--", "sh", "-c", script.c_str(), self.c_str(),
                     static_cast<char*>(nullptr));
        else
            ::execlp("timeout", "timeout", "120", "dbus-run-session", config_arg.c_str(), "--", "sh", "-c",
                     script.c_str(), self.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(SecretServiceStore, AgainstARealKeyring) {
    if (std::getenv(kSessionVar)) GTEST_SKIP() << "already inside a session";
    EXPECT_EQ(run_in_session("keyring", "KeyringSession.*"), 0);
}

TEST(SecretServiceStore, WithoutASecretsService) {
    if (std::getenv(kSessionVar)) GTEST_SKIP() << "already inside a session";
    EXPECT_EQ(run_in_session("none", "NoSecretServiceSession.*"), 0);
}

// ------------------------------------------------------------------ inside the keyring session

TEST(KeyringSession, EntriesLiveAndDieByServiceAndKey) {
    if (!in_session("keyring")) GTEST_SKIP() << "runs inside the keyring session";
    use_credential_store(nullptr);

    auto missing = keychain_get("remote_api.token");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error.is_not_found()) << fmt_keychain_error(missing.error);
    EXPECT_FALSE(keychain_delete("remote_api.token")) << "deleting a missing entry is success";

    ASSERT_FALSE(keychain_set("remote_api.token", "tok-1"));
    EXPECT_EQ(keychain_get("remote_api.token").value, "tok-1");
    ASSERT_FALSE(keychain_set("remote_api.token", "tok-2")) << "set replaces";
    EXPECT_EQ(keychain_get("remote_api.token").value, "tok-2");

    // The same key in the older service is another entry, and a key is not a prefix match.
    EXPECT_TRUE(keychain_get_legacy("remote_api.token").error.is_not_found());
    EXPECT_TRUE(keychain_get("remote_api.tok").error.is_not_found());

    const std::string json_value = R"({"server":"https://plex.example","token":"päss wörd ✓","n":[1,2]})";
    ASSERT_TRUE(store_secret("source.plex.config", json_value).ok());
    EXPECT_EQ(keychain_get("source.plex.config").value, json_value);

    ASSERT_TRUE(delete_secret("remote_api.token").ok());
    EXPECT_TRUE(keychain_get("remote_api.token").error.is_not_found());
    EXPECT_EQ(keychain_get("source.plex.config").value, json_value) << "other entries stay";

    // Entries of the older service are found through the legacy reader only.
    auto store = make_secret_service_store();
    ASSERT_FALSE(store->set(kLegacyService, "lastfm.config", "legacy"));
    EXPECT_EQ(keychain_get_legacy("lastfm.config").value, "legacy");
    EXPECT_TRUE(keychain_get("lastfm.config").error.is_not_found());
}

TEST(KeyringSession, ConcurrentCallersFromSeveralThreads) {
    if (!in_session("keyring")) GTEST_SKIP() << "runs inside the keyring session";
    use_credential_store(nullptr);
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &good] {
            std::string key = "peer.device-" + std::to_string(t);
            for (int i = 0; i < 5; ++i) {
                std::string value = "v" + std::to_string(t) + "-" + std::to_string(i);
                if (!keychain_set(key, value) && keychain_get(key).value == value) ++good;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 20);
}

TEST(KeyringSession, MigrationMovesTheTrimmedKey) {
    if (!in_session("keyring")) GTEST_SKIP() << "runs inside the keyring session";
    use_credential_store(nullptr);
    test::TempDir dir;
    auto db = settings::SettingsDatabase::open(dir.path());
    db.set("apikeys.anthropic", " sk-1 ");
    ASSERT_FALSE(make_secret_service_store()->set(kLegacyService, "listenbrainz.token", "lb-old"));
    migrate_secrets(db, {});
    EXPECT_EQ(keychain_get("apikeys.anthropic").value, "sk-1");
    EXPECT_FALSE(db.get("apikeys.anthropic"));
    EXPECT_EQ(keychain_get("listenbrainz.token").value, "lb-old");
    EXPECT_EQ(db.get("secrets.namespace_migrated"), "1");
}

// ------------------------------------------------------------------ inside the session without a store

TEST(NoSecretServiceSession, EveryCallIsUnavailableAndNothingIsKept) {
    if (!in_session("none")) GTEST_SKIP() << "runs inside the session without a secrets service";
    use_credential_store(nullptr);

    auto get = keychain_get("remote_api.token");
    ASSERT_FALSE(get.ok());
    EXPECT_FALSE(get.error.is_not_found());
    EXPECT_TRUE(fmt_keychain_error(get.error).starts_with("keychain unavailable: ")) << fmt_keychain_error(get.error);
    EXPECT_GT(fmt_keychain_error(get.error).size(), std::string("keychain unavailable: ").size());

    auto set = keychain_set("remote_api.token", "tok");
    ASSERT_TRUE(set);
    EXPECT_FALSE(set->is_not_found());
    EXPECT_TRUE(keychain_delete("remote_api.token"));

    auto stored = store_secret("remote_api.token", "tok");
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error(), kStoreUnavailableText);
    auto deleted = delete_secret("remote_api.token");
    ASSERT_FALSE(deleted.ok());
    EXPECT_TRUE(deleted.error().starts_with("keychain unavailable: "));

    test::TempDir dir;
    auto db = settings::SettingsDatabase::open(dir.path());
    db.set("apikeys.anthropic", " sk-1 ");
    migrate_secrets(db, {});
    EXPECT_EQ(db.get("apikeys.anthropic"), " sk-1 ");
    EXPECT_FALSE(db.get("secrets.namespace_migrated"));
}
