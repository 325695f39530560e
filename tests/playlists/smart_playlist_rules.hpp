// Rule trees of smart playlists as the front end sends them, and playlists made of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "playlists/smart_playlists.hpp"

namespace mavelin::playlists::test {

inline json cond(std::string field, std::string op, json value) {
    return json{{"kind", "cond"}, {"field", std::move(field)}, {"op", std::move(op)}, {"value", std::move(value)}};
}
inline json group(std::string op, json children) {
    return json{{"kind", "group"}, {"op", std::move(op)}, {"children", std::move(children)}};
}

inline SmartPlaylist playlist(const json& rules, std::string order_by = "random",
                              std::optional<std::int64_t> limit = std::nullopt) {
    SmartPlaylist sp;
    sp.name = "p";
    sp.rules = decode_rule_node(rules);
    sp.order_by = std::move(order_by);
    sp.limit_n = limit;
    return sp;
}

}  // namespace mavelin::playlists::test
