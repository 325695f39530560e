#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "audio/controller.hpp"
#include "audio/sleep_timer.hpp"
#include "audio/wav_capture_output.hpp"
#include "support/audio_fixtures.hpp"
#include "support/wait_until.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

using namespace mavelin;
using namespace mavelin::audio;
using namespace std::chrono;

namespace {

// A clock that moves only when the test moves it: the monotonic reading and the wall clock
// go on together, and the wall clock alone jumps when the test sets it. The timer's sleeps
// are short real sleeps (so its thread keeps polling) and are recorded, to check the 500 ms
// step. Shared with the timer's threads, which may outlive the test body by one poll.
struct FakeClock : std::enable_shared_from_this<FakeClock> {
    std::atomic<std::int64_t> now_ns{1'000'000'000};
    std::atomic<std::int64_t> longest_sleep_ns{0};
    std::atomic<std::uint64_t> wall{1'700'000'000'000};

    SleepTimerClock clock() {
        auto self = shared_from_this();
        return SleepTimerClock{
            [self] { return self->wall.load(); },
            [self] { return steady_clock::time_point(nanoseconds(self->now_ns.load())); },
            [self](nanoseconds d) {
                std::int64_t prev = self->longest_sleep_ns.load();
                while (d.count() > prev && !self->longest_sleep_ns.compare_exchange_weak(prev, d.count())) {
                }
                std::this_thread::sleep_for(milliseconds(1));
            },
        };
    }
    void advance(nanoseconds d) {
        now_ns += d.count();
        wall += static_cast<std::uint64_t>(duration_cast<milliseconds>(d).count());
    }
    // The system clock set (by a time service, by the user): only the wall clock moves.
    void set_wall_by(milliseconds d) { wall += static_cast<std::uint64_t>(d.count()); }
};

// Counts expiries and lets the test wait for one.
struct Expiry {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    std::int64_t at_ns = -1;

    std::function<void()> callback(std::shared_ptr<FakeClock> clock = nullptr) {
        return [this, clock] {
            std::lock_guard lock(m);
            ++count;
            if (clock) at_ns = clock->now_ns.load();
            cv.notify_all();
        };
    }
    bool wait(int ms) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, milliseconds(ms), [this] { return count > 0; });
    }
    int fired() {
        std::lock_guard lock(m);
        return count;
    }
};

}  // namespace

