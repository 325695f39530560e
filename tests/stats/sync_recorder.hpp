#pragma once
// A recording stand-in for the sync store's listener to the statistics store's changes,
// subscribed once per test program.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "stats/store_changes.hpp"

namespace mavelin::stats::test {

struct SyncRecorder {
    std::mutex mutex;
    // "<name>:<key>"; a tag's key followed by " +tag" or " -tag", a hash by "@<path>" when
    // the row that got it is named, a deleted playlist's name after a "-".
    std::vector<std::string> calls;
    bool fail = false;
    // With fail: the failure ends the writer's transaction first, as a full disk does.
    bool fail_ending_transaction = false;
    // Run on the writer's connection inside its write, after the call is recorded: another
    // writer's change that lands between what the writer read and what it writes.
    std::function<void(sqlite::Connection&)> meanwhile;

    static SyncRecorder& instance() {
        static SyncRecorder r;
        static bool installed = listen_to_store_changes("sync", &SyncRecorder::handle);
        (void)installed;
        return r;
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }

private:
    static void handle(sqlite::Connection& conn, const StoreChange& change) {
        auto& r = instance();
        std::string key = std::visit(
            [](const auto& h) -> std::string {
                using T = std::decay_t<decltype(h)>;
                if constexpr (std::is_same_v<T, HashAssigned>)
                    return h.audio_hash + (h.path ? "@" + *h.path : "");
                else if constexpr (std::is_same_v<T, TrackPurged>)
                    return h.audio_hash;
                else if constexpr (std::is_same_v<T, Rebase>)
                    return "";
                else if constexpr (std::is_same_v<T, PlaylistSaved>)
                    return h.name;
                else if constexpr (std::is_same_v<T, PlaylistDeleted>)
                    return "-" + h.name;
                else if constexpr (std::is_same_v<T, TagChanged>)
                    return h.path + (h.deleted ? " -" : " +") + h.tag;
                else
                    return h.path;
            },
            change);
        {
            std::lock_guard lock(r.mutex);
            r.calls.push_back(std::string(store_change_name(change)) + ":" + key);
        }
        if (auto then = std::exchange(r.meanwhile, nullptr)) then(conn);
        if (r.fail && r.fail_ending_transaction && conn.in_transaction()) conn.exec("ROLLBACK");
        if (r.fail) throw std::runtime_error("boom");
    }
};

}  // namespace mavelin::stats::test
