// The one writer of Subsonic answers: a record in, the protocol's XML, JSON or JSONP out.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "server/subsonic_format.hpp"

using namespace mavelin;
using server::SubsonicFormat;

namespace {

// The tests count on a default-constructed format meaning XML: xml_of writes with it, and a
// request without "f" is expected to give the same kind.
const SubsonicFormat kXml{};
const SubsonicFormat kJson{SubsonicFormat::Kind::Json, {}};

// Takes the record without its envelope, so a caller holding a full answer first indexes it by
// "subsonic-response"; the key added back here becomes the root element's name.
std::string xml_of(const sorted_json& inner) {
    return server::write_subsonic_document({{"subsonic-response", inner}}, kXml).body;
}

// The root element follows with no line break, so cutting off this many characters leaves text
// that starts at "<subsonic-response".
constexpr std::string_view kHead = R"(<?xml version="1.0" encoding="UTF-8"?>)";

TEST(SubsonicFormat, RecordsAsTheProtocolsXml) {
    struct Case {
        const char* name;
        sorted_json inner;
        std::string xml;  // after the declaration
    };
    // Left without its closing ">" so that each case can add the attributes it expects; the case
    // with no scalar at its top level closes it at once.
    const std::string root = R"(<subsonic-response xmlns="http://subsonic.org/restapi")";
    // Attributes and child elements are expected in key order, not input order: the case with
    // nulls names song first, yet playlists and searchResult3 come before it. Two empty lists
    // leave searchResult3 looking just like an empty object.
    const std::vector<Case> cases = {
        {"bare success", server::subsonic_ok_envelope(sorted_json::object())["subsonic-response"],
         root + R"( openSubsonic="true" serverVersion="9.1.4" status="ok" type="Mavelin" version="1.16.1"/>)"},
        {"failure: the error is an element of its own",
         server::subsonic_error_response(40, "wrong username or password")["subsonic-response"],
         root + R"( openSubsonic="true" serverVersion="9.1.4" status="failed" type="Mavelin" version="1.16.1"><error code="40" message="wrong username or password"/></subsonic-response>)"},
        {"objects nest, arrays repeat, scalars are attributes, text is escaped",
         sorted_json::parse(R"({"status":"ok","artists":{"ignoredArticles":"The","index":[{"name":"A","artist":[
             {"id":"x","name":"A&B <\"c\">","albumCount":2},{"id":"y","name":"Ab","albumCount":0}]}]}})"),
         root + R"( status="ok"><artists ignoredArticles="The"><index name="A"><artist albumCount="2" id="x" name="A&amp;B &lt;&quot;c&quot;>"/><artist albumCount="0" id="y" name="Ab"/></index></artists></subsonic-response>)"},
        {"nulls left out, empty lists write nothing, an empty object an empty element",
         sorted_json::parse(R"({"status":"ok","song":{"album":null,"id":"s","isDir":false,"year":null},
             "searchResult3":{"album":[],"song":[]},"playlists":{}})"),
         root + R"( status="ok"><playlists/><searchResult3/><song id="s" isDir="false"/></subsonic-response>)"},
        {"a list of scalars: elements with the value as text",
         sorted_json::parse(R"({"openSubsonicExtensions":[{"name":"formPost","versions":[1,2]}]})"),
         root + R"(><openSubsonicExtensions name="formPost"><versions>1</versions><versions>2</versions></openSubsonicExtensions></subsonic-response>)"},
    };
    for (const auto& c : cases) {
        const auto xml = xml_of(c.inner);
        // Must stop the test here, since substr throws when the text is shorter than the
        // declaration.
        ASSERT_TRUE(xml.starts_with(kHead)) << c.name << ": " << xml;
        EXPECT_EQ(xml.substr(kHead.size()), c.xml) << c.name;
    }
}

TEST(SubsonicFormat, WhatXmlCannotCarryBecomesAReplacementCharacter) {
    // A tag with a control character or broken UTF-8 still gives an answer a strict reader takes.
    sorted_json inner;
    // The literal is split because a \x escape swallows every hex digit after it, and both "b" and
    // "c" are hex digits. The last three bytes are U+FFFF, well-formed UTF-8 that XML 1.0 still
    // forbids.
    inner["song"]["title"] = std::string("a\x01" "b\xFF" "c\t\xEF\xBF\xBF");
    const auto xml = xml_of(inner);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(xml.c_str())) << xml;
    // One mark stands for each bad character, so the three bytes of U+FFFF give one. The tab
    // survives only if written as a character reference, because a parser turns a raw tab in an
    // attribute into a space.
    EXPECT_EQ(std::string(doc.child("subsonic-response").child("song").attribute("title").value()),
              "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\t\xEF\xBF\xBD");
}

