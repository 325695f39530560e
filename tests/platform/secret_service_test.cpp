// The credential store against a real Secret Service (support/secret_session.hpp): once
// with an unlocked gnome-keyring, once with no secrets service at all.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/secret_store.hpp"
#include "settings/secret_keys.hpp"
#include "settings/secret_migration.hpp"
#include "settings/settings_database.hpp"
#include "support/secret_session.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
using namespace mavelin::secrets;

namespace {
// Names the session kind a test needs. The tests below skip when it returns false, so an ordinary
// run of the whole suite passes over them and reaches them only through the SecretServiceStore
// tests, which start the session.
bool in_session(std::string_view kind) { return test::in_secret_session(kind); }
}  // namespace

// Starts a keyring session and hands it the pattern of the tests meant for it; their outcome comes
// back as one number, 0 for success. The skip keeps a session from starting another inside itself.
TEST(SecretServiceStore, AgainstARealKeyring) {
    if (test::in_any_secret_session()) GTEST_SKIP() << "already inside a session";
    EXPECT_EQ(test::run_in_secret_session(test::kKeyringSession, "KeyringSession.*"), 0);
}

// Uses the same session kind as the test above, so in_session("keyring") holds in both. Only the
// pattern keeps them apart: "KeyringSession.*" has to match from the start of a name and so leaves
// out "LockedKeyringSession". A separate session matters because that test locks its keyring.
TEST(SecretServiceStore, AgainstALockedKeyring) {
    if (test::in_any_secret_session()) GTEST_SKIP() << "already inside a session";
    EXPECT_EQ(test::run_in_secret_session(test::kKeyringSession, "LockedKeyringSession.*"), 0);
}

TEST(SecretServiceStore, WithoutASecretsService) {
    if (test::in_any_secret_session()) GTEST_SKIP() << "already inside a session";
    EXPECT_EQ(test::run_in_secret_session(test::kNoSecretsSession, "NoSecretServiceSession.*"), 0);
}

// Where no session bus can exist the store is absent at once, with the bus's reason, and
// said so once in the log.
TEST(SecretServiceStore, NoSessionBusIsNoStore) {
    test::TempDir dir;
    // Nothing creates "none" in the fresh folder, so connecting to this address fails with "No
    // such file or directory", the reason expected below.
    test::EnvGuard env("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "none").string()).c_str());
    auto store = make_secret_service_store();
    // Capturing starts before the first use of the store, so the log covers all three calls:
    // reachable, get and set.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(store->reachable());
    auto got = store->get("mavelin-v9", "remote_api.token");
    auto set = store->set("mavelin-v9", "remote_api.token", "tok");
    // Ends the capture before the first ASSERT, whose early return would otherwise leave stderr
    // redirected.
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(got.ok());
    EXPECT_FALSE(got.error.is_not_found());
    EXPECT_EQ(got.error.message, "Could not connect: No such file or directory");
    // set returns an optional error, so a true value means failure, the reverse of got.ok().
    ASSERT_TRUE(set);
    EXPECT_EQ(set->message, got.error.message);
    // Compares the whole log, not a part of it: a second line from get or set would fail here.
    EXPECT_EQ(log,
              "[secrets] no credential store in this run (nothing is stored): Could not connect: No such file or "
              "directory\n");
}

// ------------------------------------------------------------------ inside the keyring session

TEST(KeyringSession, EntriesLiveAndDieByServiceAndKey) {
    if (!in_session("keyring")) GTEST_SKIP() << "runs inside the keyring session";
    use_credential_store(nullptr);

    // Needs a keyring without this key. The other KeyringSession tests write different keys, so
    // their order does not matter; a new test that leaves "remote_api.token" behind would break
    // this.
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

    // Quotes, accented letters and a check mark show that a value comes back byte for byte.
    const std::string json_value = R"({"server":"https://plex.example","token":"päss wörd ✓","n":[1,2]})";
    ASSERT_TRUE(store_secret("source.plex.config", json_value).ok());
    EXPECT_EQ(keychain_get("source.plex.config").value, json_value);

    ASSERT_TRUE(delete_secret("remote_api.token").ok());
    EXPECT_TRUE(keychain_get("remote_api.token").error.is_not_found());
    EXPECT_EQ(keychain_get("source.plex.config").value, json_value) << "other entries stay";

    // Entries of the older service are found through the legacy reader only.
    auto store = make_secret_service_store();
    // keychain_set takes no service, so the older entry is written by naming kLegacyService on a
    // store directly.
    ASSERT_FALSE(store->set(kLegacyService, "lastfm.config", "legacy"));
    EXPECT_EQ(keychain_get_legacy("lastfm.config").value, "legacy");
    EXPECT_TRUE(keychain_get("lastfm.config").error.is_not_found());
}

TEST(KeyringSession, ConcurrentCallersFromSeveralThreads) {
    if (!in_session("keyring")) GTEST_SKIP() << "runs inside the keyring session";
    use_credential_store(nullptr);
    // Each thread has a key of its own, so a value read back can only differ through a mix-up
    // between callers. Thread 2 in round 3 writes "v2-3" under "peer.device-2" and must read just
    // that.
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &good] {
            std::string key = "peer.device-" + std::to_string(t);
            for (int i = 0; i < 5; ++i) {
                std::string value = "v" + std::to_string(t) + "-" + std::to_string(i);
                // A round counts only when the set reports no error and the read returns the same
                // value; a failed set is not read back.
                if (!keychain_set(key, value) && keychain_get(key).value == value) ++good;
            }
        });
    for (auto& th : threads) th.join();
    // 4 threads of 5 rounds each make 20.
    EXPECT_EQ(good.load(), 20);
}

