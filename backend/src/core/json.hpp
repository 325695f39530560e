#pragma once
// One JSON record style for the whole system: fields in declaration order, integers as
// integers, non-finite numbers as null, absent optionals as null (never omitted), and a
// 32-bit float printed as the shortest text of the 32-bit value (0.6, not 0.6000000238...).
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mavelin {

using json = nlohmann::ordered_json;
// Generic values whose members are ordered by name.
using sorted_json = nlohmann::json;

// The double whose shortest text equals the shortest text of `f`.
double f32_as_f64(float f) noexcept;

// Strict decoding of outside input: duplicate keys, trailing bytes and invalid UTF-8 are
// refused. Throws mavelin::Error with the reader's message.
json parse_strict(std::string_view text);
// The same for a text that must be one array, handing each element to `each` as soon as
// it has been read and keeping none, so a long list costs one element's tree at a time.
// Throws as parse_strict, "invalid type: ..., expected a sequence" for another value, and
// whatever `each` throws.
void parse_strict_array(std::string_view text, const std::function<void(json&)>& each);

// The reader takes a NUL byte for the end of its input and would drop the rest unread; no
// JSON text holds one (inside strings it must be escaped). The error for a text with one
// ("parse error at line L, column C: NUL byte in JSON text"), or nullopt.
std::optional<std::string> nul_byte_error(std::string_view text);

// Lenient decoding for our own files: nullopt on any error.
std::optional<json> parse_lenient(std::string_view text) noexcept;

// Writes compactly; invalid UTF-8 in strings is replaced rather than thrown on.
std::string dump(const json& j);

// Reading a member by name: absent and null give nullopt; a wrong type throws Error.
template <class T>
std::optional<T> member(const json& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    try {
        return it->template get<T>();
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(std::string(key) + ": " + e.what());
    }
}

}  // namespace mavelin

namespace nlohmann {

template <class T>
struct adl_serializer<std::optional<T>> {
    template <class J>
    static void to_json(J& j, const std::optional<T>& v) {
        if (v)
            j = *v;
        else
            j = nullptr;
    }
    template <class J>
    static void from_json(const J& j, std::optional<T>& v) {
        if (j.is_null())
            v.reset();
        else
            v = j.template get<T>();
    }
};

template <>
struct adl_serializer<float> {
    template <class J>
    static void to_json(J& j, float f) {
        if (!std::isfinite(f))
            j = nullptr;
        else
            j = typename J::number_float_t(mavelin::f32_as_f64(f));
    }
    template <class J>
    static void from_json(const J& j, float& f) {
        f = static_cast<float>(j.template get<double>());
    }
};

}  // namespace nlohmann

// Record serialisation in declaration order, reading members by name. An optional
// field reads a missing member as absent; any other missing field is an error.
#define MAVELIN_JSON_TO_FIELD(f) j[#f] = v.f;
#define MAVELIN_JSON_FROM_FIELD(f) ::mavelin::detail::read_field(j, #f, v.f, index++);
#define MAVELIN_RECORD(Type, ...)                                                                \
    inline void to_json(::mavelin::json& j, const Type& v) {                                     \
        j = ::mavelin::json::object();                                                           \
        NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(MAVELIN_JSON_TO_FIELD, __VA_ARGS__))            \
    }                                                                                            \
    inline void from_json(const ::mavelin::json& j, Type& v) {                                   \
        if (!j.is_object() && !j.is_array())                                                     \
            throw nlohmann::json::type_error::create(302, "invalid type: expected struct " #Type, &j); \
        std::size_t index = 0;                                                                   \
        NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(MAVELIN_JSON_FROM_FIELD, __VA_ARGS__))          \
        (void)index;                                                                             \
    }

// Only the writer of a record, for records read from outside input by a strict reader of
// their own (RecordReader in core/json_decode.hpp).
#define MAVELIN_RECORD_WRITER(Type, ...)                                                         \
    inline void to_json(::mavelin::json& j, const Type& v) {                                     \
        j = ::mavelin::json::object();                                                           \
        NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(MAVELIN_JSON_TO_FIELD, __VA_ARGS__))            \
    }

namespace mavelin::detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Records decode from an object by field name or from an array of the values in
// declaration order.
template <class T>
void read_field(const json& j, const char* key, T& out, std::size_t index) {
    if (j.is_array()) {
        if (index < j.size()) {
            j[index].get_to(out);
        } else if constexpr (is_optional<T>::value) {
            out.reset();
        } else {
            throw nlohmann::json::out_of_range::create(401, std::string("missing field `") + key + "`", &j);
        }
        return;
    }
    auto it = j.find(key);
    if (it == j.end()) {
        if constexpr (is_optional<T>::value) {
            out.reset();
            return;
        } else {
            throw nlohmann::json::out_of_range::create(403, std::string("missing field `") + key + "`", &j);
        }
    }
    it->get_to(out);
}
}  // namespace mavelin::detail

// Times in records: RFC 3339 UTC with the letter Z (the read-back form of core/time.hpp).
#include "core/time.hpp"

namespace nlohmann {
template <>
struct adl_serializer<mavelin::Timestamp> {
    template <class J>
    static void to_json(J& j, const mavelin::Timestamp& t) {
        j = mavelin::rfc3339_z(t);
    }
    template <class J>
    static void from_json(const J& j, mavelin::Timestamp& t) {
        auto parsed = mavelin::parse_rfc3339(j.template get<std::string>());
        if (!parsed) throw std::runtime_error("invalid RFC 3339 time");
        t = *parsed;
    }
};
}  // namespace nlohmann
