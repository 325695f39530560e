#pragma once
// Every call to a paired device by its id: the stored record, its pin and token, a host
// that answers (remembered in a process-wide cache after a success, forgotten after a
// failure), then the request by the pinned client. Everything blocks its thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "peers/peer_client.hpp"
#include "peers/peer_records.hpp"

namespace mavelin::settings {
class SettingsDatabase;
}

namespace mavelin::peers {

inline constexpr std::string_view kNotPairedText = "Gerät nicht gekoppelt";
inline constexpr std::string_view kNoTokenText = "Zugang fehlt — bitte neu koppeln";
inline constexpr std::string_view kNoConnectionsSuffix = " nimmt keine Verbindungen an";
inline constexpr std::string_view kUnreachableSuffix = " ist nicht erreichbar";
// A sync page whose device_id is not the device it came from, pushed or pulled.
inline constexpr std::string_view kForeignPageText = "Änderungen eines anderen Geräts abgelehnt";

struct PeerTarget {
    std::string host;
    std::uint16_t https_port = 0;
    std::string fingerprint;
    std::string token;
};

struct ReachableHost {
    std::string host;
    std::string feed_id;
    // Where it answered: the stored port, or the one mDNS announced it with. The caller
    // calls there, as the record it holds may still name the port it has left.
    std::uint16_t https_port = 0;
};
// Asks the first 16 stored hosts for hello at once (the first right answer wins, each wait
// at most 8 s), else browses mDNS for 3 s; records the host (and a new port) that answered.
Result<ReachableHost> find_reachable_peer_host(const settings::SettingsDatabase& db, const PeerRecord& record);

// Steps common to every call; `request` makes the member's request with the target.
Result<std::string> call_paired_device(const settings::SettingsDatabase& db, std::string_view device_id,
                                       const std::function<Result<std::string>(const PeerTarget&)>& request);
// A GET of "/api/v2/library/" + rest with the token and 120 s; the body.
Result<std::string> call_peer_library(const settings::SettingsDatabase& db, std::string_view device_id,
                                      std::string_view rest);

Result<PeerTarget> resolve_peer_target(const settings::SettingsDatabase& db, std::string_view device_id);
void forget_peer_host(std::string_view device_id);
std::optional<std::string> cached_peer_host(std::string_view device_id);

}  // namespace mavelin::peers
