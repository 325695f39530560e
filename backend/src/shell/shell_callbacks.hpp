#pragma once
// The small callbacks through which code outside the shell (the LAN server's Remote API,
// the peer API and the periodic peer sync) tells the windows about changes, and the
// built-in tray image. Each callback holds only the application handle; any thread may
// call it any number of times.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/app_handle.hpp"
#include "core/json.hpp"

namespace mavelin::shell {

struct RatingChange {
    std::string path;
    std::uint8_t rating = 0;
};
MAVELIN_RECORD(RatingChange, path, rating)

// The payload of "remote:stats-changed".
struct StatsChangedPayload {
    std::vector<RatingChange> ratings;
};
MAVELIN_RECORD(StatsChangedPayload, ratings)

// Sends "remote:stats-changed" to all windows.
void emit_stats_changed(App& app, const StatsChangedPayload& payload) noexcept;

// The three callbacks, each bound to the application handle.
std::function<void(StatsChangedPayload)> stats_changed_callback(App& app);
// Sends "peers:changed" with the text ("paired", "synced" or "status").
std::function<void(const std::string&)> emit_peers_changed(App& app);
// A paired device's remote command in its JSON form (tagged by "cmd"): a "rate" only
// refreshes the windows' ratings (the rating is stored already); any other goes to the
// front end as "remote:command".
std::function<void(const json&)> emit_remote_command(App& app);

// The PNG bytes of the built-in tray image.
std::span<const std::uint8_t> tray_icon_png() noexcept;

struct TrayImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};
// Decodes the built-in tray image. Throws mavelin::Error "Failed to load tray icon".
TrayImage load_tray_icon();

}  // namespace mavelin::shell
