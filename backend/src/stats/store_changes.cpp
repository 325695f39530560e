#include "stats/store_changes.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include "core/log.hpp"

namespace mavelin::stats {

namespace {
std::mutex g_mutex;
std::string g_listener;
StoreChangeHandler g_handler = nullptr;
// Kept for the listener to come. Bounded: a process whose listener never comes (sync off
// for the run) would keep one entry for every track the maintenance hashes.
// Each with the file of the store it was assigned in: a process may open another store
// (an import checked before it is put in place) whose rows are not the listener's.
std::vector<std::pair<std::string, HashAssigned>> g_unheard;
constexpr std::size_t kMaxUnheardHashes = 1 << 17;

std::string main_file(sqlite::Connection& conn) noexcept {
    try {
        return conn.query_text("SELECT file FROM pragma_database_list WHERE name = 'main'").value_or("");
    } catch (...) {
        return {};
    }
}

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

std::string_view store_change_name(const StoreChange& change) noexcept { return std::visit(NameOf{}, change); }

bool listen_to_store_changes(std::string_view listener, StoreChangeHandler handler) noexcept {
    std::lock_guard lock(g_mutex);
    if (g_handler || !handler) return false;
    try {
        g_listener = std::string(listener);
    } catch (...) {
        return false;
    }
    g_handler = handler;
    return true;
}

void notify_store_change(sqlite::Connection& conn, const StoreChange& change) {
    StoreChangeHandler handler;
    {
        std::lock_guard lock(g_mutex);
        handler = g_handler;
        if (!handler) {
            const auto* h = std::get_if<HashAssigned>(&change);
            try {
                if (h && g_unheard.size() < kMaxUnheardHashes) g_unheard.emplace_back(main_file(conn), *h);
            } catch (...) {
            }
            return;
        }
    }
    // Set once and never changed again, so it is read without the lock.
    const std::string& listener = g_listener;
    const bool in_transaction = conn.in_transaction();
    // A listener's failure leaves the write standing, unless SQLite ended the writer's
    // transaction with it: the write is undone then, and its steps after this one would
    // each commit on their own. It then fails the write as the store error it is, never as
    // a crash that would poison the store's lock.
    auto fail_if_write_lost = [&](const char* text) {
        if (in_transaction && !conn.in_transaction()) throw sqlite::Error(text, 0);
    };
    try {
        handler(conn, change);
    } catch (const sqlite::Error& e) {
        log::error("[{}] {} hook failed: {}", listener, store_change_name(change), e.what());
        if (in_transaction && !conn.in_transaction()) throw;
    } catch (const std::exception& e) {
        log::error("[{}] {} hook failed: {}", listener, store_change_name(change), e.what());
        fail_if_write_lost(e.what());
    } catch (...) {
        log::error("[{}] {} hook failed: {}", listener, store_change_name(change), "unknown error");
        fail_if_write_lost("unknown error");
    }
}

std::vector<HashAssigned> take_unheard_hashes(sqlite::Connection& conn) {
    const auto file = main_file(conn);
    std::vector<std::pair<std::string, HashAssigned>> kept;
    {
        std::lock_guard lock(g_mutex);
        kept = std::exchange(g_unheard, {});
    }
    std::vector<HashAssigned> out;
    for (auto& [from, h] : kept)
        if (from == file) out.push_back(std::move(h));
    return out;
}

}  // namespace mavelin::stats
