// The PulseAudio backend against a real daemon started here, in a private runtime folder,
// with two null sinks; what plays is recorded from a sink's monitor with parec.
#include <csignal>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "audio/pulse_output.hpp"
#include "engine_fixture.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

using namespace mavelin;
using namespace mavelin::audio;
using mavelin::test::run_shell;

namespace {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

class PulseDaemon : public ::testing::Test {
protected:
    static inline std::unique_ptr<mavelin::test::TempDir> dir;
    static inline std::vector<std::unique_ptr<mavelin::test::EnvGuard>> env;
    static inline std::string module_b;
    static inline bool ready = false;

    static void SetUpTestSuite() {
        if (run_shell("command -v pulseaudio >/dev/null && command -v pactl >/dev/null && command -v parec >/dev/null") != 0)
            return;
        dir = std::make_unique<mavelin::test::TempDir>();
        const std::string d = dir->str();
        // A private daemon: its own runtime folder and home, so it never meets a user's one.
        const std::string runtime = d + "/pulse";
        env.push_back(std::make_unique<mavelin::test::EnvGuard>("XDG_RUNTIME_DIR", d.c_str()));
        env.push_back(std::make_unique<mavelin::test::EnvGuard>("HOME", d.c_str()));
        env.push_back(std::make_unique<mavelin::test::EnvGuard>("PULSE_RUNTIME_PATH", runtime.c_str()));
        env.push_back(std::make_unique<mavelin::test::EnvGuard>("PULSE_SERVER", nullptr));
        const std::string cmd =
            "pulseaudio -n --daemonize=yes --exit-idle-time=-1 --system=false --use-pid-file=yes "
            "--log-target=file:" + d + "/daemon.log "
            "-L module-native-protocol-unix "
            "-L 'module-null-sink sink_name=mav_a rate=48000 sink_properties=device.description=MavelinA' "
            "2>/dev/null";
        if (run_shell(cmd) != 0) return;
        for (int i = 0; i < 50 && run_shell("pactl info >/dev/null 2>&1") != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (run_shell("pactl load-module module-null-sink sink_name=mav_b rate=48000 "
                      "sink_properties=device.description=MavelinB > " + d + "/module_b") != 0)
            return;
        module_b = slurp(*dir / "module_b");
        run_shell("pactl set-default-sink mav_a");
        ready = true;
    }
    static void TearDownTestSuite() {
        if (!dir) return;
        const std::string pid = slurp(*dir / "pulse" / "pid");
        if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        env.clear();
        dir.reset();
    }
    void SetUp() override {
        if (!ready) GTEST_SKIP() << "no PulseAudio daemon could be started here";
    }

    // Records a sink's monitor as raw 48 kHz stereo float until stopped.
    struct Recorder {
        std::filesystem::path file, pidfile;
        Recorder(const std::string& sink, const std::string& name) {
            file = *dir / (name + ".raw");
            pidfile = *dir / (name + ".pid");
            run_shell("parec -d " + sink + ".monitor --format=float32le --rate=48000 --channels=2 --raw > " +
                      file.string() + " 2>/dev/null & echo $! > " + pidfile.string());
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        std::vector<float> stop() {
            ::kill(std::stoi(slurp(pidfile)), SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::ifstream in(file, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::vector<float> out(bytes.size() / sizeof(float));
            std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
            return out;
        }
    };

    std::string tone(const std::string& name, double seconds) {
        auto p = *dir / name;
        mavelin::test::ToneSpec tone;
        tone.seconds = seconds;
        mavelin::test::write_wav(p, tone);
        return p.string();
    }

    template <class E>
    static const E* wait_for(AudioController& c, std::vector<PlayerEvent>& seen, int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            for (auto& e : c.drain_player_events()) seen.push_back(std::move(e));
            for (auto& e : seen)
                if (auto* v = std::get_if<E>(&e)) return v;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return nullptr;
    }
};

}  // namespace

TEST_F(PulseDaemon, DevicesAreListedByDisplayName) {
    auto names = PulseBackend().device_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "MavelinA"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "MavelinB"), names.end());
    mavelin::test::TestApp app;
    auto a = mavelin::test::invoke(app, "get_audio_devices", json::object());
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.value().size(), names.size());
}

TEST_F(PulseDaemon, PlaysOnTheChosenDeviceWithBalanceAndVolume) {
    Recorder rec("mav_b", "chosen");
    AudioController controller;  // the system's output library
    ASSERT_TRUE(controller.set_output_device(std::string("MavelinB")));
    ASSERT_TRUE(controller.set_balance(-1));
    ASSERT_TRUE(controller.set_volume(0.5f));
    ASSERT_TRUE(controller.play_track(tone("pulse.wav", 1.5)));
    std::vector<PlayerEvent> seen;
    ASSERT_NE(wait_for<event::TrackEnded>(controller, seen, 6000), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto s = rec.stop();
    auto [first, last] = audio::test::sounding_span(s, 2);
    ASSERT_GT(last, first + 48000) << "nothing reached the chosen device";
    const std::size_t mid = (first + last) / 2;
    EXPECT_NEAR(audio::test::rms(s, 2, 0, mid - 12000, mid + 12000) / (0.5 / std::sqrt(2.0)), 0.25, 0.01);
    EXPECT_LT(audio::test::rms(s, 2, 1, first, last), 1e-3);
}

TEST_F(PulseDaemon, RemovedDeviceIsReportedAndPlaybackMovesToTheDefault) {
    AudioController controller;
    ASSERT_TRUE(controller.set_output_device(std::string("MavelinB")));
    ASSERT_TRUE(controller.play_track(tone("loss.wav", 4.0)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    Recorder rec("mav_a", "fallback");
    ASSERT_EQ(run_shell("pactl unload-module " + module_b), 0);
    std::vector<PlayerEvent> seen;
    ASSERT_NE(wait_for<event::TrackEnded>(controller, seen, 8000), nullptr);
    for (auto& e : seen) EXPECT_FALSE(std::holds_alternative<event::Paused>(e));
    auto s = rec.stop();
    auto [first, last] = audio::test::sounding_span(s, 2);
    EXPECT_GT(double(last - first) / 48000.0, 1.5) << "the rest did not play on the default device";
}
