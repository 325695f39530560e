#pragma once
// Reading the JSON texts receivers send and writing the ones we send. The two parsers read
// the reply as JSON; the two pickers search the text for the first "key": wherever it is
// nested (receivers' replies are small and their layout varies). None of them fails: a
// malformed reply gives none and the caller words the error.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mavelin::sinks {

struct CastApplication {
    std::string transport_id;
    std::string session_id;
};

// The first "status"."applications" entry with that "appId" and both ids as strings.
std::optional<CastApplication> parse_receiver_status(std::string_view text, std::string_view app_id);
// The "transportId" of the first running application that is not the idle screen (the
// backdrop a TV receiver shows while nothing is cast, which has no media channel).
std::optional<std::string> running_transport(std::string_view text);
// "playerState" of the first "status" entry.
std::optional<std::string> parse_player_state(std::string_view text);
// A string member of the message object itself (its "type", a refusal's "reason"), never
// one nested deeper; none for a text that is not a JSON object.
std::optional<std::string> cast_message_field(std::string_view text, std::string_view key);
// The quoted value after the first "key": — only \" and \\ are undone.
std::optional<std::string> cast_json_string(std::string_view text, std::string_view key);
// The number after the first "key":, up to white space, ',', ']' or '}'.
std::optional<double> cast_json_number(std::string_view text, std::string_view key);
// Ready to stand between quotes in a JSON text: backslash, quote and every control
// character (as \u00XX) escaped, so a URL with a line break still makes valid JSON.
std::string cast_json_escape(std::string_view text);
// The shortest decimal text that reads back as `v`, never with an exponent (30, 12.5,
// 0.35); a value that is not finite is written 0.
std::string cast_number_text(double v);

}  // namespace mavelin::sinks
