#pragma once
// One JSON record style for the whole system: fields in declaration order, integers as
// integers, non-finite numbers as null, absent optionals as null (never omitted), and a
// 32-bit float printed as the shortest text of the 32-bit value (0.6, not 0.6000000238...).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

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

// The reader's message without what it read last: where it quotes the bytes it stopped at
// ("; last read: '…'") the message ends. For a text that holds a password or token, whose
// message is shown to the user or logged; what follows may itself hold "'; ", so nothing
// after the quote's start is kept.
std::string without_read_text(std::string_view reader_message);

// How the reader names a value in its texts: "null", "boolean `true`", "string \"x\"",
// "integer `3`", "floating point `1.5`", "sequence", "map".
std::string describe_json(const json& v);

// Lenient decoding for our own files: nullopt on any error.
std::optional<json> parse_lenient(std::string_view text) noexcept;

// The value that `text` starts with (after white space), whatever follows it: the data in
// a reply that goes on with a note. Read as parse_strict reads; nullopt when no value
// reads there.
std::optional<json> parse_leading(std::string_view text) noexcept;

// Writes compactly; invalid UTF-8 in strings is replaced rather than thrown on.
std::string dump(const json& j);
// The same with every object's members sorted by name: the wire form of what goes to other
// devices as a value (the Remote API's answers, the push channel's messages).
std::string dump_sorted(const sorted_json& j);

// The one writer of JSON text, behind dump and behind command answers, which it writes
// straight from their records (write_json below) without a tree in between: a large answer's
// tree cost more than its reading from the store. The text is the reader library's compact
// form to the byte, invalid UTF-8 replaced by U+FFFD as it does. Calls must nest soundly
// (a key before each member's value); nothing is checked.
class JsonWriter {
public:
    void null() {
        separate();
        put("null", 4);
    }
    void boolean(bool v) {
        separate();
        if (v)
            put("true", 4);
        else
            put("false", 5);
    }
    void integer(std::int64_t v);
    void unsigned_integer(std::uint64_t v);
    // Non-finite numbers are written as null.
    void number(double v);
    void string(std::string_view s);
    void key(std::string_view k) {
        separate();
        write_string(k);
        put(':');
        after_key_ = true;
    }
    // A key already written with its quotes and colon ("\"path\":"), as a record's member
    // names are: they are identifiers, which never need escaping, and writing them anew for
    // every row of a long list cost as much as its values.
    void written_key(std::string_view quoted) {
        separate();
        put(quoted.data(), quoted.size());
        after_key_ = true;
    }
    // A whole value already written by a writer, placed as it is.
    void written(std::string_view text) {
        separate();
        put(text.data(), text.size());
    }
    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // A whole tree, of either member order.
    void value(const json& j);
    void value(const sorted_json& j);

    // Room for `bytes` of text, none of it touched until written.
    void reserve(std::size_t bytes) {
        if (bytes > out_.capacity()) {
            out_.resize(len_);
            out_.reserve(bytes);
        }
    }
    // The length of the text so far, for a caller that keeps where each value of a list begins.
    std::size_t size() const noexcept { return len_; }
    std::string take() noexcept {
        out_.resize(len_);
        len_ = 0;
        return std::move(out_);
    }

private:
    // The text is written through a cursor into a string kept a little longer than it: a long
    // list is tens of millions of single bytes (quotes, commas, braces), and each appended to
    // the string on its own was a call that checked its room and wrote its end mark anew.
    void put(char c) {
        if (len_ == out_.size()) make_room(1);
        out_[len_++] = c;
    }
    void put(const char* p, std::size_t n) {
        if (out_.size() - len_ < n) make_room(n);
        std::memcpy(out_.data() + len_, p, n);
        len_ += n;
    }
    // At least `n` bytes writable at the cursor.
    void make_room(std::size_t n);
    void separate() {
        if (after_key_)
            after_key_ = false;
        else if (!first_)
            put(',');
        first_ = false;
    }
    void open(char c) {
        separate();
        put(c);
        first_ = true;
    }
    void close(char c) {
        put(c);
        first_ = false;
    }
    void write_string(std::string_view s);
    template <class J>
    void tree(const J& j);
    template <class J>
    void by_reader(const J& j);

