#pragma once
// Both sides of pairing as this device runs them: opening the window with its code, link
// and QR code (the showing side), and probing and pairing with another device (the joining
// side). Network calls block their thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/json.hpp"
#include "peers/peer_records.hpp"

namespace mavelin::settings {
class SettingsDatabase;
}
namespace mavelin::server {
class LanServer;
}

namespace mavelin::peers {

inline constexpr std::string_view kSelfPairText = "Das ist dieses Gerät selbst.";

struct PairingOpenResult {
    std::string code;
    std::uint64_t expires_in = 0;
    std::string fingerprint_short;
    std::string name;
    std::optional<std::string> pair_uri;
    std::optional<std::string> qr_svg;
};
MAVELIN_RECORD_WRITER(PairingOpenResult, code, expires_in, fingerprint_short, name, pair_uri, qr_svg)

struct PeerProbeResult {
    std::string device_id;
    std::string name;
    std::string platform;
    std::string version;
    bool pairing_open = false;
    std::string fingerprint;
    std::string fingerprint_short;
};
MAVELIN_RECORD_WRITER(PeerProbeResult, device_id, name, platform, version, pairing_open, fingerprint,
                      fingerprint_short)

// The showing side: needs the server switch on, the LAN server with its TLS front.
Result<PairingOpenResult> pairing_open_body(const settings::SettingsDatabase& db, server::LanServer& lan);
Result<PeerProbeResult> peer_probe_body(std::string_view host, std::uint16_t port);

// This device's fingerprint and HTTPS port, when other devices may call it.
using OwnEndpoint = std::optional<std::pair<std::string, std::uint16_t>>;
// The joining side; stores the received token and the other device's record, wakes sync.
Result<PeerRecord> pair_with_peer(const settings::SettingsDatabase& db, std::string_view own_device_id,
                                  const OwnEndpoint& own, std::string_view host, std::uint16_t port,
                                  std::string_view fingerprint, std::string_view code);
Result<PeerView> peer_pair_body(const settings::SettingsDatabase& db, std::string_view host, std::uint16_t port,
                                std::string_view fingerprint, std::string_view code);

}  // namespace mavelin::peers
