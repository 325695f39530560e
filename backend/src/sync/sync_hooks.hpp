#pragma once
// The sync store follows the statistics store's writes by listening to its change notices
// (stats/store_changes.hpp): each runs on the statistics connection the writer already
// holds locked, inside the writer's sequence of statements. Until the sync context has been
// set at start-up no notice reaches the sync store; one that fails is logged and does not
// fail its writer, unless SQLite ended the writer's transaction with it.
//
// The sync store owns the context type and the hook bodies: init_sync installs both with
// `install_sync_context`.
#include <memory>

#include "lib/sqlite/sqlite.hpp"
#include "stats/store_changes.hpp"

namespace mavelin::sync {

// This device's id and hybrid logical clock; defined by the sync store.
struct SyncContext;

// Runs one change. Throws on failure (any exception counts); the store's notice catches it.
using SyncHookHandler = void (*)(sqlite::Connection& conn, SyncContext& ctx, const stats::StoreChange& change);

// Sets the process-wide context and the hook bodies, once, and subscribes them to the
// statistics store's changes; later calls are ignored (returns false).
bool install_sync_context(std::shared_ptr<SyncContext> ctx, SyncHookHandler handler) noexcept;
// The context, or null before start-up set it.
std::shared_ptr<SyncContext> sync_context() noexcept;
// Start-up says that it installs the context later (after the first answer, on another
// thread); until then, or until it gives up (abandon_expected_sync_context),
// sync_context_when_set waits.
void expect_sync_context() noexcept;
void abandon_expected_sync_context() noexcept;
// The context, waiting while start-up has it still to install; null when sync is off for
// this run. For the callers that answer with the context (the peer API, pairing, the
// paired-device sync): never from a writer of the statistics store, which the set-up's
// own transaction may be waiting for.
std::shared_ptr<SyncContext> sync_context_when_set() noexcept;
bool sync_context_set() noexcept;

}  // namespace mavelin::sync
