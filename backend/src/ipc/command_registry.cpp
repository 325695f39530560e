#include "ipc/command_registry.hpp"

#include <array>
#include <stdexcept>

namespace mavelin::ipc {

namespace {
std::array<Handler, kVocabularySize>& table() {
    static std::array<Handler, kVocabularySize> t;
    return t;
}
}  // namespace

bool register_handler(std::string_view name, Handler handler) {
    int index = find_command(name);
    if (index < 0) throw std::logic_error(fmt::format("command {} is not in the vocabulary", name));
    auto& slot = table()[static_cast<std::size_t>(index)];
    if (slot) throw std::logic_error(fmt::format("command {} registered twice", name));
    slot = std::move(handler);
    return true;
}

const Handler* handler_at(int index) noexcept {
    if (index < 0 || static_cast<std::size_t>(index) >= kVocabularySize) return nullptr;
    const auto& h = table()[static_cast<std::size_t>(index)];
    return h ? &h : nullptr;
}

namespace detail {

std::string describe(const json& v) {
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

std::string strip_reader_prefix(std::string_view what) {
    // nlohmann's texts start with "[json.exception.type.NNN] ".
    if (!what.empty() && what.front() == '[') {
        auto end = what.find("] ");
        if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

}  // namespace detail
}  // namespace mavelin::ipc
