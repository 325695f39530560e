/*
 * Checks which keys count as secrets, how the full key list is built, and how the credential store
 * wrappers report success, absence and outage. The key list joins a fixed part with one "peer."
 * key per paired device, whose ids are read from the "sync.peers" setting. The deletion test fills
 * the store from that same list, so a key added to it is covered there too. The tests using the
 * fixture work on its in-memory store, which they switch off to see what reaches the caller and
 * what reaches the log.
 */
#include <gtest/gtest.h>

#include "peers/peer_records.hpp"
#include "platform/secret_store.hpp"
#include "secrets_fixture.hpp"
#include "settings/secret_keys.hpp"

using namespace mavelin;
using namespace mavelin::secrets;
using test::CapturedLogs;
using test::SecretsTest;

TEST(SecretKeys, PrefixTest) {
    // The scrobbling credentials are no keys of the secret store's own (a reset leaves them)
    // but secrets all the same: the settings commands refuse them too.
    struct Case {
        const char* key;
        bool secret;
        // Refused by the settings commands, which is wider than secret: "lastfm.config" is no
        // secret key yet hidden. The scrobbler names match whole, so "lastfm.config.x" is neither.
        bool hidden;
    } cases[] = {
        {"apikeys.anthropic", true, true}, {"apikeys", false, false},          {"peer", false, false},
        {"peer.", true, true},             {"peer.abc.fallback", true, true}, {"Peer.abc", false, false},
        {"APIKEYS.x", false, false},       {"remote_api.token", true, true},  {"remote_api", false, false},
        {"subsonic_server.password", true, true}, {"source.plex.config", true, true}, {"sources.x", false, false},
        {"test-secret.x", true, true},     {"test-secret", false, false},     {"sync.peers", false, false},
        {"lastfm.config", false, true},    {"listenbrainz.token", false, true}, {"", false, false},
        {"listenbrainz.enabled", false, false}, {"lastfm.config.x", false, false},
        {" peer.x", false, false},         {"defaultVolume", false, false},
    };
    // The dot belongs to the prefix and case counts: "peer." passes with nothing after it, while
    // "peer", "Peer.abc" and " peer.x" do not.
    for (const auto& c : cases) {
        EXPECT_EQ(is_secret_key(c.key), c.secret) << c.key;
        auto r = settings::check_setting_accessible(c.key);
        EXPECT_EQ(r.ok(), !c.hidden) << c.key;
        if (c.hidden) {
            EXPECT_EQ(r.error(), std::string("Setting ") + c.key + " is not accessible here");
        }
    }
    // Holds the function to being usable in constant expressions; losing constexpr would break the
    // build here.
    static_assert(is_secret_key("peer.x") && !is_secret_key("peerx"));
}

