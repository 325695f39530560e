/*
 * Holds the process's one sync context and hands store changes to the handler installed with it.
 * After expect_sync_context, callers of sync_context_when_set block until an install or
 * abandon_expected_sync_context clears the flag. One mutex guards context, handler and flag.
 */
#include "sync/sync_hooks.hpp"

#include <condition_variable>
#include <mutex>

namespace mavelin::sync {

namespace {
std::mutex g_mutex;
std::shared_ptr<SyncContext> g_context;
SyncHookHandler g_handler = nullptr;
bool g_expected = false;
std::condition_variable g_installed;

void on_store_change(sqlite::Connection& conn, const stats::StoreChange& change) {
    std::shared_ptr<SyncContext> ctx;
    SyncHookHandler handler;
    {
        // Copied under the lock but called outside it, so the handler can itself call
        // sync_context() without deadlocking on this non-recursive mutex.
        std::lock_guard lock(g_mutex);
        ctx = g_context;
        handler = g_handler;
    }
    if (ctx && handler) handler(conn, *ctx, change);
}
}  // namespace

bool install_sync_context(std::shared_ptr<SyncContext> ctx, SyncHookHandler handler) noexcept {
    {
        std::lock_guard lock(g_mutex);
        // The first context stays. A null one leaves g_expected as it was, so waiters go on
        // waiting.
        if (g_context || !ctx) return false;
        g_context = std::move(ctx);
        g_handler = handler;
        g_expected = false;
    }
    stats::listen_to_store_changes("sync", &on_store_change);
    g_installed.notify_all();
    return true;
}

std::shared_ptr<SyncContext> sync_context() noexcept {
    std::lock_guard lock(g_mutex);
    return g_context;
}

void expect_sync_context() noexcept {
    std::lock_guard lock(g_mutex);
    // Once a context is in place the flag stays false, as a later install returns before clearing
    // it.
    if (!g_context) g_expected = true;
}

void abandon_expected_sync_context() noexcept {
    {
        std::lock_guard lock(g_mutex);
        g_expected = false;
    }
    g_installed.notify_all();
}

std::shared_ptr<SyncContext> sync_context_when_set() noexcept {
    std::unique_lock lock(g_mutex);
    // Passes at once when nothing is expected; the result is null if none was installed.
    g_installed.wait(lock, [] { return !g_expected; });
    return g_context;
}

bool sync_context_set() noexcept { return sync_context() != nullptr; }

}  // namespace mavelin::sync
