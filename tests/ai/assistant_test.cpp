// The assistant's commands against fakes of the Anthropic Messages API and an Ollama
// server on 127.0.0.1, with an in-memory credential store: provider choice, batches,
// request bodies and headers, the failure texts, and the key's handling.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "ai/assistant.hpp"
#include "ai/metadata_suggestions.hpp"
#include "integrations/fake_service.hpp"
#include "platform/secret_store.hpp"
#include "settings/settings_database.hpp"
#include "support/audio_fixtures.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace mavelin {
namespace {

using test::FakeService;
using test::invoke;
using test::ServedReply;

constexpr const char* kKey = "sk-test-4711";

struct Assistant {
    test::TempDir dir;
    test::TestApp app;
    std::shared_ptr<settings::SettingsDatabase> db;
    std::shared_ptr<secrets::MemoryCredentialStore> store = std::make_shared<secrets::MemoryCredentialStore>();
    FakeService service;
    Assistant() {
        db = std::make_shared<settings::SettingsDatabase>(settings::SettingsDatabase::open(dir.path()));
        app.state().manage(db);
        secrets::use_credential_store(store);
        ::setenv("MAVELIN_ANTHROPIC_URL", service.base().c_str(), 1);
    }
    ~Assistant() {
        secrets::use_credential_store(nullptr);
        ::unsetenv("MAVELIN_ANTHROPIC_URL");
    }
    void use_ollama(std::string suffix = "") {
        db->set("ai.provider", "ollama");
        db->set("ai.ollama_url", service.base() + suffix);
    }
    static ServedReply anthropic_says(const std::string& text) {
        return {200, {}, dump(json{{"content", json::array({json{{"type", "text"}, {"text", text}}})}})};
    }
    static ServedReply ollama_says(const std::string& text) {
        return {200, {}, dump(json{{"message", {{"role", "assistant"}, {"content", text}}}})};
    }
    std::vector<std::string> paths(int n) const {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) out.push_back((dir.path() / ("missing" + std::to_string(i) + ".mp3")).string());
        return out;
    }
};

// The numbers at the start of the user text's track lines.
std::vector<int> numbering(const std::string& user) {
    std::vector<int> out;
    std::size_t pos = user.find("Tracks:\n") + 8;
    while (pos < user.size()) {
        out.push_back(std::stoi(user.substr(pos)));
        pos = user.find('\n', pos) + 1;
    }
    return out;
}

TEST(Assistant, ProviderChoiceAndDefaults) {
    Assistant a;
    EXPECT_EQ(ai::load_ai_provider(*a.db).error(), ai::kNoKeyText);
    for (const char* v : {"OLLAMA", " ollama", "Ollama"}) {
        a.db->set("ai.provider", v);
        EXPECT_EQ(ai::load_ai_provider(*a.db).error(), ai::kNoKeyText) << v;
    }
    a.db->set("ai.provider", "ollama");
    a.db->set("ai.ollama_url", "  ");
    auto o = std::get<ai::Ollama>(ai::load_ai_provider(*a.db).value());
    EXPECT_EQ(o.address, "http://127.0.0.1:11434");
    EXPECT_EQ(o.model, "qwen2.5");

    a.db->set("ai.provider", "anthropic");
    a.db->set(ai::kAnthropicKeyName, " legacy ");  // an older installation's plain copy
    auto p = std::get<ai::Anthropic>(ai::load_ai_provider(*a.db).value());
    EXPECT_EQ(p.key, "legacy");
    EXPECT_EQ(p.model, "claude-sonnet-5");
    a.store->put(secrets::kService, ai::kAnthropicKeyName, kKey);
    a.db->set("ai.anthropic_model", "m1");
    p = std::get<ai::Anthropic>(ai::load_ai_provider(*a.db).value());
    EXPECT_EQ(p.key, kKey);
    EXPECT_EQ(p.model, "m1");
    a.store->put(secrets::kService, ai::kAnthropicKeyName, " \t");
    EXPECT_FALSE(ai::load_anthropic_key(*a.db));  // a blank stored key is no key

    EXPECT_EQ(ai::ollama_chat_url("http://h:1//"), "http://h:1/api/chat");
}

