#include <gtest/gtest.h>

#include "secrets_fixture.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "platform/secret_store.hpp"
#include "server/lan_server.hpp"
#include "server/lan_setup.hpp"
#include "server/ws_hub.hpp"
#include "settings/settings_database.hpp"
#include "settings/secret_migration.hpp"
#include "settings/settings_reset.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

using namespace mavelin;
using test::invoke;

namespace {
struct Fixture {
    test::TempDir dir;
    test::TestApp app;
    std::shared_ptr<settings::SettingsDatabase> db;
    std::shared_ptr<server::LanServer> lan;
    std::shared_ptr<settings::SettingsResetHooks> reset_hooks = std::make_shared<settings::SettingsResetHooks>();
    Fixture() {
        db = std::make_shared<settings::SettingsDatabase>(settings::SettingsDatabase::open(dir.path()));
        app.state().manage(db);
        // Never started here: a reset finds nothing to stop and nothing that needs it.
        lan = std::make_shared<server::LanServer>(db, std::make_shared<server::WsHub>(), server::LanHooks{});
        app.state().manage(lan);
        reset_hooks->add(server::lan_reset_hook(lan));
        app.state().manage(reset_hooks);
    }
};
}  // namespace

TEST(SettingsCommands, SecretKeysAreRefusedAndNeverListed) {
    Fixture f;
    f.db->set("source.plex.config", "old plaintext");
    for (const char* key : {"peer.", "apikeys.anthropic", "source.x", "test-secret.k"}) {
        EXPECT_EQ(invoke(f.app, "get_setting", json{{"key", key}}).error(),
                  std::string("Setting ") + key + " is not accessible here");
        EXPECT_FALSE(invoke(f.app, "save_setting", json{{"key", key}, {"value", "v"}}).ok);
    }
    EXPECT_EQ(invoke(f.app, "get_setting", json{{"key", "Peer.x"}}).text, "null");  // case matters
    auto all = invoke(f.app, "get_all_settings").value();
    EXPECT_FALSE(all.contains("source.plex.config"));
    EXPECT_EQ(all["language"], "de");
}

