#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/controller.hpp"
#include "audio/visualizer.hpp"
#include "audio/wav_capture_output.hpp"
#include "support/audio_fixtures.hpp"
#include "support/wait_until.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

using namespace mavelin;
using namespace mavelin::audio;

namespace {

std::vector<float> sine(double freq, double rate, float amplitude = 0.5f) {
    std::vector<float> s(kSpectrumSamples);
    for (std::size_t n = 0; n < s.size(); ++n)
        s[n] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * freq * static_cast<double>(n) / rate));
    return s;
}

std::size_t loudest(const std::vector<float>& bands) {
    return static_cast<std::size_t>(std::max_element(bands.begin(), bands.end()) - bands.begin());
}

// The band whose bins hold `bin`.
std::size_t band_of_bin(std::size_t bin) {
    auto e = SpectrumAnalyser::band_edges();
    std::size_t found = 0;
    for (std::size_t j = 0; j < kSpectrumBands; ++j)
        if (e[j] <= bin && bin < std::max(e[j] + 1, e[j + 1])) found = j;
    return found;
}

struct VisibleGuard {
    ~VisibleGuard() { set_visualizer_visible(true); }
};

// A controller on a capturing output, and a track of 1 kHz long enough to go on playing
// through any wait for a frame, however slow the machine.
struct SineRig {
    mavelin::test::TempDir dir;
    std::shared_ptr<AudioController> controller;
    std::filesystem::path track = dir / "sine.wav";
    SineRig() {
        EngineDeps deps;
        deps.backend = std::make_shared<WavCaptureBackend>(dir.path(), OutputFormat{44100, 2});
        controller = std::make_shared<AudioController>(std::move(deps));
        mavelin::test::write_wav(track, mavelin::test::ToneSpec{.seconds = 60.0, .frequency = 1000});
    }
};

// A visualizer thread on a rig's controller, sending into `app`. At the end the thread is told
// to end and the track stopped, and the thread's end is waited for: it sends into `app`, and
// holds the only other share of the controller until it has ended.
struct RunningVisualizer {
    SineRig rig;
    mavelin::test::TestApp app;
    std::shared_ptr<std::atomic<bool>> exit = std::make_shared<std::atomic<bool>>(false);
    RunningVisualizer() { spawn_visualizer_thread(app, rig.controller, [e = exit] { return e->load(); }); }
    ~RunningVisualizer() {
        exit->store(true);
        (void)rig.controller->stop();
        mavelin::test::wait_until([&] { return rig.controller.use_count() == 1; });
    }
    // Whether a frame from event `from` on satisfies `pred`, waiting for one.
    template <class Pred>
    bool frame_after(std::size_t from, Pred pred) {
        return mavelin::test::wait_until(
            [&] {
                auto events = app.events();
                for (std::size_t i = from; i < events.size(); ++i)
                    if (events[i].name == "visualizer:spectrum" && pred(events[i].payload)) return true;
                return false;
            },
            mavelin::test::kPatience, std::chrono::milliseconds(20));
    }
};

bool sounding(const json& frame) { return frame["bands"][35] == 1.0; }

bool all_zero(const json& frame) {
    for (const auto& b : frame["bands"])
        if (b != 0.0) return false;
    return true;
}

}  // namespace

TEST(Visualizer, BandEdges) {
    const std::array<std::uint32_t, 65> want = {
        1,   1,   1,   1,   2,   2,   2,   2,   2,   3,   3,   3,   4,   4,   5,   5,   6,   6,   7,   8,   9,   10,
        11,  12,  13,  15,  17,  19,  21,  23,  26,  29,  32,  36,  40,  44,  49,  55,  61,  68,  76,  85,  95,  105,
        117, 131, 146, 162, 181, 202, 225, 251, 279, 311, 347, 386, 431, 480, 535, 596, 664, 740, 825, 919, 1024};
    EXPECT_EQ(SpectrumAnalyser::band_edges(), want);
}

