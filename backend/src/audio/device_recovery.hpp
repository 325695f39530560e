#pragma once
// When the audio engine reopens its output: a lost device or a requested refresh at most
// once a second; with no output at all, every two seconds while a track waits for one; a
// track whose sink runs dry well before its end within four seconds of a reopen, its output
// having run ahead of the clock, asks for another reopen, up to four in a row, and then
// playback pauses. Owned and called by the audio engine thread only; nothing here locks or
// throws.
#include <chrono>

namespace mavelin::audio {

class DeviceRecovery {
public:
    using Clock = std::chrono::steady_clock;

    // The engine's output was opened at `now`; the first check may reopen at once.
    void start(Clock::time_point now) noexcept { last_open_at_ = now - std::chrono::seconds(1); }

    // True when the output is to be reopened now (lost, or a refresh requested, and a
    // second since the last reopen); counts a requested attempt and clears the request.
    bool reopen_due(bool device_lost, Clock::time_point now) noexcept;
    // True when the engine, having no output, is to try opening one now: two whole seconds
    // after the last reopen or try.
    bool retry_due(Clock::time_point now) noexcept;
    // That try ended at `now`: the next one is two seconds after its end. One that takes the
    // sound server's time-out, measured from its start, made the next one due at once, and
    // the engine took no command while the server stayed away.
    void tried(Clock::time_point now) noexcept { last_open_at_ = now; }
    // A reopen outside that check (a resume after the sink ran dry): attempts start again.
    void reopened(Clock::time_point now) noexcept {
        last_open_at_ = now;
        attempts_ = 0;
    }

    enum class EarlyEnd { NotEarly, Retry, GiveUp };
    // Judges a sink that ran dry at `position` of a track `duration` long, its output having
    // played the track up to `played_to`: Retry requests a reopen, GiveUp clears the request
    // (the engine pauses). Only an output that played more than a second past the clock took
    // the sound faster than it can sound; one that kept pace played the file to its real
    // end, which came before the length the file states (a download cut off).
    EarlyEnd judge_end(Clock::time_point now, bool clock_running, double position, double duration,
                       double played_to) noexcept;

private:
    Clock::time_point last_open_at_{};
    int attempts_ = 0;
    bool requested_ = false;
};

}  // namespace mavelin::audio
