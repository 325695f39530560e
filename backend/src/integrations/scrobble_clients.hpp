#pragma once
// Start-up of the two scrobbling clients: each is created from the credential store, its
// offline queue file in the database folder is attached (loaded, merged, trimmed and
// written), and it is registered as managed state ("lastfm", "lb").
#include <filesystem>

#include "ipc/managed_state.hpp"

namespace mavelin::integrations {

// Blocks on the credential store and the queue files; called once by set-up.
void register_scrobble_clients(StateStore& state, const std::filesystem::path& db_folder);

class LastfmClient;
class ListenBrainzClient;

// Once the start-up secret migrations are through: each client (null: none) without an
// account of its own takes what the credential store holds now (the migration copies the
// older namespace's entries after the clients read theirs). Blocks on the credential store.
void take_migrated_scrobble_accounts(LastfmClient* lastfm, ListenBrainzClient* lb) noexcept;

}  // namespace mavelin::integrations
