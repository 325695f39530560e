/*
 * Decodes JSON strings into path texts: both from_json forms check type and NUL through path_text,
 * and the stored kind then goes through stored_path_text to lose its credentials.
 */
#include "core/path_argument.hpp"

#include <fmt/format.h>

#include "core/credential_free_path.hpp"
#include "core/error.hpp"
#include "core/json_decode.hpp"

namespace mavelin {

namespace {

std::string path_text(const json& j) {
    if (!j.is_string()) throw Error(fmt::format("invalid type: {}, expected a string", describe_json(j)));
    const auto& text = j.get_ref<const std::string&>();
    if (text.find('\0') != std::string::npos) throw Error(std::string(kNulInPathText));
    return text;
}

}  // namespace

void detail::from_json(const json& j, PathArgument& out) { out = path_text(j); }

void detail::from_json(const json& j, StoredPathArgument& out) { out = stored_path_text(path_text(j)); }

std::string stored_path_text(std::string text) {
    // Decoded texts were checked already; this covers callers that pass a plain text directly.
    if (text.find('\0') != std::string::npos) throw Error(std::string(kNulInPathText));
    if (auto free = credential_free_path(text)) return std::move(*free);
    return text;
}

}  // namespace mavelin
