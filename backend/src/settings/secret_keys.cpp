#include "settings/secret_keys.hpp"

#include "core/log.hpp"
#include "peers/peer_records.hpp"
#include "platform/secret_store.hpp"

namespace mavelin::secrets {

std::vector<std::string> secret_keys(const settings::SettingsDatabase& db) {
    std::vector<std::string> keys{"apikeys.anthropic", "remote_api.token", "remote_api.tls_key",
                                  "subsonic_server.password"};
    for (auto kind : kSourceKinds) keys.push_back("source." + std::string(kind) + ".config");
    for (const auto& peer : peers::load_peers(db)) keys.push_back("peer." + peer.device_id);
    return keys;
}

Result<void> delete_all_secrets(const settings::SettingsDatabase& db) {
    for (const auto& key : secret_keys(db)) {
        if (auto r = delete_secret(key); !r) {
            log::error("[secrets] {} not deleted: {}", key, r.error());
            return fail(std::string(kStoreUnavailableText));
        }
    }
    return {};
}

}  // namespace mavelin::secrets
