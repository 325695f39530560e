// The Remote API's configuration kept in memory: every way the token or the switch is
// written counts from the very next request, a read that failed is never kept, and a
// read racing a write never keeps the old token.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <set>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/time.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "server/api_fixture.hpp"
#include "server/lan_setup.hpp"
#include "server/remote_api_config.hpp"
#include "settings/secret_migration.hpp"
#include "support/test_app.hpp"

using namespace mavelin;

namespace {

constexpr const char* kToken = "abcdefghijklmnopqrstuvwxyz012345";
constexpr const char* kOther = "ZYXWVUTSRQPONMLKJIHGFEDCBA-_9876";

// The in-memory store, with reads of the token that can be counted, left unanswered (a
// locked keyring nobody unlocks) or held halfway (the value read, the answer not yet given).
class WatchedStore : public secrets::MemoryCredentialStore {
public:
    secrets::KeychainLookup get(std::string_view service, std::string_view key) noexcept override {
        if (key != "remote_api.token") return MemoryCredentialStore::get(service, key);
        auto answer = MemoryCredentialStore::get(service, key);
        std::unique_lock lock(mutex_);
        ++reads_;
        if (silent_) return {std::nullopt, secrets::KeychainError::no_answer("no answer")};
        if (hold_next_) {
            hold_next_ = false;
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !held_; });
        }
        return answer;
    }
    void set_silent(bool silent) {
        std::lock_guard lock(mutex_);
        silent_ = silent;
    }
    int reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    void hold_next_read() {
        std::lock_guard lock(mutex_);
        hold_next_ = true;
    }
    void wait_until_held() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return held_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int reads_ = 0;
    bool silent_ = false;
    bool hold_next_ = false;
    bool held_ = false;
};

class RemoteApiTokenTest : public test::ApiServerTest {
protected:
    void SetUp() override {
        ApiServerTest::SetUp();
        secrets::use_credential_store(watched);
        app.state().manage(settings);
        app.state().manage(lan);
        auto reset_hooks = std::make_shared<settings::SettingsResetHooks>();
        reset_hooks->add(server::lan_reset_hook(lan));
        app.state().manage(reset_hooks);
    }
    long status_with(const std::string& token) {
        return call("GET", "/api/v1/status", {}, {{"Authorization", "Bearer " + token}}).status;
    }
    void save(const std::string& token) {
        ASSERT_TRUE(server::save_remote_api_config(*settings, {true, token, now_rfc3339()}).ok());
    }

    void restart() {
        ep = start();
        ASSERT_TRUE(ep);
        base = "http://127.0.0.1:" + std::to_string(ep->http_port);
    }

    std::shared_ptr<WatchedStore> watched = std::make_shared<WatchedStore>();
    test::TestApp app;
};