TEST(Assistant, AnthropicBatchesOf25WithItsHeadersAndBody) {
    Assistant a;
    a.store->put(secrets::kService, ai::kAnthropicKeyName, kKey);
    a.service.script({a.anthropic_says(R"({"results":[{"index":24,"year":2001,"confidence":0.9}]})"),
                      a.anthropic_says(R"({"results":[{"index":0,"genre":"Jazz"}]})")});
    const auto paths = a.paths(26);
    auto r = invoke(a.app, "ai_enrich_metadata", json{{"paths", paths}, {"fields", json::array({"genre", "year"})}});
    ASSERT_TRUE(r.ok) << r.text;
    auto list = r.value();
    ASSERT_EQ(list.size(), 26u);
    EXPECT_EQ(list[24]["year"], 2001);
    EXPECT_EQ(list[25]["genre"], "Jazz");
    EXPECT_EQ(list[25]["path"], paths[25]);
    EXPECT_EQ(list[0]["error"], "Kein Ergebnis");

    const auto reqs = a.service.requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& req : reqs) {
        EXPECT_EQ(req.method, "POST");
        EXPECT_EQ(req.target, "/v1/messages");
        EXPECT_EQ(req.headers.at("x-api-key"), kKey);
        EXPECT_EQ(req.headers.at("anthropic-version"), "2023-06-01");
        EXPECT_EQ(req.headers.at("content-type"), "application/json");
        EXPECT_FALSE(req.headers.contains("user-agent"));
    }
    const json body = json::parse(reqs[0].body);
    EXPECT_EQ(body["model"], "claude-sonnet-5");
    EXPECT_EQ(body["max_tokens"], 4096);
    EXPECT_EQ(dump(body["system"]), dump(json::array({json{{"type", "text"},
                                                            {"text", ai::kSuggestionSystemText},
                                                            {"cache_control", {{"type", "ephemeral"}}}}})));
    ASSERT_EQ(body["messages"].size(), 1u);
    EXPECT_EQ(body["messages"][0]["role"], "user");
    const std::string user0 = body["messages"][0]["content"];
    EXPECT_TRUE(user0.starts_with("Gewünschte Felder: year, genre.\nTracks:\n0: artist=\"\" title=\"\" album=\"\"\n"));
    EXPECT_EQ(numbering(user0).size(), 25u);
    EXPECT_EQ(numbering(user0).back(), 24);
    const std::string user1 = json::parse(reqs[1].body)["messages"][0]["content"];
    EXPECT_EQ(numbering(user1), std::vector<int>{0});
}

TEST(Assistant, OllamaBatchesOf8ReadTagsAndDropTrailingSlashes) {
    Assistant a;
    a.use_ollama("//");
    a.db->set("ai.ollama_model", "llama-x");
    const auto flac = a.dir.path() / "tagged.flac";
    ASSERT_TRUE(test::make_with_ffmpeg(flac, {.seconds = 0.2}, "-metadata ARTIST=Künstler -metadata TITLE=Lied -metadata ALBUM=Platte"));
    auto paths = a.paths(8);
    paths[0] = flac.string();
    paths.push_back(flac.string());
    a.service.set_default(a.ollama_says("```json\n{\"results\":[{\"index\":0,\"year\":1984,\"confidence\":1}]}\n```"));
    auto r = invoke(a.app, "ai_enrich_metadata", json{{"paths", paths}, {"fields", json::array()}});
    ASSERT_TRUE(r.ok) << r.text;
    auto list = r.value();
    ASSERT_EQ(list.size(), 9u);
    EXPECT_EQ(list[0]["year"], 1984);
    EXPECT_EQ(list[8]["year"], 1984);
    EXPECT_EQ(dump(list[8]["confidence"]), "1.0");

    const auto reqs = a.service.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/api/chat");
    const json body = json::parse(reqs[0].body);
    EXPECT_EQ(body["model"], "llama-x");
    EXPECT_EQ(body["stream"], false);
    EXPECT_EQ(body["format"], "json");
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][0]["content"], ai::kSuggestionSystemText);
    EXPECT_EQ(body["messages"][1]["role"], "user");
    const std::string user0 = body["messages"][1]["content"];
    EXPECT_TRUE(user0.starts_with("Gewünschte Felder: year, release_date, album, genre.\nTracks:\n"
                                  "0: artist=\"Künstler\" title=\"Lied\" album=\"Platte\"\n1: artist=\"\""));
    EXPECT_EQ(numbering(user0).size(), 8u);
    EXPECT_EQ(json::parse(reqs[1].body)["messages"][1]["content"],
              "Gewünschte Felder: year, release_date, album, genre.\nTracks:\n"
              "0: artist=\"Künstler\" title=\"Lied\" album=\"Platte\"\n");
}