TEST(Visualizer, SineAt1kHzPeaksInItsBand) {
    SpectrumAnalyser a;
    auto frame = a.analyse(sine(1000, 44100), 44100);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->bands.size(), 64u);
    ASSERT_EQ(frame->wave.size(), 128u);
    EXPECT_EQ(frame->sample_rate, 44100u);
    // 1000 Hz lies in bin 1000 · 2048 / 44100 ≈ 46.4: bins 44..48 make band 35.
    EXPECT_EQ(band_of_bin(46), 35u);
    EXPECT_EQ(loudest(frame->bands), 35u);
    EXPECT_EQ(frame->bands[35], 1.0f);
    EXPECT_LT(frame->bands[20], 0.5f);
    EXPECT_LT(frame->bands[60], 0.5f);
    for (float b : frame->bands) {
        EXPECT_GE(b, 0.0f);
        EXPECT_LE(b, 1.0f);
    }
    // Every sixteenth sample.
    EXPECT_FLOAT_EQ(frame->wave[3], sine(1000, 44100)[48]);

    // The JSON payload in field order.
    auto j = json(*frame);
    EXPECT_EQ(j.begin().key(), "bands");
    EXPECT_EQ(j["sample_rate"], 44100);
}

TEST(Visualizer, HeldBandsDecay) {
    SpectrumAnalyser a;
    // Silence at start sends nothing.
    const std::vector<float> zeros(kSpectrumSamples, 0.0f);
    EXPECT_FALSE(a.analyse(zeros, 48000));

    ASSERT_TRUE(a.analyse(sine(1000, 44100), 44100));
    const auto loud = a.held();

    // Another tone: the old band holds at 0.82 of its value instead of dropping.
    auto other = a.analyse(sine(5000, 44100), 44100);
    ASSERT_TRUE(other);
    EXPECT_EQ(loudest(other->bands), band_of_bin(232));
    EXPECT_FLOAT_EQ(other->bands[35], std::max(0.82f * loud[35], other->bands[35]));
    EXPECT_GE(other->bands[35], 0.82f);

    // Silence: every band falls by 0.7 per frame, small values snap to 0, the wave is
    // flat; after the first all-zero frame nothing more is sent.
    auto before = a.held();
    int frames = 0;
    for (;;) {
        auto f = a.analyse(zeros, 44100);
        if (!f) break;
        ++frames;
        ASSERT_LT(frames, 100);
        EXPECT_TRUE(std::all_of(f->wave.begin(), f->wave.end(), [](float w) { return w == 0.0f; }));
        for (std::size_t j = 0; j < kSpectrumBands; ++j) {
            float want = before[j] * 0.7f;
            if (want < 0.001f) want = 0;
            EXPECT_FLOAT_EQ(f->bands[j], want);
        }
        before = a.held();
    }
    EXPECT_GT(frames, 5);
    EXPECT_TRUE(std::all_of(before.begin(), before.end(), [](float h) { return h == 0.0f; }));
}

TEST(Visualizer, ThresholdAndClamping) {
    SpectrumAnalyser a;
    // A peak of exactly 0.0001 is signal.
    std::vector<float> faint(kSpectrumSamples, 0.0f);
    faint[1000] = 0.0001f;
    EXPECT_TRUE(a.analyse(faint, 44100));

    SpectrumAnalyser b;
    std::vector<float> below(kSpectrumSamples, 0.0f);
    below[1000] = 0.00009f;
    below[1001] = std::nanf("");
    EXPECT_FALSE(b.analyse(below, 44100));

    // Out-of-range samples: clamped in the wave only.
    SpectrumAnalyser c;
    auto hot = sine(1000, 44100, 3.0f);
    auto f = c.analyse(hot, 44100);
    ASSERT_TRUE(f);
    EXPECT_TRUE(std::all_of(f->wave.begin(), f->wave.end(), [](float w) { return w >= -1.0f && w <= 1.0f; }));
    EXPECT_TRUE(std::any_of(f->wave.begin(), f->wave.end(), [](float w) { return w == 1.0f; }));
    EXPECT_EQ(f->bands[35], 1.0f);

    // A tap of the wrong length sends nothing.
    EXPECT_FALSE(c.analyse(std::vector<float>(100, 0.5f), 44100));
}

