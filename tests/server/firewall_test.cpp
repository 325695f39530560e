/*
 * Checks how a firewall probe is read and judged, and the text of the PowerShell scripts around
 * it, without running PowerShell. A probe goes from JSON to network categories, enabled profiles
 * and rules, and from there to the first network that is blocked. The script tests pass an already
 * quoted path through the builders and compare the result as text. The last test calls the real
 * commands and expects the answer of a platform without this feature.
 */
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "server/firewall.hpp"

using namespace mavelin;
using server::FirewallProbe;
using server::FirewallRule;

namespace {

TEST(FirewallProbe, EvaluationCases) {
    struct Case {
        const char* name;
        FirewallProbe probe;
        std::optional<std::string> blocked;
    };
    // One rule can name several profiles in a single comma-separated string, so the evaluation has
    // to split it.
    const FirewallRule allow_home{"Allow", "Domain, Private"};
    const std::vector<Case> cases = {
        {"no network", {{}, {"Public"}, {}}, std::nullopt},
        {"all profiles off", {{"Public"}, {}, {}}, std::nullopt},
        {"public with only the home rule", {{"Public"}, {"Domain", "Private", "Public"}, {allow_home}}, "Public"},
        {"domain network allowed", {{"DomainAuthenticated"}, {"Domain"}, {{"Allow", "Domain"}}}, std::nullopt},
        {"domain network without rules", {{"DomainAuthenticated"}, {"domain"}, {}}, "Domain"},
        {"block any beside an allow", {{"Private"}, {"Private"}, {allow_home, {"Block", "Any"}}}, "Private"},
        {"letter case", {{"private"}, {"PRIVATE"}, {{"allow", "private"}}}, std::nullopt},
        {"first blocked of two", {{"Private", "Public"}, {"Private", "Public"}, {{"Allow", "Private"}}}, "Public"},
    };
    // A network counts as blocked when its profile is enabled and no allow rule covers it, or when
    // a block rule does, even beside an allow. With Public connected and enabled but the allow
    // rule naming only Domain and Private, the answer is "Public". The category
    // DomainAuthenticated is matched against the profile called Domain.
    for (const auto& c : cases) EXPECT_EQ(server::evaluate_firewall_probe(c.probe), c.blocked) << c.name;
}

TEST(FirewallProbe, ReadingTheScriptsAnswer) {
    // Surrounding blanks, an unknown key and absent rules are all accepted. Without rules nothing
    // allows the enabled Private profile, hence blocked.
    auto extra = server::firewall_capability_from_probe(
        0, R"( {"categories":["Private"],"enabled":["Private"],"more":1} )", "");
    ASSERT_TRUE(extra.ok());
    EXPECT_TRUE(extra.value().supported);
    EXPECT_TRUE(extra.value().blocked);
    EXPECT_EQ(extra.value().network, "Private");
    // Empty text, cut-off JSON, a rule with only an action and a repeated key are errors, not a
    // probe that finds nothing blocked.
    for (const char* bad : {"", "{", R"({"rules":[{"action":"Allow"}]})", R"({"enabled":[],"enabled":[]})"}) {
        auto r = server::firewall_capability_from_probe(0, bad, "");
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_TRUE(r.error().starts_with("Firewall-Abfrage unlesbar: ")) << r.error();
    }
    // On a non-zero status the trimmed error output becomes the message as it stands, without the
    // prefix used for unreadable answers.
    auto failed = server::firewall_capability_from_probe(1, "", "  Zugriff verweigert \n");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Zugriff verweigert");
}

TEST(FirewallScripts, QuotingAndEncoding) {
    const std::string path = "C:\\Users\\O'Brien\\Mavelin’s\\mavelin.exe";
    const auto literal = server::powershell_single_quoted(path);
    // PowerShell also takes typographic single quotes as string delimiters, so they are doubled
    // like the plain one; otherwise such a path would end the literal early.
    EXPECT_EQ(literal, "'C:\\Users\\O''Brien\\Mavelin’’s\\mavelin.exe'");
    EXPECT_EQ(server::powershell_single_quoted("‘‚‛x"), "'‘‘‚‚‛‛x'");
    EXPECT_TRUE(server::firewall_probe_script(literal).starts_with("$exe = " + literal + "; "));
    EXPECT_NE(server::firewall_probe_script(literal).find("ConvertTo-Json -Compress -Depth 4"), std::string::npos);
    const auto allow = server::firewall_allow_script(literal);
    // Block rules for the program go first, since in Windows Firewall a block outranks an allow
    // and the new rule would have no effect beside one.
    EXPECT_EQ(allow,
              "$exe = " + literal +
                  "; Get-NetFirewallApplicationFilter -Program $exe -ErrorAction SilentlyContinue | Get-NetFirewallRule "
                  "| Where-Object { $_.Direction -eq 'Inbound' -and $_.Action -eq 'Block' } | Remove-NetFirewallRule; "
                  "New-NetFirewallRule -DisplayName 'Mavelin (Heimnetz)' -Direction Inbound -Action Allow -Program $exe "
                  "-Profile Private,Domain | Out-Null");
    // "a’😀" as UTF-16LE: 61 00, 19 20, 3D D8 00 DE.
    EXPECT_EQ(server::utf16le_base64("a’😀"), base64_encode(std::vector<std::uint8_t>{0x61, 0, 0x19, 0x20, 0x3D, 0xD8, 0x00, 0xDE}));
    // The inner script travels as Base64 of UTF-16LE, the form -EncodedCommand expects, so its
    // quotes need no second round of escaping inside the outer command.
    const auto outer = server::firewall_elevation_script(literal);
    EXPECT_NE(outer.find("'-EncodedCommand','" + server::utf16le_base64(allow) + "'"), std::string::npos);
    EXPECT_TRUE(outer.starts_with("Start-Process powershell.exe -Verb RunAs -Wait -WindowStyle Hidden"));
}

TEST(FirewallCommands, AnswerNotSupportedHere) {
    for (auto r : {server::probe_firewall_status(), server::allow_app_through_firewall()}) {
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(dump(json(r.value())), R"({"supported":false,"blocked":false,"network":""})");
    }
}

}  // namespace
