#pragma once
// The one entry for the shell's own operations (windows, dialogs, global shortcuts, the
// opener), next to the command dispatch. A page sends {"op": "window:set_size",
// "label": <window acted on, optional>, "args": {...}}; the shell names the calling
// window itself, the access control decides, and only then does the window system run
// the operation. The program's commands never pass here.
#include <string>
#include <string_view>

#include "ipc/command_call.hpp"
#include "core/json.hpp"

namespace mavelin::shell {

class WindowSystem;

struct Operation {
    std::string name;    // "<area>:<operation>", the names of the access-control table
    std::string caller;  // label of the calling window, as the shell knows it
    std::string target;  // label of the window acted on; the caller's own when not given
    json args = json::object();
};

// Whether a message from a page asks for a shell operation rather than a command.
bool is_operation_message(const json& message) noexcept;

// Reads {"op", "label", "args"}. Throws mavelin::Error naming what is malformed.
Operation parse_operation(const json& message, std::string caller);

// Checks the access control (the calling window's label, `own_page`, the operation; the
// opener's address against its URL patterns) and hands an allowed operation to
// `windows.run_operation`. Answers exactly once, a refusal at once. Call it where the
// window system wants its operations run (the main thread for the desktop).
void run_operation(WindowSystem& windows, Operation op, bool own_page, ipc::Responder responder);

// The refusal texts, for the shell's answers and the tests.
std::string refused_text(std::string_view operation, std::string_view caller);
std::string unsupported_text(std::string_view operation);

// Small readers of an operation's arguments; they throw mavelin::Error with
// "invalid args `<key>` for operation `<name>`: ..." texts.
std::string text_arg(const Operation& op, std::string_view key);
std::optional<std::string> optional_text_arg(const Operation& op, std::string_view key);
// A window's size or position in whole logical pixels (a fraction is dropped); a number
// beyond what a window system places (|v| > kMaxPixels) is refused as invalid.
inline constexpr int kMaxPixels = 32767;
int pixel_arg(const Operation& op, std::string_view key);
std::optional<int> optional_pixel_arg(const Operation& op, std::string_view key);
bool bool_arg(const Operation& op, std::string_view key, bool fallback);

}  // namespace mavelin::shell
