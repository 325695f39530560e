#include "audio/sleep_timer.hpp"

#include <cmath>
#include <limits>
#include <thread>

#include "core/panic_hook.hpp"
#include "platform/boot_clock.hpp"

namespace mavelin::audio {

using namespace std::chrono;

namespace {
constexpr nanoseconds kPollStep = milliseconds(500);
// How far the two clocks may drift apart before the wall clock counts as set: they run at
// the same rate, so only a step moves them apart by more than the windows' whole seconds.
constexpr std::uint64_t kWallStepMs = 1000;
}

SleepTimerClock SleepTimerClock::system() {
    return SleepTimerClock{
        [] {
            auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
            return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
        },
        // Counted on through a suspend: the wall-clock deadline the windows show has passed
        // when the machine wakes after it, and the pause must not wait for the sleep again.
        [] { return steady_clock::time_point(duration_cast<steady_clock::duration>(platform::since_boot())); },
        [](nanoseconds d) { std::this_thread::sleep_for(d); },
    };
}

SleepTimer::SleepTimer(SleepTimerClock clock, ThreadStarter starter)
    : clock_(std::move(clock)), starter_(std::move(starter)) {
    if (!starter_) {
        starter_ = [](std::function<void()> body) {
            std::thread([body = std::move(body)] {
                set_thread_name("sleep-timer");
                body();
            }).detach();
        };
    }
}

Result<std::uint64_t> SleepTimer::start(double minutes, std::function<void()> on_expire) {
    if (!std::isfinite(minutes) || !(minutes > 0)) return fail(kInvalidDuration);
    const double ns = minutes * 60e9;
    const auto mono_now = clock_.now();
    // The monotonic deadline must fit the clock's 64-bit count; keep a margin well above
    // the spacing of doubles at that size. (The wall-clock deadline in milliseconds fits
    // whenever this does.)
    const double room = static_cast<double>(std::numeric_limits<steady_clock::rep>::max() -
                                            std::max<steady_clock::rep>(mono_now.time_since_epoch().count(), 0));
    if (!(ns < room - 1e6)) return fail(kInvalidDuration);
    const nanoseconds length(static_cast<std::int64_t>(ns));

    const std::uint64_t now_ms = clock_.wall_ms();
    const auto whole = duration_cast<seconds>(length);
    const std::uint64_t due_ms = now_ms + static_cast<std::uint64_t>(whole.count()) * 1000u +
                                 static_cast<std::uint64_t>((length - whole).count()) / 1'000'000u;
    const auto due = mono_now + duration_cast<steady_clock::duration>(length);
    std::uint64_t mine = 0;
    {
        // The timer and its deadline change together: a cancel or another start between the
        // two would leave the deadline of a timer that no longer runs.
        std::lock_guard lock(mutex_);
        mine = generation_.fetch_add(1) + 1;
        deadline_ = due_ms;
        due_ = due;
    }
    try {
        starter_([self = shared_from_this(), mine, due, on_expire = std::move(on_expire)]() mutable {
            self->run(mine, due, std::move(on_expire));
        });
    } catch (const std::exception& e) {
        // No worker will ever clear it: a deadline left standing would show a timer that
        // never fires. A newer start has its own deadline, which stays.
        std::lock_guard lock(mutex_);
        if (generation_.load() == mine) deadline_.reset();
        return fail(e.what());
    }
    return due_ms;
}

void SleepTimer::cancel() {
    std::lock_guard lock(mutex_);
    generation_.fetch_add(1);
    deadline_.reset();
}

std::optional<std::uint64_t> SleepTimer::deadline() {
    std::lock_guard lock(mutex_);
    if (!deadline_) return deadline_;
    // The pause comes when the count-down ends. A deadline named on the wall clock before it
    // was set (a time service correcting it after a wake, the user) names another moment:
    // the windows would count down to it, showing a timer run out that is still to pause,
    // or an hour more than is left.
    const auto left = std::max(due_ - clock_.now(), steady_clock::duration::zero());
    const std::uint64_t on_wall = clock_.wall_ms() + static_cast<std::uint64_t>(duration_cast<milliseconds>(left).count());
    const std::uint64_t apart = on_wall > *deadline_ ? on_wall - *deadline_ : *deadline_ - on_wall;
    if (apart > kWallStepMs) deadline_ = on_wall;
    return deadline_;
}

void SleepTimer::run(std::uint64_t generation, steady_clock::time_point due, std::function<void()> on_expire) {
    for (;;) {
        if (generation_.load() != generation) return;
        const auto now = clock_.now();
        if (now >= due) break;
        clock_.sleep_for(std::min<nanoseconds>(due - now, kPollStep));
    }
    {
        // Checked again under the lock, so a start that came in meanwhile keeps its deadline.
        std::lock_guard lock(mutex_);
        if (generation_.load() != generation) return;
        deadline_.reset();
    }
    if (!on_expire) return;
    try {
        on_expire();
    } catch (const std::exception& e) {
        report_panic(e.what());
    } catch (...) {
        report_panic(kNonStringPanicPayload);
    }
}

}  // namespace mavelin::audio
