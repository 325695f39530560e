#pragma once
// What the statistics store tells about its writes: one notice per change, given on the
// connection the writer already holds locked, inside the writer's sequence of statements,
// so a listener's own writes land in the same transaction. One listener subscribes at
// start-up; until then every notice is a no-op. A listener that fails is logged and does
// not fail the writer, unless its failure undid the writer's transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/sqlite/sqlite.hpp"

namespace mavelin::stats {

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
    // The row that received it; none when not known (then every row of the hash counts).
    std::optional<std::string> path;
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
// Counters were moved between rows wholesale (a path rewrite, hashes joined): what was
// derived from them must be recounted.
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

using StoreChange = std::variant<PlayStarted, PlayEnded, HashAssigned, RatingChanged, TagChanged, TrackPurged, Rebase,
                                 PlaylistSaved, PlaylistDeleted>;

// The change's name as it appears in the failure line.
std::string_view store_change_name(const StoreChange& change) noexcept;

// Handles one change. Throws on failure (any exception counts); notify_store_change
// catches it.
using StoreChangeHandler = void (*)(sqlite::Connection& conn, const StoreChange& change);

// Subscribes the one listener, once; later calls are ignored (returns false). `listener`
// names it in the failure line "[<listener>] <change> hook failed: <error>".
bool listen_to_store_changes(std::string_view listener, StoreChangeHandler handler) noexcept;

// Hands `change` to the listener when there is one; otherwise returns at once, keeping a
// hash assignment for take_unheard_hashes. A failure
// is logged to stderr and the call returns normally, except when SQLite ended the caller's
// transaction with it (a full or vanished disk): then the listener's error is rethrown, so
// the writer fails whole instead of committing its later steps one by one.
void notify_store_change(sqlite::Connection& conn, const StoreChange& change);

// The hashes assigned in this process before a listener subscribed (the opening hashes the
// played and rated tracks before the sync is set up) in the store file `conn` has open, in
// the order assigned. Every kept hash is given out once, those of other files to no one;
// later calls give only those kept since. The rows they name may have changed meanwhile.
std::vector<HashAssigned> take_unheard_hashes(sqlite::Connection& conn);

}  // namespace mavelin::stats
