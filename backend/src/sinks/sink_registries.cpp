/*
 * Creates one registry for each kind of network target, Sonos, DLNA, Chromecast and AirPlay, and
 * hands each to the state store through a shared pointer.
 */
#include "sinks/sink_registries.hpp"

#include <memory>

#include "sinks/airplay_device.hpp"
#include "sinks/cast_device.hpp"
#include "sinks/dlna.hpp"
#include "sinks/sonos.hpp"

namespace mavelin::sinks {

void manage_sink_registries(StateStore& state) {
    state.manage(std::make_shared<SonosRegistry>());
    state.manage(std::make_shared<DlnaRegistry>());
    state.manage(std::make_shared<ChromecastRegistry>());
    state.manage(std::make_shared<AirPlayRegistry>());
}

}  // namespace mavelin::sinks
