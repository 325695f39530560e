/*
 * Builds the PowerShell scripts that query and change the Windows firewall for one program, and
 * judges the JSON the query prints. A path becomes a quoted literal first; the script builders
 * paste that literal in as it is, so it must be quoted exactly once. The script that adds the rule
 * travels inside the elevation script as base64 text. In the other direction an exit code and the
 * two output texts are parsed into a probe, evaluated per network category and turned into a
 * capability. No process is started here, and the last two functions give a fixed answer.
 */
#include "server/firewall.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/base64.hpp"
#include "core/json_decode.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace mavelin::server {

namespace {

// The next code point of UTF-8 text, U+FFFD for a byte that starts no valid sequence.
char32_t next_code_point(std::string_view s, std::size_t& at) {
    const auto b0 = static_cast<unsigned char>(s[at]);
    // The lead byte's high bits give the length: 0xE2 >> 4 is 14, so three bytes. A stray
    // continuation byte matches no case and gives 0.
    int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
    // A bad or cut-off sequence uses up one byte only, so the callers' loops always advance and
    // decoding can resume at the next byte. `at` must be inside the text on entry.
    if (len == 0 || at + len > s.size() || !is_valid_utf8(s.substr(at, len))) {
        ++at;
        return 0xFFFD;
    }
    // The lead byte's payload bits come first, then six from each following byte: E2 80 99 goes
    // 0x2, 0x80, 0x2019.
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (int i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
    at += len;
    return cp;
}

// PowerShell also takes the typographic marks U+2018 to U+201B as single quotes, so any of them
// could end a literal early.
bool is_single_quote_mark(char32_t cp) { return cp == U'\'' || (cp >= 0x2018 && cp <= 0x201B); }

bool same_name(std::string_view a, std::string_view b) { return equal_ignoring_ascii_case(a, b); }

// A rule's profile text covers the category when one of its comma-separated names is
// "any" or the category.
bool covers(const FirewallRule& rule, std::string_view category) {
    std::string_view rest = rule.profile;
    while (true) {
        auto comma = rest.find(',');
        auto piece = trim_unicode(rest.substr(0, comma));
        if (same_name(piece, "any") || same_name(piece, category)) return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace

// Doubles each quote mark in its own bytes, so it's becomes 'it''s'. Pieces are copied from the
// source text, not from the decoded code point, so invalid bytes pass through unchanged.
std::string powershell_single_quoted(std::string_view text) {
    std::string out = "'";
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = at;
        const char32_t cp = next_code_point(text, at);
        auto piece = text.substr(start, at - start);
        out.append(piece);
        if (is_single_quote_mark(cp)) out.append(piece);
    }
    out += "'";
    return out;
}

// The result is already a quoted PowerShell literal, ready for the script builders, and not a path
// to open.
Result<std::string> current_exe_path() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    return powershell_single_quoted(utf8_lossy(exe.string()));
}

// The @(...) wrappers keep a single result an array, which the parser insists on for the rules,
// and the [string] casts make enum values print as names instead of numbers. Doubled braces are
// fmt's escape for one.
std::string firewall_probe_script(std::string_view exe_literal) {
    return fmt::format(
        "$exe = {}; "
        "$cats = @(Get-NetConnectionProfile | ForEach-Object {{ [string]$_.NetworkCategory }}); "
        "$on = @(Get-NetFirewallProfile | Where-Object {{ $_.Enabled -eq 'True' }} | ForEach-Object {{ [string]$_.Name }}); "
        "$rules = @(Get-NetFirewallApplicationFilter -Program $exe -ErrorAction SilentlyContinue | Get-NetFirewallRule | "
        "Where-Object {{ $_.Enabled -eq 'True' -and $_.Direction -eq 'Inbound' }} | "
        "ForEach-Object {{ [pscustomobject]@{{ action = [string]$_.Action; profile = [string]$_.Profile }} }}); "
        "[pscustomobject]@{{ categories = $cats; enabled = $on; rules = $rules }} | ConvertTo-Json -Compress -Depth 4",
        exe_literal);
}

// Block rules go first because in Windows a block outweighs an allow, as it does in
// evaluate_firewall_probe. The new rule leaves Public networks out.
std::string firewall_allow_script(std::string_view exe_literal) {
    return fmt::format(
        "$exe = {}; Get-NetFirewallApplicationFilter -Program $exe -ErrorAction SilentlyContinue | Get-NetFirewallRule | "
        "Where-Object {{ $_.Direction -eq 'Inbound' -and $_.Action -eq 'Block' }} | Remove-NetFirewallRule; "
        "New-NetFirewallRule -DisplayName 'Mavelin (Heimnetz)' -Direction Inbound -Action Allow -Program $exe "
        "-Profile Private,Domain | Out-Null",
        exe_literal);
}

// -EncodedCommand takes base64 of UTF-16LE. That alphabet has no quote mark, so the inner script's
// own quotes cannot end the argument around it.
std::string firewall_elevation_script(std::string_view exe_literal) {
    return fmt::format(
        "Start-Process powershell.exe -Verb RunAs -Wait -WindowStyle Hidden -ArgumentList "
        "'-NoProfile','-ExecutionPolicy','Bypass','-EncodedCommand','{}'",
        utf16le_base64(firewall_allow_script(exe_literal)));
}

std::string utf16le_base64(std::string_view text) {
    std::vector<std::uint8_t> units;
    // An upper bound: one UTF-8 byte yields at most two bytes of UTF-16.
    units.reserve(text.size() * 2);
    auto put = [&](char16_t u) {
        units.push_back(static_cast<std::uint8_t>(u & 0xFF));
        units.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    std::size_t at = 0;
    while (at < text.size()) {
        char32_t cp = next_code_point(text, at);
        if (cp >= 0x10000) {
            // Splits into a surrogate pair: U+1F600 leaves 0xF600, giving D83D and DE00, written
            // low byte first as 3D D8 00 DE.
            cp -= 0x10000;
            put(static_cast<char16_t>(0xD800 + (cp >> 10)));
            put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            put(static_cast<char16_t>(cp));
        }
    }
    return base64_encode(units);
}

// An absent list stays empty, but a rule without its action or profile throws, as does a wrong
// type. firewall_capability_from_probe turns the Error into a failed Result.
FirewallProbe parse_firewall_probe(std::string_view text) {
    const json value = parse_strict(trim_unicode(text));
    if (!value.is_object()) throw Error(fmt::format("invalid type: {}, expected struct Probe", describe_json(value)));
    FirewallProbe probe;
    auto texts = [&](const char* key, std::vector<std::string>& out) {
        if (auto it = value.find(key); it != value.end())
            if (auto e = decode_value(*it, out)) throw Error(fmt::format("{}: {}", key, *e));
    };
    texts("categories", probe.categories);
    texts("enabled", probe.enabled);
    if (auto it = value.find("rules"); it != value.end()) {
        if (!it->is_array()) throw Error(fmt::format("rules: invalid type: {}, expected a sequence", describe_json(*it)));
        for (const auto& r : *it) {
            if (!r.is_object()) throw Error(fmt::format("invalid type: {}, expected struct Rule", describe_json(r)));
            FirewallRule rule;
            for (auto [key, out] : {std::pair{"action", &rule.action}, std::pair{"profile", &rule.profile}}) {
                auto f = r.find(key);
                if (f == r.end()) throw Error(fmt::format("missing field `{}`", key));
                if (auto e = decode_value(*f, *out)) throw Error(fmt::format("{}: {}", key, *e));
            }
            probe.rules.push_back(std::move(rule));
        }
    }
    return probe;
}

std::optional<std::string> evaluate_firewall_probe(const FirewallProbe& probe) {
    for (const auto& entry : probe.categories) {
        // Windows calls the network category DomainAuthenticated but the firewall profile Domain;
        // without this mapping neither the enabled profiles nor the rules would match.
        const std::string category = same_name(entry, "DomainAuthenticated") ? "Domain" : entry;
        bool on = false;
        for (const auto& p : probe.enabled) on = on || same_name(p, category);
        // A profile whose firewall is off filters nothing, so its rules do not matter.
        if (!on) continue;
        bool blocked = false, allowed = false;
        for (const auto& r : probe.rules) {
            if (!covers(r, category)) continue;
            if (same_name(r.action, "block")) blocked = true;
            if (same_name(r.action, "allow")) allowed = true;
        }
        // No matching allow counts as blocked, and a block wins whatever the rule order: with
        // Private enabled, an allow for "Private, Domain" and a block for "Any" return "Private".
        // The first such category ends the search.
        if (blocked || !allowed) return category;
    }
    return std::nullopt;
}

Result<FirewallCapability> firewall_capability_from_probe(int exit_code, std::string_view out, std::string_view err) {
    // On a failed run the error text is the trimmed stderr, and stdout is not parsed.
    if (exit_code != 0) return fail(std::string(trim_unicode(utf8_lossy(err))));
    FirewallProbe probe;
    try {
        probe = parse_firewall_probe(utf8_lossy(out));
    } catch (const Error& e) {
        return fail(std::string("Firewall-Abfrage unlesbar: ") + e.what());
    }
    auto blocked = evaluate_firewall_probe(probe);
    return FirewallCapability{true, blocked.has_value(), blocked.value_or("")};
}

// This platform has no such firewall to open (its packet filters belong to the system's
// administrator): answered, never faked, and nothing is started.
Result<FirewallCapability> probe_firewall_status() { return FirewallCapability{false, false, ""}; }
Result<FirewallCapability> allow_app_through_firewall() { return FirewallCapability{false, false, ""}; }

}  // namespace mavelin::server
