#include "peers/peer_sync.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/panic_hook.hpp"
#include "core/time.hpp"
#include "lib/sqlite/database.hpp"
#include "peers/peer_calls.hpp"
#include "peers/peer_client.hpp"
#include "peers/peer_records.hpp"
#include "settings/settings_database.hpp"
#include "stats/stats_database.hpp"
#include "sync/change_feed.hpp"
#include "sync/feed_store.hpp"
#include "sync/sync_context.hpp"
#include "sync/sync_hooks.hpp"

namespace mavelin::peers {

namespace {

std::atomic<PeerSyncContext*> g_context{nullptr};

// More numbers than any feed gives out, and far below where they would run out.
constexpr std::int64_t kMostRenumbered = std::int64_t{1} << 53;

// Runs f under the statistics lock, with `writes` inside the store's announced write (which
// the background build of the query structures lets in between its steps); a poisoned lock
// is the run's error "lock".
template <class F>
Result<std::invoke_result_t<F, sqlite::Connection&>> with_stats(PeerSyncContext& ctx, F&& f, bool writes = false) {
    try {
        const auto run = [&](sqlite::Connection& conn) { return f(conn); };
        return writes ? ctx.stats->write(run) : ctx.stats->locked(run);
    } catch (const sqlite::PoisonedError&) {
        return fail("lock");
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

// The pairing the run began under is still in force: the device was neither removed nor
// paired anew (a new record under the same id) since.
bool still_paired(const PeerSyncContext& ctx, const PeerRecord& record) {
    for (const auto& r : load_peers(*ctx.settings))
        if (r.device_id == record.device_id) return same_pairing(r, record);
    return false;
}

std::optional<std::string> exchange(PeerSyncContext& ctx, sync::SyncContext& sc, const PeerRecord& record,
                                    SyncReport& report) {
    auto token = peer_token(*ctx.settings, record.device_id);
    if (!token) return std::string(kNoTokenText);
    if (record.https_port == 0 || record.fingerprint.empty()) return record.name + std::string(kNoConnectionsSuffix);
    auto reached = find_reachable_peer_host(*ctx.settings, record);
    if (!reached) return reached.error();
    const auto& host = reached.value().host;
    const auto& feed = reached.value().feed_id;
    const auto port = reached.value().https_port;

    auto own_feed = with_stats(ctx, [&](sqlite::Connection& conn) {
        return sync::load_or_create_feed_id(conn, sc.device_id);
    });
    if (!own_feed) return own_feed.error();
    // The place last pushed there names this feed, but the store may be an older copy than
    // the one it was pushed from (the statistics put back beside newer settings).
    if (own_feed.value() == record.feed_out) {
        try {
            if (renew_feed_read_past_end(*ctx.stats, record.cursor_out))
                own_feed = with_stats(ctx, [&](sqlite::Connection& conn) {
                    return sync::load_or_create_feed_id(conn, sc.device_id);
                });
        } catch (const sqlite::PoisonedError&) {
            return std::string("lock");
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        if (!own_feed) return own_feed.error();
    }
    // A feed of our own other than the one last pushed there is a statistics store started
    // anew (a broken one set aside, or deleted) beside a list of devices that stayed: what
    // had been read into the old store is not in this one, so the peer's feed is read again.
    const bool own_store_new = !record.feed_out.empty() && record.feed_out != own_feed.value();
    // The peer has not been given this feed: what it holds of this device's counts may be more
    // than a store put back from a copy knows, and is taken back on the way in.
    const bool own_rows_back = record.feed_out != own_feed.value();
    std::int64_t since = (own_store_new || (!feed.empty() && feed != record.feed_in)) ? 0 : record.cursor_in;
    // The feed `since` stands in. The peer may start a new one between its greeting and its
    // pages (a restart with a store put back); a position in the old one means nothing there.
    std::string cursor_feed = since == 0 ? std::string() : record.feed_in;
    bool restarted = false;
    // Rows the peer's pages hold that lie too far ahead of this clock, and where the stored
    // position waits for them: at the start of the first page that had such rows. The rows
    // behind them are still read and taken now; the next run reads them again (taking a row
    // twice changes nothing) and so reaches the waiting ones once the clocks agree.
    std::uint64_t ahead = 0;
    std::optional<std::int64_t> held;
    // The first bound of the peer's rows passed here: the rows past it were left out, the
    // rest taken, and the run still pushes; the device list then shows it.
    std::optional<std::string> held_back;
    std::size_t pages = 0;
    for (;;) {
        auto page = peer_get_sync_changes(host, port, record.fingerprint, *token, since, kSyncPageSize);
        if (!page) return page.error();
        auto& cs = page.value();
        if (cs.device_id != record.device_id) return std::string(kForeignPageText);
        if (since != 0 && !restarted && !cs.feed_id.empty() && cs.feed_id != cursor_feed) {
            since = 0;
            restarted = true;
            // A place waited at in the old feed names nothing in the new one, which is read
            // from its start (its waiting rows are met and counted again there).
            held.reset();
            ahead = 0;
            continue;
        }
        cursor_feed = cs.feed_id;
        // A page may take a while to come: the user may have ended the pairing meanwhile.
        if (!still_paired(ctx, record)) return std::string(kNotPairedText);
        const auto paired = paired_device_ids(*ctx.settings);
        auto applied = with_stats(
            ctx, [&](sqlite::Connection& conn) { return sync::apply_change_set(conn, sc, cs, paired, own_rows_back); },
            true);
        if (!applied) return applied.error();
        report.pulled += cs.rows();
        report.tracks_updated += applied.value().tracks_updated;
        report.playlists_updated += applied.value().playlists;
        report.sessions_added += applied.value().sessions_added;
        if (!held_back) held_back = applied.value().held_back;
        if (applied.value().ahead != 0) {
            ahead += applied.value().ahead;
            if (!held) held = since;
        }
        if (auto r = set_peer_cursor_in(*ctx.settings, record.device_id, held.value_or(cs.seq_to), cs.feed_id, &record);
            !r)
            return r.error();
        // A device forgotten while this page was taken had its rows in it passed over, and
        // the feed's position, put back to the start by the forgetting, was just moved on.
        const auto now_paired = paired_device_ids(*ctx.settings);
        const auto forgotten = [&](const std::string& id) {
            return std::ranges::find(now_paired, id) == now_paired.end();
        };
        if (std::ranges::any_of(paired, forgotten)) {
            if (auto r = set_peer_cursor_in(*ctx.settings, record.device_id, 0, cs.feed_id, &record); !r)
                return r.error();
            break;
        }
        if (!cs.more) break;
        // A peer that keeps saying "more" without moving on would hold the sync lock for ever;
        // a page with nothing on it moves on no more, whatever cursor it names.
        if (cs.seq_to <= since || cs.rows() == 0)
            return std::string("Gegenstelle kommt im Änderungsprotokoll nicht weiter");
        since = cs.seq_to;
        if (++pages >= ctx.pull_pages) {
            // A waiting place that more pages lie behind than a run reads would keep every
            // later run from reaching past them: the rows behind win over those waiting.
            if (held)
                if (auto r = set_peer_cursor_in(*ctx.settings, record.device_id, since, cs.feed_id, &record); !r)
                    return r.error();
            break;
        }
    }

    std::int64_t out = own_feed.value() == record.feed_out ? record.cursor_out : 0;
    // Without a row to push the position would keep naming the old feed, and every later
    // run would read the peer's feed from the start again.
    if (own_store_new)
        if (auto r = set_peer_cursor_out(*ctx.settings, record.device_id, 0, own_feed.value(), &record); !r)
            return r.error();
    // As for the pull: the position waits before the first page of which the peer refused
    // rows for lying too far ahead of its clock, and the pages behind it still go out.
    std::optional<std::int64_t> held_out;
    for (;;) {
        auto page = with_stats(ctx, [&](sqlite::Connection& conn) {
            return build_push_page(conn, sc.device_id, out, ctx.page_bytes);
        });
        if (!page) return page.error();
        if (!page.value()) return page.value().error();
        auto& cs = page.value().value().changes;
        if (cs.rows() == 0) {
            // Only rows that can never be sent are left: the position moves past them, so
            // that later runs neither read them again nor post anything for them.
            if (cs.seq_to > out && !held_out)
                if (auto r = set_peer_cursor_out(*ctx.settings, record.device_id, cs.seq_to, own_feed.value(), &record); !r)
                    return r.error();
            break;
        }
        if (!still_paired(ctx, record)) return std::string(kNotPairedText);
        auto posted = peer_post_sync_changes(host, port, record.fingerprint, *token,
                                             std::move(page.value().value().body));
        if (!posted) return posted.error();
        report.pushed += cs.rows();
        if (posted.value().ahead != 0) {
            // The peer's word; it cannot refuse more rows than the page carried.
            ahead += std::min<std::uint64_t>(posted.value().ahead, cs.rows());
            if (!held_out) held_out = out;
        }
        if (auto r = set_peer_cursor_out(*ctx.settings, record.device_id, held_out.value_or(cs.seq_to), own_feed.value(),
                                         &record);
            !r)
            return r.error();
        if (!cs.more) break;
        if (cs.seq_to <= out) return std::string("Eigenes Änderungsprotokoll kommt nicht weiter");
        out = cs.seq_to;
    }
    // Everything else went through; the user is told what waits and what to look at.
    if (held_back) return held_back;
    if (ahead != 0) return fmt::format(kAheadText, ahead, record.name);
    return std::nullopt;
}

}  // namespace

Result<PushPage> build_push_page(sqlite::Connection& conn, std::string_view device_id, std::int64_t since,
                                 std::size_t max_bytes, std::int64_t rows, sync::KeyOrder order) {
    for (rows = std::max<std::int64_t>(rows, 1);; rows /= 2) {
        PushPage page{sync::build_change_set(conn, device_id, since, rows), {}};
        page.body = sync::serialize_change_set(page.changes, order);
        if (page.body.size() <= max_bytes) return page;
        if (rows == 1) return fail(std::string(kRowTooLargeText));
    }
}

bool renew_feed_read_past_end(stats::StatsDatabase& stats, std::int64_t position) {
    if (position <= 0 ||
        !stats.locked([&](sqlite::Connection& conn) { return sync::feed_position_past_end(conn, position); }))
        return false;
    const bool renewed = stats.write([&](sqlite::Connection& conn) {
        if (!sync::feed_position_past_end(conn, position)) return false;
        sqlite::Savepoint tx(conn, "renew_feed");
        sync::start_new_feed_incarnation(conn);
        // Numbered on from that place, so that other devices which read the same newer copy
        // as far learn of the new feed from its id instead of renewing it again; never so far
        // that a false place would leave the feed no numbers to give out.
        if (position <= kMostRenumbered) sync::meta_set(conn, "seq", std::to_string(position));
        tx.release();
        return true;
    });
    if (renewed)
        log::info("[sync] a paired device's place in this feed lies past its end: this statistics store is older "
                  "than what it read, and the feed starts anew");
    return renewed;
}

PeerSyncContext* peer_sync_context() noexcept { return g_context.load(); }

void start_peer_sync_thread(std::shared_ptr<stats::StatsDatabase> stats,
                            std::shared_ptr<settings::SettingsDatabase> settings,
                            std::function<void(const std::string&)> on_changed) {
    if (g_context.load()) return;
    // Lives for the whole process, as the thread that uses it.
    auto* ctx = new PeerSyncContext;
    ctx->stats = std::move(stats);
    ctx->settings = std::move(settings);
    ctx->on_changed = std::move(on_changed);
    ctx->wake = std::make_shared<Channel<int>>();
    PeerSyncContext* expected = nullptr;
    if (!g_context.compare_exchange_strong(expected, ctx)) {
        delete ctx;
        return;
    }
    try {
        std::thread([ctx] {
            set_thread_name("peer-sync");
            peer_sync_loop(*ctx);
        }).detach();
    } catch (const std::system_error&) {
    }
}

void wake_peer_sync() noexcept {
    if (auto* ctx = g_context.load()) (void)ctx->wake->send(1);
}

SyncReport sync_with_peer(PeerSyncContext& ctx, std::string_view device_id) {
    SyncReport report;
    report.device_id = std::string(device_id);
    auto sc = sync::sync_context_when_set();
    if (!sc) {
        report.error = std::string(kSyncNotReadyText);
        return report;
    }
    std::optional<PeerRecord> record;
    for (auto& r : load_peers(*ctx.settings))
        if (r.device_id == device_id) {
            record = std::move(r);
            break;
        }
    if (!record) {
        report.error = std::string(kNotPairedText);
        return report;
    }
    report.error = exchange(ctx, *sc, *record, report);
    report.ok = !report.error;
    // A record made by a new pairing meanwhile is not this run's to mark.
    (void)record_peer_sync_result(*ctx.settings, device_id, report.error, now_rfc3339(), &*record);
    return report;
}

SyncReport run_peer_sync(PeerSyncContext& ctx, std::string_view device_id) {
    std::lock_guard lock(ctx.sync_lock);
    auto report = sync_with_peer(ctx, device_id);
    if (ctx.on_changed)
        ctx.on_changed(report.tracks_updated != 0 || report.playlists_updated != 0 || report.sessions_added != 0
                           ? "synced"
                           : "status");
    return report;
}

void peer_sync_loop(PeerSyncContext& ctx) {
    (void)ctx.wake->receive_for(std::chrono::seconds(15));
    while (!ctx.wake->closed()) {
        for (const auto& r : load_peers(*ctx.settings))
            if (r.https_port != 0 && !r.fingerprint.empty()) (void)run_peer_sync(ctx, r.device_id);
        (void)ctx.wake->receive_for(std::chrono::seconds(60));
    }
}

}  // namespace mavelin::peers
