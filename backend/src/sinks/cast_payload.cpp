#include "sinks/cast_payload.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/text.hpp"

namespace mavelin::sinks {

namespace {

// A device's message, read with the depth bound of every other outside text.
std::optional<json> parsed(std::string_view text) { return parse_lenient(text); }

// The text after `"key":` and the white space that follows it, or none.
std::optional<std::string_view> after_key(std::string_view text, std::string_view key) {
    std::string pattern;
    pattern.reserve(key.size() + 3);
    pattern += '"';
    pattern += key;
    pattern += "\":";
    auto at = text.find(pattern);
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = text.substr(at + pattern.size());
    // Only the leading white space goes (trim_unicode takes both ends).
    auto trimmed = trim_unicode(rest);
    if (trimmed.empty()) return rest.substr(rest.size());
    return rest.substr(static_cast<std::size_t>(trimmed.data() - rest.data()));
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (s.compare(i, from.size(), from) == 0) {
            out += to;
            i += from.size();
        } else {
            out += s[i++];
        }
    }
    s = std::move(out);
}

}  // namespace

namespace {
// The "status"."applications" array of a receiver status; null when the text has none.
const json* receiver_applications(const std::optional<json>& j) {
    if (!j || !j->is_object()) return nullptr;
    auto status = j->find("status");
    if (status == j->end() || !status->is_object()) return nullptr;
    auto apps = status->find("applications");
    if (apps == status->end() || !apps->is_array()) return nullptr;
    return &*apps;
}
}  // namespace

std::optional<CastApplication> parse_receiver_status(std::string_view text, std::string_view app_id) {
    const auto j = parsed(text);
    const json* apps = receiver_applications(j);
    if (!apps) return std::nullopt;
    for (const auto& a : *apps) {
        if (!a.is_object()) continue;
        auto id = a.find("appId"), t = a.find("transportId"), s = a.find("sessionId");
        if (id == a.end() || !id->is_string() || id->get_ref<const std::string&>() != app_id) continue;
        if (t == a.end() || !t->is_string() || s == a.end() || !s->is_string()) continue;
        return CastApplication{t->get<std::string>(), s->get<std::string>()};
    }
    return std::nullopt;
}

std::optional<std::string> running_transport(std::string_view text) {
    const auto j = parsed(text);
    const json* apps = receiver_applications(j);
    if (!apps) return std::nullopt;
    for (const auto& a : *apps) {
        if (!a.is_object()) continue;
        auto idle = a.find("isIdleScreen");
        if (idle != a.end() && idle->is_boolean() && idle->get<bool>()) continue;
        auto t = a.find("transportId");
        if (t != a.end() && t->is_string()) return t->get<std::string>();
    }
    return std::nullopt;
}

std::optional<std::string> parse_player_state(std::string_view text) {
    auto j = parsed(text);
    if (!j || !j->is_object()) return std::nullopt;
    auto status = j->find("status");
    if (status == j->end() || !status->is_array() || status->empty()) return std::nullopt;
    const auto& first = (*status)[0];
    if (!first.is_object()) return std::nullopt;
    auto state = first.find("playerState");
    if (state == first.end() || !state->is_string()) return std::nullopt;
    return state->get<std::string>();
}

std::optional<std::string> cast_message_field(std::string_view text, std::string_view key) {
    const auto j = parsed(text);
    if (!j || !j->is_object()) return std::nullopt;
    auto v = j->find(key);
    if (v == j->end() || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::string> cast_json_string(std::string_view text, std::string_view key) {
    auto rest = after_key(text, key);
    if (!rest || rest->empty() || rest->front() != '"') return std::nullopt;
    std::size_t i = 1;
    while (i < rest->size() && (*rest)[i] != '"') i += (*rest)[i] == '\\' ? 2 : 1;
    std::string value(rest->substr(1, std::min(i, rest->size()) - 1));
    replace_all(value, "\\\"", "\"");
    replace_all(value, "\\\\", "\\");
    return value;
}

std::optional<double> cast_json_number(std::string_view text, std::string_view key) {
    auto rest = after_key(text, key);
    if (!rest) return std::nullopt;
    auto end = rest->find_first_of(",]} \t\r\n\f\v");
    std::string token(trim_unicode(rest->substr(0, end)));
    if (token.empty()) return std::nullopt;
    // strtod also takes hexadecimal forms; only a decimal number (or inf/nan) counts.
    if (token.find_first_of("xX") != std::string::npos) return std::nullopt;
    char* stop = nullptr;
    const double v = std::strtod(token.c_str(), &stop);
    if (stop != token.c_str() + token.size()) return std::nullopt;
    return v;
}

std::string cast_json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
            out += c;
        }
    }
    return out;
}

std::string cast_number_text(double v) {
    if (!std::isfinite(v)) return "0";
    if (v == 0) return "0";
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

}  // namespace mavelin::sinks