TEST(Assistant, FailedBatchesCarryTheirErrorAndTheOthersRun) {
    Assistant a;
    a.store->put(secrets::kService, ai::kAnthropicKeyName, kKey);
    a.service.script({{401, {}, std::string(R"({"error":"invalid x-api-key )") + kKey + "\"}"},
                      {200, {}, "not json"},
                      {200, {}, R"({"content":[]})"}});
    auto r = invoke(a.app, "ai_enrich_metadata", json{{"paths", a.paths(51)}, {"fields", json::array()}});
    ASSERT_TRUE(r.ok) << r.text;
    auto list = r.value();
    ASSERT_EQ(list.size(), 51u);
    EXPECT_EQ(list[0]["error"], R"(Anthropic HTTP 401 Unauthorized: {"error":"invalid x-api-key ***"})");
    EXPECT_EQ(list[24]["error"], list[0]["error"]);
    EXPECT_TRUE(list[25]["error"].get<std::string>().starts_with("Anthropic-Antwort: ")) << list[25];
    EXPECT_EQ(list[50]["error"], "Antwort nicht lesbar");  // no answer field: an empty answer
    EXPECT_EQ(r.text.find(kKey), std::string::npos);
}

// A service that asks to be spared (its rate limit, its "overloaded") would refuse the next
// batches the same way: they are not sent at once, and their tracks carry the same answer.
TEST(Assistant, ARateLimitOrOverloadStopsTheBatchesAfterIt) {
    const std::vector<std::pair<ServedReply, std::string>> cases = {
        {{429, {{"Retry-After", "20"}}, R"({"type":"error","error":{"type":"rate_limit_error"}})"},
         R"(Anthropic HTTP 429 Too Many Requests: {"type":"error","error":{"type":"rate_limit_error"}})"},
        {{529, {}, R"({"type":"error","error":{"type":"overloaded_error"}})"},
         R"(Anthropic HTTP 529: {"type":"error","error":{"type":"overloaded_error"}})"},
        {{503, {{"Content-Type", "text/html"}}, "<html>busy</html>"}, "Anthropic HTTP 503 Service Unavailable: <html>busy</html>"},
    };
    for (const auto& [reply, text] : cases) {
        SCOPED_TRACE(reply.status);
        Assistant a;
        a.store->put(secrets::kService, ai::kAnthropicKeyName, kKey);
        a.service.script({a.anthropic_says(R"({"results":[]})"), reply});
        a.service.set_default(a.anthropic_says(R"({"results":[]})"));
        auto r = invoke(a.app, "ai_enrich_metadata", json{{"paths", a.paths(76)}, {"fields", json::array()}});
        ASSERT_TRUE(r.ok) << r.text;
        auto list = r.value();
        ASSERT_EQ(list.size(), 76u);
        EXPECT_EQ(a.service.count(), 2u);
        EXPECT_EQ(list[0]["error"], "Kein Ergebnis");
        for (std::size_t i : {25u, 49u, 50u, 75u}) EXPECT_EQ(list[i]["error"], text) << i;
        EXPECT_EQ(list[75]["path"], a.paths(76)[75]);
    }
}

// A server that is not reached (switched off, a wrong address, no TLS where the address
// asks for it) or that lets the time-out pass fails each later batch the same way, every one
// after its own wait: they are not sent, and their tracks carry the first batch's text.
TEST(Assistant, AServerNotReachedEndsTheBatches) {
    Assistant a;
    // Takes each connection and closes it at once: the address's TLS is never set up.
    test::LoopbackListener listener;
    std::atomic<int> taken{0};
    std::atomic<bool> done{false};
    std::thread closer([&] {
        while (!done) {
            pollfd p{listener.fd(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            if (int c = ::accept(listener.fd(), nullptr, nullptr); c >= 0) {
                ++taken;
                ::close(c);
            }
        }
    });
    a.use_ollama();
    a.db->set("ai.ollama_url", "https://127.0.0.1:" + std::to_string(listener.port()));
    auto r = invoke(a.app, "ai_enrich_metadata", json{{"paths", a.paths(17)}, {"fields", json::array()}});
    done = true;
    closer.join();
    ASSERT_TRUE(r.ok) << r.text;
    const auto list = r.value();
    ASSERT_EQ(list.size(), 17u);
    const std::string first = list[0]["error"];
    EXPECT_TRUE(first.starts_with("Ollama-Anfrage fehlgeschlagen (https://127.0.0.1:")) << first;
    for (std::size_t i : {7u, 8u, 16u}) EXPECT_EQ(list[i]["error"], first) << i;
    EXPECT_EQ(list[16]["path"], a.paths(17)[16]);
    EXPECT_EQ(taken, 1);
}

// An older installation kept the key as pasted, line break and all; without a credential
// store that copy is the one sent, and a server quoting it must not show it.
TEST(Assistant, APlainCopyWithALineBreakIsSentAndBlankedWithoutIt) {
    Assistant a;
    a.store->set_available(false);
    a.db->set(ai::kAnthropicKeyName, std::string(" ") + kKey + "\r\n");
    a.service.script({a.anthropic_says("OK"), {401, {}, std::string("invalid x-api-key ") + kKey}});
    EXPECT_EQ(invoke(a.app, "ai_test_connection").value(), "Anthropic erreichbar ✓");
    const auto reqs = a.service.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].headers.at("x-api-key"), kKey);
    EXPECT_EQ(json::parse(reqs[0].body)["messages"][0]["content"], "ping");
    EXPECT_EQ(invoke(a.app, "ai_test_connection").error(), "Anthropic HTTP 401 Unauthorized: invalid x-api-key ***");
}

