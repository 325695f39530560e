/*
 * Carries a page's request from JSON to the window system. parse_operation builds the Operation
 * and throws on malformed input, so its caller must handle that; run_operation then checks access
 * and turns later exceptions into rejections. The argument readers rely on this: they simply
 * throw, and the text reaches the page as the answer.
 */
#include "shell/shell_operation.hpp"

#include <cmath>

#include <fmt/format.h>

#include "app_config/access_control.hpp"
#include "core/error.hpp"
#include "shell/window_system.hpp"

namespace mavelin::shell {

namespace {

// An explicit null counts as missing. The pointer refers into op.args, so it is valid only while
// that Operation lives unchanged.
const json* find_arg(const Operation& op, std::string_view key) {
    if (!op.args.is_object()) return nullptr;
    auto it = op.args.find(std::string(key));
    if (it == op.args.end() || it->is_null()) return nullptr;
    return &*it;
}

[[noreturn]] void bad_arg(const Operation& op, std::string_view key, std::string_view why) {
    throw Error(fmt::format("invalid args `{}` for operation `{}`: {}", key, op.name, why));
}

}  // namespace

bool is_operation_message(const json& message) noexcept {
    // Only the key's presence counts: {"op": 5} is taken as an operation and then fails in
    // parse_operation, rather than passing for a command.
    return message.is_object() && message.contains("op");
}

Operation parse_operation(const json& message, std::string caller) {
    if (!message.is_object()) throw Error("a shell operation needs {\"op\": name, \"label\": window, \"args\": {...}}");
    auto op = message.find("op");
    if (op == message.end() || !op->is_string() || op->get_ref<const std::string&>().empty())
        throw Error("a shell operation needs its name as \"op\"");
    Operation out;
    out.name = op->get<std::string>();
    out.caller = std::move(caller);
    // The label replaces only the target. With caller "main" and label "mini", the operation acts
    // on "mini" while access is still judged for "main".
    out.target = out.caller;
    if (auto l = message.find("label"); l != message.end() && !l->is_null()) {
        if (!l->is_string() || l->get_ref<const std::string&>().empty())
            throw Error(fmt::format("the window label of operation `{}` must be a non-empty text", out.name));
        out.target = l->get<std::string>();
    }
    if (auto a = message.find("args"); a != message.end() && !a->is_null()) {
        if (!a->is_object()) throw Error(fmt::format("the arguments of operation `{}` must be an object", out.name));
        out.args = *a;
    }
    return out;
}

std::string refused_text(std::string_view operation, std::string_view caller) {
    return fmt::format("{} not allowed for window {}", operation, caller);
}

std::string unsupported_text(std::string_view operation) {
    return fmt::format("{} is not supported by this shell", operation);
}

void run_operation(WindowSystem& windows, Operation op, bool own_page, ipc::Responder responder) {
    const app_config::Access access = app_config::check_access(op.caller, own_page, op.name);
    if (!access.allowed) return responder.reject(refused_text(op.name, op.caller));
    try {
        if (access.scope == app_config::Scope::Urls) {
            // A missing or non-text url throws here, and the catch below rejects the request
            // before any address is checked.
            std::string url = text_arg(op, "url");
            if (!app_config::url_allowed(url))
                return responder.reject(fmt::format("{} not allowed for the address {}", op.name, url));
        } else if (access.scope == app_config::Scope::Files) {
            // No file-system operation is served by this shell; the front end reads its
            // files through commands.
            return responder.reject(unsupported_text(op.name));
        }
        // The responder is passed as a copy because the catch below still needs it. An
        // implementation must therefore not throw once it has answered, or the request would be
        // answered twice.
        windows.run_operation(op, responder);
    } catch (const std::exception& e) {
        responder.reject(e.what());
    }
}

// The default for a window system that does not override this: even an allowed operation is
// answered, with a rejection, so the page is not left waiting.
void WindowSystem::run_operation(const Operation& op, ipc::Responder responder) {
    responder.reject(unsupported_text(op.name));
}

std::string text_arg(const Operation& op, std::string_view key) {
    auto v = optional_text_arg(op, key);
    if (!v) bad_arg(op, key, "missing");
    return *v;
}

std::optional<std::string> optional_text_arg(const Operation& op, std::string_view key) {
    const json* v = find_arg(op, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) bad_arg(op, key, "expected a text");
    return v->get<std::string>();
}

int pixel_arg(const Operation& op, std::string_view key) {
    auto v = optional_pixel_arg(op, key);
    if (!v) bad_arg(op, key, "missing");
    return *v;
}

std::optional<int> optional_pixel_arg(const Operation& op, std::string_view key) {
    const json* v = find_arg(op, key);
    if (!v) return std::nullopt;
    if (!v->is_number()) bad_arg(op, key, "expected a number");
    // Checked before the conversion: a double beyond int's range has no int value at all.
    double d = v->get<double>();
    // Written as a negated test so that NaN, which fails every comparison, is refused too. The
    // limit applies before the fraction is dropped: 32767.5 is refused, while 12.9 becomes 12 and
    // -12.9 becomes -12.
    if (!(std::abs(d) <= kMaxPixels)) bad_arg(op, key, fmt::format("expected pixels within ±{}", kMaxPixels));
    return static_cast<int>(d);
}

// The fallback stands in for a missing or null value only; a wrong type such as the text "true" or
// the number 1 throws.
bool bool_arg(const Operation& op, std::string_view key, bool fallback) {
    const json* v = find_arg(op, key);
    if (!v) return fallback;
    if (!v->is_boolean()) bad_arg(op, key, "expected a boolean");
    return v->get<bool>();
}

}  // namespace mavelin::shell