// A sample out of the float range among sound (a float file's absurd value summed over its
// channels) once turned every held band into NaN for good: no bar rose again, and frames
// went on at 20 a second from an idle player. It counts as silence, the rest is analysed.
TEST(Visualizer, ANonFiniteSampleSpoilsNoLaterFrame) {
    // The last case holds only finite samples, so large that the transform's sums overflow.
    for (float bad : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), std::nanf(""),
                      3e38f}) {
        SpectrumAnalyser a;
        auto tone = bad == 3e38f ? sine(1000, 44100, 3e38f) : sine(1000, 44100);
        if (bad != 3e38f) tone[700] = bad;
        auto f = a.analyse(tone, 44100);
        ASSERT_TRUE(f) << bad;
        EXPECT_TRUE(std::all_of(f->bands.begin(), f->bands.end(), [](float b) { return b >= 0 && b <= 1; })) << bad;
        EXPECT_TRUE(std::all_of(f->wave.begin(), f->wave.end(), [](float w) { return w >= -1 && w <= 1; })) << bad;
        EXPECT_EQ(loudest(f->bands), band_of_bin(46)) << bad;

        const std::vector<float> zeros(kSpectrumSamples, 0.0f);
        int frames = 0;
        while (a.analyse(zeros, 44100)) ASSERT_LT(++frames, 100) << "silence never ends the frames after " << bad;
        auto again = a.analyse(sine(5000, 44100), 44100);
        ASSERT_TRUE(again);
        EXPECT_EQ(loudest(again->bands), band_of_bin(232)) << bad;
    }
}

TEST(Visualizer, ThreadSendsOnlyWhileVisibleAndStopsOnExit) {
    VisibleGuard restore;
    mavelin::test::TestApp app;
    std::atomic<bool> exit{false};
    std::atomic<int> reads{0};
    std::atomic<bool> poisoned{false};
    SpectrumTapReader tap = [&]() -> std::optional<std::pair<std::vector<float>, std::uint32_t>> {
        ++reads;
        if (poisoned) return std::nullopt;
        return std::make_pair(sine(1000, 44100), 44100u);
    };
    SpectrumAnalyser analyser;
    set_visualizer_visible(false);
    std::thread t([&] {
        visualizer_thread_main(app, analyser, tap, [&] { return exit.load(); }, std::chrono::milliseconds(2));
    });
    // A failed wait below leaves the test early: the thread still ends, so the failure is
    // reported instead of ending the program.
    struct Joiner {
        std::atomic<bool>& exit;
        std::thread& t;
        ~Joiner() {
            exit = true;
            if (t.joinable()) t.join();
        }
    } joiner{exit, t};

    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(reads.load(), 0) << "hidden: no samples are read";
    EXPECT_TRUE(app.events().empty());

    // Through the command, as the front end sends it.
    auto a = mavelin::test::invoke(app, "visualizer_set_visible", json{{"visible", true}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "null");
    auto frame = app.wait_event("visualizer:spectrum", 20000);
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)["bands"].size(), 64u);
    EXPECT_EQ((*frame)["wave"].size(), 128u);
    EXPECT_EQ((*frame)["sample_rate"], 44100);

    // A tap that answers nothing: no frames, the loop keeps going.
    poisoned = true;
    // A read that began before has sent its frame once the next read has started.
    const int poisoned_at = reads.load();
    ASSERT_TRUE(mavelin::test::wait_until([&] { return reads.load() > poisoned_at; }));
    const auto sent = app.events().size();
    const int read_before = reads.load();
    EXPECT_TRUE(mavelin::test::wait_until([&] { return reads.load() > read_before + 5; }));
    EXPECT_EQ(app.events().size(), sent);

    exit = true;
    t.join();
    EXPECT_FALSE(mavelin::test::invoke(app, "visualizer_set_visible", json{{"visible", 1}}).ok);
}

