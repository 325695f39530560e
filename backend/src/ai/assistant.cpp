#include "ai/assistant.hpp"

#include "core/credential_free_path.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "net/http_client.hpp"
#include "net/service_hosts.hpp"
#include "platform/secret_store.hpp"
#include "settings/settings_database.hpp"

namespace mavelin::ai {

namespace {

// A setting that is missing, unreadable or blank counts as absent; a present one is used
// as stored.
std::optional<std::string> setting(const settings::SettingsDatabase& s, std::string_view key) {
    auto v = s.get_or_none(key);
    if (!v || trim_unicode(*v).empty()) return std::nullopt;
    return v;
}

// The string at body[outer][inner] (body[outer][0][inner] with `in_array`), else empty.
std::string answer_text(const json& body, const char* outer, bool in_array, const char* inner) {
    if (!body.is_object()) return {};
    auto o = body.find(outer);
    if (o == body.end()) return {};
    const json* holder = &*o;
    if (in_array) {
        if (!holder->is_array()) return {};
        if (holder->empty()) return {};
        holder = &(*holder)[0];
    }
    if (!holder->is_object()) return {};
    auto i = holder->find(inner);
    if (i == holder->end() || !i->is_string()) return {};
    return i->get<std::string>();
}

// An answer of 4096 tokens is some tens of kilobytes; a body far beyond that is no model's
// answer (an address pointing at something else) and is not held in memory.
constexpr std::size_t kMaxAnswerBytes = 4 << 20;
struct Exchange {
    std::string name;                  // "Anthropic" / "Ollama"
    std::string failed_prefix;         // before the transport error
    std::string secret;                // blanked out of every quoted body
};

Result<std::string> send_chat(const Exchange& ex, const net::Request& req, const char* outer, bool in_array,
                              const char* inner, ChatOutcome* outcome) {
    std::optional<net::HttpClient> client;
    try {
        client = net::builder().timeout(kChatTimeout).user_agent("").max_body_bytes(kMaxAnswerBytes).build();
    } catch (const std::exception& e) {
        return fail(std::string("HTTP-Client: ") + e.what());
    }
    net::Response r;
    try {
        r = client->send(req);
    } catch (const net::HttpError& e) {
        if (outcome) outcome->unreachable = e.unreachable();
        return fail(ex.failed_prefix + net::without_secret(e.what(), ex.secret));
    } catch (const std::exception& e) {
        return fail(ex.failed_prefix + net::without_secret(e.what(), ex.secret));
    }
    if (outcome) outcome->status = r.status;
    if (!r.success()) return fail(ex.name + " " + net::status_text(r.status) + ": " + net::quoted_body(r.body, ex.secret));
    try {
        return answer_text(parse_strict(r.body), outer, in_array, inner);
    } catch (const std::exception& e) {
        return fail(ex.name + "-Antwort: " + net::quoted_body(e.what(), ex.secret));
    }
}

}  // namespace

std::string_view display_name(const AiProvider& p) noexcept {
    return std::holds_alternative<Anthropic>(p) ? "Anthropic" : "Ollama";
}

std::size_t batch_size(const AiProvider& p) noexcept { return std::holds_alternative<Anthropic>(p) ? 25 : 8; }

std::optional<std::string> load_anthropic_key(const settings::SettingsDatabase& settings) {
    auto stored = secrets::keychain_get(kAnthropicKeyName);
    std::optional<std::string> key = stored.ok() ? std::move(stored.value) : settings.get_or_none(kAnthropicKeyName);
    if (!key) return std::nullopt;
    // An older installation kept the key as pasted: a line break after it would end the
    // request's header early, and the blanking of error texts would miss the key a server
    // quotes without the blanks.
    const std::string_view trimmed = trim_unicode(*key);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

Result<AiProvider> load_ai_provider(const settings::SettingsDatabase& settings) {
    if (setting(settings, "ai.provider") == "ollama")
        return AiProvider{Ollama{setting(settings, "ai.ollama_url").value_or(std::string(kDefaultOllamaUrl)),
                                 setting(settings, "ai.ollama_model").value_or(std::string(kDefaultOllamaModel))}};
    auto key = load_anthropic_key(settings);
    if (!key) return fail(kNoKeyText);
    return AiProvider{Anthropic{std::move(*key),
                                setting(settings, "ai.anthropic_model").value_or(std::string(kDefaultAnthropicModel))}};
}

Result<void> set_anthropic_key(const settings::SettingsDatabase& settings, std::string_view key) {
    const std::string_view trimmed = trim_unicode(key);
    if (trimmed.empty()) return clear_anthropic_key(settings);
    if (auto r = secrets::store_secret(kAnthropicKeyName, trimmed); !r) return r;
    try {
        settings.delete_key(kAnthropicKeyName);
    } catch (const std::exception&) {
        // The credential store holds the key; a plain copy left behind is only read as a
        // fallback and goes with the next clear.
    }
    return {};
}

Result<void> clear_anthropic_key(const settings::SettingsDatabase& settings) {
    // The plain copy goes first: where the credential store cannot be reached (none in this
    // session, or locked), removing the key would otherwise leave it in the clear with no
    // way to remove it.
    std::optional<std::string> settings_error;
    try {
        settings.delete_key(kAnthropicKeyName);
    } catch (const std::exception& e) {
        settings_error = e.what();
    }
    if (auto r = secrets::delete_secret(kAnthropicKeyName); !r) return r;
    if (settings_error) return fail(*settings_error);
    return {};
}

Result<std::string> test_connection(const settings::SettingsDatabase& settings) {
    auto provider = load_ai_provider(settings);
    if (!provider) return fail(provider.error());
    const std::string name(display_name(provider.value()));
    auto answer = ai_chat(provider.value(), "Antworte nur mit dem Wort OK.", "ping", AnswerForm::Text);
    if (!answer) return fail(answer.error());
    if (trim_unicode(answer.value()).empty()) return fail(name + ": leere Antwort");
    return name + " erreichbar ✓";
}

std::string ollama_chat_url(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base) + "/api/chat";
}

Result<std::string> ai_chat(const AiProvider& provider, std::string_view system, std::string_view user,
                            AnswerForm form, ChatOutcome* outcome) {
    if (outcome) *outcome = {};
    net::Request req;
    req.method = "POST";
    if (const auto* o = std::get_if<Ollama>(&provider)) {
        req.url = ollama_chat_url(o->address);
        req.headers.push_back({"Content-Type", "application/json"});
        json body{{"model", o->model},
                  {"stream", false},
                  {"format", "json"},
                  {"messages", json::array({json{{"role", "system"}, {"content", system}},
                                            json{{"role", "user"}, {"content", user}}})}};
        if (form == AnswerForm::Text) body.erase("format");
        req.body = dump(body);
        return send_chat({"Ollama", "Ollama-Anfrage fehlgeschlagen (" + credential_free_path(req.url).value_or(req.url) + "): ", {}}, req,
                         "message", false, "content", outcome);
    }
    const auto& a = std::get<Anthropic>(provider);
    req.url = net::service_base(net::Service::AnthropicApi) + "/v1/messages";
    req.headers = {{"x-api-key", a.key}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}};
    // The key rides in a header of our own, which curl would carry along to any host a
    // redirect names.
    req.same_origin_redirects = true;
    req.body = dump(json{
        {"model", a.model},
        {"max_tokens", 4096},
        {"system", json::array({json{{"type", "text"}, {"text", system}, {"cache_control", {{"type", "ephemeral"}}}}})},
        {"messages", json::array({json{{"role", "user"}, {"content", user}}})}});
    return send_chat({"Anthropic", "Anthropic-Anfrage fehlgeschlagen: ", a.key}, req, "content", true, "text", outcome);
}

}  // namespace mavelin::ai