// A proxy's error page is kilobytes of HTML, and the error text is copied into the answer
// of every track of the batch; an address that serves something else entirely is not held.
TEST(Assistant, ErrorTextsQuoteOnlyTheStartOfTheBodyAndHugeBodiesAreRefused) {
    Assistant a;
    a.store->put(secrets::kService, ai::kAnthropicKeyName, kKey);
    // The key straddles the quoting limit: blanked before the cut, none of it stays.
    std::string page = "<html>" + std::string(500, 'x') + kKey + std::string(100'000, 'y') + "</html>";
    a.service.script({{502, {}, page}, {200, {}, std::string(5 << 20, ' ') + "{}"}});
    auto r = invoke(a.app, "ai_enrich_metadata", json{{"paths", a.paths(26)}, {"fields", json::array()}});
    ASSERT_TRUE(r.ok) << r.text.substr(0, 300);
    const auto list = r.value();
    ASSERT_EQ(list.size(), 26u);
    const std::string quoted = list[0]["error"];
    EXPECT_TRUE(quoted.starts_with("Anthropic HTTP 502 Bad Gateway: <html>xxx")) << quoted.substr(0, 80);
    EXPECT_LT(quoted.size(), 600u);
    EXPECT_EQ(quoted.find("sk-"), std::string::npos);
    EXPECT_LT(r.text.size(), 26u * 700);
    const std::string huge = list[25]["error"];
    EXPECT_TRUE(huge.starts_with("Anthropic-Anfrage fehlgeschlagen: ")) << huge.substr(0, 200);
}

// A long key copied from wrapped text keeps its line break inside: sent, its second half
// would stand as a header line of its own.
TEST(Assistant, AKeyWithALineBreakInsideIsNotSent) {
    Assistant a;
    ASSERT_TRUE(invoke(a.app, "ai_set_anthropic_key", json{{"apiKey", "sk-ant-first\nX-Second: half"}}).ok);
    const auto error = invoke(a.app, "ai_test_connection").error();
    EXPECT_EQ(error, "Anthropic-Anfrage fehlgeschlagen: the header x-api-key holds a line break");
    EXPECT_EQ(a.service.count(), 0u);
}

TEST(Assistant, TheKeyDoesNotFollowARedirectToAnotherServer) {
    Assistant a;
    a.store->put(secrets::kService, ai::kAnthropicKeyName, kKey);
    FakeService elsewhere;
    elsewhere.set_default(a.anthropic_says("OK"));
    a.service.set_default({307, {{"Location", elsewhere.base() + "/v1/messages"}}, "moved"});
    auto r = invoke(a.app, "ai_test_connection");
    EXPECT_EQ(r.error(), "Anthropic HTTP 307 Temporary Redirect: moved");
    for (const auto& req : elsewhere.requests()) EXPECT_FALSE(req.headers.contains("x-api-key")) << req.target;
    EXPECT_EQ(elsewhere.count(), 0u);

    // The same server under another path is still followed.
    a.service.script({{308, {{"Location", a.service.base() + "/v2/messages"}}, ""}, a.anthropic_says("OK")});
    EXPECT_EQ(invoke(a.app, "ai_test_connection").value(), "Anthropic erreichbar ✓");
    const auto reqs = a.service.requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs.back().target, "/v2/messages");
    EXPECT_EQ(reqs.back().headers.at("x-api-key"), kKey);
}

TEST(Assistant, GatesAnswerBeforeAnyRequest) {
    Assistant a;
    EXPECT_EQ(invoke(a.app, "ai_enrich_metadata", json{{"paths", json::array()}, {"fields", json::array()}}).error(),
              ai::kNoKeyText);
    EXPECT_EQ(invoke(a.app, "ai_test_connection").error(), ai::kNoKeyText);
    a.use_ollama();
    EXPECT_EQ(invoke(a.app, "ai_enrich_metadata", json{{"paths", json::array()}, {"fields", json::array()}}).text, "[]");
    EXPECT_EQ(a.service.count(), 0u);
}

