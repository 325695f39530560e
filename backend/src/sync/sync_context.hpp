#pragma once
// This device's sync identity: its device id and hybrid logical clock, built once at
// start-up by init_sync and then installed for the hooks and the paired-device sync.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "lib/sqlite/sqlite.hpp"
#include "sync/hlc.hpp"

namespace mavelin::settings {
class SettingsDatabase;
}

namespace mavelin::sync {

// How much one paired device may leave waiting here for tracks this device does not know
// yet, counted over its rows in sync_pending (uuid, key and payload bytes). A parked play
// takes about 500 bytes (its path and times as a real library holds them), so a laptop that
// holds a few thousand of a desktop's tracks beside 15 years of its plays (a million) parks
// about half a GiB: the bounds lie well past any real history and still keep a flooding
// device from filling the disk.
struct ParkingBounds {
    std::int64_t rows = 4'000'000;
    std::int64_t bytes = 2LL << 30;
};

struct SyncContext {
    SyncContext(std::string id, HlcClock::WallClock wall, std::uint64_t last_ms, std::uint32_t last_counter)
        : device_id(id), clock(std::move(id), std::move(wall), last_ms, last_counter) {}
    std::string device_id;
    HlcClock clock;
    ParkingBounds parking;
};

// The context with its clock restored from sync_meta "hlc" (0/0 when missing or unreadable).
// `wall` defaults to the system clock; tests pass their own. Never fails.
std::shared_ptr<SyncContext> sync_context_new(sqlite::Connection& conn, std::string_view device_id,
                                              HlcClock::WallClock wall = {});
// Next timestamp, stored under "hlc" (a failed store is dropped).
Hlc hlc_tick(SyncContext& ctx, sqlite::Connection& conn);
// Moves the clock up to a received pair, then stores the clock (failures dropped). False,
// with nothing changed, for a pair the clock refuses as too far ahead.
bool hlc_observe(SyncContext& ctx, sqlite::Connection& conn, std::uint64_t ms, std::uint32_t counter);

// The setting "sync.device_id" when it is not blank (returned untrimmed), else a new id of
// 32 lower-case hex digits, stored (a failed store is ignored). The new id comes from the
// statistics connection's random source when one is given. Throws the store's error when
// the setting cannot be read.
std::string load_or_create_device_id(const settings::SettingsDatabase& settings, sqlite::Connection* conn = nullptr);
// The line of a start whose device id could not be read (init_sync, the desktop set-up).
void log_unreadable_device_id(const std::exception& e) noexcept;

// Start-up: device id, context, adoption of existing statistics and playlists, rebase of
// the own counters, the feed id (load_or_create_feed_id), then installs the context (a
// second call keeps the first) and prints
// "[sync] device <id>". Errors of the steps are printed, never thrown.
void init_sync(sqlite::Connection& conn, const settings::SettingsDatabase& settings, HlcClock::WallClock wall = {});
// init_sync in two parts, for a start-up that answers before the second: the device id and
// the context (quick, nothing installed), then on any connection to the store (with the
// sync functions defined) the adoption, rebase and installation, in one transaction.
std::shared_ptr<SyncContext> prepare_sync_context(sqlite::Connection& conn, const settings::SettingsDatabase& settings,
                                                  HlcClock::WallClock wall = {});
void complete_sync_setup(sqlite::Connection& conn, std::shared_ptr<SyncContext> ctx);

}  // namespace mavelin::sync
