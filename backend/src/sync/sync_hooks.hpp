#pragma once
// The statistics store tells the sync store about its writes through named hooks that run
// on the statistics connection the caller already holds locked, inside the caller's
// sequence of statements. Until the sync context has been set at start-up every hook is a
// no-op; a hook that fails is logged and never fails its caller.
//
// The sync store owns the context type and the hook bodies: init_sync installs both with
// `install_sync_context`.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/sqlite/sqlite.hpp"

namespace mavelin::sync {

// This device's id and hybrid logical clock; defined by the sync store.
struct SyncContext;

struct PlayStarted {  // "play start"
    std::string path;
    std::string started_at;
};
struct PlayEnded {  // "play end"
    std::string path;
    bool skipped = false;
    bool completed = false;
    double seconds = 0.0;
};
struct HashAssigned {  // "hash"
    std::string audio_hash;
};
struct RatingChanged {  // "rating"
    std::string path;
    unsigned rating = 0;
};
struct TagChanged {  // "tag"
    std::string path;
    std::string tag;
    bool deleted = false;
};
struct TrackPurged {  // "purge"
    std::string audio_hash;
};
struct Rebase {};  // "rebase"
struct PlaylistSaved {  // "smart playlist"
    std::string name;
    std::string rules_json;
    std::optional<std::int64_t> limit_n;
    std::string order_by;
};
struct PlaylistDeleted {  // "smart playlist"
    std::string name;
};

using SyncHook = std::variant<PlayStarted, PlayEnded, HashAssigned, RatingChanged, TagChanged, TrackPurged, Rebase,
                              PlaylistSaved, PlaylistDeleted>;

// The hook's name as it appears in the failure line.
std::string_view sync_hook_name(const SyncHook& hook) noexcept;

// Runs one hook. Throws on failure (any exception counts); run_sync_hook catches it.
using SyncHookHandler = void (*)(sqlite::Connection& conn, SyncContext& ctx, const SyncHook& hook);

// Sets the process-wide context and the hook bodies, once; later calls are ignored
// (returns false).
bool install_sync_context(std::shared_ptr<SyncContext> ctx, SyncHookHandler handler) noexcept;
// The context, or null before start-up set it.
std::shared_ptr<SyncContext> sync_context() noexcept;
bool sync_context_set() noexcept;

// Runs `hook` when the context exists; otherwise returns at once. A failure prints
// "[sync] <name> hook failed: <error>" to stderr and returns normally.
void run_sync_hook(sqlite::Connection& conn, const SyncHook& hook) noexcept;

}  // namespace mavelin::sync
