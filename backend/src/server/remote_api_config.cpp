#include "server/remote_api_config.hpp"

#include <mutex>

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

// The one copy of the merged view, with the stamps of both stores taken before it was
// read. Every write of either store moves its stamp once done, so a copy whose stamps
// are no longer current is never handed out.
struct CachedConfig {
    RemoteApiConfig config;
    std::uint64_t settings_stamp = 0;
    std::uint64_t secret_stamp = 0;
};
std::mutex g_cache_mutex;
std::optional<CachedConfig> g_cache;

bool current(const CachedConfig& c, const settings::SettingsDatabase& db) noexcept {
    return c.settings_stamp == db.change_stamp() && c.secret_stamp == secrets::change_stamp();
}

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

std::optional<RemoteApiConfig> cached_remote_api_config(const settings::SettingsDatabase& db) {
    std::lock_guard lock(g_cache_mutex);
    if (!g_cache || !current(*g_cache, db)) return std::nullopt;
    return g_cache->config;
}

namespace {

// Both stores' answer; `answered` false when a read failed.
RemoteApiConfig load_config(const settings::SettingsDatabase& db, bool& answered) {
    answered = true;
    if (auto cached = cached_remote_api_config(db)) return std::move(*cached);

    CachedConfig read{{}, db.change_stamp(), secrets::change_stamp()};
    auto& config = read.config;
    // Only an answer of both stores is kept: after a failed read the next caller asks again.
    try {
        if (auto text = db.get(kConfigKey); text && !text->empty())
            if (auto parsed = parse_remote_api_config(*text)) config = std::move(*parsed);
    } catch (const std::exception&) {
        answered = false;
    }
    if (config.token.empty()) {
        auto secret = secrets::keychain_get(kTokenKey);
        if (secret.ok())
            config.token = *secret.value;
        else if (!secret.error.is_not_found())
            answered = false;
    }
    if (answered) {
        std::lock_guard lock(g_cache_mutex);
        g_cache = read;
    }
    return config;
}

}  // namespace

RemoteApiConfig load_remote_api_config(const settings::SettingsDatabase& db) {
    bool answered = true;
    return load_config(db, answered);
}

std::optional<RemoteApiConfig> read_remote_api_config(const settings::SettingsDatabase& db) {
    bool answered = true;
    auto config = load_config(db, answered);
    if (!answered) return std::nullopt;
    return config;
}

// Each write below moves its store's stamp, so the kept copy is dropped by the writes
// themselves, the restore after a failed settings write included.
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

Result<RemoteApiConfig> update_remote_api_config(const settings::SettingsDatabase& db,
                                                 const std::function<void(RemoteApiConfig&)>& change) {
    static std::mutex writers;
    std::lock_guard lock(writers);
    auto config = load_remote_api_config(db);
    change(config);
    if (auto r = save_remote_api_config(db, config); !r) return fail(r.error());
    return config;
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
