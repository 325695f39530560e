#pragma once
// The language-model back ends of the metadata assistant: which one the settings choose,
// where the hosted model's key lives, and the one chat request. Nothing is kept between
// calls: every call reads the settings and the credential store afresh.
//
// The key never leaves through a log line, an error text or a result: the chat errors
// quote the start of the server's body (at most 512 bytes) with the key blanked out, and
// the local server's address is quoted without user info.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"

namespace mavelin::settings {
class SettingsDatabase;
}

namespace mavelin::ai {

inline constexpr std::string_view kAnthropicKeyName = "apikeys.anthropic";
inline constexpr std::string_view kDefaultAnthropicModel = "claude-sonnet-5";
inline constexpr std::string_view kDefaultOllamaModel = "qwen2.5";
inline constexpr std::string_view kDefaultOllamaUrl = "http://127.0.0.1:11434";
inline constexpr std::chrono::milliseconds kChatTimeout{120'000};
inline constexpr const char* kNoKeyText =
    "Kein Anthropic-API-Key hinterlegt — bitte in den Einstellungen unter „KI\" eintragen.";

struct Anthropic {
    std::string key;
    std::string model;
};
struct Ollama {
    std::string address;  // base address, as configured
    std::string model;
};
using AiProvider = std::variant<Anthropic, Ollama>;

// "Anthropic" or "Ollama".
std::string_view display_name(const AiProvider& p) noexcept;
// Tracks per request: 25 for the hosted model, 8 for the local one.
std::size_t batch_size(const AiProvider& p) noexcept;

// The credential store's "apikeys.anthropic", or, when it has none or fails, the plain
// copy an older installation left in the settings, without blanks around it; a blank
// value is no key. Blocks on the credential store.
std::optional<std::string> load_anthropic_key(const settings::SettingsDatabase& settings);

// "ai.provider" exactly "ollama" chooses the local server (no key needed); anything else
// the hosted model, which fails with kNoKeyText without a key.
Result<AiProvider> load_ai_provider(const settings::SettingsDatabase& settings);

// What the answer is asked to be. The local server holds a model to JSON only when asked
// (its "format"), and a model held to JSON by a prompt that asks for something else may
// write blanks until the time-out: the connection test asks for a word.
enum class AnswerForm { Json, Text };

// How a chat request went, beside its answer or failure text.
struct ChatOutcome {
    long status = 0;           // the HTTP status of the answer, 0 when none came
    bool unreachable = false;  // no server reached, or none answered within the time-out
};

// One chat request, no retry: the model's answer text (possibly empty) or the wording of
// the failure; a body beyond 4 MiB is a failed request. Blocks up to kChatTimeout.
// `outcome`, when given, receives how it went.
Result<std::string> ai_chat(const AiProvider& provider, std::string_view system, std::string_view user,
                            AnswerForm form = AnswerForm::Json, ChatOutcome* outcome = nullptr);

// The service asks to be spared for a while: its rate limit (429), its "overloaded" (529)
// or a 503 of it or of something in front of it. Another request at once gets the same.
constexpr bool asks_to_be_spared(long status) noexcept { return status == 429 || status == 503 || status == 529; }

// Another request at once would fail alike: the service asks to be spared, or no server
// was reached (each further try would wait out its own time-out first).
constexpr bool later_requests_fail_alike(const ChatOutcome& o) noexcept {
    return o.unreachable || asks_to_be_spared(o.status);
}

// Stores the trimmed key in the credential store, then drops a plain copy from the
// settings (that drop's failure is ignored); a blank key clears instead. Fails with the
// credential store's text.
Result<void> set_anthropic_key(const settings::SettingsDatabase& settings, std::string_view key);
// Deletes a plain copy from the settings, then the key from the credential store (a
// missing entry counts as deleted); the plain copy goes even when the credential store
// fails. Fails with the credential store's text, else the settings store's.
Result<void> clear_anthropic_key(const settings::SettingsDatabase& settings);

// One "ping" to the chosen back end: "<name> erreichbar ✓", or the provider's or the
// chat's error text, or "<name>: leere Antwort" for a blank answer.
Result<std::string> test_connection(const settings::SettingsDatabase& settings);

// The request address of the local server: the base without trailing "/" plus "/api/chat".
std::string ollama_chat_url(std::string_view base);

}  // namespace mavelin::ai
