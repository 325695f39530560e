/*
 * Paces reopening of the output from one shared time stamp, last_open_at_: judge_end raises a
 * request, and the next due reopen_due consumes it and counts the attempt.
 */
#include "audio/device_recovery.hpp"

namespace mavelin::audio {

namespace {
std::int64_t whole_secs(DeviceRecovery::Clock::duration d) noexcept {
    // Truncates, so 4.9 s still passes the <= 4 test in judge_end.
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}
}  // namespace

bool DeviceRecovery::reopen_due(bool device_lost, Clock::time_point now) noexcept {
    if (!(device_lost || requested_) || whole_secs(now - last_open_at_) < 1) return false;
    // A reopen for a lost device alone restarts the count.
    attempts_ = requested_ ? attempts_ + 1 : 0;
    last_open_at_ = now;
    requested_ = false;
    return true;
}

bool DeviceRecovery::retry_due(Clock::time_point now) noexcept {
    if (whole_secs(now - last_open_at_) < 2) return false;
    last_open_at_ = now;
    return true;
}

DeviceRecovery::EarlyEnd DeviceRecovery::judge_end(Clock::time_point now, bool clock_running, double position,
                                                   double duration, double played_to) noexcept {
    // At 10 s of 200, a played_to of 30 is early, 10.5 is not.
    const bool early = clock_running && duration > 0 && whole_secs(now - last_open_at_) <= 4 &&
                       position < duration - 1 && played_to > position + 1;
    if (!early) return EarlyEnd::NotEarly;
    if (attempts_ <= 4) {
        requested_ = true;
        return EarlyEnd::Retry;
    }
    requested_ = false;
    return EarlyEnd::GiveUp;
}

}  // namespace mavelin::audio
