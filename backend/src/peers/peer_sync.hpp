#pragma once
// The statistics exchange with one paired device: find a host, pull its change feed page
// by page into the sync store, push this device's feed page by page, record the outcome.
// One process-wide context (set once) holds the stores and the sync-run lock, so the
// "peer-sync" thread and `peer_sync_now` never run at the same time.
//
// Lock order: the sync-run lock, then the statistics lock, the latter only around one
// apply, one feed-id read or one page build, never across a request.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/ticket_lock.hpp"
#include "peers/peer_api.hpp"
#include "sync/change_set.hpp"

namespace mavelin::sqlite {
class Connection;
}
namespace mavelin::settings {
class SettingsDatabase;
}
namespace mavelin::stats {
class StatsDatabase;
}

namespace mavelin::peers {

inline constexpr std::int64_t kSyncPageSize = 500;
// The most pages one run reads of a peer's feed (a million rows); the next run goes on from
// there, so a peer that never stops saying "more" holds no run, and no lock, for good.
inline constexpr std::size_t kMaxPullPagesPerRun = 2000;
inline constexpr std::string_view kSyncNotReadyText = "Sync nicht bereit";
inline constexpr std::string_view kRowTooLargeText = "Eine Änderung ist zu groß für die Gegenstelle";
// A run whose rows went through except those dated too far ahead of the receiving clock
// (their count, then the device's name): they wait, and come with a later run.
inline constexpr char kAheadText[] =
    "Einträge mit einer Zeit mehr als einen Tag voraus warten: {} — bitte Datum und Uhrzeit von {} und diesem "
    "Gerät prüfen";

// One page of this device's feed as it is posted: the rows and their text.
struct PushPage {
    sync::ChangeSet changes;
    std::string body;
};
// The rows after `since`, `rows` of them at most and as many fewer as the text needs to
// stay within `max_bytes`, the most the other device takes in one request or answer (a page
// of long rows is built again with half the rows until it fits). Fails with kRowTooLargeText
// when one row alone does not fit. The caller holds the statistics lock. Pushed pages and
// the pages a paired device pulls from here are both built so.
Result<PushPage> build_push_page(sqlite::Connection& conn, std::string_view device_id, std::int64_t since,
                                 std::size_t max_bytes, std::int64_t rows = kSyncPageSize,
                                 sync::KeyOrder order = sync::KeyOrder::Declaration);

// `position` is a place in this device's feed that a paired device reads from, or that was
// last pushed there. Past every number the feed gave out, it was reached in a newer copy of
// this store than the one in place (an older backup put back by hand): the plays recorded
// here from now on would take numbers counted as read there and never reach the device, and
// its copies of what this store lost would stay there. The feed then starts anew (read again
// from its start there, and that device's feed here in turn), and true is returned. Takes
// the statistics lock; throws as the store does.
bool renew_feed_read_past_end(stats::StatsDatabase& stats, std::int64_t position);

struct SyncReport {
    std::string device_id;
    bool ok = false;
    std::uint64_t pulled = 0;
    std::uint64_t pushed = 0;
    std::uint64_t tracks_updated = 0;
    std::uint64_t playlists_updated = 0;
    std::optional<std::string> error;
    // Here only, never in the answer: plays the pulled pages added to the history. A play whose
    // counts came with an earlier run (it began then) changes no track's counts, and the
    // history must still be shown anew.
    std::uint64_t sessions_added = 0;
};
MAVELIN_RECORD_WRITER(SyncReport, device_id, ok, pulled, pushed, tracks_updated, playlists_updated, error)

struct PeerSyncContext {
    std::shared_ptr<stats::StatsDatabase> stats;
    std::shared_ptr<settings::SettingsDatabase> settings;
    std::function<void(const std::string&)> on_changed;  // emits "peers:changed"
    // Taken once per device: a "sync now" pressed during a pass comes after the exchange
    // under way, not after the whole pass.
    TicketLock sync_lock;
    std::shared_ptr<Channel<int>> wake;
    std::size_t page_bytes = kPeerBodyLimit;  // what a paired device takes in one push
    std::size_t pull_pages = kMaxPullPagesPerRun;
};

// Fills the context (a second call keeps the first) and starts "peer-sync".
void start_peer_sync_thread(std::shared_ptr<stats::StatsDatabase> stats,
                            std::shared_ptr<settings::SettingsDatabase> settings,
                            std::function<void(const std::string&)> on_changed);
// Null until start_peer_sync_thread ran.
PeerSyncContext* peer_sync_context() noexcept;
void wake_peer_sync() noexcept;
// One run under the sync-run lock, then "synced" or "status" to on_changed.
SyncReport run_peer_sync(PeerSyncContext& ctx, std::string_view device_id);
// The run's body, without the lock (tests give their own context).
SyncReport sync_with_peer(PeerSyncContext& ctx, std::string_view device_id);
// Body of "peer-sync": every 60 s (15 s after start, at once on a wake-up) each device with
// a port and a pin.
void peer_sync_loop(PeerSyncContext& ctx);

}  // namespace mavelin::peers