TEST(Visualizer, SpectrumOfThePlayingTrackFromTheControllersTap) {
    VisibleGuard restore;
    set_visualizer_visible(true);
    SineRig rig;
    auto& controller = rig.controller;
    ASSERT_TRUE(controller->play_track(rig.track.string()).ok());

    mavelin::test::TestApp app;
    auto exit = std::make_shared<std::atomic<bool>>(false);
    spawn_visualizer_thread(app, controller, [exit] { return exit->load(); });
    std::optional<json> frame;
    mavelin::test::wait_until(
        [&] {
            for (const auto& e : app.events())
                if (e.name == "visualizer:spectrum" && e.payload["bands"][35] == 1.0) frame = e.payload;
            return frame.has_value();
        },
        mavelin::test::kPatience, std::chrono::milliseconds(50));
    exit->store(true);
    ASSERT_TRUE(frame) << "no frame with the 1 kHz band on top";
    EXPECT_EQ((*frame)["sample_rate"], 44100);
    auto bands = (*frame)["bands"].get<std::vector<float>>();
    EXPECT_EQ(loudest(bands), 35u);
    (void)controller->stop();
    // The detached thread emits into `app`: it must have ended before `app` goes. It holds
    // the only other share of the controller until it has.
    EXPECT_TRUE(mavelin::test::wait_until([&] { return controller.use_count() == 1; }));
}

TEST(Visualizer, BarsFallAndFramesEndOncePlaybackPausesOrStops) {
    VisibleGuard restore;
    set_visualizer_visible(true);
    RunningVisualizer v;
    auto& controller = v.rig.controller;
    const auto& track = v.rig.track;
    auto& app = v.app;

    struct Step {
        const char* what;
        std::function<void()> act;
    } steps[] = {
        {"pause", [&] { ASSERT_TRUE(controller->pause().ok()); }},
        {"stop", [&] { ASSERT_TRUE(controller->stop().ok()); }},
        // Muted, or muted here while a network target plays the track: the track goes on
        // through the pipeline, but nothing sounds.
        {"mute", [&] { ASSERT_TRUE(controller->set_volume(0.0f).ok()); }},
    };
    for (auto& step : steps) {
        const std::size_t started = app.events().size();
        ASSERT_TRUE(controller->set_volume(1.0f).ok());
        ASSERT_TRUE(controller->play_track(track.string()).ok());
        ASSERT_TRUE(v.frame_after(started, sounding)) << step.what;
        step.act();
        // The tap keeps the last samples played; what no longer sounds must not stay on screen.
        const std::size_t from = app.events().size();
        ASSERT_TRUE(v.frame_after(from, all_zero)) << step.what << ": the bars never fall";
    }
}

// The window hidden (minimised) while the track plays, then paused or stopped, then shown
// again: the tap still holds the sound from before the pause, which must not spring up on
// screen for a player that is silent.
TEST(Visualizer, AWindowShownAgainAfterThePlayerPausedWhileHiddenShowsNoSound) {
    VisibleGuard restore;
    set_visualizer_visible(true);
    RunningVisualizer v;
    auto& controller = v.rig.controller;
    auto& app = v.app;
    auto written = [&] {
        std::uint64_t w = 0;
        (void)controller->read_sample_tap(1, &w);
        return w;
    };

    ASSERT_TRUE(controller->play_track(v.rig.track.string()).ok());
    ASSERT_TRUE(v.frame_after(0, sounding));
    set_visualizer_visible(false);
    // Sound goes on reaching the tap while the window is hidden.
    const std::uint64_t hidden_at = written();
    ASSERT_TRUE(mavelin::test::wait_until([&] { return written() > hidden_at + 4096; }));
    ASSERT_TRUE(controller->pause().ok());
    // The pause has reached the output once the tap stands still.
    std::uint64_t seen = written();
    ASSERT_TRUE(mavelin::test::wait_until(
        [&] {
            const std::uint64_t now = written();
            const bool still = now == seen;
            seen = now;
            return still;
        },
        mavelin::test::kPatience, std::chrono::milliseconds(150)));

    const std::size_t from = app.events().size();
    set_visualizer_visible(true);
    ASSERT_TRUE(v.frame_after(from, all_zero));
    auto events = app.events();
    for (std::size_t i = from; i < events.size(); ++i) {
        if (events[i].name != "visualizer:spectrum") continue;
        for (const auto& v : events[i].payload["wave"]) ASSERT_EQ(v, 0.0) << "frame " << i - from << " shows sound";
    }
}
