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

}  // namespace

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
