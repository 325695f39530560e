/*
 * Chooses the form of an answer from the query and writes the envelope in it. subsonic_format runs
 * first, and its `format` is meant for write_subsonic_document even when it comes with a refusal.
 * XML is built by walking the record recursively, JSON is the record without its nulls, and JSONP
 * wraps that same JSON in the checked callback name.
 */
#include "server/subsonic_format.hpp"

#include <sstream>

#include <pugixml.hpp>

#include "core/utf8.hpp"

namespace mavelin::server {

namespace {

constexpr std::string_view kNamespace = "http://subsonic.org/restapi";
constexpr std::size_t kMaxCallback = 128;

// Strings are taken out by themselves because dump() would add quotes and JSON escapes; for a
// number dump() gives the plain digits.
std::string scalar_text(const sorted_json& v) {
    if (v.is_string()) return xml_text(v.get_ref<const std::string&>());
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    return v.dump();
}

void write_members(pugi::xml_node node, const sorted_json& object);

// An array has no element of its own: each item becomes an element with the array's name under the
// same parent, so two songs give two "song" elements and an empty array leaves no trace.
void write_element(pugi::xml_node parent, const std::string& name, const sorted_json& value) {
    if (value.is_null()) return;
    if (value.is_array()) {
        for (const auto& item : value) write_element(parent, name, item);
        return;
    }
    auto child = parent.append_child(name.c_str());
    if (value.is_object())
        write_members(child, value);
    else
        child.text().set(scalar_text(value).c_str());
}

// Attributes first, as a reader of the protocol's form expects them on the element itself.
void write_members(pugi::xml_node node, const sorted_json& object) {
    // Scalars become attributes here, and the second pass adds the children. An index entry
    // {"artist": [...], "name": "A"} ends as one element with the attribute name="A" and an
    // "artist" child per item.
    for (auto it = object.begin(); it != object.end(); ++it)
        if (!it->is_null() && !it->is_object() && !it->is_array())
            node.append_attribute(it.key().c_str()).set_value(scalar_text(*it).c_str());
    for (auto it = object.begin(); it != object.end(); ++it)
        if (it->is_object() || it->is_array()) write_element(node, it.key(), *it);
}

std::string to_xml(const sorted_json& envelope) {
    pugi::xml_document doc;
    auto decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version").set_value("1.0");
    decl.append_attribute("encoding").set_value("UTF-8");
    auto root = doc.append_child("subsonic-response");
    root.append_attribute("xmlns").set_value(std::string(kNamespace).c_str());
    // Without an inner object the root goes out with its namespace alone.
    const auto inner = envelope.find("subsonic-response");
    if (inner != envelope.end() && inner->is_object()) write_members(root, *inner);
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    return out.str();
}

// Works at every depth. A null in an array is removed and later items move up, while empty objects
// and arrays stay: {"year": null, "song": []} becomes {"song": []}.
sorted_json without_nulls(const sorted_json& v) {
    if (v.is_object()) {
        sorted_json out = sorted_json::object();
        for (auto it = v.begin(); it != v.end(); ++it)
            if (!it->is_null()) out[it.key()] = without_nulls(*it);
        return out;
    }
    if (v.is_array()) {
        sorted_json out = sorted_json::array();
        for (const auto& item : v)
            if (!item.is_null()) out.push_back(without_nulls(item));
        return out;
    }
    return v;
}

std::string to_json(const sorted_json& envelope) {
    // Compact, with UTF-8 kept as it is. The replace handler writes U+FFFD for broken bytes, where
    // the default one would throw, for instance over a badly encoded tag.
    return without_nulls(envelope).dump(-1, ' ', false, sorted_json::error_handler_t::replace);
}

// JSON as a script: JavaScript before ES2019 ends a string at a raw line or paragraph
// separator (U+2028, U+2029), which JSON allows in one; a title holding one would make the
// whole answer a syntax error for the browser that loads it. Both only ever stand inside
// strings, where the escape means the same character.
std::string script_safe(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        // The two separators are E2 80 A8 and E2 80 A9, so the third byte tells which escape to
        // write. Near the end substr returns fewer bytes and simply does not match.
        if (json.substr(i, 3) == "\xE2\x80\xA8" || json.substr(i, 3) == "\xE2\x80\xA9") {
            out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out.push_back(json[i]);
        }
    }
    return out;
}

bool js_start(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}

}  // namespace

bool is_js_callback_name(std::string_view name) noexcept {
    if (name.empty() || name.size() > kMaxCallback) return false;
    // True at the beginning and after each dot, where a name part must start with a letter, "_" or
    // "$". So ".a", "a..b" and "a.1" are refused in the loop, and "a." by the final check.
    bool at_start = true;
    for (const char c : name) {
        if (c == '.') {
            if (at_start) return false;
            at_start = true;
        } else if (js_start(c) || (!at_start && c >= '0' && c <= '9')) {
            at_start = false;
        } else {
            return false;
        }
    }
    return !at_start;
}

SubsonicFormatChoice subsonic_format(const SubsonicQuery& query) {
    const std::string* f = query.first("f");
    // The comparison is exact and takes the first "f" only: "JSON" in capitals is an unknown form.
    if (!f || *f == "xml") return {};
    if (*f == "json") return {{SubsonicFormat::Kind::Json, {}}, std::nullopt};
    if (*f == "jsonp") {
        const std::string* callback = query.first("callback");
        if (callback && is_js_callback_name(*callback)) return {{SubsonicFormat::Kind::Jsonp, *callback}, std::nullopt};
        // Without a name to call, the refusal can only go out as plain JSON.
        return {{SubsonicFormat::Kind::Json, {}},
                SubsonicRefusal{10, callback ? "callback is not a JavaScript name" : "Required parameter is missing."}};
    }
    // The default format stays in place, so this refusal goes out as XML.
    return {{}, SubsonicRefusal{0, "unknown answer format, use xml, json or jsonp"}};
}

SubsonicBody write_subsonic_document(const sorted_json& envelope, const SubsonicFormat& format) {
    switch (format.kind) {
        case SubsonicFormat::Kind::Json: return {"application/json; charset=utf-8", to_json(envelope)};
        case SubsonicFormat::Kind::Jsonp:
            // The callback is written out unescaped, so a SubsonicFormat built anywhere but in
            // subsonic_format must pass is_js_callback_name first.
            return {"application/javascript; charset=utf-8",
                    format.callback + "(" + script_safe(to_json(envelope)) + ");"};
        case SubsonicFormat::Kind::Xml: break;
    }
    return {"text/xml; charset=utf-8", to_xml(envelope)};
}

}  // namespace mavelin::server
