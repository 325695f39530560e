#include "core/json.hpp"

#include <algorithm>
#include <charconv>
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
// A first pass that only looks at keys: the keys of every open object, so a repeated key
// is seen. The DOM parser's callback form would do it in one pass, but it searches the
// enclosing array for discarded values each time a member object ends, which makes a long
// array of objects (a push of 100k entries) quadratic.
struct DuplicateGuard : nlohmann::json_sax<json> {
    std::vector<std::set<std::string>> stack;
    bool duplicate = false;
    bool failed = false;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        stack.emplace_back();
        return true;
    }
    bool key(string_t& k) override {
        if (!stack.empty() && !stack.back().insert(k).second) duplicate = true;
        return true;
    }
    bool end_object() override {
        if (!stack.empty()) stack.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        failed = true;
        return false;
    }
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

json parse_strict(std::string_view text) {
    if (auto e = nul_byte_error(text)) throw Error(*e);
    DuplicateGuard guard;
    const bool read = json::sax_parse(text.begin(), text.end(), &guard, nlohmann::detail::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
    // A text that does not read gets the parser's own message from the second pass.
    if (read && !guard.failed && guard.duplicate) throw Error("duplicate key in JSON object");
    json j;
    try {
        j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception& e) {
        throw Error(e.what());
    }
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
