#include "sync/sync_hooks.hpp"

#include <mutex>

namespace mavelin::sync {

namespace {
std::mutex g_mutex;
std::shared_ptr<SyncContext> g_context;
SyncHookHandler g_handler = nullptr;

void on_store_change(sqlite::Connection& conn, const stats::StoreChange& change) {
    std::shared_ptr<SyncContext> ctx;
    SyncHookHandler handler;
    {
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
        if (g_context || !ctx) return false;
        g_context = std::move(ctx);
        g_handler = handler;
    }
    stats::listen_to_store_changes("sync", &on_store_change);
    return true;
}

std::shared_ptr<SyncContext> sync_context() noexcept {
    std::lock_guard lock(g_mutex);
    return g_context;
}

bool sync_context_set() noexcept { return sync_context() != nullptr; }

}  // namespace mavelin::sync
