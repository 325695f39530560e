/*
 * Checks the built-in table of web files: that bodies decode to their recorded hashes, that
 * requests resolve to the right entry, that the content security policy fits the scripts served,
 * and that paths named inside the files exist. generated::table() supplies the entries,
 * decoded_body() their plain bytes and find_asset() the lookup. An unknown path yields the page
 * instead of null, so the tests compare the path of the entry returned and do not rely on its
 * being found. Script hashes are recomputed from the decoded bodies, which ties the policy to the
 * table's content.
 */
#include "assets/asset_table.hpp"

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "assets/asset_body.hpp"
#include "assets/asset_data.hpp"
#include "core/json.hpp"

namespace mavelin::assets {
namespace {

std::string hex_sha256(std::string_view bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        // High half first, so the byte 0x3f becomes "3f" and the 32-byte digest 64 characters.
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Builds a hash source as a policy spells it, single quotes included. The base64 is taken of the
// raw digest, not of its hex form: 32 bytes give 44 characters plus a terminating zero, which fits
// the buffer of 64. EVP_EncodeBlock's return value leaves that zero out.
std::string csp_source(std::string_view bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, d, sizeof d);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// Cuts one directive out of the policy, name included and semicolon excluded: "img-src" in
// "default-src 'self'; img-src 'self' data:" gives "img-src 'self' data:". The space added to the
// name keeps "script-src" from matching "script-src-elem". A directive that is absent gives an
// empty string, and the last one may lack its semicolon.
std::string directive(std::string_view policy, std::string_view name) {
    std::string p(policy);
    size_t at = p.find(std::string(name) + " ");
    if (at == std::string::npos) return {};
    size_t end = p.find(';', at);
    return p.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(AssetTable, EveryEntryDecodesToItsHash) {
    auto table = generated::table();
    // With an empty table the loop below would pass without checking anything.
    ASSERT_FALSE(table.empty());
    for (const Asset& a : table) {
        SCOPED_TRACE(std::string(a.path));
        EXPECT_EQ(a.path.front(), '/');
        EXPECT_EQ(a.encoding, "br");
        EXPECT_FALSE(a.mime.empty());
        // The recorded hash covers the decoded bytes, not the Brotli data.
        EXPECT_EQ(hex_sha256(decoded_body(a)), a.sha256);
    }
}

TEST(AssetTable, PathsResolveAsTheSinglePageRoutes) {
    const Asset* page = find_asset("/index.html");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->mime, "text/html");

    const Asset* version = find_asset("/_app/version.json");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->path, "/_app/version.json");
    EXPECT_EQ(version->mime, "application/json");

    struct Case {
        const char* request;
        const char* expected;
    };
    // Requests that name no file end at the page, so an address such as "/library" still loads it.
    // "/no/such/file.js" shows that a file extension makes no difference, and "favicon.png" is
    // found although its leading slash is missing.
    const Case cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/index", "/index.html"},  // ".html" appended
        {"/library", "/index.html"},
        {"/a/b/c/d/", "/index.html"},
        {"/no/such/file.js", "/index.html"},
        {"/_app/version.json/", "/_app/version.json"},  // one trailing slash stripped
        {"/_app/version.json?x=1", "/_app/version.json"},
        {"/_app/version%2Ejson", "/_app/version.json"},  // percent-decoded
        {"/_app/version%2ejson", "/_app/version.json"},
        {"/%zz", "/index.html"},  // malformed escape: no file, the page
        {"/%", "/index.html"},
        {"favicon.png", "/favicon.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const Asset* a = find_asset(c.request);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->path, c.expected);
    }
}

TEST(AssetTable, EveryFileFoundByItsPercentEncodedPath) {
    for (const Asset& a : generated::table()) {
        std::string encoded;
        for (char c : a.path) {
            // Escapes just these three characters and leaves the slashes alone:
            // "/_app/version.json" becomes "/%5Fapp/version%2Ejson". Decoding must lead back to
            // the same entry.
            if (c == '-' || c == '.' || c == '_') {
                // Room for the percent sign, two hex digits and the terminating zero.
                char buf[4];
                snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
                encoded += buf;
            } else {
                encoded.push_back(c);
            }
        }
        const Asset* found = find_asset(encoded);
        ASSERT_NE(found, nullptr) << encoded;
        EXPECT_EQ(found->path, a.path) << encoded;
    }
}

TEST(AssetTable, MimeTypesByKind) {
    std::set<std::string_view> kinds;
    for (const Asset& a : generated::table()) {
        std::string p(a.path);
        auto ends = [&](std::string_view s) { return p.size() >= s.size() && p.ends_with(s); };
        if (ends(".js")) { EXPECT_EQ(a.mime, "text/javascript") << p; }
        if (ends(".css")) { EXPECT_EQ(a.mime, "text/css") << p; }
        if (ends(".json")) { EXPECT_EQ(a.mime, "application/json") << p; }
        if (ends(".png")) { EXPECT_EQ(a.mime, "image/png") << p; }
        if (ends(".html")) { EXPECT_EQ(a.mime, "text/html") << p; }
        kinds.insert(a.mime);
    }
    // The checks in the loop apply only where an ending occurs, so a table without scripts or
    // style sheets would pass them. These two lines demand at least one of each.
    EXPECT_TRUE(kinds.contains("text/javascript"));
    EXPECT_TRUE(kinds.contains("text/css"));
}

TEST(ContentSecurityPolicy, ScriptSrcCarriesEveryScriptAndTheBootstrap) {
    std::string policy(content_security_policy());
    std::string script_src = directive(policy, "script-src");
    ASSERT_FALSE(script_src.empty());

    // 'self' first, then one hash per script file of the table, then the inline bootstrap.
    std::vector<std::string> expected = {"script-src", "'self'"};
    // Hashes are collected in table order, and the final comparison is of whole strings, so a
    // missing, surplus or reordered source fails the test.
    for (const Asset& a : generated::table())
        if (a.mime == "text/javascript") expected.push_back(csp_source(decoded_body(a)));

    // The bootstrap hash is recomputed here from the served page's own text.
    std::string page = decoded_body(*find_asset("/"));
    // A bare "<script>" tag has no src attribute, so this finds inline code. [\s\S] is used
    // because a dot does not match line breaks, and the lazy *? stops at the first closing tag.
    // The hash must cover the text between the tags exactly, white space included.
    std::regex inline_script("<script>([\\s\\S]*?)</script>");
    // The match holds iterators into page, which is why the page is kept in a variable of its own.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page, m, inline_script)) << "no inline bootstrap in the page";
    expected.push_back(csp_source(m[1].str()));

    std::string joined;
    for (const auto& e : expected) joined += (joined.empty() ? "" : " ") + e;
    EXPECT_EQ(script_src, joined);
}

// Whole directives are compared, so even one added source fails. Local servers are reachable on
// any port, by address or by name.
TEST(ContentSecurityPolicy, OtherDirectivesStayAsFixed) {
    std::string policy(content_security_policy());
    EXPECT_EQ(directive(policy, "default-src"), "default-src 'self'");
    EXPECT_EQ(directive(policy, "style-src"), "style-src 'self' 'unsafe-inline'");
    EXPECT_EQ(directive(policy, "img-src"), "img-src 'self' data: blob: http://127.0.0.1:* http://localhost:*");
    EXPECT_EQ(directive(policy, "media-src"), "media-src 'self' blob: http://127.0.0.1:* http://localhost:*");
    EXPECT_EQ(directive(policy, "connect-src"), "connect-src 'self' http://127.0.0.1:* http://localhost:*");
    EXPECT_EQ(directive(policy, "font-src"), "font-src 'self' data:");
    // Nothing from the Internet, and no inline scripts beyond the hashed bootstrap.
    EXPECT_EQ(policy.find("https:"), std::string::npos);
    // The search is confined to script-src because style-src does carry 'unsafe-inline'.
    EXPECT_EQ(directive(policy, "script-src").find("unsafe"), std::string::npos);
}

}  // namespace
}  // namespace mavelin::assets

