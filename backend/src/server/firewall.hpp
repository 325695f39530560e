#pragma once
// Opening the desktop firewall for the program: the probe and allow scripts of the
// Windows firewall's command shell, their quoting and encoding, and the reading of the
// probe's answer. On this platform there is no such firewall: both operations answer
// "not supported" and start nothing; the script building and the evaluation are pure and
// do not depend on the platform.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace mavelin::server {

struct FirewallCapability {
    bool supported = false;
    bool blocked = false;
    std::string network;
};
MAVELIN_RECORD(FirewallCapability, supported, blocked, network)

struct FirewallRule {
    std::string action;   // "Allow" or "Block"
    std::string profile;  // "Any" or names joined by ", "
};
struct FirewallProbe {
    std::vector<std::string> categories;  // "Public", "Private", "DomainAuthenticated"
    std::vector<std::string> enabled;     // switched-on profiles
    std::vector<FirewallRule> rules;      // inbound rules of the program
};

// The text as a single-quoted shell literal: ' and the typographic single quotes
// U+2018..U+201B doubled, nothing else escaped.
std::string powershell_single_quoted(std::string_view text);
// The running program's path as such a literal; fails with the OS error's text.
Result<std::string> current_exe_path();

std::string firewall_probe_script(std::string_view exe_literal);
std::string firewall_allow_script(std::string_view exe_literal);
// The outer (not elevated) script that starts the allow script elevated, passing it as
// UTF-16LE Base64.
std::string firewall_elevation_script(std::string_view exe_literal);
// UTF-16 little-endian code units of UTF-8 text (invalid sequences as U+FFFD), no byte
// order mark, in standard Base64 with padding.
std::string utf16le_base64(std::string_view text);

// Reads the probe's JSON (keys in any order, absent lists empty, other keys skipped, a
// duplicate key or a rule without action or profile fails). Throws mavelin::Error.
FirewallProbe parse_firewall_probe(std::string_view text);
// The first blocked active network category ("Domain" for a domain network), or none.
std::optional<std::string> evaluate_firewall_probe(const FirewallProbe& probe);
// What a finished probe process means: its trimmed standard error when it failed,
// "Firewall-Abfrage unlesbar: …" for output that does not read, else the capability.
Result<FirewallCapability> firewall_capability_from_probe(int exit_code, std::string_view out, std::string_view err);

// The operations behind the commands; here both answer {supported:false}.
Result<FirewallCapability> probe_firewall_status();
Result<FirewallCapability> allow_app_through_firewall();

}  // namespace mavelin::server
