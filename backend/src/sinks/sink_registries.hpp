#pragma once
// Set-up's step for the network targets: the four registries, empty, as managed state.
#include "ipc/managed_state.hpp"

namespace mavelin::sinks {

void manage_sink_registries(StateStore& state);

}  // namespace mavelin::sinks
