#include "server/remote_api_config.hpp"

#include <fmt/format.h>

#include "lib/openssl/constant_time.hpp"
#include "platform/secret_store.hpp"
#include "server/lan_server.hpp"
#include "server/tls_identity.hpp"
#include "settings/settings_database.hpp"

namespace mavelin::server {

namespace {
constexpr std::string_view kConfigKey = "remote_api.config";
constexpr std::string_view kTokenKey = "remote_api.token";
}  // namespace

std::optional<RemoteApiConfig> parse_remote_api_config(std::string_view text) {
    try {
        return parse_strict(text).get<RemoteApiConfig>();
    } catch (...) {
        return std::nullopt;
    }
}

std::string remote_api_config_json(const RemoteApiConfig& config) {
    auto blanked = config;
    blanked.token.clear();
    return dump(json(blanked));
}

RemoteApiConfig load_remote_api_config(const settings::SettingsDatabase& db) {
    RemoteApiConfig config;
    if (auto text = db.get_or_none(kConfigKey); text && !text->empty())
        if (auto parsed = parse_remote_api_config(*text)) config = std::move(*parsed);
    if (!config.token.empty()) return config;
    if (auto secret = secrets::keychain_get(kTokenKey); secret.ok()) config.token = *secret.value;
    return config;
}

Result<void> save_remote_api_config(const settings::SettingsDatabase& db, const RemoteApiConfig& config) {
    auto previous = secrets::keychain_get(kTokenKey);
    if (!config.token.empty()) {
        if (auto r = secrets::store_secret(kTokenKey, config.token); !r) return r;
    } else {
        if (auto r = secrets::delete_secret(kTokenKey); !r) return r;
    }
    try {
        db.set(kConfigKey, remote_api_config_json(config));
    } catch (const std::exception& e) {
        // The token just stored would be in force beside a setting that does not know
        // of it; the caller was told the save failed, so the old token stays valid.
        if (previous.ok())
            (void)secrets::keychain_set(kTokenKey, *previous.value);
        else if (previous.error.is_not_found())
            (void)secrets::keychain_delete(kTokenKey);
        return fail(e.what());
    }
    return {};
}

bool same_token(std::string_view a, std::string_view b) noexcept { return openssl::equal_constant_time(a, b); }

RemoteApiView build_remote_api_view(const RemoteApiConfig& config, const TlsEndpoints* tls, std::string_view host) {
    RemoteApiView view;
    view.enabled = config.enabled;
    view.token_set = !config.token.empty();
    view.created_at = config.created_at;
    if (tls) {
        view.base_url = fmt::format("https://{}:{}", host, tls->https_port);
        view.api_url = view.base_url + "/api/v1";
        view.ws_url = fmt::format("wss://{}:{}/api/v1/stream", host, tls->wss_port);
        view.tls_fingerprint = format_fingerprint_colons(tls->fingerprint);
    }
    return view;
}

}  // namespace mavelin::server