// The scrobbling credentials live in the credential store, but a settings file of an earlier
// version may still hold them in the clear: they are neither listed nor read nor written
// through the settings commands, and the switch beside them stays a setting like any other.
TEST(SettingsCommands, ScrobblingCredentialsLeftInTheSettingsFileStayHidden) {
    Fixture f;
    f.db->set("lastfm.config", R"({"api_key":"k","api_secret":"s3cr3t","session_key":"sk-4711"})");
    f.db->set("listenbrainz.token", "lb-token-0815");
    f.db->set("listenbrainz.enabled", "1");
    for (const char* key : {"lastfm.config", "listenbrainz.token"}) {
        EXPECT_EQ(invoke(f.app, "get_setting", json{{"key", key}}).error(),
                  std::string("Setting ") + key + " is not accessible here");
        EXPECT_FALSE(invoke(f.app, "save_setting", json{{"key", key}, {"value", "v"}}).ok);
        EXPECT_FALSE(invoke(f.app, "save_settings", json{{"settings", {{"defaultVolume", "0.5"}, {key, "v"}}}}).ok);
    }
    const auto listed = invoke(f.app, "get_all_settings");
    ASSERT_TRUE(listed.ok);
    for (const char* secret : {"s3cr3t", "sk-4711", "lb-token-0815"})
        EXPECT_EQ(listed.text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(listed.value()["listenbrainz.enabled"], "1");
    EXPECT_NE(f.db->get_or_none("defaultVolume"), std::optional<std::string>("0.5"));  // the batches wrote nothing
    EXPECT_EQ(f.db->get_or_none("listenbrainz.token"), std::optional<std::string>("lb-token-0815"));
}

TEST(SettingsCommands, BatchWithOneSecretWritesNothing) {
    Fixture f;
    json batch = json::object();
    for (int i = 0; i < 10; ++i) batch["k" + std::to_string(i)] = "v";
    batch["remote_api.token"] = "t";
    EXPECT_EQ(invoke(f.app, "save_settings", json{{"settings", batch}}).error(),
              "Setting remote_api.token is not accessible here");
    EXPECT_EQ(f.db->get("k0"), std::nullopt);
    batch.erase("remote_api.token");
    EXPECT_EQ(invoke(f.app, "save_settings", json{{"settings", batch}}).text, "null");
    EXPECT_EQ(invoke(f.app, "get_setting", json{{"key", "k9"}}).value(), "v");
    EXPECT_EQ(invoke(f.app, "save_settings", json{{"settings", json::object()}}).text, "null");
    EXPECT_FALSE(invoke(f.app, "save_settings", json{{"settings", {{"a", 1}}}}).ok);  // values are texts
}

TEST(SettingsCommands, ABatchWhoseLastPairFailsWritesNothing) {
    Fixture f;
    sqlite::Connection::open((f.dir / "settings.db").string())
        .exec("CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = 'zz' "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto answer = invoke(f.app, "save_settings", json{{"settings", {{"a", "1"}, {"b", "2"}, {"zz", "3"}}}});
    EXPECT_EQ(answer.error(), "Failed to save settings: refused");
    EXPECT_EQ(f.db->get("a"), std::nullopt);
    EXPECT_EQ(f.db->get("b"), std::nullopt);
}

// The areas' own steps run once the defaults stand, in order; one that fails is logged and
// the rest still run, and the reset itself stands.
TEST(SettingsCommands, ResetRunsTheAreasHooksAfterTheDefaultsStand) {
    Fixture f;
    auto store = std::make_shared<secrets::MemoryCredentialStore>();
    secrets::use_credential_store(store);
    f.db->set("language", "en");
    std::vector<std::string> seen;
    f.reset_hooks->add({.secret_owners = [](const settings::SettingsDatabase&) -> std::vector<std::string> {
                            throw std::runtime_error("unreadable");
                        },
                        .after_reset = [&] {
                            seen.push_back("first:" + f.db->get("language").value_or(""));
                            throw std::runtime_error("failed");
                        }});
    f.reset_hooks->add({.secret_owners = [](const settings::SettingsDatabase&) { return std::vector<std::string>{"d9"}; },
                        .after_reset = [&] { seen.push_back("second"); }});
    store->put(secrets::kService, "peer.d9", "s");

    EXPECT_EQ(invoke(f.app, "reset_settings").text, "null");
    EXPECT_EQ(seen, (std::vector<std::string>{"first:de", "second"}));
    EXPECT_FALSE(store->peek(secrets::kService, "peer.d9"));
    secrets::use_credential_store(nullptr);
}

TEST(SettingsCommands, ResetRemovesSecretsKeepsTheDeviceIdAndMarksTheMigration) {
    Fixture f;
    auto store = std::make_shared<secrets::MemoryCredentialStore>();
    secrets::use_credential_store(store);
    f.db->set("sync.device_id", "dev-1");
    f.db->set("sync.peers", test::stored_peers({"d1"}));
    f.db->set("language", "en");
    f.db->set("custom.key", "x");
    for (const char* key : {"apikeys.anthropic", "source.plex.config", "peer.d1"}) store->put(secrets::kService, key, "s");
    store->put(secrets::kService, "lastfm.config", "{}");

    EXPECT_EQ(invoke(f.app, "reset_settings").text, "null");
    EXPECT_EQ(invoke(f.app, "get_setting", json{{"key", "sync.device_id"}}).value(), "dev-1");
    EXPECT_EQ(invoke(f.app, "get_setting", json{{"key", "secrets.namespace_migrated"}}).value(), "1");
    EXPECT_EQ(f.db->get("language"), "de");
    EXPECT_EQ(f.db->get("custom.key"), std::nullopt);
    EXPECT_EQ(f.db->get("sync.peers"), std::nullopt);
    EXPECT_EQ(f.db->get_all().size(), settings::kDefaultSettings.size() + 2);
    // The paired device's secret went too; the scrobbler's configuration is no secret key.
    EXPECT_EQ(store->size(), 1u);
    EXPECT_TRUE(store->peek(secrets::kService, "lastfm.config"));

    // Without a credential store nothing of settings.db changes.
    f.db->set("language", "en");
    store->set_available(false);
    EXPECT_EQ(invoke(f.app, "reset_settings").error(),
              "Einstellungen nicht zurückgesetzt: " + std::string(secrets::kStoreUnavailableText));
    EXPECT_EQ(f.db->get("language"), "en");
    secrets::use_credential_store(nullptr);
}

// The reset and its mark that nothing of the older credential namespace is to come back
// stand or fall together: a reset whose mark is not written (a full disk, a stop between the
// two) would have the next start copy the older namespace's keys in again, the very
// secrets the user had just removed.
TEST(SettingsCommands, AResetWhoseMigrationMarkFailsChangesNoSetting) {
    Fixture f;
    auto store = std::make_shared<secrets::MemoryCredentialStore>();
    secrets::use_credential_store(store);
    f.db->set("language", "en");
    f.db->set(secrets::kNamespaceMigratedSetting, "1");
    store->put(secrets::kService, "apikeys.anthropic", "current");
    store->put(secrets::kLegacyService, "apikeys.anthropic", "older");
    sqlite::Connection::open((f.dir / "settings.db").string())
        .exec("CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = 'secrets.namespace_migrated' "
              "BEGIN SELECT RAISE(ABORT, 'disk full'); END");

    EXPECT_EQ(invoke(f.app, "reset_settings").error(), "Failed to reset settings: disk full");
    EXPECT_EQ(f.db->get("language"), "en");
    EXPECT_EQ(f.db->get(secrets::kNamespaceMigratedSetting), "1");
    // The next start's migration.
    EXPECT_TRUE(secrets::migrate_secrets_namespace(*f.db, {}));
    EXPECT_FALSE(store->peek(secrets::kService, "apikeys.anthropic"));
    secrets::use_credential_store(nullptr);
}