TEST(SubsonicFormat, JsonAndJsonpLeaveNullsOut) {
    const auto envelope = sorted_json::parse(R"({"subsonic-response":{"status":"ok","song":{"album":null,"id":"s"}}})");
    auto json = server::write_subsonic_document(envelope, kJson);
    EXPECT_EQ(json.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(json.body, R"({"subsonic-response":{"song":{"id":"s"},"status":"ok"}})");
    auto jsonp = server::write_subsonic_document(envelope, {SubsonicFormat::Kind::Jsonp, "app.done"});
    EXPECT_EQ(jsonp.content_type, "application/javascript; charset=utf-8");
    // Holds because this record has no line or paragraph separator, the characters the two forms
    // write differently.
    EXPECT_EQ(jsonp.body, "app.done(" + json.body + ");");
    EXPECT_EQ(server::write_subsonic_document(envelope, kXml).content_type, "text/xml; charset=utf-8");
}

TEST(SubsonicFormat, JsonpEscapesTheSeparatorsOldScriptEnginesEndStringsAt) {
    // A title may hold a line or a paragraph separator; as a script the answer must still parse.
    const auto envelope = sorted_json{{"subsonic-response", {{"song", {{"title", "a\u2028b\u2029c\u00e9"}}}}}};
    // Only the two separators turn into six-character escapes; the é stays raw UTF-8, so this is
    // not a general ASCII escaping.
    EXPECT_EQ(server::write_subsonic_document(envelope, {SubsonicFormat::Kind::Jsonp, "cb"}).body,
              "cb({\"subsonic-response\":{\"song\":{\"title\":\"a\\u2028b\\u2029c\u00e9\"}}});");
    // Plain JSON is read by a JSON reader, which takes them as they are.
    EXPECT_EQ(server::write_subsonic_document(envelope, kJson).body,
              "{\"subsonic-response\":{\"song\":{\"title\":\"a\u2028b\u2029c\u00e9\"}}}");
}

TEST(SubsonicFormat, TheFormAskedForAndItsRefusals) {
    using K = SubsonicFormat::Kind;
    struct Case {
        const char* query;
        K kind;
        // Empty on every refusal, so a rejected name is never echoed into the answer.
        std::string callback;
        // An optional, because 0 is itself a refusal code and could not also mean "accepted".
        std::optional<std::uint16_t> refused;
    };
    // The first "f" wins and its value is case-sensitive. A refusal still needs a form to be
    // written in: JSON for a bad or absent callback, XML for an unknown form.
    const std::vector<Case> cases = {
        {"", K::Xml, "", std::nullopt},
        {"f=xml", K::Xml, "", std::nullopt},
        {"f=json&f=xml", K::Json, "", std::nullopt},
        {"f=jsonp&callback=cb", K::Jsonp, "cb", std::nullopt},
        {"f=jsonp&callback=jQuery1_2.$on", K::Jsonp, "jQuery1_2.$on", std::nullopt},
        {"f=jsonp", K::Json, "", 10},
        {"f=jsonp&callback=alert(1)", K::Json, "", 10},
        {"f=JSON", K::Xml, "", 0},
        {"f=yaml", K::Xml, "", 0},
    };
    for (const auto& c : cases) {
        const auto choice = server::subsonic_format(server::parse_query_pairs(c.query));
        EXPECT_EQ(choice.format.kind, c.kind) << c.query;
        EXPECT_EQ(choice.format.callback, c.callback) << c.query;
        EXPECT_EQ(choice.refusal ? std::optional(choice.refusal->code) : std::nullopt, c.refused) << c.query;
    }
}

// Each part between dots must be an identifier by itself, in ASCII only, and 128 characters is the
// longest name accepted.
TEST(SubsonicFormat, CallbackNamesAreDottedIdentifiers) {
    for (const std::string& ok : std::vector<std::string>{"cb", "a.b_c", "$x1", "_", std::string(128, 'a')})
        EXPECT_TRUE(server::is_js_callback_name(ok)) << ok;
    for (const std::string& bad : std::vector<std::string>{"", "1a", "a..b", "a.", ".a", "a.1b", "alert(1)", "a;b", "a b", "a-b", "ä",
                                  "a[0]", std::string(129, 'a')})
        EXPECT_FALSE(server::is_js_callback_name(bad)) << bad;
}

}  // namespace
