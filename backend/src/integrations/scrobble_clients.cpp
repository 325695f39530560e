#include "integrations/scrobble_clients.hpp"

#include <memory>

#include "core/guarded.hpp"
#include "integrations/lastfm_client.hpp"
#include "integrations/listenbrainz_client.hpp"

namespace mavelin::integrations {

void register_scrobble_clients(StateStore& state, const std::filesystem::path& db_folder) {
    auto lastfm = std::make_shared<LastfmClient>();
    try {
        lastfm->locked([&](LastfmState& s) { attach_lastfm_queue(s, db_folder / kLastfmQueueFile); });
    } catch (const PoisonedLock&) {
        // The queue stays unattached; the client is registered anyway.
    }
    state.manage(lastfm);

    auto lb = std::make_shared<ListenBrainzClient>();
    try {
        lb->locked([&](ListenBrainzState& s) { attach_listenbrainz_queue(s, db_folder / kListenBrainzQueueFile); });
    } catch (const PoisonedLock&) {
    }
    state.manage(lb);
}

void take_migrated_scrobble_accounts(LastfmClient* lastfm, ListenBrainzClient* lb) noexcept {
    // A client whose lock is poisoned keeps what it has, as at its registration.
    try {
        if (lastfm) lastfm->take_stored_config();
    } catch (const std::exception&) {
    }
    try {
        if (lb) lb->take_stored_token();
    } catch (const std::exception&) {
    }
}

}  // namespace mavelin::integrations
