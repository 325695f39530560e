#pragma once
// Fake media servers on 127.0.0.1 that record what they were asked, a settings.db with an
// in-memory credential store, and an application handle managing the sources' state.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "ipc/command_registry.hpp"
#include "library/library_database.hpp"
#include "server/lan_server.hpp"
#include "sources/source_reference.hpp"
#include "server/ws_hub.hpp"
#include "settings/secrets_fixture.hpp"
#include "support/loopback_server.hpp"
#include "support/test_app.hpp"

namespace mavelin::test {

// A loopback server that keeps every exchange and answers from a handler.
class FakeServer {
public:
    using Answer = std::function<ServedReply(const HttpExchange&)>;
    explicit FakeServer(Answer answer)
        : answer_(std::move(answer)), server_([this](const HttpExchange& ex, LoopbackServer&) {
              {
                  std::lock_guard lock(mutex_);
                  seen_.push_back(ex);
              }
              return answer_(ex);
          }) {}
    std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
    int port() const { return server_.port(); }
    std::vector<HttpExchange> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    HttpExchange last() const {
        std::lock_guard lock(mutex_);
        return seen_.empty() ? HttpExchange{} : seen_.back();
    }
    void set(Answer answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }

private:
    mutable std::mutex mutex_;
    std::vector<HttpExchange> seen_;
    Answer answer_;
    LoopbackServer server_;
};

inline ServedReply json_reply(const json& body, int status = 200) {
    return {status, {{"Content-Type", "application/json"}}, dump(body)};
}

class SourcesTest : public SecretsTest {
protected:
    void SetUp() override {
        SecretsTest::SetUp();
        settings = std::make_shared<settings::SettingsDatabase>(db);
        library = std::make_shared<library::LibraryDatabase>((dir / "library.db").string());
        lan = std::make_shared<server::LanServer>(settings, std::make_shared<server::WsHub>(), server::LanHooks{});
        lan->set_preferred_port(0);
        app.state().manage(settings);
        app.state().manage(library);
        app.state().manage(lan);
        sources::install_source_address_resolver(library, lan, settings);
    }
    void TearDown() override {
        sources::set_source_address_resolver(nullptr);
        lan->stop();
        SecretsTest::TearDown();
    }
    // What source_stream_url answered for the kind and id: a reference without any secret,
    // and the address the player opens for it (checked to be a different text).
    std::string played(std::string_view kind, std::string_view id) {
        auto answer = call("source_stream_url", {{"kind", kind}, {"trackId", id}});
        EXPECT_TRUE(answer.ok) << answer.text;
        if (!answer.ok) return "";
        const auto reference = answer.value().get<std::string>();
        EXPECT_EQ(reference, sources::source_reference(kind, id));
        auto address = sources::resolve_source_address(reference);
        EXPECT_TRUE(address) << (address ? "" : address.error());
        return address ? address.value() : "";
    }
    Answer call(const std::string& name, const json& args) { return invoke(app, name, std::optional<json>(std::in_place, args)); }
    std::string stored(std::string_view kind) const {
        return current("source." + std::string(kind) + ".config").value_or("<none>");
    }

    std::shared_ptr<settings::SettingsDatabase> settings;
    std::shared_ptr<library::LibraryDatabase> library;
    std::shared_ptr<server::LanServer> lan;
    TestApp app;
};

}  // namespace mavelin::test