TEST(Assistant, ConnectionTestTexts) {
    Assistant a;
    a.use_ollama();
    a.service.script({a.ollama_says("OK"), a.ollama_says("  \n"), {200, {}, R"({"message":{"content":5}})"},
                      {503, {}, "busy"}, {200, {}, "<html>"}});
    EXPECT_EQ(invoke(a.app, "ai_test_connection").value(), "Ollama erreichbar ✓");
    EXPECT_EQ(invoke(a.app, "ai_test_connection").error(), "Ollama: leere Antwort");
    EXPECT_EQ(invoke(a.app, "ai_test_connection").error(), "Ollama: leere Antwort");
    EXPECT_EQ(invoke(a.app, "ai_test_connection").error(), "Ollama HTTP 503 Service Unavailable: busy");
    EXPECT_TRUE(invoke(a.app, "ai_test_connection").error().starts_with("Ollama-Antwort: "));
    const json ping = json::parse(a.service.requests()[0].body);
    EXPECT_EQ(ping["messages"][0]["content"], "Antworte nur mit dem Wort OK.");
    EXPECT_EQ(ping["messages"][1]["content"], "ping");
    // Held to JSON, a model asked for a word may write blanks until the time-out: the test
    // of a working server would fail.
    EXPECT_FALSE(ping.contains("format"));
    EXPECT_EQ(ping["stream"], false);

    a.db->set("ai.ollama_url", "http://user:secret@127.0.0.1:1/");
    auto dead = invoke(a.app, "ai_test_connection").error();
    EXPECT_TRUE(dead.starts_with("Ollama-Anfrage fehlgeschlagen (http://127.0.0.1:1/api/chat): ")) << dead;
    EXPECT_EQ(dead.find("secret"), std::string::npos);

    a.db->set("ai.provider", "anthropic");
    a.store->put(secrets::kService, ai::kAnthropicKeyName, kKey);
    a.service.script({a.anthropic_says("Hallo")});
    EXPECT_EQ(invoke(a.app, "ai_test_connection").value(), "Anthropic erreichbar ✓");
    ::setenv("MAVELIN_ANTHROPIC_URL", "http://127.0.0.1:1", 1);
    EXPECT_TRUE(invoke(a.app, "ai_test_connection").error().starts_with("Anthropic-Anfrage fehlgeschlagen: "));
}

TEST(Assistant, KeyCommandsUseTheCredentialStoreOnly) {
    Assistant a;
    EXPECT_EQ(invoke(a.app, "ai_has_anthropic_key").text, "false");
    a.db->set(ai::kAnthropicKeyName, "old-plain");
    EXPECT_EQ(invoke(a.app, "ai_has_anthropic_key").text, "true");  // an older installation's copy

    EXPECT_EQ(invoke(a.app, "ai_set_anthropic_key", json{{"apiKey", "  sk-new \n"}}).text, "null");
    EXPECT_EQ(a.store->peek(secrets::kService, ai::kAnthropicKeyName), "sk-new");
    EXPECT_FALSE(a.db->get(ai::kAnthropicKeyName));  // the plain copy went

    EXPECT_EQ(invoke(a.app, "ai_set_anthropic_key", json{{"apiKey", " \t "}}).text, "null");  // blank clears
    EXPECT_FALSE(a.store->peek(secrets::kService, ai::kAnthropicKeyName));
    EXPECT_EQ(invoke(a.app, "ai_has_anthropic_key").text, "false");
    EXPECT_EQ(invoke(a.app, "ai_clear_anthropic_key").text, "null");  // nothing there: still fine

    // A store that refuses: the store's text, and the settings keep no copy of the new key.
    a.db->set(ai::kAnthropicKeyName, "old-plain");
    a.store->refuse_writes(true);
    EXPECT_EQ(invoke(a.app, "ai_set_anthropic_key", json{{"apiKey", "sk-refused"}}).error(),
              std::string(secrets::kStoreUnavailableText));
    EXPECT_EQ(a.db->get(ai::kAnthropicKeyName), "old-plain");
    // Without a credential store the user can still remove the plain copy: the store's
    // text answers, and no key is left.
    a.store->set_available(false);
    EXPECT_TRUE(invoke(a.app, "ai_clear_anthropic_key").error().starts_with("keychain unavailable: "));
    EXPECT_FALSE(a.db->get(ai::kAnthropicKeyName));
    EXPECT_EQ(invoke(a.app, "ai_has_anthropic_key").text, "false");
}

}  // namespace
}  // namespace mavelin