TEST(SleepTimer, FiresAtTheDeadlineOfAnInjectedClock) {
    auto fake_ptr = std::make_shared<FakeClock>();
    FakeClock& fake = *fake_ptr;
    auto timer = std::make_shared<SleepTimer>(fake.clock());
    Expiry expiry;
    const auto started_ns = fake.now_ns.load();
    auto due = timer->start(0.5, expiry.callback(fake_ptr));
    ASSERT_TRUE(due.ok()) << due.error();
    EXPECT_EQ(due.value(), fake.wall + 30'000);
    EXPECT_EQ(timer->deadline(), due.value());

    fake.advance(milliseconds(29'999));
    EXPECT_FALSE(expiry.wait(100)) << "not before the deadline";
    EXPECT_EQ(timer->deadline(), due.value());

    fake.advance(milliseconds(1));
    ASSERT_TRUE(expiry.wait(int(mavelin::test::kPatience.count())));
    EXPECT_EQ(expiry.at_ns - started_ns, duration_cast<nanoseconds>(seconds(30)).count());
    EXPECT_LE(fake.longest_sleep_ns.load(), duration_cast<nanoseconds>(milliseconds(500)).count());
    EXPECT_EQ(timer->deadline(), std::nullopt);
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(expiry.fired(), 1);
}

TEST(SleepTimer, CancelAndReplaceSilenceTheEarlierWorker) {
    auto fake_ptr = std::make_shared<FakeClock>();
    FakeClock& fake = *fake_ptr;
    auto timer = std::make_shared<SleepTimer>(fake.clock());

    Expiry cancelled;
    ASSERT_TRUE(timer->start(1.0, cancelled.callback()).ok());
    timer->cancel();
    EXPECT_EQ(timer->deadline(), std::nullopt);

    Expiry first, second;
    ASSERT_TRUE(timer->start(1.0, first.callback()).ok());
    auto due = timer->start(0.25, second.callback());
    ASSERT_TRUE(due.ok());
    EXPECT_EQ(timer->deadline(), fake.wall + 15'000);

    fake.advance(minutes(2));
    ASSERT_TRUE(second.wait(int(mavelin::test::kPatience.count())));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(first.fired(), 0);
    EXPECT_EQ(cancelled.fired(), 0);
    EXPECT_EQ(second.fired(), 1);

    timer->cancel();  // nothing running: not an error
    EXPECT_EQ(timer->deadline(), std::nullopt);
}

// A cancel, or a second start, that came while a start was between choosing its timer and
// writing its deadline: the deadline written last was that of a timer already replaced, so
// the windows counted down to a pause that never came (or to another time than the one
// that paused). Calls of both kinds run at once on the command workers; each round here
// runs one start beside one cancel, the cancel a little later each round, and then lets
// the started timer's worker run past its deadline.
TEST(SleepTimer, ACancelBesideAStartNeverLeavesADeadlineWithoutItsTimer) {
    auto fake_ptr = std::make_shared<FakeClock>();
    FakeClock& fake = *fake_ptr;
    std::function<void()> worker;
    auto timer = std::make_shared<SleepTimer>(fake.clock(), [&](std::function<void()> body) { worker = std::move(body); });
    constexpr int kRounds = 50000;
    std::atomic<int> round{-1};
    std::atomic<int> cancelled{-1};
    std::thread canceller([&] {
        for (int r = 0; r < kRounds; ++r) {
            while (round.load() < r) {
            }
            for (std::atomic<int> spin{0}; spin.load(std::memory_order_relaxed) < r % 128;
                 spin.fetch_add(1, std::memory_order_relaxed)) {
            }
            timer->cancel();
            cancelled.store(r);
        }
    });
    int stale = 0;
    for (int r = 0; r < kRounds; ++r) {
        worker = nullptr;
        round.store(r);
        ASSERT_TRUE(timer->start(1.0, [] {}).ok());
        while (cancelled.load() < r) {
        }
        fake.advance(minutes(2));
        if (worker) worker();
        // Fired, or silenced by the cancel: either way no deadline is left standing.
        if (timer->deadline()) ++stale;
        timer->cancel();
    }
    canceller.join();
    EXPECT_EQ(stale, 0) << "rounds that left a deadline no timer would reach";
}

// The system clock set while a timer runs (a time service correcting it after a wake, the
// user): the pause comes when the count-down says, and the deadline the windows count down
// to names that moment on the clock as it now reads. The deadline answered at the start
// told of the clock before: set forward, the windows showed the timer run out at once (and
// a reloaded one showed none) though the pause was still to come; set back, they showed an
// hour more than was left.
TEST(SleepTimer, ItsDeadlineFollowsTheSystemClockWhenItIsSet) {
    const struct {
        const char* what;
        milliseconds step;
    } cases[] = {
        {"set back an hour", -hours(1)},
        {"set forward an hour, past the deadline answered", hours(1)},
        {"set forward five minutes", minutes(5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto fake_ptr = std::make_shared<FakeClock>();
        FakeClock& fake = *fake_ptr;
        auto timer = std::make_shared<SleepTimer>(fake.clock());
        Expiry expiry;
        const auto due = timer->start(10.0, expiry.callback());
        ASSERT_TRUE(due.ok()) << due.error();
        fake.advance(minutes(1));
        EXPECT_EQ(timer->deadline(), due.value()) << "the clocks agree: the number answered";

        fake.set_wall_by(c.step);
        EXPECT_EQ(timer->deadline(), fake.wall + 9 * 60'000);
        fake.advance(minutes(8));
        EXPECT_EQ(timer->deadline(), fake.wall + 60'000) << "read again, the same moment";
        EXPECT_FALSE(expiry.wait(50)) << "not before its time on the count-down";
        fake.advance(minutes(1));
        ASSERT_TRUE(expiry.wait(int(mavelin::test::kPatience.count())));
        EXPECT_EQ(timer->deadline(), std::nullopt);
    }
}

TEST(SleepTimer, RefusesDurationsItCannotRun) {
    auto fake_ptr = std::make_shared<FakeClock>();
    FakeClock& fake = *fake_ptr;
    auto timer = std::make_shared<SleepTimer>(fake.clock());
    const double cases[] = {0.0, -5.0, std::nan(""), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            // Past what a 64-bit nanosecond clock can hold (about 292 years).
                            1e300, 2e8};
    for (double m : cases) {
        auto r = timer->start(m, [] {});
        ASSERT_FALSE(r.ok()) << m;
        EXPECT_EQ(r.error(), "Ungültige Dauer.") << m;
        EXPECT_EQ(timer->deadline(), std::nullopt);
    }
    // A long but representable timer still runs.
    auto long_one = timer->start(1e6, [] {});
    ASSERT_TRUE(long_one.ok());
    EXPECT_EQ(long_one.value(), fake.wall + 60'000'000'000ull);
    timer->cancel();
}

TEST(SleepTimer, ThreadThatCannotStartIsNotReportedRunning) {
    auto fake_ptr = std::make_shared<FakeClock>();
    FakeClock& fake = *fake_ptr;
    Expiry previous;
    auto timer = std::make_shared<SleepTimer>(fake.clock(), [](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "Resource temporarily unavailable");
    });
    auto r = timer->start(1.0, previous.callback());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("Resource temporarily unavailable"), std::string::npos) << r.error();
    EXPECT_EQ(timer->deadline(), std::nullopt);
}

TEST(SleepTimer, CommandsPausePlaybackWithARealShortTimer) {
    mavelin::test::TempDir dir;
    mavelin::test::TestApp app;
    EngineDeps deps;
    deps.backend = std::make_shared<WavCaptureBackend>(dir.path(), OutputFormat{48000, 2});
    auto controller = std::make_shared<AudioController>(std::move(deps));
    auto timer = std::make_shared<SleepTimer>();
    app.state().manage(controller);
    app.state().manage(timer);

    const auto track = dir / "tone.wav";
    mavelin::test::write_wav(track, mavelin::test::ToneSpec{.seconds = 10.0});
    ASSERT_TRUE(controller->play_track(track.string()).ok());

    auto bad = mavelin::test::invoke(app, "sleep_timer_start", json{{"minutes", 0}});
    EXPECT_EQ(bad.error(), "Ungültige Dauer.");
    auto not_number = mavelin::test::invoke(app, "sleep_timer_start", json{{"minutes", "5"}});
    EXPECT_FALSE(not_number.ok);
    EXPECT_EQ(mavelin::test::invoke(app, "sleep_timer_status").text, "null");
    EXPECT_EQ(mavelin::test::invoke(app, "sleep_timer_cancel").text, "null");

    // 0.005 minutes: 300 ms.
    const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    auto started = steady_clock::now();
    auto a = mavelin::test::invoke(app, "sleep_timer_start", json{{"minutes", 0.005}});
    const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(a.ok) << a.text;
    const auto due = a.value().get<std::int64_t>();
    EXPECT_GE(due, before + 300);
    EXPECT_LE(due, after + 300);
    EXPECT_EQ(mavelin::test::invoke(app, "sleep_timer_status").value().get<std::int64_t>(), due);

    ASSERT_TRUE(app.wait_event("sleep-timer:expired", int(mavelin::test::kPatience.count())));
    EXPECT_GE(steady_clock::now() - started, milliseconds(300));
    EXPECT_TRUE(app.events().back().payload.is_null());
    EXPECT_FALSE(controller->get_player_state().is_playing);
    EXPECT_EQ(mavelin::test::invoke(app, "sleep_timer_status").text, "null");
}

// A machine that was suspended for a day: the time since boot is a day ahead of the
// monotonic clock, which stands still while the machine sleeps. The timer's wall-clock
// deadline has passed then, so its count-down must have counted that day too. A time
// namespace gives a child exactly that difference.
TEST(SleepTimer, CountsTheTimeTheMachineWasSuspended) {
    constexpr long kSuspended = 86400;
    const std::string offsets = "boottime " + std::to_string(kSuspended) + " 0\n";
    const pid_t outer = fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        // The namespace takes the children made after it; the test process stays outside.
        if (unshare(CLONE_NEWTIME) != 0) _exit(77);
        const int fd = open("/proc/self/timens_offsets", O_WRONLY);
        if (fd < 0 || write(fd, offsets.data(), offsets.size()) != static_cast<ssize_t>(offsets.size())) _exit(77);
        close(fd);
        const pid_t inner = fork();
        if (inner < 0) _exit(2);
        if (inner == 0) {
            timespec mono{};
            clock_gettime(CLOCK_MONOTONIC, &mono);
            const auto read = SleepTimerClock::system().now().time_since_epoch();
            const auto since_mono = read - (seconds(mono.tv_sec) + nanoseconds(mono.tv_nsec));
            // About a day ahead of the monotonic clock, give or take the reads' distance.
            _exit(since_mono > seconds(kSuspended - 60) && since_mono < seconds(kSuspended + 60) ? 0 : 1);
        }
        int status = 0;
        waitpid(inner, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(outer, &status, 0), outer);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no time namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the timer's clock stood still while the machine slept";
}
