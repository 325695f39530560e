// The answering side of the sync exchange: a paired device reads this device's change
// feed page by page and delivers its own. The statistics lock is held for the page build
// or the whole apply, and released before the peer list is written or anyone is told.
#include "core/time.hpp"
#include "lib/sqlite/database.hpp"
#include "peers/peer_api.hpp"
#include "peers/peer_calls.hpp"
#include "peers/peer_records.hpp"
#include "peers/peer_sync.hpp"
#include "stats/stats_database.hpp"
#include "sync/change_feed.hpp"
#include "sync/change_set.hpp"
#include "sync/sync_context.hpp"

namespace mavelin::peers {

Result<std::string> handle_sync_pull(const PeerApiContext& ctx, const sync::SyncContext& sc, std::int64_t since,
                                     std::uint64_t limit) {
    if (!ctx.stats_handle) return fail("lock");
    try {
        (void)renew_feed_read_past_end(*ctx.stats_handle, since);
        // As long as the reader takes in one answer: a page of long rows (notes) past it
        // would be refused there on every run, and nothing behind it would ever arrive.
        auto page = ctx.stats_handle->locked([&](sqlite::Connection& conn) {
            return build_push_page(conn, sc.device_id, since, kPeerBodyLimit, static_cast<std::int64_t>(limit),
                                   sync::KeyOrder::Sorted);
        });
        if (!page) return fail(page.error());
        return std::move(page).value().body;
    } catch (const sqlite::PoisonedError&) {
        return fail("lock");
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

Result<std::string> handle_sync_push_from_peer(std::string_view body, const PeerApiContext& ctx,
                                               sync::SyncContext& sc, const PeerRecord& caller) {
    sync::ChangeSet changes;
    try {
        changes = sync::deserialize_change_set(body);
    } catch (const std::exception& e) {
        return fail(std::string("body: ") + e.what());
    }
    // The page's device is who its rows may speak for, so it must be the one that signed in.
    if (changes.device_id != caller.device_id) return fail(std::string(kForeignPageText));
    if (!ctx.stats_handle) return fail("lock");
    const auto paired = ctx.settings_handle ? paired_device_ids(*ctx.settings_handle) : std::vector<std::string>{};
    sync::ApplyReport report;
    try {
        // Announced (StatsDatabase::write), so the background build lets the page in.
        report = ctx.stats_handle->write(
            [&](sqlite::Connection& conn) { return sync::apply_change_set(conn, sc, changes, paired); });
    } catch (const sqlite::PoisonedError&) {
        return fail("lock");
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    (void)touch_peer_last_sync(*ctx.settings_handle, caller.device_id);
    // Rows past a bound were left out and the rest taken; the sender is answered as usual and
    // never sends them again, so the device list here says so, as after a run started here.
    if (report.held_back)
        (void)record_peer_sync_result(*ctx.settings_handle, caller.device_id, report.held_back, now_rfc3339(),
                                      &caller);
    // Counters, ratings, tags and feedback alone change nothing the windows list anew.
    if ((report.tracks_updated != 0 || report.sessions != 0 || report.playlists != 0) && ctx.on_peers_changed)
        ctx.on_peers_changed("synced");
    try {
        return sync::serialize_apply_report(report);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace mavelin::peers
