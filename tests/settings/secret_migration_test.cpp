/*
 * Tests the two moves that bring secrets into the current service of the credential store:
 * plaintext values out of settings.db, and entries copied from the older service. A settings copy
 * may go only once the store holds the key, and the marker "secrets.namespace_migrated" is set to
 * "1" only when the copying left no key behind. Failures therefore leave their source in place and
 * a later run picks them up. The tests act out outages, refused or garbled writes and unanswered
 * reads, then often swap in a working store and run again.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "secrets_fixture.hpp"
#include "settings/secret_migration.hpp"

using namespace mavelin;
using namespace mavelin::secrets;
using test::CapturedLogs;
using test::SecretsTest;

namespace {
// Adds nothing to the fixture; it gives these tests a suite name of their own.
class MigrationTest : public SecretsTest {};
}  // namespace

TEST_F(MigrationTest, LanguageModelKeyIsTrimmedIntoTheStore) {
    db.set("apikeys.anthropic", " sk-1 ");
    CapturedLogs logs;
    migrate_plaintext_secrets(db);
    logs.finish();
    EXPECT_EQ(current("apikeys.anthropic"), "sk-1");
    EXPECT_FALSE(setting("apikeys.anthropic"));
    // A clean move is silent on both streams.
    EXPECT_EQ(logs.err, "");
    EXPECT_EQ(logs.out, "");

    // Blanks only: deleted without touching the store.
    store = std::make_shared<MemoryCredentialStore>();
    // The fixture's current() reads the member while the migration uses the registered store, so a
    // replaced store must be registered again or the two would look at different ones.
    use_credential_store(store);
    db.set("apikeys.anthropic", " \t\n");
    migrate_plaintext_secrets(db);
    EXPECT_FALSE(setting("apikeys.anthropic"));
    EXPECT_EQ(store->size(), 0u);
}

TEST_F(MigrationTest, WithoutAStoreEverySettingsCopyStays) {
    // The blanks matter: after the failed run the setting must still be " sk-1 ", so trimming
    // applies to what is stored and is not written back.
    db.set("apikeys.anthropic", " sk-1 ");
    db.set("remote_api.config", R"({"enabled":true,"token":"tok-9"})");
    db.set("source.plex.config", R"({"token":"plex-secret"})");
    db.set("peer.dev1.fallback", "peer-token");
    store->set_available(false);

    CapturedLogs logs;
    migrate_secrets(db, {});
    logs.finish();

    EXPECT_EQ(setting("apikeys.anthropic"), " sk-1 ");
    EXPECT_EQ(setting("remote_api.config"), R"({"enabled":true,"token":"tok-9"})");
    EXPECT_EQ(setting("source.plex.config"), R"({"token":"plex-secret"})");
    EXPECT_EQ(setting("peer.dev1.fallback"), "peer-token");
    EXPECT_NE(setting("secrets.namespace_migrated"), "1");
    // Searched as fragments, so order and further lines are free. With the store unavailable the
    // run goes on past the first key and reports each of these, unlike the unanswered store
    // further down, which ends it.
    for (const char* line : {
             "[secrets] apikeys.anthropic not saved: keychain unavailable: ",
             "[secrets] migration: apikeys.anthropic stays in settings.db until the keychain is available\n",
             "[secrets] migration: remote_api.token stays in settings.db until the keychain is available\n",
             "[secrets] migration: source.plex.config stays in settings.db until the keychain is available\n",
             "[secrets] migration: peer.dev1 stays in settings.db until the keychain is available\n",
             "[secrets] namespace: apikeys.anthropic not readable: keychain unavailable: ",
             "[secrets] namespace: listenbrainz.enabled not readable: keychain unavailable: ",
         })
        EXPECT_NE(logs.err.find(line), std::string::npos) << line << "\n---\n" << logs.err;
    // Log lines may name the key but must not carry its value.
    for (const char* secret : {"sk-1", "tok-9", "plex-secret", "peer-token"})
        EXPECT_EQ((logs.err + logs.out).find(secret), std::string::npos) << secret << " reached a log line";

    // Once the store answers, the next start moves everything.
    store->set_available(true);
    // No paired devices are passed, yet "peer.dev1.fallback" moves: such entries are found among
    // the settings themselves, not through the device list.
    migrate_secrets(db, {});
    EXPECT_EQ(current("apikeys.anthropic"), "sk-1");
    EXPECT_EQ(current("remote_api.token"), "tok-9");
    EXPECT_EQ(current("source.plex.config"), R"({"token":"plex-secret"})");
    EXPECT_EQ(current("peer.dev1"), "peer-token");
    EXPECT_FALSE(setting("apikeys.anthropic"));
    // A secret inside a JSON setting is blanked and its neighbours stay, whereas a setting that is
    // a secret as a whole is deleted.
    EXPECT_EQ(setting("remote_api.config"), R"({"enabled":true,"token":""})");
    EXPECT_FALSE(setting("source.plex.config"));
    EXPECT_FALSE(setting("peer.dev1.fallback"));
    EXPECT_EQ(setting("secrets.namespace_migrated"), "1");
    // No value of a secret is left anywhere in the settings.
    for (const auto& [key, value] : db.get_all())
        for (const char* secret : {"sk-1", "tok-9", "plex-secret", "peer-token"})
            EXPECT_EQ(value.find(secret), std::string::npos) << key;
}

TEST_F(MigrationTest, JsonMembersMoveAndStayEmpty) {
    // The members around the token, with their order and the null, must survive the rewrite, as
    // the result is compared as text.
    db.set("remote_api.config", R"({"port":4533,"token":"t0k","allow":["a"],"z":null})");
    db.set("remote_api.tls", R"({"cert_der":"CERT","key_der":"KEY"})");
    db.set("subsonic_server.config", R"({"user":"u","password":""})");
    migrate_plaintext_secrets(db);
    EXPECT_EQ(current("remote_api.token"), "t0k");
    EXPECT_EQ(setting("remote_api.config"), R"({"port":4533,"token":"","allow":["a"],"z":null})");
    EXPECT_EQ(current("remote_api.tls_key"), "KEY");
    EXPECT_EQ(setting("remote_api.tls"), R"({"cert_der":"CERT","key_der":""})");
    // An empty member is left alone and nothing is stored.
    EXPECT_EQ(setting("subsonic_server.config"), R"({"user":"u","password":""})");
    EXPECT_FALSE(current("subsonic_server.password"));

    // A second run finds nothing to do.
    store->put(kService, "remote_api.token", "rotated");
    migrate_plaintext_secrets(db);
    EXPECT_EQ(current("remote_api.token"), "rotated");

    // Members that are missing, not text, or a setting that is not JSON: unchanged.
    for (const char* value : {R"({"port":1})", R"({"token":42})", R"({"token":null})", "not json", R"(["token"])"}) {
        db.set("remote_api.config", value);
        // Clears the "rotated" entry left from above; otherwise the check that nothing was stored
        // would fail for a reason unrelated to the value.
        store->remove(kService, "remote_api.token");
        migrate_secret_field(db, "remote_api.config", "token", "remote_api.token");
        EXPECT_EQ(setting("remote_api.config"), value);
        EXPECT_FALSE(current("remote_api.token")) << value;
    }
}

TEST_F(MigrationTest, FallbackAndSourceEntries) {
    struct Case {
        const char* setting;
        const char* value;
        // The credential key is the setting name without ".fallback", so "peer.abc.fallback"
        // becomes "peer.abc"; a source config keeps its full name.
        const char* credential;  // null: left alone
        bool deleted;
    } cases[] = {
        {"peer.abc.fallback", "tok-abc", "peer.abc", true},
        {"peer..fallback", "tok-empty-id", "peer.", true},   // 14 characters, empty device id
        {"peer.fallback", "tok-13", nullptr, false},         // the dots overlap: not a fallback entry
        {"peer.x.fallback", "", nullptr, true},              // empty: deleted, nothing stored
        {"source.jellyfin.config", R"({"pw":"j"})", "source.jellyfin.config", true},
        {"source.jellyfin.state", "s", nullptr, false},
        {"peer.abc", "not a fallback", nullptr, false},
    };
    // All rows are present for one single run, so "peer.abc" exists as a setting that stays and
    // also as the credential made from its fallback entry.
    for (const auto& c : cases) db.set(c.setting, c.value);
    migrate_plaintext_secrets(db);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        EXPECT_EQ(setting(c.setting).has_value(), !c.deleted);
        if (c.credential) {
            EXPECT_EQ(current(c.credential), c.value);
        }
    }
    // Catches anything stored for the rows with a null credential, which the loop does not check:
    // only "peer.abc", "peer." and "source.jellyfin.config" may exist.
    EXPECT_EQ(store->size(), 3u);
}

TEST_F(MigrationTest, VerifiedStore) {
    // Already held with another value: the store wins and the copy may go.
    store->put(kService, "peer.d", "newer");
    CapturedLogs logs;
    // True means the plaintext copy may be removed, not that this value was written: "older" is
    // dropped in favour of the "newer" already held.
    EXPECT_TRUE(store_secret_verified("peer.d", "older"));
    logs.finish();
    EXPECT_EQ(current("peer.d"), "newer");
    EXPECT_EQ(logs.err, "[secrets] migration: peer.d already in the keychain, dropping the plaintext copy\n");

    // Stored but not read back equal.
    store->garble_writes(true);
    CapturedLogs garbled;
    // A write that reports success is not enough; the value is read back and compared before the
    // settings copy is given up.
    EXPECT_FALSE(store_secret_verified("peer.e", "value"));
    garbled.finish();
    EXPECT_EQ(garbled.err, "[secrets] migration: peer.e did not read back, stays in settings.db\n");

    // Garbling is switched off first so that the refused write alone causes the next failure.
    store->garble_writes(false);
    store->refuse_writes(true);
    db.set("peer.f.fallback", "value-f");
    migrate_plaintext_secrets(db);
    EXPECT_EQ(setting("peer.f.fallback"), "value-f");
}

TEST_F(MigrationTest, NamespaceCopiesFromTheOlderServiceOnce) {
    const std::vector<std::string> peer_ids{"p1"};
    store->put(kLegacyService, "remote_api.token", "old-token");
    store->put(kLegacyService, "peer.p1", "old-peer");
    store->put(kLegacyService, "lastfm.config", "{\"s\":1}");
    store->put(kLegacyService, "apikeys.anthropic", "legacy-key");
    // Present in both services: the current entry wins, and the expected output below has no line
    // for this key.
    store->put(kService, "apikeys.anthropic", "current-key");

    CapturedLogs logs;
    migrate_secrets_namespace(db, peer_ids);
    logs.finish();
    EXPECT_EQ(current("remote_api.token"), "old-token");
    EXPECT_EQ(current("peer.p1"), "old-peer");
    EXPECT_EQ(current("lastfm.config"), "{\"s\":1}");
    EXPECT_EQ(current("apikeys.anthropic"), "current-key");
    EXPECT_EQ(store->peek(kLegacyService, "remote_api.token"), "old-token") << "legacy entries are never changed";
    EXPECT_EQ(setting("secrets.namespace_migrated"), "1");
    // The exact text also fixes the order: the secret keys with the device's key come before the
    // scrobblers' entries.
    EXPECT_EQ(logs.out,
              "[secrets] namespace: remote_api.token copied from the shared service\n"
              "[secrets] namespace: peer.p1 copied from the shared service\n"
              "[secrets] namespace: lastfm.config copied from the shared service\n");
    EXPECT_EQ(logs.err, "");

    // Done: a new legacy entry is not looked at any more.
    store->put(kLegacyService, "listenbrainz.token", "lb");
    // The marker set by the first run stops this one before it copies the new entry.
    migrate_secrets_namespace(db, {});
    EXPECT_FALSE(current("listenbrainz.token"));

    // Only exactly "1" counts as done.
    for (const char* marker : {"true", " 1", "1 ", ""}) {
        db.set("secrets.namespace_migrated", marker);
        // Each pass needs the entry gone, or the copy made for the previous marker would satisfy
        // the check.
        store->remove(kService, "listenbrainz.token");
        migrate_secrets_namespace(db, {});
        EXPECT_EQ(current("listenbrainz.token"), "lb") << "marker '" << marker << "'";
        EXPECT_EQ(setting("secrets.namespace_migrated"), "1");
    }
}

TEST_F(MigrationTest, NamespaceStaysPendingUntilEveryKeyCopied) {
    store->put(kLegacyService, "remote_api.token", "old-token");
    store->put(kLegacyService, "subsonic_server.password", "old-pw");
    // One unreadable key must not hold back the others: "remote_api.token" is still copied, but
    // the marker stays unset.
    store->make_unreadable("subsonic_server.password");

    CapturedLogs logs;
    migrate_secrets_namespace(db, {});
    logs.finish();
    EXPECT_EQ(current("remote_api.token"), "old-token");
    EXPECT_FALSE(setting("secrets.namespace_migrated"));
    EXPECT_NE(logs.err.find("[secrets] namespace: subsonic_server.password not readable: keychain unavailable: "),
              std::string::npos)
        << logs.err;

    // Next start: the key already copied is not logged again, the rest is copied.
    auto fixed = std::make_shared<MemoryCredentialStore>();
    // Rebuilds the state the first run left, with the token in both services, but with the
    // password readable now.
    fixed->put(kService, "remote_api.token", "old-token");
    fixed->put(kLegacyService, "remote_api.token", "old-token");
    fixed->put(kLegacyService, "subsonic_server.password", "old-pw");
    use_credential_store(fixed);
    CapturedLogs second;
    migrate_secrets_namespace(db, {});
    second.finish();
    EXPECT_EQ(second.out, "[secrets] namespace: subsonic_server.password copied from the shared service\n");
    EXPECT_EQ(setting("secrets.namespace_migrated"), "1");

    // A copy that does not read back keeps the migration pending.
    db.delete_key("secrets.namespace_migrated");
    auto garbling = std::make_shared<MemoryCredentialStore>();
    // Not a secret key by the prefix test, yet part of the namespace copy, which covers the
    // scrobblers' entries as well.
    garbling->put(kLegacyService, "listenbrainz.enabled", "true");
    garbling->garble_writes(true);
    use_credential_store(garbling);
    CapturedLogs third;
    migrate_secrets_namespace(db, {});
    third.finish();
    EXPECT_EQ(third.err, "[secrets] namespace: listenbrainz.enabled not copied, next start tries again\n");
    EXPECT_FALSE(setting("secrets.namespace_migrated"));
}

// A keyring that waits for its unlock: the first unanswered key ends the run with one
// line; nothing after it is tried, nothing leaves settings.db, and the next start with an
// answering store completes it.
TEST_F(MigrationTest, AnUnansweredStoreEndsTheRunWithOneLine) {
    store->put(kService, "apikeys.anthropic", "sk-kept");
    store->put(kLegacyService, "subsonic_server.password", "old-pw");
    // This key is first in the list, so the run ends before it reaches the password or the token
    // in the settings.
    store->make_unanswered("apikeys.anthropic");
    db.set("remote_api.config", R"({"enabled":true,"token":"tok-9"})");

    CapturedLogs logs;
    migrate_secrets(db, {});
    logs.finish();
    // The exact comparison proves the single line: the plaintext move would have added one for
    // "remote_api.token" had it been tried.
    EXPECT_EQ(logs.err, "[secrets] namespace: apikeys.anthropic not readable: keychain unavailable: no answer\n");
    EXPECT_EQ(logs.out, "");
    EXPECT_EQ(store->peek(kService, "subsonic_server.password"), std::nullopt);
    EXPECT_EQ(setting("remote_api.config"), R"({"enabled":true,"token":"tok-9"})");
    EXPECT_FALSE(setting("secrets.namespace_migrated"));

    auto unlocked = std::make_shared<MemoryCredentialStore>();
    unlocked->put(kService, "apikeys.anthropic", "sk-kept");
    unlocked->put(kLegacyService, "subsonic_server.password", "old-pw");
    use_credential_store(unlocked);
    // One run now does both: the password is copied from the older service and the token is moved
    // out of the settings.
    migrate_secrets(db, {});
    EXPECT_EQ(unlocked->peek(kService, "subsonic_server.password"), "old-pw");
    EXPECT_EQ(unlocked->peek(kService, "remote_api.token"), "tok-9");
    EXPECT_EQ(setting("secrets.namespace_migrated"), "1");
}

TEST_F(MigrationTest, MovedSecretsLeaveNoCopyInTheSettingsFile) {
    // Distinctive strings, because they are searched for in the raw bytes of the file, where a
    // short value could turn up by chance.
    const char* values[] = {"sk-plain-5531", "tok-field-5532", "plex-conf-5533", "peer-fallback-5534"};
    db.set("apikeys.anthropic", values[0]);
    db.set("remote_api.config", std::string(R"({"token":")") + values[1] + R"("})");
    // Not JSON, and moved all the same: a source config goes to the store as a whole.
    db.set("source.plex.config", values[2]);
    db.set("peer.dev1.fallback", values[3]);
    CapturedLogs logs;
    migrate_plaintext_secrets(db);
    logs.finish();
    // Shows that a move took place; the byte search alone would also pass if the values had never
    // been written.
    EXPECT_EQ(current("peer.dev1"), values[3]);

    auto file = dir / "settings.db";
    {
        auto other = sqlite::Connection::open(file.string());
        // Recent writes may still sit in SQLite's write-ahead log. The checkpoint carries them
        // into the main file and cuts the log to zero length, so the search sees the settled
        // state.
        other.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    // Reads bytes rather than rows, since SQLite can leave deleted content in free space of its
    // pages where a query no longer finds it.
    std::string bytes = test::read_file(file);
    // The fixture's connection is still open, so a log file may exist; it is searched too in case
    // the checkpoint could not empty it.
    if (std::filesystem::exists(file.string() + "-wal")) bytes += test::read_file(file.string() + "-wal");
    for (const char* v : values) EXPECT_EQ(bytes.find(v), std::string::npos) << v;
}
