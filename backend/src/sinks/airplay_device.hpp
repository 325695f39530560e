#pragma once
// AirPlay receivers as their discovery finds them, and the per-command pairing with an
// HTTP client and a fresh session id.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "net/http_client.hpp"
#include "sinks/device_registry.hpp"

namespace mavelin::sinks {

// Modern receivers take HTTP control; Legacy ones are reachable only over RAOP.
enum class AirPlayFlavor { Modern, Legacy };
void to_json(json& j, AirPlayFlavor f);
void from_json(const json& j, AirPlayFlavor& f);

struct AirPlayDevice {
    std::string id;
    std::string name;
    std::string model;
    std::string ip;  // dotted IPv4
    std::uint16_t port = 0;
    AirPlayFlavor flavor = AirPlayFlavor::Modern;
};
MAVELIN_RECORD(AirPlayDevice, id, name, model, ip, port, flavor)

class AirPlayRegistry : public DeviceRegistry<AirPlayDevice> {};

struct AirPlayClient {
    AirPlayDevice device;
    net::HttpClient http;
    std::string session_id;  // a random version-4 UUID, lower case
};

AirPlayClient airplay_device_client(const AirPlayDevice& device);
// "lock", or "AirPlay '{id}' nicht im Cache".
Result<AirPlayClient> lookup_airplay_device(const AirPlayRegistry& registry, std::string_view id);

}  // namespace mavelin::sinks
