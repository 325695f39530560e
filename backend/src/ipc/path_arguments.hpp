#pragma once
// The check every command's path arguments pass before any body sees them: a path holding
// a NUL byte is refused. The system ends a path at the NUL, so whatever a body checked on
// the whole text (its extension, its folder) would not hold for the file it opened.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace mavelin::ipc {

inline constexpr std::string_view kNulInPathText = "a path must not hold a NUL byte";

// The top-level key of the first argument that names a path ("path", "paths", "…Path",
// "…Paths", "…Folder") and holds a text with a NUL byte, in it or in a member so named at
// any depth of it (a track record's "path" inside a list); nullopt when there is none.
std::optional<std::string> nul_path_argument(const json& args);

}  // namespace mavelin::ipc
