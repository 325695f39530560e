#include "ipc/path_arguments.hpp"

namespace mavelin::ipc {

namespace {

bool names_a_path(std::string_view key) noexcept {
    if (key == "path" || key == "paths" || key == "folder") return true;
    for (std::string_view suffix : {"Path", "Paths", "Folder"})
        if (key.size() > suffix.size() && key.ends_with(suffix)) return true;
    return false;
}

bool text_holds_nul(const json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>().find('\0') != std::string::npos;
    if (value.is_array())
        for (const auto& item : value)
            if (text_holds_nul(item)) return true;
    return false;
}

bool holds_nul_in_path(std::string_view key, const json& value) {
    if (names_a_path(key) && text_holds_nul(value)) return true;
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it)
            if (holds_nul_in_path(it.key(), it.value())) return true;
    } else if (value.is_array()) {
        for (const auto& item : value)
            if (item.is_structured() && holds_nul_in_path(key, item)) return true;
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
