#include "core/json.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/json_decode.hpp"

namespace mavelin {

double f32_as_f64(float f) noexcept {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
    if (ec != std::errc()) return static_cast<double>(f);
    double d = 0;
    std::from_chars(buf, end, d);
    return d;
}

namespace {
// Tracks the keys of every open object so a repeated key can be refused while parsing.
struct DuplicateGuard {
    std::vector<std::set<std::string>> stack;
    bool duplicate = false;
};
}  // namespace

std::optional<std::string> nul_byte_error(std::string_view text) {
    const auto nul = text.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    const auto before = text.substr(0, nul);
    const auto line_start = before.rfind('\n');
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t column = line_start == std::string_view::npos ? nul + 1 : nul - line_start;
    return fmt::format("parse error at line {}, column {}: NUL byte in JSON text", line, column);
}

namespace {

// The guard's share of every strict parse: the keys of each open object, a repeat marked.
void guard_keys(DuplicateGuard& guard, json::parse_event_t event, json& parsed) {
    switch (event) {
        case json::parse_event_t::object_start:
            guard.stack.emplace_back();
            break;
        case json::parse_event_t::object_end:
            if (!guard.stack.empty()) guard.stack.pop_back();
            break;
        case json::parse_event_t::key:
            if (!guard.stack.empty() && !guard.stack.back().insert(parsed.get<std::string>()).second)
                guard.duplicate = true;
            break;
        default:
            break;
    }
}

json parse_guarded(std::string_view text, DuplicateGuard& guard, const json::parser_callback_t& cb) {
    if (auto e = nul_byte_error(text)) throw Error(*e);
    json j;
    try {
        j = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception& e) {
        throw Error(e.what());
    }
    if (guard.duplicate) throw Error("duplicate key in JSON object");
    return j;
}

}  // namespace

json parse_strict(std::string_view text) {
    DuplicateGuard guard;
    return parse_guarded(text, guard, [&guard](int, json::parse_event_t event, json& parsed) {
        guard_keys(guard, event, parsed);
        return true;
    });
}

void parse_strict_array(std::string_view text, const std::function<void(json&)>& each) {
    DuplicateGuard guard;
    bool array = false;
    auto top = parse_guarded(text, guard, [&](int depth, json::parse_event_t event, json& parsed) {
        guard_keys(guard, event, parsed);
        if (depth == 0 && event == json::parse_event_t::array_start) array = true;
        if (!array || depth != 1) return true;
        if (event != json::parse_event_t::value && event != json::parse_event_t::object_end &&
            event != json::parse_event_t::array_end)
            return true;
        // An element must be whole and sound before it is handed on.
        if (guard.duplicate) throw Error("duplicate key in JSON object");
        each(parsed);
        return false;  // not kept in the array
    });
    if (!top.is_array()) throw Error(fmt::format("invalid type: {}, expected a sequence", describe_json(top)));
}

std::optional<json> parse_lenient(std::string_view text) noexcept {
    try {
        json j = json::parse(text.begin(), text.end(), nullptr, false);
        if (j.is_discarded()) return std::nullopt;
        return j;
    } catch (...) {
        return std::nullopt;
    }
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string describe_json(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::string: return fmt::format("string {}", dump(v));
        case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", dump(v));
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

std::string strip_json_reader_prefix(std::string_view what) {
    // nlohmann's texts start with "[json.exception.type.NNN] ".
    if (!what.empty() && what.front() == '[') {
        auto end = what.find("] ");
        if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

}  // namespace mavelin