// Covers both sources of a migration: a key kept as plain text in the settings, and an entry under
// the older service.
TEST(KeyringSession, MigrationMovesTheTrimmedKey) {
    if (!in_session("keyring")) GTEST_SKIP() << "runs inside the keyring session";
    use_credential_store(nullptr);
    test::TempDir dir;
    auto db = settings::SettingsDatabase::open(dir.path());
    db.set("apikeys.anthropic", " sk-1 ");
    ASSERT_FALSE(make_secret_service_store()->set(kLegacyService, "listenbrainz.token", "lb-old"));
    migrate_secrets(db, {});
    EXPECT_EQ(keychain_get("apikeys.anthropic").value, "sk-1");
    // Once the keyring holds the key, the plain text copy must be gone from the settings.
    EXPECT_FALSE(db.get("apikeys.anthropic"));
    EXPECT_EQ(keychain_get("listenbrainz.token").value, "lb-old");
    EXPECT_EQ(db.get("secrets.namespace_migrated"), "1");
}

// ------------------------------------------------------------------ inside the keyring session, locked

// A keyring locked with entries in it, whose unlock is refused (a dismissed prompt): its
// entries are there but out of reach, which is no "no entry" and no deletion.
TEST(LockedKeyringSession, EntriesOutOfReachAreNeitherMissingNorDeleted) {
    if (!in_session("keyring")) GTEST_SKIP() << "runs inside its own keyring session";
    use_credential_store(nullptr);
    // The entries have to be stored before lock_keyring, while the keyring still takes writes.
    ASSERT_FALSE(keychain_set("remote_api.token", "tok"));
    ASSERT_FALSE(keychain_set("apikeys.anthropic", "sk-1"));
    ASSERT_FALSE(make_secret_service_store()->set(kLegacyService, "listenbrainz.token", "lb-old"));
    test::TempDir dir;
    auto db = settings::SettingsDatabase::open(dir.path());
    test::lock_keyring();

    auto token = keychain_get("remote_api.token");
    ASSERT_FALSE(token.ok());
    EXPECT_FALSE(token.error.is_not_found()) << "a locked entry read as missing";
    EXPECT_TRUE(fmt_keychain_error(token.error).starts_with("keychain unavailable: ")) << fmt_keychain_error(token.error);
    // Relies on this session's keyring never having held "source.plex.config", which the
    // KeyringSession tests do store.
    EXPECT_TRUE(keychain_get("source.plex.config").error.is_not_found()) << "what was never stored is still missing";
    EXPECT_FALSE(keychain_get_legacy("listenbrainz.token").error.is_not_found());

    // A returned error is the right outcome here: true means the delete reported its failure.
    EXPECT_TRUE(keychain_delete("apikeys.anthropic")) << "a delete that left the entry in place succeeded";
    EXPECT_FALSE(delete_secret("remote_api.token").ok());
    EXPECT_FALSE(keychain_delete("source.plex.config")) << "deleting what was never stored is success";
    EXPECT_EQ(delete_all_secrets({}).error(), kStoreUnavailableText) << "a settings reset would leave the keys behind";

    // The older namespace's entry could not be read: the copy is tried again next start.
    migrate_secrets(db, {});
    // The marker stays unset, since setting it would end the retries with the older entry never
    // copied.
    EXPECT_FALSE(db.get(kNamespaceMigratedSetting));
}

// ------------------------------------------------------------------ inside the session without a store

TEST(NoSecretServiceSession, EveryCallIsUnavailableAndNothingIsKept) {
    if (!in_session("none")) GTEST_SKIP() << "runs inside the session without a secrets service";
    use_credential_store(nullptr);

    auto get = keychain_get("remote_api.token");
    ASSERT_FALSE(get.ok());
    EXPECT_FALSE(get.error.is_not_found());
    EXPECT_TRUE(fmt_keychain_error(get.error).starts_with("keychain unavailable: ")) << fmt_keychain_error(get.error);
    // The text must be longer than its prefix, so that a reason follows it.
    EXPECT_GT(fmt_keychain_error(get.error).size(), std::string("keychain unavailable: ").size());

    auto set = keychain_set("remote_api.token", "tok");
    ASSERT_TRUE(set);
    EXPECT_FALSE(set->is_not_found());
    EXPECT_TRUE(keychain_delete("remote_api.token"));

    auto stored = store_secret("remote_api.token", "tok");
    ASSERT_FALSE(stored.ok());
    // store_secret answers with the fixed text, while delete_secret below passes on the prefixed
    // reason.
    EXPECT_EQ(stored.error(), kStoreUnavailableText);
    auto deleted = delete_secret("remote_api.token");
    ASSERT_FALSE(deleted.ok());
    EXPECT_TRUE(deleted.error().starts_with("keychain unavailable: "));

    test::TempDir dir;
    auto db = settings::SettingsDatabase::open(dir.path());
    db.set("apikeys.anthropic", " sk-1 ");
    migrate_secrets(db, {});
    // The blanks are still there: with no store to take the key, the setting, its only copy, must
    // stay untouched.
    EXPECT_EQ(db.get("apikeys.anthropic"), " sk-1 ");
    EXPECT_FALSE(db.get("secrets.namespace_migrated"));
}
