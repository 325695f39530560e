#include "assets/asset_table.hpp"

#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "assets/asset_body.hpp"
#include "assets/asset_data.hpp"

namespace mavelin::assets {
namespace {

std::string hex_sha256(std::string_view bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string csp_source(std::string_view bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, d, sizeof d);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

std::string directive(std::string_view policy, std::string_view name) {
    std::string p(policy);
    size_t at = p.find(std::string(name) + " ");
    if (at == std::string::npos) return {};
    size_t end = p.find(';', at);
    return p.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(AssetTable, EveryEntryDecodesToItsHash) {
    auto table = generated::table();
    ASSERT_FALSE(table.empty());
    for (const Asset& a : table) {
        SCOPED_TRACE(std::string(a.path));
        EXPECT_EQ(a.path.front(), '/');
        EXPECT_EQ(a.encoding, "br");
        EXPECT_FALSE(a.mime.empty());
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
            if (c == '-' || c == '.' || c == '_') {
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
    EXPECT_TRUE(kinds.contains("text/javascript"));
    EXPECT_TRUE(kinds.contains("text/css"));
}

TEST(ContentSecurityPolicy, ScriptSrcCarriesEveryScriptAndTheBootstrap) {
    std::string policy(content_security_policy());
    std::string script_src = directive(policy, "script-src");
    ASSERT_FALSE(script_src.empty());

    // 'self' first, then one hash per script file of the table, then the inline bootstrap.
    std::vector<std::string> expected = {"script-src", "'self'"};
    for (const Asset& a : generated::table())
        if (a.mime == "text/javascript") expected.push_back(csp_source(decoded_body(a)));

    // The bootstrap hash is recomputed here from the served page's own text.
    std::string page = decoded_body(*find_asset("/"));
    std::regex inline_script("<script>([\\s\\S]*?)</script>");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page, m, inline_script)) << "no inline bootstrap in the page";
    expected.push_back(csp_source(m[1].str()));

    std::string joined;
    for (const auto& e : expected) joined += (joined.empty() ? "" : " ") + e;
    EXPECT_EQ(script_src, joined);
}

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
    EXPECT_EQ(directive(policy, "script-src").find("unsafe"), std::string::npos);
}

}  // namespace
}  // namespace mavelin::assets
