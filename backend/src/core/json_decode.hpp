#pragma once
// Decoding one JSON value into a C++ value with the reader's own error texts ("invalid
// type: string \"x\", expected u32", "invalid value: integer `-1`, expected u8"): the
// texts callers of the command interface see for a wrong argument, and the ones stored
// records report for a wrong member.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/path_argument.hpp"

namespace mavelin {

// An nlohmann exception text without its "[json.exception.type.NNN] " prefix.
std::string strip_json_reader_prefix(std::string_view what);

namespace detail {
// is_vector, type_label and decode_scalar: core/json.hpp.
template <class T>
std::optional<std::string> decode_json_value(const json& v, T& out) {
    if constexpr (std::is_same_v<T, json>) {
        out = v;
    } else if constexpr (is_optional<T>::value) {
        if (v.is_null()) {
            out.reset();
            return std::nullopt;
        }
        typename T::value_type inner{};
        if (auto e = decode_json_value(v, inner)) return e;
        out = std::move(inner);
    } else if constexpr (std::is_arithmetic_v<T>) {
        return decode_scalar(v, out);
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) return fmt::format("invalid type: {}, expected a string", describe_json(v));
        out = v.get<std::string>();
    } else if constexpr (is_vector<T>::value) {
        if (!v.is_array()) return fmt::format("invalid type: {}, expected a sequence", describe_json(v));
        out.clear();
        out.reserve(v.size());
        for (const auto& item : v) {
            typename T::value_type x{};
            if (auto e = decode_json_value(item, x)) return e;
            out.push_back(std::move(x));
        }
    } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
        if (!v.is_object()) return fmt::format("invalid type: {}, expected a map", describe_json(v));
        out.clear();
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!it.value().is_string())
                return fmt::format("invalid type: {}, expected a string", describe_json(it.value()));
            out.emplace(it.key(), it.value().template get<std::string>());
        }
    } else {
        // A record with from_json (MAVELIN_RECORD).
        try {
            v.get_to(out);
        } catch (const nlohmann::json::exception& e) {
            return strip_json_reader_prefix(e.what());
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    }
    return std::nullopt;
}

}  // namespace detail

// Decodes one JSON value into T (json, bool, integers with range checks, floating point,
// std::string, a path argument (core/path_argument.hpp), std::optional, std::vector,
// std::map<std::string, std::string>, or a record with from_json); returns the reader's
// text on failure and leaves `out` unspecified then.
template <class T>
std::optional<std::string> decode_value(const json& v, T& out) {
    return detail::decode_json_value(v, out);
}

// The members of one record read from outside input: keys match by exact name, unknown
// keys are skipped, a required key that is missing or a value of the wrong kind (null
// included, unless the field is optional) refuses the record. Duplicate keys are the
// parser's to refuse (parse_strict). Each call throws mavelin::Error with the reader's text.
class RecordReader {
public:
    // Throws when `v` is no object: "invalid type: <what>, expected struct <record>".
    RecordReader(const json& v, std::string_view record) : v_(v) {
        if (!v.is_object()) throw Error(fmt::format("invalid type: {}, expected struct {}", describe_json(v), record));
    }
    // A key that must be present.
    template <class T>
    void required(std::string_view key, T& out) const {
        auto it = v_.find(key);
        if (it == v_.end()) throw Error(fmt::format("missing field `{}`", key));
        if (auto e = decode_value(*it, out)) throw Error(*e);
    }
    // A key that may be absent; `out` keeps its default then.
    template <class T>
    void defaulted(std::string_view key, T& out) const {
        auto it = v_.find(key);
        if (it == v_.end()) return;
        if (auto e = decode_value(*it, out)) throw Error(*e);
    }

private:
    const json& v_;
};

}  // namespace mavelin
