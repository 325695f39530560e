#pragma once
// The one thread that turns the player's events into window events: every 50 ms it
// drains the engine's event channel and sends each event, oldest first, to all windows.
// It ends at the tick after the ExitFlag is raised; events still waiting are dropped.
#include <memory>

#include "ipc/app_handle.hpp"
#include "audio/controller.hpp"
#include "shell/exit_flag.hpp"

namespace mavelin::shell {

// One tick's work: drains and emits. Returns the number of events sent.
std::size_t forward_pending_player_events(App& app, audio::AudioController& controller);

// The thread body; returns once the flag is set.
void forward_player_events(App& app, std::shared_ptr<ExitFlag> exit_flag,
                           std::shared_ptr<audio::AudioController> controller);

}  // namespace mavelin::shell
