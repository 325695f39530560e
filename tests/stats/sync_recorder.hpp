#pragma once
// A recording stand-in for the sync store's hooks, installed once per test program.
#include <mutex>
#include <string>
#include <vector>

#include "sync/sync_hooks.hpp"

namespace mavelin::stats::test {

struct SyncRecorder {
    std::mutex mutex;
    std::vector<std::string> calls;  // "<name>:<key>"
    bool fail = false;

    static SyncRecorder& instance() {
        static SyncRecorder r;
        static bool installed = [] {
            // The hooks never look into the context here, so any owner will do.
            auto owner = std::make_shared<int>(0);
            std::shared_ptr<sync::SyncContext> ctx(owner, reinterpret_cast<sync::SyncContext*>(owner.get()));
            return sync::install_sync_context(ctx, &SyncRecorder::handle);
        }();
        (void)installed;
        return r;
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }

private:
    static void handle(sqlite::Connection&, sync::SyncContext&, const sync::SyncHook& hook) {
        auto& r = instance();
        std::string key = std::visit(
            [](const auto& h) -> std::string {
                using T = std::decay_t<decltype(h)>;
                if constexpr (std::is_same_v<T, sync::HashAssigned> || std::is_same_v<T, sync::TrackPurged>)
                    return h.audio_hash;
                else if constexpr (std::is_same_v<T, sync::Rebase>)
                    return "";
                else if constexpr (std::is_same_v<T, sync::PlaylistSaved> || std::is_same_v<T, sync::PlaylistDeleted>)
                    return h.name;
                else
                    return h.path;
            },
            hook);
        {
            std::lock_guard lock(r.mutex);
            r.calls.push_back(std::string(sync::sync_hook_name(hook)) + ":" + key);
        }
        if (r.fail) throw std::runtime_error("boom");
    }
};

}  // namespace mavelin::stats::test
