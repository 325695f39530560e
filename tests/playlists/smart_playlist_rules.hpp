// Rule trees of smart playlists as the front end sends them.
#pragma once

#include <string>
#include <utility>

#include "core/json.hpp"

namespace mavelin::playlists::test {

inline json cond(std::string field, std::string op, json value) {
    return json{{"kind", "cond"}, {"field", std::move(field)}, {"op", std::move(op)}, {"value", std::move(value)}};
}
inline json group(std::string op, json children) {
    return json{{"kind", "group"}, {"op", std::move(op)}, {"children", std::move(children)}};
}

}  // namespace mavelin::playlists::test
