#include "core/credential_free_path.hpp"

#include <array>
#include <vector>

#include "core/ascii.hpp"
#include "core/hex.hpp"

namespace mavelin {

namespace {

constexpr std::array<std::string_view, 6> kCredentialParameters = {"u", "t", "s", "p", "api_key", "X-Plex-Token"};

bool is_credential(std::string_view parameter) noexcept {
    const auto name = percent_decode(parameter.substr(0, parameter.find('=')));
    for (auto c : kCredentialParameters)
        if (name == c) return true;
    return false;
}

std::vector<std::string_view> split(std::string_view text, char at) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto i = text.find(at);
        parts.push_back(text.substr(0, i));
        if (i == std::string_view::npos) return parts;
        text.remove_prefix(i + 1);
    }
}

// Names whose value is a secret wherever they stand; compared in ASCII lower case with "_"
// and "-" left out, so "api_key", "apiKey" and "X-Plex-Token" all match.
bool is_secret_name(std::string_view name) {
    std::string folded;
    for (char c : name)
        if (c != '_' && c != '-') folded += ascii_lower(c);
    for (std::string_view part : {"password", "passwd", "token", "secret", "sessionkey", "authorization"})
        if (folded.find(part) != std::string::npos) return true;
    for (std::string_view whole : {"sk", "apikey", "apisig", "pwd", "pass"})
        if (folded == whole) return true;
    return false;
}

// Without the dot: a host such as "token.example.org:8443" is no member named "token...".
bool is_name_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Where an unquoted value ends: white space, the next parameter or a closing bracket.
bool ends_value(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '&' || c == '"' || c == '\'' || c == ',' ||
           c == ';' || c == ')' || c == ']' || c == '}' || c == '>' || c == '<';
}

}  // namespace

std::string credential_free_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    auto mask_until = [&](std::size_t end) {
        if (end > i) out += "***";
        i = end;
    };
    while (i < text.size()) {
        const char c = text[i];
        // An address's user information: "scheme://user:password@host".
        if (c == ':' && text.substr(i, 3) == "://") {
            out += "://";
            i += 3;
            std::size_t end = i;
            while (end < text.size() && !ends_value(text[end]) && text[end] != '/' && text[end] != '?' &&
                   text[end] != '#' && text[end] != '@')
                ++end;
            if (end < text.size() && text[end] == '@') {
                const auto userinfo = text.substr(i, end - i);
                if (const auto colon = userinfo.find(':'); colon != std::string_view::npos) {
                    out += userinfo.substr(0, colon + 1);
                    out += "***";
                    i = end;
                }
            }
            continue;
        }
        if (!is_name_char(c) || (i > 0 && is_name_char(text[i - 1]))) {
            out += c;
            ++i;
            continue;
        }
        // A name, quoted (JSON) or not, then "=", ":" or '":'.
        const bool quoted = i > 0 && text[i - 1] == '"';
        std::size_t end = i;
        while (end < text.size() && is_name_char(text[end])) ++end;
        const auto name = text.substr(i, end - i);
        out += name;
        i = end;
        if (quoted) {
            if (i >= text.size() || text[i] != '"') continue;
            out += '"';
            ++i;
        }
        std::size_t sep = i;
        while (sep < text.size() && text[sep] == ' ') ++sep;
        if (sep >= text.size() || (text[sep] != '=' && text[sep] != ':')) continue;
        const bool in_query = name.size() == 1 && !quoted && text[sep] == '=' && i > name.size() &&
                              (text[i - name.size() - 1] == '?' || text[i - name.size() - 1] == '&');
        if (!is_secret_name(name) && !(in_query && (name == "p" || name == "t" || name == "s"))) continue;
        ++sep;
        while (sep < text.size() && text[sep] == ' ') ++sep;
        out += text.substr(i, sep - i);
        i = sep;
        if (i < text.size() && text[i] == '"') {
            // A JSON string to its closing quote, escapes included.
            out += '"';
            ++i;
            std::size_t close = i;
            while (close < text.size() && text[close] != '"') close += text[close] == '\\' ? 2 : 1;
            mask_until(std::min(close, text.size()));
            continue;
        }
        // "Authorization: Basic <credentials>": the scheme stays readable.
        if (equal_ignoring_ascii_case(name, "authorization")) {
            std::size_t word = i;
            while (word < text.size() && is_name_char(text[word])) ++word;
            if (word < text.size() && text[word] == ' ' && word > i) {
                out += text.substr(i, word + 1 - i);
                i = word + 1;
            }
        }
        std::size_t value_end = i;
        while (value_end < text.size() && !ends_value(text[value_end])) ++value_end;
        mask_until(value_end);
    }
    return out;
}

std::string source_reference(std::string_view kind, std::string_view track_id) {
    return std::string(kSourceScheme) + std::string(kind) + "/" + percent_encode(track_id);
}

std::optional<std::string> credential_free_path(std::string_view path) {
    // The scheme in any letter case, as the HTTP client takes it: a server address typed as
    // "Http://nas:4533" signs its streams so too.
    std::string_view scheme;
    for (std::string_view s : {"http://", "https://"})
        if (path.size() >= s.size() && equal_ignoring_ascii_case(path.substr(0, s.size()), s))
            scheme = path.substr(0, s.size());
    if (scheme.empty()) return std::nullopt;
    std::string_view rest = path.substr(scheme.size());
    std::string_view fragment;
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash);
        rest = rest.substr(0, hash);
    }
    std::string_view query;
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    const auto path_start = rest.find('/');
    std::string_view authority = rest.substr(0, path_start);
    const std::string_view resource = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
    bool changed = false;
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
        changed = true;
    }

    std::vector<std::string_view> kept;
    std::optional<std::string> id;
    bool signed_query = false;
    if (!query.empty())
        for (auto p : split(query, '&')) {
            if (is_credential(p)) {
                signed_query = true;
                changed = true;
                continue;
            }
            if (p.starts_with("id=")) id = percent_decode(p.substr(3));
            kept.push_back(p);
        }
    if (!changed) return std::nullopt;
    if (signed_query && id && !id->empty() && (resource.ends_with("/rest/stream") || resource.ends_with("/rest/stream.view")))
        return source_reference("subsonic", *id);

    std::string out(scheme);
    out += authority;
    out += resource;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        out += i == 0 ? '?' : '&';
        out += kept[i];
    }
    out += fragment;
    return out;
}

}  // namespace mavelin