    std::string out_;    // the text up to len_, then bytes not yet written
    std::size_t len_ = 0;
    bool first_ = true;
    bool after_key_ = false;
};

// The JSON text of a `T` written ahead, while what it was read from was still at hand (a
// statement's rows under their connection's lock), and then answered or placed as it is.
template <class T>
struct WrittenJson {
    std::string text;
};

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
// A record's fields are distinct, so its members are placed without looking each name up.
#define MAVELIN_JSON_TO_FIELD(f) members.emplace_back(#f, v.f);
#define MAVELIN_JSON_COUNT_FIELD(f) +1
#define MAVELIN_JSON_WRITE_FIELD(f) \
    w.written_key("\"" #f "\":");   \
    ::mavelin::write_value(w, v.f);
// A record kept in an unnamed namespace may be only read or only written there.
#define MAVELIN_JSON_RECORD_WRITERS(Type, ...)                                                   \
    [[maybe_unused]] inline void to_json(::mavelin::json& j, const Type& v) {                    \
        j = ::mavelin::json::object();                                                           \
        auto& members = static_cast<::mavelin::detail::member_vector&>(                          \
            *j.get_ptr<::mavelin::json::object_t*>());                                           \
        members.reserve(0 NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(MAVELIN_JSON_COUNT_FIELD, __VA_ARGS__))); \
        NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(MAVELIN_JSON_TO_FIELD, __VA_ARGS__))            \
    }                                                                                            \
    [[maybe_unused]] inline void mavelin_write_json(::mavelin::JsonWriter& w, const Type& v) {   \
        w.begin_object();                                                                        \
        NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(MAVELIN_JSON_WRITE_FIELD, __VA_ARGS__))         \
        w.end_object();                                                                          \
    }
#define MAVELIN_JSON_FROM_FIELD(f) ::mavelin::detail::read_field(j, #f, v.f, index++);
#define MAVELIN_RECORD(Type, ...)                                                                \
    MAVELIN_JSON_RECORD_WRITERS(Type, __VA_ARGS__)                                               \
    [[maybe_unused]] inline void from_json(const ::mavelin::json& j, Type& v) {                  \
        if (!j.is_object() && !j.is_array())                                                     \
            throw nlohmann::json::type_error::create(302, "invalid type: expected struct " #Type, &j); \
        std::size_t index = 0;                                                                   \
        NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(MAVELIN_JSON_FROM_FIELD, __VA_ARGS__))          \
        (void)index;                                                                             \
    }

// Only the writer of a record, for records read from outside input by a strict reader of
// their own (RecordReader in core/json_decode.hpp).
#define MAVELIN_RECORD_WRITER(Type, ...) MAVELIN_JSON_RECORD_WRITERS(Type, __VA_ARGS__)

