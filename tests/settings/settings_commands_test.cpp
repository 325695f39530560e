#include <gtest/gtest.h>

#include "secrets_fixture.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "platform/secret_store.hpp"
#include "server/lan_server.hpp"
#include "server/ws_hub.hpp"
#include "settings/settings_database.hpp"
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
    Fixture() {
        db = std::make_shared<settings::SettingsDatabase>(settings::SettingsDatabase::open(dir.path()));
        app.state().manage(db);
        // Never started here: a reset finds nothing to stop and nothing that needs it.
        lan = std::make_shared<server::LanServer>(db, std::make_shared<server::WsHub>(), server::LanHooks{});
        app.state().manage(lan);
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
