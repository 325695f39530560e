#include "ipc/path_arguments.hpp"

#include <utility>
#include <vector>

namespace mavelin::ipc {

namespace {

bool names_a_path(std::string_view key) noexcept {
    if (key == "path" || key == "paths" || key == "folder") return true;
    for (std::string_view suffix : {"Path", "Paths", "Folder"})
        if (key.size() > suffix.size() && key.ends_with(suffix)) return true;
    return false;
}

bool text_holds_nul(const json& value) noexcept {
    return value.is_string() && value.get_ref<const std::string&>().find('\0') != std::string::npos;
}

// Walks with a list of its own rather than the call stack: the tree may come from anyone
// who can call a command, nested as deep as the reader lets it.
bool holds_nul_in_path(std::string_view key, const json& value) {
    // Each entry: a value and whether it is named as a path (its own key, or the key of
    // the list that holds it).
    std::vector<std::pair<const json*, bool>> pending{{&value, names_a_path(key)}};
    while (!pending.empty()) {
        const auto [v, named] = pending.back();
        pending.pop_back();
        if (named && text_holds_nul(*v)) return true;
        if (v->is_object()) {
            for (auto it = v->begin(); it != v->end(); ++it) pending.emplace_back(&it.value(), names_a_path(it.key()));
        } else if (v->is_array()) {
            for (const auto& item : *v) pending.emplace_back(&item, named);
        }
    }
    return false;
}

}  // namespace

std::optional<std::string> nul_path_argument(const json& args) {
    if (!args.is_object()) return std::nullopt;
    for (auto it = args.begin(); it != args.end(); ++it)
        if (holds_nul_in_path(it.key(), it.value())) return it.key();
    return std::nullopt;
}

}  // namespace mavelin::ipc
