/*
 * Builds the credential store's key list from fixed names, the source kinds and the caller's peer
 * ids, and deletes along that same list, so a key added to it is also covered by the deletion.
 */
#include "settings/secret_keys.hpp"

#include "core/log.hpp"
#include "platform/secret_store.hpp"

namespace mavelin::secrets {

std::vector<std::string> secret_keys(std::span<const std::string> peer_ids) {
    std::vector<std::string> keys{"apikeys.anthropic", "remote_api.token", "remote_api.tls_key",
                                  "remote_api.tls_key.unreadable", "subsonic_server.password"};
    for (auto kind : kSourceKinds) keys.push_back("source." + std::string(kind) + ".config");
    // The id "ab12" gives "peer.ab12"; an id the caller omits keeps its secret in the store.
    for (const auto& id : peer_ids) keys.push_back("peer." + id);
    return keys;
}

Result<void> delete_all_secrets(std::span<const std::string> peer_ids) {
    for (const auto& key : secret_keys(peer_ids)) {
        if (auto r = delete_secret(key); !r) {
            log::error("[secrets] {} not deleted: {}", key, r.error());
            return fail(std::string(kStoreUnavailableText));
        }
    }
    return {};
}

}  // namespace mavelin::secrets