TEST_F(SecretsTest, SecretKeysFollowThePairedDevices) {
    // Vector equality compares position as well as content, so reordering the fixed keys fails
    // this test. The deletion test below also relies on "apikeys.anthropic" being first.
    const std::vector<std::string> fixed{
        "apikeys.anthropic",     "remote_api.token",     "remote_api.tls_key",      "remote_api.tls_key.unreadable",
        "subsonic_server.password",
        "source.local.config",   "source.plex.config",   "source.jellyfin.config",  "source.emby.config",
        "source.subsonic.config", "source.lms.config",
    };
    EXPECT_EQ(secret_keys({}), fixed);

    struct Case {
        std::string peers;
        std::vector<std::string> extra;
    } cases[] = {
        {test::stored_peers({"b-2", "a-1"}), {"peer.b-2", "peer.a-1"}},
        {test::stored_peers({""}), {"peer."}},
        // A record the store cannot read whole makes the list unreadable: no keys from it.
        {R"([{"device_id":"b-2","name":"Phone"}])", {}},
        {"[]", {}},
        {"", {}},
        {"not json", {}},
        {R"({"device_id":"x"})", {}},
        {R"([{"device_id":"x"}, 5])", {}},
        {R"([{"device_id":7}])", {}},
        {R"([{"name":"no id"}])", {}},
    };
    // Device keys follow the fixed ones in stored order, unsorted: ids b-2 and a-1 give
    // "peer.b-2", then "peer.a-1". An empty id still yields the key "peer.".
    for (const auto& c : cases) {
        db.set("sync.peers", c.peers);
        auto want = fixed;
        want.insert(want.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(secret_keys(peers::paired_device_ids(db)), want) << c.peers;
        // Both readers of "sync.peers" must agree: a list that yields no ids must yield no records
        // either.
        EXPECT_EQ(peers::load_peers(db).size(), c.extra.size()) << c.peers;
    }
}

TEST_F(SecretsTest, PrimitivesAndWrappers) {
    auto missing = keychain_get("remote_api.token");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error.is_not_found());
    EXPECT_EQ(fmt_keychain_error(missing.error), "keychain entry not found");
    // The keychain_ calls for setting and deleting return an error or nothing, so false means
    // success here; store_secret and delete_secret return a result asked with ok().
    EXPECT_FALSE(keychain_delete("remote_api.token")) << "deleting a missing entry is success";
    EXPECT_TRUE(delete_secret("never.stored").ok());

    ASSERT_TRUE(store_secret("remote_api.token", "tok-1").ok());
    EXPECT_EQ(*keychain_get("remote_api.token").value, "tok-1");
    EXPECT_FALSE(keychain_get_legacy("remote_api.token").ok()) << "the older service is a namespace of its own";
    ASSERT_FALSE(keychain_set("remote_api.token", "tok-2"));
    EXPECT_EQ(*keychain_get("remote_api.token").value, "tok-2");
    ASSERT_TRUE(delete_secret("remote_api.token").ok());
    EXPECT_TRUE(keychain_get("remote_api.token").error.is_not_found());

    store->set_available(false);
    CapturedLogs logs;
    auto r = store_secret("apikeys.anthropic", "sk-secret-value");
    // Capture has to end before the assertions: an ASSERT that leaves the test early would
    // otherwise keep both streams redirected.
    logs.finish();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kStoreUnavailableText);
    // Comparing the whole text also proves that the value "sk-secret-value" is not logged. The
    // caller gets the fixed text, the log gets the cause.
    EXPECT_EQ(logs.err, "[secrets] apikeys.anthropic not saved: keychain unavailable: no Secret Service on the session bus\n");
    EXPECT_EQ(logs.out, "");
    auto d = delete_secret("apikeys.anthropic");
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), "keychain unavailable: no Secret Service on the session bus");
    // An outage must stay distinct from a missing entry, or a caller would take a stored secret
    // for one that was never set.
    EXPECT_FALSE(keychain_get("x").error.is_not_found());
}

TEST_F(SecretsTest, DeleteAllSecrets) {
    const std::vector<std::string> peer_ids{"d1"};
    // Puts twelve entries: eleven fixed keys and "peer.d1". With the two added below the store
    // holds fourteen, of which two may remain.
    for (const auto& key : secret_keys(peer_ids)) store->put(kService, key, "v");
    store->put(kService, "lastfm.config", "{}");
    store->put(kLegacyService, "remote_api.token", "old");
    ASSERT_TRUE(delete_all_secrets(peer_ids).ok());
    // Only the secret keys of the current service go; the scrobblers' entries stay.
    EXPECT_EQ(store->size(), 2u);
    EXPECT_TRUE(store->peek(kService, "lastfm.config"));
    EXPECT_TRUE(store->peek(kLegacyService, "remote_api.token"));

    store->set_available(false);
    CapturedLogs logs;
    auto r = delete_all_secrets(peer_ids);
    logs.finish();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kStoreUnavailableText);
    // Stops at the first key.
    EXPECT_EQ(logs.err, "[secrets] apikeys.anthropic not deleted: keychain unavailable: no Secret Service on the session bus\n");
}