namespace mavelin::assets {
namespace {

// Every address the page, the scripts' imports and the style sheets name must be a file
// of the table, not the page fallback: a missing chunk or font would only show at run time.
TEST(AssetTable, EveryReferencedPathIsAFile) {
    // Either group 1 (an href or src attribute) or group 2 (an import call) is filled, never both.
    // Only paths starting with "/" are taken.
    std::regex html_ref(R"re((?:href|src)="(/[^"]*)"|import\("(/[^"]*)"\))re");
    // Group 1 is the optional quote, and \1 demands the same one at the end; the path is group 2.
    // Data addresses do not start with "/" and are passed over.
    std::regex css_ref(R"re(url\((['"]?)(/[^'")]*)\1\))re");
    std::regex js_ref(R"re(["'`](\./[A-Za-z0-9_.-]+\.(?:js|css)|\.\./[A-Za-z0-9_./-]+\.(?:js|css))["'`])re");
    int checked = 0;
    auto expect_file = [&](const std::string& from, const std::string& path) {
        const Asset* a = find_asset(path);
        // A failed assertion leaves only this lambda; the test goes on with the next reference.
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->path, path) << path << " named by " << from;
        ++checked;
    };
    for (const Asset& a : generated::table()) {
        std::string body = decoded_body(a);
        std::string from(a.path);
        if (a.mime == "text/html") {
            for (std::sregex_iterator it(body.begin(), body.end(), html_ref), end; it != end; ++it)
                expect_file(from, (*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
        } else if (a.mime == "text/css") {
            for (std::sregex_iterator it(body.begin(), body.end(), css_ref), end; it != end; ++it)
                expect_file(from, (*it)[2].str());
        } else if (a.mime == "text/javascript") {
            // Relative imports between chunks resolve against the importing file's folder.
            std::string dir = from.substr(0, from.rfind('/') + 1);
            for (std::sregex_iterator it(body.begin(), body.end(), js_ref), end; it != end; ++it) {
                std::string rel = (*it)[1].str();
                // For example, "../d/e.js" named in "/a/b/c.js" is joined to "/a/b/../d/e.js" and
                // normalised to "/a/d/e.js", the form in which the table is asked.
                std::filesystem::path p = std::filesystem::path(dir) / rel;
                expect_file(from, p.lexically_normal().string());
            }
        }
    }
    // Guards against patterns that no longer match anything, which would let the loop pass unseen.
    EXPECT_GT(checked, 0);
}

TEST(AssetTable, FontsAndLicenceListAreServed) {
    const Asset* font = find_asset("/fonts/Inter-var-latin.woff2");
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->path, "/fonts/Inter-var-latin.woff2");
    EXPECT_EQ(font->mime, "font/woff2");

    const Asset* licences = find_asset("/licenses.json");
    ASSERT_NE(licences, nullptr);
    EXPECT_EQ(licences->path, "/licenses.json");
    json list = json::parse(decoded_body(*licences));
    ASSERT_TRUE(list.at("packages").is_array());
    ASSERT_TRUE(list.at("texts").is_object());
    EXPECT_TRUE(list.at("generated").get<std::string>().ends_with("Z"));
    for (const auto& p : list["packages"]) {
        // Only the presence of the keys is required; their values may be empty.
        for (const char* key : {"kind", "name", "version", "license", "repository", "texts"}) EXPECT_TRUE(p.contains(key)) << p.dump();
        // A package names its licence texts by id, 12 lowercase hex digits, and each id must be a
        // key of the shared "texts" object, so no reference dangles.
        for (const auto& id : p["texts"]) {
            EXPECT_TRUE(std::regex_match(id.get<std::string>(), std::regex("[0-9a-f]{12}")));
            EXPECT_TRUE(list["texts"].contains(id.get<std::string>()));
        }
    }
}

}  // namespace
}  // namespace mavelin::assets
