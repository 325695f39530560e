// The lookups of the two kinds whose control comes with their own issue: the frame and
// the records exist so every kind's commands find their device the same way.
#include <fmt/format.h>

#include "core/random_token.hpp"
#include "sinks/airplay_device.hpp"
#include "sinks/cast_device.hpp"
#include "sinks/upnp_client.hpp"

namespace mavelin::sinks {

Result<CastDevice> lookup_cast_device(const ChromecastRegistry& registry, std::string_view id) {
    auto found = registry.copy(id);
    if (!found) return fail(found.error());
    if (!found.value()) return fail(fmt::format("Chromecast '{}' nicht im Cache", id));
    return *found.value();
}

void to_json(json& j, AirPlayFlavor f) { j = f == AirPlayFlavor::Legacy ? "Legacy" : "Modern"; }

void from_json(const json& j, AirPlayFlavor& f) {
    const auto& s = j.get_ref<const std::string&>();
    if (s == "Modern") {
        f = AirPlayFlavor::Modern;
    } else if (s == "Legacy") {
        f = AirPlayFlavor::Legacy;
    } else {
        throw Error(fmt::format("unknown variant `{}`, expected `Modern` or `Legacy`", s));
    }
}

AirPlayClient airplay_device_client(const AirPlayDevice& device) {
    return AirPlayClient{device, net::builder().timeout(kDeviceTimeout).connect_timeout(kDeviceTimeout).build(),
                         random_uuid()};
}

Result<AirPlayClient> lookup_airplay_device(const AirPlayRegistry& registry, std::string_view id) {
    auto found = registry.copy(id);
    if (!found) return fail(found.error());
    if (!found.value()) return fail(fmt::format("AirPlay '{}' nicht im Cache", id));
    return airplay_device_client(*found.value());
}

}  // namespace mavelin::sinks
