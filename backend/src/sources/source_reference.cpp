#include "sources/source_reference.hpp"

#include <mutex>
#include <vector>

#include "core/hex.hpp"
#include "core/json.hpp"
#include "sources/answer_fields.hpp"
#include "sources/source_factory.hpp"
#include "sources/source_http.hpp"

namespace mavelin::sources {

namespace {

std::mutex resolver_mutex;
SourceAddressResolver installed_resolver;

std::string sign_in_again(std::string_view kind) {
    return "Anmeldung bei " + std::string(source_label(kind)) + " abgelehnt — unter Einstellungen › Quellen neu anmelden";
}

// 40: wrong user name or password; 44: an API key the server does not (or no longer) know.
bool subsonic_refuses_sign_in(std::string_view document) {
    const auto answer = parse_lenient(document);
    const json* error = answer ? member_path(*answer, {"subsonic-response", "error"}) : nullptr;
    const auto code = error ? int32_member(*error, "code") : std::nullopt;
    return code == 40 || code == 44;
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

}  // namespace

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
        // The local source looks its tracks up in the library; a player still asking while
        // the program ends must find no source rather than a library that is gone.
        auto lib = library.lock();
        if (!l || !s || !lib) throw Error("remote sources are not ready");
        return build_source(ref.kind, lib, *l, *s)->stream_url(ref.track_id);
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
    } catch (const SignInRefused&) {
        return fail(sign_in_again(ref->kind));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

std::optional<std::string> refused_sign_in(std::string_view reference, long status, std::string_view document) {
    const auto ref = parse_source_reference(reference);
    // The local source's tracks come from this program's own server, signed in to nothing.
    if (!ref || ref->kind == "local") return std::nullopt;
    if (refuses_sign_in(status) || (ref->kind == "subsonic" && subsonic_refuses_sign_in(document)))
        return sign_in_again(ref->kind);
    return std::nullopt;
}

std::optional<std::string> credential_free_json(std::string_view text) {
    // Read within the nesting bound: the walk below and the writer recurse, and a saved
    // playlist of a few hundred kilobytes of brackets ended the program at start.
    auto v = parse_lenient(text);
    if (!v || !scrub(*v)) return std::nullopt;
    return v->dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace mavelin::sources
