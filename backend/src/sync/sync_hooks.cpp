#include "sync/sync_hooks.hpp"

#include <exception>
#include <mutex>

#include "core/log.hpp"

namespace mavelin::sync {

namespace {
std::mutex g_mutex;
std::shared_ptr<SyncContext> g_context;
SyncHookHandler g_handler = nullptr;

struct NameOf {
    std::string_view operator()(const PlayStarted&) const noexcept { return "play start"; }
    std::string_view operator()(const PlayEnded&) const noexcept { return "play end"; }
    std::string_view operator()(const HashAssigned&) const noexcept { return "hash"; }
    std::string_view operator()(const RatingChanged&) const noexcept { return "rating"; }
    std::string_view operator()(const TagChanged&) const noexcept { return "tag"; }
    std::string_view operator()(const TrackPurged&) const noexcept { return "purge"; }
    std::string_view operator()(const Rebase&) const noexcept { return "rebase"; }
    std::string_view operator()(const PlaylistSaved&) const noexcept { return "smart playlist"; }
    std::string_view operator()(const PlaylistDeleted&) const noexcept { return "smart playlist"; }
};
}  // namespace

std::string_view sync_hook_name(const SyncHook& hook) noexcept { return std::visit(NameOf{}, hook); }

bool install_sync_context(std::shared_ptr<SyncContext> ctx, SyncHookHandler handler) noexcept {
    std::lock_guard lock(g_mutex);
    if (g_context || !ctx) return false;
    g_context = std::move(ctx);
    g_handler = handler;
    return true;
}

std::shared_ptr<SyncContext> sync_context() noexcept {
    std::lock_guard lock(g_mutex);
    return g_context;
}

bool sync_context_set() noexcept { return sync_context() != nullptr; }

void run_sync_hook(sqlite::Connection& conn, const SyncHook& hook) noexcept {
    std::shared_ptr<SyncContext> ctx;
    SyncHookHandler handler;
    {
        std::lock_guard lock(g_mutex);
        ctx = g_context;
        handler = g_handler;
    }
    if (!ctx || !handler) return;
    try {
        handler(conn, *ctx, hook);
    } catch (const std::exception& e) {
        log::error("[sync] {} hook failed: {}", sync_hook_name(hook), e.what());
    } catch (...) {
        log::error("[sync] {} hook failed: {}", sync_hook_name(hook), "unknown error");
    }
}

}  // namespace mavelin::sync
