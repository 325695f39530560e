/*
 * Checks where the two scrobble clients get their service addresses, queues and accounts.
 * Addresses come from environment variables with a default behind them, queues from files in the
 * directory given at registration, and accounts from the secret store. The fixture's store and
 * directory are shared by the steps of a test, so the order matters: entries put in before
 * registration are read by it, later ones need take_migrated_scrobble_accounts.
 */
#include <gtest/gtest.h>

#include "integrations/lastfm_client.hpp"
#include "integrations/listenbrainz_client.hpp"
#include "integrations/scrobble_clients.hpp"
#include "net/service_hosts.hpp"
#include "settings/secrets_fixture.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
using namespace mavelin::integrations;

TEST(ServiceHosts, EnvironmentReplacesTheDefaultWithoutATrailingSlash) {
    {
        // The inner scope ends this guard before another one takes the same variable below.
        test::EnvGuard a("MAVELIN_LASTFM_API_URL", nullptr);
        EXPECT_EQ(net::service_base(net::Service::LastfmApi), "https://ws.audioscrobbler.com");
    }
    test::EnvGuard a("MAVELIN_LASTFM_API_URL", "http://127.0.0.1:9/");
    test::EnvGuard b("MAVELIN_LASTFM_AUTH_URL", "http://127.0.0.1:8");
    test::EnvGuard c("MAVELIN_LISTENBRAINZ_URL", "http://[::1]:7//");
    auto lastfm = LastfmEndpoints::from_services();
    EXPECT_EQ(lastfm.api_root, "http://127.0.0.1:9/2.0/");
    EXPECT_EQ(lastfm.auth_page, "http://127.0.0.1:8/api/auth/");
    auto lb = ListenBrainzEndpoints::from_services();
    EXPECT_EQ(lb.submit, "http://[::1]:7/1/submit-listens");
    EXPECT_EQ(lb.validate, "http://[::1]:7/1/validate-token");
}

class ScrobbleClientsSetUp : public test::SecretsTest {};

TEST_F(ScrobbleClientsSetUp, RegistersBothClientsWithTheirQueueFilesWritten) {
    store->put(secrets::kService, "listenbrainz.token", "tok");
    test::write_file(dir / "scrobble_queue_lastfm.json", R"([{"artist":"a","title":"t","timestamp":1}])");
    StateStore state;
    register_scrobble_clients(state, dir.path());
    auto lastfm = state.get<LastfmClient>();
    auto lb = state.get<ListenBrainzClient>();
    ASSERT_TRUE(lastfm && lb);
    EXPECT_EQ(lastfm->locked([](LastfmState& s) { return s.queue.size(); }), 1u);
    // Only a token was stored, so a missing enabled entry counts as switched on.
    EXPECT_TRUE(lb->locked([](ListenBrainzState& s) { return s.active(); }));
    // The seeded text had no album or duration; the nulls show that the file was read and
    // rewritten in the queue's own form.
    EXPECT_EQ(test::read_file(dir / "scrobble_queue_lastfm.json"),
              R"([{"artist":"a","title":"t","album":null,"timestamp":1,"duration":null}])");
    EXPECT_EQ(test::read_file(dir / "scrobble_queue_listenbrainz.json"), "[]");
}

// The clients read their entries when made; what the start-up migration copies in later is
// taken by a client without an account only, never over one set up meanwhile.
TEST_F(ScrobbleClientsSetUp, ClientsWithoutAnAccountTakeWhatTheMigrationCopiedLater) {
    StateStore state;
    register_scrobble_clients(state, dir.path());
    auto lastfm = state.get<LastfmClient>();
    auto lb = state.get<ListenBrainzClient>();
    store->put(secrets::kService, "lastfm.config",
               R"({"api_key":"k","api_secret":"s","session_key":"sk","username":"u","enabled":true})");
    // The spaces are trimmed on reading: " tok " becomes "tok".
    store->put(secrets::kService, "listenbrainz.token", " tok ");
    store->put(secrets::kService, "listenbrainz.enabled", "0");

    take_migrated_scrobble_accounts(lastfm.get(), lb.get());
    EXPECT_TRUE(lastfm->locked([](LastfmState& s) { return s.active(); }));
    lb->locked([](ListenBrainzState& s) {
        EXPECT_EQ(s.token, "tok");
        EXPECT_FALSE(s.enabled) << "the stored switch holds, as at a start";
    });

    // A second take finds accounts in place and leaves them.
    lb->locked([](ListenBrainzState& s) { listenbrainz_set_token(s, "mine", std::nullopt); });
    lastfm->locked([](LastfmState& s) { s.config.username = "mine"; });
    // This entry has no username and the store still holds " tok ", so a take that overwrote
    // either client would lose its "mine".
    store->put(secrets::kService, "lastfm.config", R"({"api_key":"k2","api_secret":"s2","enabled":false})");
    take_migrated_scrobble_accounts(lastfm.get(), lb.get());
    EXPECT_EQ(lb->locked([](ListenBrainzState& s) { return s.token; }), "mine");
    EXPECT_EQ(lastfm->locked([](LastfmState& s) { return s.config.username; }), "mine");
    // Null clients must be accepted; the check is that the call returns.
    take_migrated_scrobble_accounts(nullptr, nullptr);
}

