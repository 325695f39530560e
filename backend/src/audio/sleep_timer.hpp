#pragma once
// The count-down that pauses playback after a number of minutes. One shared record
// (managed state "timer"): a generation that every start and cancel bumps, and the
// wall-clock deadline the front end polls, which follows the system clock when it is set. Each start runs a detached "sleep-timer"
// thread that acts only while its generation is still current, so a cancel or a newer
// start silences it without any join; it notices within 500 ms and ends.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/error.hpp"

namespace mavelin::audio {

inline constexpr const char* kInvalidDuration = "Ungültige Dauer.";

// The clocks and the sleep the timer uses; tests replace them.
struct SleepTimerClock {
    // Milliseconds since the Unix epoch (0 before it).
    std::function<std::uint64_t()> wall_ms;
    // A monotonic reading that goes on while the machine is suspended.
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::nanoseconds)> sleep_for;

    static SleepTimerClock system();
};

class SleepTimer : public std::enable_shared_from_this<SleepTimer> {
public:
    // Starts `body` on a thread of its own; throws std::system_error when it cannot.
    using ThreadStarter = std::function<void(std::function<void()> body)>;

    explicit SleepTimer(SleepTimerClock clock = SleepTimerClock::system(), ThreadStarter starter = {});

    // Replaces any running timer with one of `minutes` and returns its deadline in
    // milliseconds since the Unix epoch. `on_expire` runs on the timer's thread at the
    // deadline, unless the timer was cancelled or replaced before. Fails with
    // "Ungültige Dauer." for minutes that are not a finite number above 0 or whose
    // deadline the clocks cannot represent (nothing changes then), and with the system's
    // text when the thread cannot be started (the deadline is then cleared again: a
    // timer that does not run is never reported). Must be owned by a shared_ptr.
    Result<std::uint64_t> start(double minutes, std::function<void()> on_expire);
    // Stops any running timer; no timer is not an error.
    void cancel();
    // The running timer's deadline (as stored until the worker clears it), or nullopt. The
    // count-down runs on the monotonic clock; once the wall clock has been set by more than
    // a second since, the deadline is named anew on the wall clock as it now reads.
    std::optional<std::uint64_t> deadline();

private:
    void run(std::uint64_t generation, std::chrono::steady_clock::time_point due, std::function<void()> on_expire);

    SleepTimerClock clock_;
    ThreadStarter starter_;
    std::atomic<std::uint64_t> generation_{0};
    mutable std::mutex mutex_;
    std::optional<std::uint64_t> deadline_;
    std::chrono::steady_clock::time_point due_{};  // the running timer's, beside its deadline
};

}  // namespace mavelin::audio