namespace mavelin::detail {
// The member list of an object as the ordered tree keeps it.
using member_vector = std::vector<std::pair<const std::string, json>>;
static_assert(std::is_base_of_v<member_vector, json::object_t>);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_written_json : std::false_type {};
template <class T>
struct is_written_json<WrittenJson<T>> : std::true_type {};

template <class T>
constexpr const char* type_label() {
    if constexpr (std::is_same_v<T, bool>) return "a boolean";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else if constexpr (std::is_same_v<T, float>) return "f32";
    else if constexpr (std::is_same_v<T, double>) return "f64";
    else if constexpr (std::is_same_v<T, std::string>) return "a string";
    else return "a value";
}

// A boolean or a number as the command interface and every record read it: no number for
// a boolean or a boolean for a number, no fraction for an integer, nothing out of range.
// Returns the reader's text on failure.
template <class T>
    requires std::is_arithmetic_v<T>
std::optional<std::string> decode_scalar(const json& v, T& out) {
    if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) return "invalid type: " + describe_json(v) + ", expected a boolean";
        out = v.get<bool>();
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!v.is_number()) return "invalid type: " + describe_json(v) + ", expected " + type_label<T>();
        out = static_cast<T>(v.get<double>());
    } else {
        if (!v.is_number_integer()) return "invalid type: " + describe_json(v) + ", expected " + type_label<T>();
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return "invalid value: integer `" + std::to_string(u) + "`, expected " + type_label<T>();
            out = static_cast<T>(u);
        } else {
            auto s = v.get<std::int64_t>();
            bool in_range;
            if constexpr (std::is_unsigned_v<T>)
                in_range = s >= 0 && static_cast<std::uint64_t>(s) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
            else
                in_range = s >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                           s <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
            if (!in_range) return "invalid value: integer `" + std::to_string(s) + "`, expected " + type_label<T>();
            out = static_cast<T>(s);
        }
    }
    return std::nullopt;
}

// One member's value. Booleans and numbers, also inside optionals and lists, are read as
// decode_scalar reads them: the reader library's own conversion took 2.5 for 2, true for 1
// and -1 for the largest unsigned value. Anything else goes through its from_json.
template <class T>
void read_member(const json& v, T& out) {
    if constexpr (std::is_arithmetic_v<T>) {
        if (auto e = decode_scalar(v, out)) throw nlohmann::json::type_error::create(302, *e, &v);
    } else if constexpr (is_optional<T>::value) {
        if (v.is_null()) {
            out.reset();
        } else {
            typename T::value_type inner{};
            read_member(v, inner);
            out = std::move(inner);
        }
    } else if constexpr (is_vector<T>::value && !std::is_same_v<T, std::vector<bool>>) {
        if (!v.is_array()) {
            v.get_to(out);  // throws the reader's text for a non-sequence
            return;
        }
        out.clear();
        out.reserve(v.size());
        for (const auto& item : v) {
            typename T::value_type x{};
            read_member(item, x);
            out.push_back(std::move(x));
        }
    } else {
        v.get_to(out);
    }
}

// Records decode from an object by field name or from an array of the values in
// declaration order.
template <class T>
void read_field(const json& j, const char* key, T& out, std::size_t index) {
    if (j.is_array()) {
        if (index < j.size()) {
            read_member(j[index], out);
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
    read_member(*it, out);
}
}  // namespace mavelin::detail

namespace mavelin {

// A value written as its conversion to a tree would write it: the kinds that records hold
// directly, anything else through that conversion.
template <class T>
void write_value(JsonWriter& w, const T& v) {
    if constexpr (std::is_same_v<T, json> || std::is_same_v<T, sorted_json>) {
        w.value(v);
    } else if constexpr (detail::is_written_json<T>::value) {
        w.written(v.text);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.boolean(v);
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char> && std::is_signed_v<T>) {
        w.integer(v);
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char>) {
        w.unsigned_integer(v);
    } else if constexpr (std::is_same_v<T, float>) {
        if (std::isfinite(v))
            w.number(f32_as_f64(v));
        else
            w.null();
    } else if constexpr (std::is_same_v<T, double>) {
        w.number(v);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        w.string(v);
    } else if constexpr (detail::is_optional<T>::value) {
        if (v)
            write_value(w, *v);
        else
            w.null();
    } else if constexpr (detail::is_vector<T>::value && !std::is_same_v<T, std::vector<bool>>) {
        w.begin_array();
        for (const auto& e : v) write_value(w, e);
        w.end_array();
    } else if constexpr (requires { mavelin_write_json(w, v); }) {
        mavelin_write_json(w, v);
    } else {
        w.value(json(v));
    }
}

// The JSON text of a value: dump(json(v)) to the byte, without the tree where it can.
template <class T>
std::string json_text(const T& v) {
    JsonWriter w;
    write_value(w, v);
    return w.take();
}

}  // namespace mavelin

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
