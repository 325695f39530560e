#include "sources/source_reference.hpp"

#include <array>
#include <mutex>
#include <vector>

#include "core/hex.hpp"
#include "core/json.hpp"
#include "sources/source_factory.hpp"

namespace mavelin::sources {

namespace {

std::mutex resolver_mutex;
SourceAddressResolver installed_resolver;

constexpr std::array<std::string_view, 6> kCredentialParameters = {"u", "t", "s", "p", "api_key", "X-Plex-Token"};

bool is_credential(std::string_view parameter) noexcept {
    const auto name = percent_decode(parameter.substr(0, parameter.find('=')));
    for (auto c : kCredentialParameters)
        if (name == c) return true;
    return false;
}

bool scrub(json& v) {
    if (v.is_string()) {
        auto free = credential_free_path(v.get_ref<const std::string&>());
        if (!free) return false;
        v = std::move(*free);
        return true;
    }
    bool changed = false;
    if (v.is_structured())
        for (auto& item : v) changed = scrub(item) || changed;
    return changed;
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

bool is_source_reference(std::string_view path) noexcept { return path.starts_with(kSourceScheme); }

std::optional<SourceReference> parse_source_reference(std::string_view path) {
    if (!is_source_reference(path)) return std::nullopt;
    path.remove_prefix(kSourceScheme.size());
    const auto slash = path.find('/');
    if (slash == 0 || slash == std::string_view::npos || slash + 1 == path.size()) return std::nullopt;
    return SourceReference{std::string(path.substr(0, slash)), percent_decode(path.substr(slash + 1))};
}

void set_source_address_resolver(SourceAddressResolver resolver) {
    std::lock_guard lock(resolver_mutex);
    installed_resolver = std::move(resolver);
}

void install_source_address_resolver(const std::shared_ptr<library::LibraryDatabase>& library,
                                     const std::shared_ptr<server::LanServer>& lan,
                                     const std::shared_ptr<settings::SettingsDatabase>& settings) {
    set_source_address_resolver([library = std::weak_ptr(library), lan = std::weak_ptr(lan),
                                 settings = std::weak_ptr(settings)](const SourceReference& ref) {
        auto l = lan.lock();
        auto s = settings.lock();
        if (!l || !s) throw Error("remote sources are not ready");
        return build_source(ref.kind, library.lock(), *l, *s)->stream_url(ref.track_id);
    });
}

Result<std::string> resolve_source_address(std::string_view reference) {
    auto ref = parse_source_reference(reference);
    if (!ref) return fail("invalid source reference");
    SourceAddressResolver resolver;
    {
        std::lock_guard lock(resolver_mutex);
        resolver = installed_resolver;
    }
    if (!resolver) return fail("remote sources are not ready");
    try {
        return resolver(*ref);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

std::optional<std::string> credential_free_path(std::string_view path) {
    std::string_view scheme;
    for (std::string_view s : {"http://", "https://"})
        if (path.starts_with(s)) scheme = s;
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

std::optional<std::string> credential_free_json(std::string_view text) {
    json v;
    try {
        v = json::parse(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!scrub(v)) return std::nullopt;
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace mavelin::sources
