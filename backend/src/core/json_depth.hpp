#pragma once
// How deep arrays and objects may nest in a JSON text we read. The reader builds its tree
// without recursion, but copying, writing and every record decoder walk the tree
// recursively, so a page, a peer or a LAN client could otherwise end the program with a
// few hundred kilobytes of brackets. Our own records stay far below it.
//
// parse_strict refuses a deeper text with kTooDeepText, the words the record decoders
// use for their own, lower bounds; parse_lenient reads it as nothing.
#include <cstddef>
#include <string_view>

namespace mavelin {

inline constexpr std::size_t kMaxJsonDepth = 512;
inline constexpr std::string_view kTooDeepText = "recursion limit exceeded";

}  // namespace mavelin
