#include "sync/sync_context.hpp"

#include <optional>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/random_token.hpp"
#include "core/text.hpp"
#include "settings/settings_database.hpp"
#include "sync/feed_store.hpp"
#include "sync/local_hooks.hpp"
#include "sync/seeding.hpp"
#include "sync/sync_hooks.hpp"

namespace mavelin::sync {

namespace {
void store_clock(sqlite::Connection& conn, const Hlc& h) noexcept {
    try {
        meta_set(conn, "hlc", hlc_text(h));
    } catch (...) {
    }
}
}  // namespace

std::shared_ptr<SyncContext> sync_context_new(sqlite::Connection& conn, std::string_view device_id,
                                              HlcClock::WallClock wall) {
    std::uint64_t ms = 0;
    std::uint32_t counter = 0;
    if (auto text = meta_get(conn, "hlc"))
        if (auto h = parse_hlc(*text)) {
            ms = h->ms;
            counter = h->counter;
        }
    return std::make_shared<SyncContext>(std::string(device_id), wall ? std::move(wall) : system_clock_ms, ms, counter);
}

Hlc hlc_tick(SyncContext& ctx, sqlite::Connection& conn) {
    auto h = ctx.clock.now();
    store_clock(conn, h);
    return h;
}

bool hlc_observe(SyncContext& ctx, sqlite::Connection& conn, std::uint64_t ms, std::uint32_t counter) {
    if (!ctx.clock.observe(ms, counter)) return false;
    store_clock(conn, ctx.clock.current());
    return true;
}

std::string load_or_create_device_id(const settings::SettingsDatabase& settings, sqlite::Connection* conn) {
    // A read that fails says nothing about the id: the store may well hold one. A new id
    // in its place would meet paired devices as a stranger, and this run's plays, recorded
    // under it, would come back as another device's once the stored id is read again.
    if (auto v = settings.get(settings::kDeviceIdKey); v && !trim_unicode(*v).empty()) return *v;
    std::string id;
    if (conn) {
        try {
            id = conn->query_text("SELECT lower(hex(randomblob(16)))").value_or("");
        } catch (...) {
        }
        if (id.empty()) id = fmt::format("{:032x}", system_clock_ms());
    } else {
        id = random_token().substr(0, 32);
    }
    try {
        settings.set(settings::kDeviceIdKey, id);
    } catch (...) {
    }
    return id;
}

std::shared_ptr<SyncContext> prepare_sync_context(sqlite::Connection& conn, const settings::SettingsDatabase& settings,
                                                  HlcClock::WallClock wall) {
    return sync_context_new(conn, load_or_create_device_id(settings, &conn), std::move(wall));
}

void complete_sync_setup(sqlite::Connection& conn, std::shared_ptr<SyncContext> ctx) {
    // One transaction, ended only once the context is in place: a write of another
    // connection waits for it and then reaches the hooks; one before it is among the rows
    // adopted.
    std::optional<sqlite::Transaction> tx;
    try {
        tx.emplace(conn, "BEGIN IMMEDIATE");
    } catch (const std::exception& e) {
        log::error("[sync] set-up without its own transaction: {}", e.what());
    }
    try {
        adopt_existing_counters(conn, *ctx);
    } catch (const std::exception& e) {
        log::error("[sync] adopting local statistics failed: {}", e.what());
    }
    try {
        if (auto n = adopt_smart_playlists(conn, *ctx); n > 0) log::info("[sync] {} smart playlists entered the feed", n);
    } catch (const std::exception& e) {
        log::error("[sync] adopting smart playlists failed: {}", e.what());
    }
    try {
        if (auto n = rebase_local_counters(conn, *ctx); n > 0) log::info("[sync] rebased {} own counter rows", n);
    } catch (const std::exception& e) {
        log::error("[sync] rebase failed: {}", e.what());
    }
    try {
        (void)attach_unheard_hashes(conn, *ctx);
    } catch (const std::exception& e) {
        log::error("[sync] attaching waiting rows failed: {}", e.what());
    }
    const auto device_id = ctx->device_id;
    // The feed's id is made here, where the desktop program's set-up runs on the background
    // build's connection before its first step (a store put back from a copy starts without
    // one). Made at first use, beside the build, its write was refused after the busy
    // time-out and each greeting and page named another unsaved feed: paired devices read
    // the whole feed again, and were read again in whole themselves.
    (void)load_or_create_feed_id(conn, device_id);
    install_sync_context(std::move(ctx), &run_local_hook);
    // A step that failed the whole transaction (an interrupt at exit) has said so already.
    if (tx && conn.in_transaction()) {
        try {
            tx->commit();
        } catch (const std::exception& e) {
            // Adoption and rebase run again at the next start; the hooks seed each key they meet.
            log::error("[sync] set-up not committed: {}", e.what());
        }
    }
    log::info("[sync] device {}", device_id);
}

void init_sync(sqlite::Connection& conn, const settings::SettingsDatabase& settings, HlcClock::WallClock wall) {
    std::shared_ptr<SyncContext> ctx;
    try {
        ctx = prepare_sync_context(conn, settings, std::move(wall));
    } catch (const std::exception& e) {
        log_unreadable_device_id(e);
        return;
    }
    complete_sync_setup(conn, std::move(ctx));
}

void log_unreadable_device_id(const std::exception& e) noexcept {
    log::error("[sync] this device's id could not be read, sync stays off until the next start: {}", e.what());
}

}  // namespace mavelin::sync