// True when something accepts a TCP connection on the loopback port.
bool listening(std::uint16_t port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

TEST_F(RemoteApiTokenTest, ResetSettingsClosesTheListenersAndAStartAfterItHasANewIdentity) {
    save(kToken);
    ASSERT_TRUE(ep->tls);
    const auto before = *ep->tls;
    const std::uint16_t ports[] = {ep->http_port, before.https_port, before.wss_port};
    for (auto p : ports) ASSERT_TRUE(listening(p)) << p;

    ASSERT_TRUE(invoke(app, "reset_settings").ok);
    EXPECT_EQ(lan->running(), nullptr);
    for (auto p : ports) EXPECT_FALSE(listening(p)) << p;

    // Switched on again, the server comes up with a fresh TLS identity, not the deleted one.
    ASSERT_TRUE(invoke(app, "remote_api_set_enabled", json{{"enabled", true}}).ok);
    auto again = lan->running();
    ASSERT_TRUE(again && again->tls);
    EXPECT_NE(again->tls->fingerprint, before.fingerprint);
}

TEST_F(RemoteApiTokenTest, EveryWriterCountsFromTheVeryNextRequest) {
    struct Case {
        const char* writer;
        // Writes, and gives the token that must be admitted afterwards (empty: none).
        std::function<std::string()> write;
        long old_token_status;
        const char* refused = nullptr;  // a token that must no longer admit
    };
    const std::vector<Case> cases = {
        {"remote_api_regenerate_token",
         [&] { return invoke(app, "remote_api_regenerate_token").value()["token"].get<std::string>(); }, 401},
        {"remote_api_set_enabled false",
         [&] {
             EXPECT_TRUE(invoke(app, "remote_api_set_enabled", json{{"enabled", false}}).ok);
             return std::string();
         },
         503},
        {"a paired device's save with another token",
         [&] {
             save(kOther);
             return std::string(kOther);
         },
         401},
        {"the credential entry removed",
         [&] {
             EXPECT_TRUE(secrets::delete_secret("remote_api.token").ok());
             return std::string();
         },
         503},
        // The reset stops the server (no feature needs it any more); started again for the
        // check, it serves under the reset settings.
        {"reset_settings",
         [&] {
             EXPECT_TRUE(invoke(app, "reset_settings").ok);
             EXPECT_EQ(lan->running(), nullptr);
             restart();
             return std::string();
         },
         503},
        // The older record's token is in force until the start-up migration finds the
        // keyring holding one already and drops the plaintext copy.
        {"the migration dropping an older record's token",
         [&] {
             settings->set("remote_api.config", std::string(R"({"enabled":true,"token":")") + kOther + R"("})");
             EXPECT_EQ(status_with(kOther), 200);
             secrets::migrate_plaintext_secrets(*settings);
             return std::string(kToken);
         },
         200, kOther},
        // Kept last: the trigger stays. The new token was stored, then put back when the
        // settings write failed; the old one still admits, the new one does not.
        {"a save whose settings write fails",
         [&] {
             sqlite::Connection::open((dir / "settings.db").string())
                 .exec("CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = 'remote_api.config' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
             EXPECT_FALSE(server::save_remote_api_config(*settings, {true, kOther, std::nullopt}).ok());
             return std::string(kToken);
         },
         200, kOther},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.writer);
        save(kToken);
        ASSERT_EQ(status_with(kToken), 200);
        ASSERT_TRUE(server::cached_remote_api_config(*settings)) << "the copy is in use before the write";
        const std::string admitted = c.write();
        EXPECT_EQ(status_with(kToken), c.old_token_status);
        if (!admitted.empty()) { EXPECT_EQ(status_with(admitted), 200); }
        if (c.refused) { EXPECT_EQ(status_with(c.refused), 401); }
    }
}

// The switch and a new token asked for at the same moment (the network section and the
// devices panel, say): each writer loads, changes and saves, and neither may save over
// the other's change with what it loaded, or the token the user was just shown would be
// refused.
TEST_F(RemoteApiTokenTest, TwoWritersAtOnceKeepBothChanges) {
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(server::save_remote_api_config(*settings, {false, kToken, now_rfc3339()}).ok());
        std::promise<void> go;
        auto gate = go.get_future().share();
        auto regenerated = std::async(std::launch::async, [&, gate] {
            gate.wait();
            return invoke(app, "remote_api_regenerate_token");
        });
        auto switched = std::async(std::launch::async, [&, gate] {
            gate.wait();
            return invoke(app, "remote_api_set_enabled", json{{"enabled", true}});
        });
        go.set_value();
        const auto issued = regenerated.get();
        ASSERT_TRUE(issued.ok) << issued.text;
        ASSERT_TRUE(switched.get().ok);
        const auto in_force = server::load_remote_api_config(*settings);
        EXPECT_TRUE(in_force.enabled);
        ASSERT_EQ(in_force.token, issued.value()["token"].get<std::string>());
    }
}

TEST_F(RemoteApiTokenTest, AnUnansweredFirstReadIsAskedAgainUntilTheKeyringAnswers) {
    watched->set_silent(true);
    save(kToken);
    const int before = watched->reads();
    auto first = call("GET", "/api/v1/status", {}, {{"Authorization", std::string("Bearer ") + kToken}});
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(first.body, R"({"error":"remote API is disabled"})");
    EXPECT_FALSE(server::cached_remote_api_config(*settings));
    EXPECT_EQ(status_with(kToken), 503);
    EXPECT_EQ(watched->reads(), before + 2) << "each request asked the keyring again";

    watched->set_silent(false);
    EXPECT_EQ(status_with(kToken), 200);
    EXPECT_EQ(status_with(kToken), 200);
    EXPECT_EQ(status_with(kOther), 401);
    EXPECT_EQ(watched->reads(), before + 3) << "once answered, the copy serves";
    // A keyring locked later keeps the token read before in force for this run.
    watched->set_silent(true);
    EXPECT_EQ(status_with(kToken), 200);
}

TEST_F(RemoteApiTokenTest, AReadRacingASaveNeverKeepsTheOldToken) {
    save(kToken);
    watched->hold_next_read();
    auto racing = std::async(std::launch::async, [&] { return server::load_remote_api_config(*settings); });
    watched->wait_until_held();  // the old token is read, the answer not yet given
    save(kOther);
    watched->release();
    EXPECT_EQ(racing.get().token, kToken) << "a read begun before the save may answer with what it saw";
    EXPECT_EQ(server::load_remote_api_config(*settings).token, kOther);
    EXPECT_EQ(status_with(kToken), 401);
    EXPECT_EQ(status_with(kOther), 200);
}

// Switched on from the network settings and the devices panel at the same moment, with no
// token yet: each call read "no token" and issued one, and the call whose token was
// overwritten still answered it, so the user copied a token that never admitted a client.
TEST_F(RemoteApiTokenTest, SwitchesOnAtOnceIssueOneTokenAndAnswerOnlyThatOne) {
    constexpr int kCallers = 6;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(server::save_remote_api_config(*settings, {false, "", std::nullopt}).ok());
        std::latch go(kCallers);
        std::vector<std::future<test::Answer>> calls;
        for (int i = 0; i < kCallers; ++i)
            calls.push_back(std::async(std::launch::async, [&] {
                go.arrive_and_wait();
                return invoke(app, "remote_api_set_enabled", json{{"enabled", true}});
            }));
        std::set<std::string> answered;
        for (auto& c : calls) {
            auto a = c.get();
            ASSERT_TRUE(a.ok) << a.error();
            if (const auto token = a.value()["token"]; token.is_string()) answered.insert(token.get<std::string>());
        }
        const auto stored = server::load_remote_api_config(*settings);
        EXPECT_TRUE(stored.enabled);
        ASSERT_EQ(answered.size(), 1u) << "one token issued, answered once";
        EXPECT_EQ(*answered.begin(), stored.token);
    }
    EXPECT_EQ(status_with(server::load_remote_api_config(*settings).token), 200);
}

}  // namespace
