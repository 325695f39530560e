// Stored connections against a real Secret Service (support/secret_session.hpp): with an
// unlocked gnome-keyring the connection lives there and settings.db keeps the empty text;
// without a secrets service nothing is stored and the settings value is the only fallback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/secret_store.hpp"
#include "sources/jellyfin_source.hpp"
#include "sources/source_config.hpp"
#include "sources_fixture.hpp"
#include "support/secret_session.hpp"

using namespace mavelin;
using namespace mavelin::sources;
using test::json_reply;
using ::testing::StartsWith;

namespace {

// The real credential store in place of the fixture's in-memory one.
class RealStoreSourcesTest : public test::SourcesTest {
protected:
    void SetUp() override {
        test::SourcesTest::SetUp();
        secrets::use_credential_store(nullptr);
    }
    mavelin::test::Answer configure(const std::string& base, const std::string& password) {
        return call("configure_subsonic", {{"baseUrl", base}, {"username", "u"}, {"password", password}});
    }
};

// A Subsonic server that answers every request with one envelope.
struct FakeSubsonic {
    json envelope = {{"status", "ok"}, {"type", "fake"}, {"version", "1.16.1"}};
    test::FakeServer server{[this](const test::HttpExchange&) { return json_reply({{"subsonic-response", envelope}}); }};
};

}  // namespace

TEST(SourceConnectionsInTheCredentialStore, AgainstARealKeyring) {
    if (test::in_any_secret_session()) GTEST_SKIP() << "already inside a session";
    EXPECT_EQ(test::run_in_secret_session(test::kKeyringSession, "SourceKeyringSession.*"), 0);
}

TEST(SourceConnectionsInTheCredentialStore, WithoutASecretsService) {
    if (test::in_any_secret_session()) GTEST_SKIP() << "already inside a session";
    EXPECT_EQ(test::run_in_secret_session(test::kNoSecretsSession, "SourceNoSecretsSession.*"), 0);
}

// ------------------------------------------------------------------ inside the keyring session

using SourceKeyringSession = RealStoreSourcesTest;

TEST_F(SourceKeyringSession, ConnectionsLiveInTheKeyringAndDieWithDisconnect) {
    if (!test::in_secret_session(test::kKeyringSession)) GTEST_SKIP() << "runs inside the keyring session";
    FakeSubsonic fake;
    db.set("source.subsonic.config", R"({"base_url":"http://old","username":"u","password":"old"})");
    auto a = configure(fake.server.base(), "pä ss");
    ASSERT_TRUE(a.ok) << a.text;
    const std::string record = R"({"base_url":")" + fake.server.base() + R"(","username":"u","password":"pä ss"})";
    EXPECT_EQ(secrets::keychain_get("source.subsonic.config").value, record);
    EXPECT_EQ(db.get("source.subsonic.config"), "");

    // Each command builds its source from the keyring's entry.
    auto t = call("source_test", {{"kind", "subsonic"}});
    ASSERT_TRUE(t.ok) << t.text;
    EXPECT_EQ(t.value()["message"], "Verbindung OK");
    EXPECT_EQ(t.value()["server_name"], "fake");

    // A refused configure keeps what was stored.
    fake.envelope = {{"status", "failed"}, {"error", {{"code", 40}, {"message", "Wrong username or password"}}}};
    EXPECT_EQ(configure(fake.server.base(), "wrong").error(), "Subsonic (200 OK): Wrong username or password");
    EXPECT_EQ(secrets::keychain_get("source.subsonic.config").value, record);

    // Emby and Jellyfin share the record, not the key.
    save_source_config(db, "jellyfin", JellyfinConfig{"http://127.0.0.1:1", "user", "tok"});
    EXPECT_TRUE(load_source_config<JellyfinConfig>(db, "jellyfin"));
    EXPECT_FALSE(load_source_config<JellyfinConfig>(db, "emby"));

    // A malformed entry gives its text and stays as it is.
    ASSERT_FALSE(secrets::keychain_set("source.lms.config", "{nope"));
    EXPECT_THAT(call("source_test", {{"kind", "lms"}}).error(), StartsWith("lms config malformed: "));
    EXPECT_EQ(secrets::keychain_get("source.lms.config").value, "{nope");

    auto d = call("source_disconnect", {{"kind", "subsonic"}});
    ASSERT_TRUE(d.ok) << d.text;
    EXPECT_TRUE(secrets::keychain_get("source.subsonic.config").error.is_not_found());
    EXPECT_EQ(db.get("source.subsonic.config"), "");
    EXPECT_EQ(call("source_test", {{"kind", "subsonic"}}).error(), "Subsonic noch nicht konfiguriert");
    EXPECT_TRUE(load_source_config<JellyfinConfig>(db, "jellyfin")) << "other kinds stay";
}

// ------------------------------------------------------------------ inside the session without a store

using SourceNoSecretsSession = RealStoreSourcesTest;

TEST_F(SourceNoSecretsSession, NothingIsStoredAndTheSettingsValueIsTheFallback) {
    if (!test::in_secret_session(test::kNoSecretsSession)) GTEST_SKIP() << "runs inside the session without a store";
    FakeSubsonic fake;
    EXPECT_EQ(configure(fake.server.base(), "pw").error(), std::string(secrets::kStoreUnavailableText));
    EXPECT_EQ(db.get("source.subsonic.config"), std::nullopt) << "the password never reaches settings.db";
    EXPECT_EQ(call("source_test", {{"kind", "subsonic"}}).error(), "Subsonic noch nicht konfiguriert");

    // An older connection in the settings is still read when the store cannot be asked.
    db.set("source.subsonic.config", R"({"base_url":")" + fake.server.base() + R"(","username":"u","password":"pw"})");
    auto t = call("source_test", {{"kind", "subsonic"}});
    ASSERT_TRUE(t.ok) << t.text;
    EXPECT_EQ(t.value()["message"], "Verbindung OK");

    auto d = call("source_disconnect", {{"kind", "subsonic"}});
    ASSERT_TRUE(d.ok) << d.text;
    EXPECT_EQ(db.get("source.subsonic.config"), "");
}
