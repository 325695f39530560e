#pragma once
// The forms a Subsonic answer goes out in. A method builds one record, the whole
// {"subsonic-response": {...}} envelope, and the writer turns it into the form the client
// asked for with "f": XML (the protocol's default, so also when "f" is absent), JSON, or
// JSON wrapped in the client's callback (JSONP). Fields whose value is null are left out
// of every form, so a client never has to tell a missing value from a null one.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "server/subsonic_api.hpp"

namespace mavelin::server {

struct SubsonicFormat {
    enum class Kind { Xml, Json, Jsonp };
    Kind kind = Kind::Xml;
    std::string callback;  // JSONP only: a checked JavaScript name such as "cb" or "app.on_answer"
};

// The form `query` asks for; with the refusal to send instead (in `format`) when "f" names
// no form we write or JSONP comes without a usable callback. Never throws.
struct SubsonicFormatChoice {
    SubsonicFormat format;
    std::optional<SubsonicRefusal> refusal;
};
SubsonicFormatChoice subsonic_format(const SubsonicQuery& query);

// A dotted path of JavaScript identifiers (ASCII letters, digits, "_" and "$", no leading
// digit), at most 128 characters: what a page may safely be handed back as code.
bool is_js_callback_name(std::string_view name) noexcept;

struct SubsonicBody {
    std::string content_type;
    std::string body;
};

// `envelope` is {"subsonic-response": {...}}. XML: the root element carries the protocol's
// namespace, scalar members become attributes, objects child elements and arrays repeated
// elements (an array of scalars: elements with the value as text). Characters XML cannot
// carry (control characters, broken UTF-8) are written as U+FFFD. Never throws.
SubsonicBody write_subsonic_document(const sorted_json& envelope, const SubsonicFormat& format);

}  // namespace mavelin::server
