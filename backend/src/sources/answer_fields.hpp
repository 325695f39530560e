#pragma once
// How the server sources read members of their servers' JSON answers. Nothing here throws:
// an answer of the wrong shape gives absent members, and the mappings their defaults.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace mavelin::sources {

// The member of an object, or null when `v` is no object or has none.
const json* member_of(const json& v, std::string_view key) noexcept;
// Follows a path of object members; null when any step is missing or no object on the way.
const json* member_path(const json& v, std::initializer_list<std::string_view> keys) noexcept;
// The member when it is an array, else null.
const json* array_member(const json& v, std::string_view key) noexcept;
// The elements of a list member: those of an array, or the member alone when it is an
// object that is not empty (servers whose JSON is converted from their XML write a list
// of one as its one element); none for anything else.
std::span<const json> list_member(const json& v, std::string_view key) noexcept;
// The first element of the member when it is a non-empty array, else null.
const json* first_element(const json& v, std::string_view key) noexcept;

// A JSON string (an empty one too), else absent.
std::optional<std::string> text_member(const json& v, std::string_view key);
// An identifier: a JSON string, or a JSON integer in the signed 64-bit range as its
// decimal digits (servers whose JSON is converted from their XML write an id of digits as
// a number, and that id is what they take back); else absent.
std::optional<std::string> id_member(const json& v, std::string_view key);
// A JSON integer in the signed 64-bit range (no fraction, no exponent, no text), else absent.
std::optional<std::int64_t> int64_member(const json& v, std::string_view key) noexcept;
// The same, stored in 32 bits by keeping the low 32 bits.
std::optional<std::int32_t> int32_member(const json& v, std::string_view key) noexcept;
// The same, also counting a text of decimal digits with at most one leading sign.
std::optional<std::int32_t> int32_or_digits_member(const json& v, std::string_view key) noexcept;
// Any JSON number as a double, else absent.
std::optional<double> number_member(const json& v, std::string_view key) noexcept;

// The low 32 bits of a 64-bit value.
constexpr std::int32_t low32(std::int64_t v) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

// `base` without its trailing "/" characters (any number of them; nothing else is
// trimmed): the base address the server kinds build their addresses from.
std::string strip_trailing_slashes(std::string_view base);

// A server address as the user typed it, made the base address a configure command
// stores: trailing "/" removed and, where no scheme is written ("nas:4533", "[::1]:8096"),
// "http://" in front, which is what the sign-in request was sent with. The player and the
// views take the stored address as it is and know no such guess. Empty stays empty.
std::string typed_server_address(std::string_view typed);

}  // namespace mavelin::sources
