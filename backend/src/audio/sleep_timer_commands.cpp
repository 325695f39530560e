// The sleep timer's commands. The timer itself only counts down; pausing the player and
// telling the windows is what these bodies hand it to do at the deadline.
#include <cstdint>
#include <memory>
#include <optional>

#include "audio/controller.hpp"
#include "audio/sleep_timer.hpp"
#include "ipc/command_registry.hpp"

namespace mavelin::audio {

/// Starts a timer that pauses playback after `minutes` and then sends
/// "sleep-timer:expired" (payload null); replaces a running timer. Answers the deadline
/// in milliseconds since the Unix epoch. Fails with "Ungültige Dauer." for minutes that
/// are not a positive finite number (or too large for the clocks).
[[mavelin::command]]
auto sleep_timer_start(double minutes, std::shared_ptr<SleepTimer> timer, std::shared_ptr<AudioController> audio,
                       App& app) -> Result<std::uint64_t> {
    // The application handle lives as long as the process; the timer's thread may outlive
    // this call by the whole duration.
    return timer->start(minutes, [audio = std::move(audio), &app = app] {
        (void)audio->pause();
        app.emit("sleep-timer:expired", json(nullptr));
    });
}
MAVELIN_REGISTER_COMMAND(sleep_timer_start, "minutes", "timer", "audio", "app");

/// Stops the running timer, if any; its thread ends without pausing.
[[mavelin::command]]
auto sleep_timer_cancel(SleepTimer& timer) -> Result<void> {
    timer.cancel();
    return {};
}
MAVELIN_REGISTER_COMMAND(sleep_timer_cancel, "timer");

/// The running timer's deadline in milliseconds since the Unix epoch, or null.
[[mavelin::command]]
auto sleep_timer_status(SleepTimer& timer) -> Result<std::optional<std::uint64_t>> {
    return timer.deadline();
}
MAVELIN_REGISTER_COMMAND(sleep_timer_status, "timer");

}  // namespace mavelin::audio
