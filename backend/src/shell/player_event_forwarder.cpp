#include "shell/player_event_forwarder.hpp"

#include <chrono>
#include <thread>

namespace mavelin::shell {

std::size_t forward_pending_player_events(App& app, audio::AudioController& controller) {
    auto events = controller.drain_player_events();
    for (const auto& e : events) {
        json payload;
        try {
            payload = audio::player_event_payload(e);
        } catch (...) {
            payload = nullptr;
        }
        app.emit(audio::player_event_name(e), payload);
    }
    return events.size();
}

void forward_player_events(App& app, std::shared_ptr<ExitFlag> exit_flag,
                           std::shared_ptr<audio::AudioController> controller) {
    while (!exit_flag->is_set()) {
        forward_pending_player_events(app, *controller);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace mavelin::shell
