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
#include "support/secret_session.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
using namespace mavelin::secrets;

namespace {

bool in_session(std::string_view kind) { return test::in_secret_session(kind); }
int run_in_session(const std::string& kind, const std::string& filter) { return test::run_in_secret_session(kind, filter); }

}  // namespace

TEST(SecretServiceStore, AgainstARealKeyring) {
    if (test::in_any_secret_session()) GTEST_SKIP() << "already inside a session";
    EXPECT_EQ(run_in_session("keyring", "KeyringSession.*"), 0);
}

TEST(SecretServiceStore, WithoutASecretsService) {
    if (test::in_any_secret_session()) GTEST_SKIP() << "already inside a session";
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
