#include "core/json.hpp"

#include <charconv>
#include <set>
#include <vector>

#include "core/error.hpp"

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

json parse_strict(std::string_view text) {
    DuplicateGuard guard;
    json::parser_callback_t cb = [&guard](int depth, json::parse_event_t event, json& parsed) {
        (void)depth;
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
        return true;
    };
    json j;
    try {
        j = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception& e) {
        throw Error(e.what());
    }
    if (guard.duplicate) throw Error("duplicate key in JSON object");
    return j;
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

}  // namespace mavelin
