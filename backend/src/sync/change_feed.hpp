#pragma once
// Exchanging pages of the change feed: building a page of this device's feed after a
// cursor, applying a page of another device's feed in one transaction, and folding a
// key's sync state into the local statistics. The caller holds the statistics lock.
#include <cstdint>
#include <string_view>

#include "lib/sqlite/sqlite.hpp"
#include "sync/change_set.hpp"

namespace mavelin::sync {

struct SyncContext;

// At most `limit` rows with a sequence number above `since`, in sequence order. Writes
// nothing but the feed id on first use. Throws sqlite::Error.
ChangeSet build_change_set(sqlite::Connection& conn, std::string_view device_id, std::int64_t since,
                           std::int64_t limit);

// All or nothing: on any database error the page leaves no trace (the clock in memory
// keeps what it observed). Nothing of the page becomes SQL text. Throws sqlite::Error.
ApplyReport apply_change_set(sqlite::Connection& conn, SyncContext& ctx, const ChangeSet& cs);

// True when the key's counts in track_stats changed or its rating was rewritten.
bool fold_key(sqlite::Connection& conn, SyncContext& ctx, std::string_view key);

}  // namespace mavelin::sync
