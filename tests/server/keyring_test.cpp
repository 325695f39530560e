// The LAN server's secrets against a real keyring (gnome-keyring on a private session
// bus): the Remote API token, the TLS key and the Subsonic password live there and nowhere
// in settings.db, a request is admitted with the token read back from it, and the TLS
// identity is the same after a restart.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/random_token.hpp"
#include "core/time.hpp"
#include "platform/secret_store.hpp"
#include "server/lan_fixture.hpp"
#include "server/remote_api.hpp"
#include "server/remote_api_config.hpp"
#include "server/subsonic_config.hpp"
#include "stats/stats_database.hpp"
#include "support/secret_session.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
namespace bhttp = boost::beast::http;

namespace {

// Only launches the session and passes on its result; the checks themselves are in the
// LanKeyringSession test selected by the filter.
TEST(LanKeyring, AgainstARealKeyring) {
    if (test::in_any_secret_session()) GTEST_SKIP() << "already inside a session";
    const int status = test::run_in_secret_session("keyring", "LanKeyringSession.*");
    // Status 90 stands for a keyring daemon that did not start, which skips the test; other
    // non-zero results fail it.
    if (status == 90) GTEST_SKIP() << "gnome-keyring-daemon could not be started";
    EXPECT_EQ(status, 0);
}

// A file that cannot be opened yields an empty string, so a missing write-ahead log adds nothing
// to the search below.
std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(LanKeyringSession, SecretsOnlyInTheKeyringAndOneIdentityAcrossRestarts) {
    if (!test::in_secret_session("keyring")) GTEST_SKIP() << "runs inside the keyring session";
    secrets::use_credential_store(nullptr);  // the Secret Service itself
    test::TempDir dir;
    auto settings = std::make_shared<settings::SettingsDatabase>(settings::SettingsDatabase::open(dir.path()));
    auto stats = stats::create_stats_database(dir / "db", {.start_maintenance = false, .build_query_structures = false});

    const std::string token = random_token(server::kRemoteApiTokenLength);
    ASSERT_TRUE(server::save_remote_api_config(*settings, {true, token, now_rfc3339()}).ok());
    ASSERT_TRUE(server::save_subsonic_server_config(*settings, {true, "anna", "geheim-Passwort-42", false, false}).ok());
    EXPECT_EQ(secrets::keychain_get("remote_api.token").value, token);
    EXPECT_EQ(secrets::keychain_get("subsonic_server.password").value, "geheim-Passwort-42");

    // Starts a fresh server over the same settings and returns its endpoints, or null on failure.
    // It uses EXPECT because gtest's ASSERT macros return without a value and cannot be used in a
    // lambda that returns one; callers assert on the result instead.
    auto start = [&](std::shared_ptr<server::LanServer>& lan) {
        server::LanHooks hooks;
        // Runs for the HTTP server of each start, so the restarted one gets its context too. The
        // hook refers to the test's own settings and stats, which must outlive the server.
        hooks.on_http_started = [&](server::HttpStreamServer& s) {
            server::RemoteApiContext ctx;
            ctx.stats = stats;
            ctx.settings = settings;
            server::set_remote_api_context(s, std::move(ctx));
        };
        lan = std::make_shared<server::LanServer>(settings, std::make_shared<server::WsHub>(), std::move(hooks));
        // Picked anew on each start, so requests take their port from the returned endpoints.
        lan->set_preferred_port(test::free_port_triple());
        auto r = lan->ensure_started();
        EXPECT_TRUE(r.ok() && r.value()->tls) << (r.ok() ? "no TLS front" : r.error());
        return r.ok() ? r.value() : nullptr;
    };
    std::shared_ptr<server::LanServer> lan;
    auto ep = start(lan);
    ASSERT_TRUE(ep && ep->tls);
    // Read only after the first start, when the TLS front is up and its key has been stored.
    const auto key = secrets::keychain_get("remote_api.tls_key");
    ASSERT_TRUE(key.ok());
    ASSERT_FALSE(key.value->empty());

    // The token the keyring holds admits a request through the front; another does not.
    auto ok = test::https_request(ep->tls->https_port, bhttp::verb::get, "/api/v1/status",
                                  {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(ok.status, 200u) << ok.body;
    // A random token of valid form shows that the value is compared, not merely that a header is
    // present.
    auto refused = test::https_request(ep->tls->https_port, bhttp::verb::get, "/api/v1/status",
                                       {{"Authorization", "Bearer " + random_token(32)}});
    EXPECT_EQ(refused.body, R"({"error":"invalid token"})");

    const auto fingerprint = ep->tls->fingerprint;
    lan->stop();
    // Dropping the old server leaves no identity in memory to reuse, so an equal fingerprint after
    // the next start has to come from stored data.
    lan.reset();
    auto again = start(lan);
    ASSERT_TRUE(again && again->tls);
    EXPECT_EQ(again->tls->fingerprint, fingerprint) << "the key came back from the keyring";
    lan->stop();

    // Nothing secret in the settings file or its log.
    EXPECT_EQ(parse_strict(*settings->get("remote_api.config"))["token"], "");
    // The secret fields stay in the records but hold empty text.
    EXPECT_EQ(parse_strict(*settings->get("remote_api.tls"))["key_der"], "");
    EXPECT_EQ(parse_strict(*settings->get("subsonic_server.config"))["password"], "");
    // SQLite may keep recent writes in the write-ahead log until a checkpoint, so searching the
    // main file alone could miss a secret just written.
    const std::string stored = file_bytes(dir / "settings.db") + file_bytes(dir / "settings.db-wal");
    for (const std::string& secret : {token, std::string("geheim-Passwort-42"), *key.value})
        EXPECT_EQ(stored.find(secret), std::string::npos);
    secrets::use_credential_store(nullptr);
}

}  // namespace
