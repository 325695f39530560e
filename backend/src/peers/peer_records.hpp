#pragma once
// The paired devices as kept in the setting "sync.peers": a JSON array of PeerRecord
// objects in pairing order.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace mavelin::settings {
class SettingsDatabase;
}

namespace mavelin::peers {

inline constexpr std::string_view kPeersSetting = "sync.peers";

struct PeerRecord {
    std::string device_id;
};
MAVELIN_RECORD(PeerRecord, device_id)

// The stored list in stored order. Never fails: a read error, a missing or empty value, or
// a value that is not such an array (any element included) gives an empty list.
std::vector<PeerRecord> load_peers(const settings::SettingsDatabase& db) noexcept;

}  // namespace mavelin::peers
