#pragma once
// The texts a command takes in from its caller and uses as file paths. A body says which
// of its arguments those are by their type, down to the members of the records it takes,
// so the check follows the use and not the key the caller chose: decoding refuses a text
// holding a NUL byte (the system ends a path there, so whatever the body checked on the
// whole text, its extension or its folder, would not hold for the file it opened). A path
// the command keeps (a statistics row, a play session, a tag, a playlist) is a
// StoredPathArgument: it also loses any remote-server credentials by the one rule
// (core/credential_free_path.hpp), so none is ever stored or shown. Both are the text
// itself and pass wherever a std::string does.
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace mavelin {

inline constexpr std::string_view kNulInPathText = "a path must not hold a NUL byte";

namespace detail {

// The text itself; `Stored` tells the two kinds apart for their decoding.
template <bool Stored>
class PathText : public std::string {
public:
    PathText() = default;
    PathText(std::string text) : std::string(std::move(text)) {}  // NOLINT: the text itself
    PathText(const char* text) : std::string(text) {}             // NOLINT
    operator std::filesystem::path() const { return std::filesystem::path(static_cast<const std::string&>(*this)); }
};

// Decode from a JSON string; throw mavelin::Error with the reader's text ("invalid type:
// …, expected a string") or kNulInPathText.
void from_json(const json& j, PathText<false>& out);
void from_json(const json& j, PathText<true>& out);
template <bool Stored>
void to_json(json& j, const PathText<Stored>& p) {
    j = static_cast<const std::string&>(p);
}

}  // namespace detail

using PathArgument = detail::PathText<false>;
using StoredPathArgument = detail::PathText<true>;

// The texts themselves, for the interfaces that take plain texts.
template <class P>
std::vector<std::string> path_texts(std::vector<P> paths) {
    return {std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end())};
}

// The path a command may keep: `text` without credentials; throws as from_json for a NUL.
std::string stored_path_text(std::string text);

}  // namespace mavelin
