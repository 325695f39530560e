#pragma once
// Chromecast receivers as their discovery finds them. The Cast channel opens its own TLS
// connection per command, so a lookup hands out the record alone.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "sinks/device_registry.hpp"

namespace mavelin::sinks {

struct CastDevice {
    std::string id;
    std::string name;
    std::string model;
    std::string ip;
    std::uint16_t port = 0;
};
MAVELIN_RECORD(CastDevice, id, name, model, ip, port)

class ChromecastRegistry : public DeviceRegistry<CastDevice> {};

// "lock", or "Chromecast '{id}' nicht im Cache".
Result<CastDevice> lookup_cast_device(const ChromecastRegistry& registry, std::string_view id);

}  // namespace mavelin::sinks
