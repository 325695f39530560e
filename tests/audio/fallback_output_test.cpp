// The system output: PulseAudio first, ALSA's default PCM when no sound server answers,
// and an engine that outlives a server that is late, crashes and comes back. The daemon
// is the test's own (tests/support/pulse_server), and ALSA reads a configuration written
// here, so nothing of the machine's own sound setup takes part.
#include <signal.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <list>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "audio/alsa_output.hpp"
#include "audio/fallback_output.hpp"
#include "audio/pulse_output.hpp"
#include "engine_fixture.hpp"
#include "support/audio_fixtures.hpp"
#include "support/wait_until.hpp"
#include "support/pulse_server.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
using namespace mavelin::audio;
using mavelin::test::run_shell;

namespace {

// A backend that is not there at all. Its open fails as a backend's does, or, with
// `throws`, throws as a fault inside one would.
struct AbsentBackend : OutputBackend {
    std::string why;
    bool throws = false;
    explicit AbsentBackend(std::string w, bool t = false) : why(std::move(w)), throws(t) {}
    std::vector<std::string> device_names() override { throw Error(why); }
    Result<std::unique_ptr<AudioOutput>> open(const std::string*) override {
        if (throws) throw std::runtime_error(why);
        return fail(why);
    }
};

}  // namespace

TEST(FallbackBackend, FirstBackendThatAnswersServes) {
    mavelin::test::TempDir dir;
    auto absent = std::make_shared<AbsentBackend>("Connection refused");
    auto cards = std::make_shared<WavCaptureBackend>(dir / "cards", OutputFormat{}, std::vector<std::string>{"default", "hw"});
    auto other = std::make_shared<WavCaptureBackend>(dir / "other", OutputFormat{}, std::vector<std::string>{"Other"});
    std::filesystem::create_directories(dir / "cards");
    std::filesystem::create_directories(dir / "other");

    FallbackBackend chain({absent, cards, other});
    EXPECT_EQ(chain.device_names(), (std::vector<std::string>{"default", "hw"}));
    EXPECT_TRUE(chain.open(nullptr));
    EXPECT_EQ(cards->captures().size(), 1u);
    const std::string name = "Other";
    EXPECT_TRUE(chain.open(&name));  // only the backend that lists it is asked
    EXPECT_EQ(other->captures().size(), 1u);
    EXPECT_EQ(cards->captures().size(), 1u);
    const std::string missing = "Gone";
    auto gone = chain.open(&missing);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Connection refused");

    // A backend that throws instead of failing is passed over the same way.
    FallbackBackend none({absent, std::make_shared<AbsentBackend>("Unknown PCM default", true)});
    auto opened = open_default_output(none);
    ASSERT_FALSE(opened) << "opened without any backend";
    EXPECT_EQ(opened.error(), "Failed to create audio output: Connection refused / Unknown PCM default");
    EXPECT_THROW(none.device_names(), Error);
}

namespace {

// A private place for sound: no server unless the test starts one, ALSA configured by a
// file of the test's (empty: ALSA has no device at all).
class SoundHost : public ::testing::Test {
protected:
    void SetUp() override {
        runtime = dir.runtime_dir();
        std::filesystem::create_directories(runtime / "pulse");
        alsa_config = dir / "asound.conf";
        mavelin::test::write_file(alsa_config, "");
        env.emplace_back("XDG_RUNTIME_DIR", runtime.c_str());
        env.emplace_back("HOME", runtime.c_str());
        env.emplace_back("PULSE_RUNTIME_PATH", (runtime / "pulse").c_str());
        env.emplace_back("PULSE_SERVER", nullptr);
        env.emplace_back("DISPLAY", nullptr);  // no server announced on an X root window
        env.emplace_back("ALSA_CONFIG_PATH", alsa_config.c_str());
    }

    std::string tone(const std::string& name, double seconds) {
        auto p = dir / name;
        mavelin::test::ToneSpec t;
        t.seconds = seconds;
        mavelin::test::write_wav(p, t);
        return p.string();
    }

    // Polls the state for up to `ms` until `pred` holds.
    static bool state_becomes(AudioController& c, int ms, const std::function<bool(const PlayerState&)>& pred) {
        return mavelin::test::wait_until([&] { return pred(c.get_player_state()); }, std::chrono::milliseconds(ms),
                                         std::chrono::milliseconds(20));
    }

    mavelin::test::TempDir dir;
    std::filesystem::path runtime, alsa_config;
    std::list<mavelin::test::EnvGuard> env;
};

}  // namespace

// The server starts after the program, crashes mid-track and comes back: no restart of
// ours is needed, the state never claims playback without sound, and the track goes on
// near where it stopped.
TEST_F(SoundHost, ServerThatComesLateAndRestartsIsFollowed) {
    if (run_shell("command -v pulseaudio >/dev/null && command -v pactl >/dev/null && command -v parec >/dev/null") != 0)
        GTEST_SKIP() << "pulseaudio, pactl or parec missing";
    AudioController controller;
    const auto track = tone("track.wav", 20.0);
    auto refused = controller.play_track(track);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("Audio-Ausgabe konnte nicht initialisiert werden: ", 0), 0u) << refused.error();
    EXPECT_FALSE(controller.get_player_state().is_playing);
    ASSERT_TRUE(controller.stop());

    mavelin::test::PulseServer server(runtime);
    ASSERT_TRUE(server.ok()) << "no PulseAudio daemon could be started here";
    {
        mavelin::test::MonitorRecorder rec(dir.path(), "mav_test", "first");
        ASSERT_TRUE(controller.play_track(track));
        EXPECT_TRUE(controller.get_player_state().is_playing);
        ASSERT_TRUE(state_becomes(controller, 15000, [](auto& s) { return s.position >= 2.0; }));
        auto heard = rec.stop();
        auto [first, last] = audio::test::sounding_span(heard, 2);
        EXPECT_GT(last - first, 48000u) << "the next play did not reach the sink";
    }

    server.kill();
    ASSERT_TRUE(state_becomes(controller, 30000, [](auto& s) { return !s.is_playing; }))
        << "still playing without a server";
    const double at = controller.get_player_state().position;
    EXPECT_GE(at, 2.0);
    (void)controller.drain_player_events();

    ASSERT_TRUE(server.start());
    ASSERT_TRUE(state_becomes(controller, 30000, [](auto& s) { return s.is_playing; })) << "did not resume";
    // Where it went on is the engine's first position report after the stop, which does not
    // depend on how soon this thread looks.
    std::optional<double> resumed;
    ASSERT_TRUE(state_becomes(controller, 30000, [&](auto&) {
        for (auto& e : controller.drain_player_events())
            if (auto* p = std::get_if<event::Position>(&e); p && !resumed) resumed = p->seconds;
        return resumed.has_value();
    }));
    EXPECT_GE(*resumed, at);
    EXPECT_LT(*resumed, at + 0.5);
    mavelin::test::MonitorRecorder rec(dir.path(), "mav_test", "again");
    const double recording_from = controller.get_player_state().position;
    ASSERT_TRUE(state_becomes(controller, 30000, [&](auto& s) { return s.position >= recording_from + 1.5; }));
    auto heard = rec.stop();
    auto [first, last] = audio::test::sounding_span(heard, 2);
    EXPECT_GT(last - first, 48000u) << "nothing reached the restarted server";
}

// A server that takes connections and answers none (hung, or its socket held for a service
// that does not come up after an update): the output gives up on it after its time-out,
// the player says why and still takes commands while the track waits, and the track plays
// once the server answers again.
TEST_F(SoundHost, ServerThatStopsAnsweringIsGivenUpOnAndFollowedOnceItAnswers) {
    if (run_shell("command -v pulseaudio >/dev/null && command -v pactl >/dev/null && command -v parec >/dev/null") != 0)
        GTEST_SKIP() << "pulseaudio, pactl or parec missing";
    mavelin::test::PulseServer server(runtime);
    ASSERT_TRUE(server.ok()) << "no PulseAudio daemon could be started here";
    server.freeze();
    struct Thaw {
        mavelin::test::PulseServer& s;
        ~Thaw() { s.thaw(); }  // a call still waiting on the server returns, and the test ends
    } thaw_at_end{server};

    for (const bool listing : {false, true}) {
        SCOPED_TRACE(listing ? "device list" : "default device");
        auto asked = std::async(std::launch::async, [listing]() -> std::string {
            PulseBackend pulse;
            if (listing) {
                try {
                    pulse.device_names();
                    return "listed";
                } catch (const std::exception& e) {
                    return e.what();
                }
            }
            auto opened = pulse.open(nullptr);
            return opened ? "opened" : opened.error();
        });
        ASSERT_EQ(asked.wait_for(mavelin::test::kPatience), std::future_status::ready) << "waits on the server for ever";
        EXPECT_EQ(asked.get(), "Timeout");
    }

    AudioController controller;
    const auto track = tone("track.wav", 20.0);
    (void)controller.play_track(track);
    std::optional<std::string> refused;
    ASSERT_TRUE(mavelin::test::wait_until(
        [&] {
            for (auto& e : controller.drain_player_events())
                if (auto* f = std::get_if<event::PlayFailed>(&e)) refused = f->message;
            return refused.has_value();
        },
        mavelin::test::kPatience, std::chrono::milliseconds(20)));
    EXPECT_EQ(refused->rfind("Audio-Ausgabe konnte nicht initialisiert werden: ", 0), 0u) << *refused;
    EXPECT_FALSE(controller.get_player_state().is_playing);
    // The engine tries the server again while the track waits, and still takes commands.
    auto reply = std::make_shared<mavelin::Channel<PlayerState>>();
    ASSERT_TRUE(controller.post(cmd::GetState{reply}));
    ASSERT_TRUE(reply->receive_for(mavelin::test::kPatience).has_value()) << "the engine takes no command";

    server.thaw();
    ASSERT_TRUE(state_becomes(controller, 30000, [](auto& s) { return s.is_playing; })) << "did not start";
    mavelin::test::MonitorRecorder rec(dir.path(), "mav_test", "late");
    const double recording_from = controller.get_player_state().position;
    ASSERT_TRUE(state_becomes(controller, 30000, [&](auto& s) { return s.position >= recording_from + 1.5; }));
    auto heard = rec.stop();
    auto [first, last] = audio::test::sounding_span(heard, 2);
    EXPECT_GT(last - first, 48000u) << "nothing reached the server";
}

// No sound server: playback goes through ALSA's default PCM (here a file over the null
// device, so what ALSA got can be read back), and the device list is ALSA's.
TEST_F(SoundHost, WithoutAServerAlsaPlays) {
    const auto raw = dir / "alsa.raw";
    mavelin::test::write_file(alsa_config, "pcm.!default { type file slave.pcm { type null } file \"" + raw.string() +
                                               "\" format raw hint { show on description \"Test output\" } }\n");
    auto names = system_output_backend()->device_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "default"), names.end());

    auto controller = std::make_unique<AudioController>();
    ASSERT_TRUE(controller->play_track(tone("alsa.wav", 1.5)));
    EXPECT_TRUE(controller->get_player_state().is_playing);
    std::vector<PlayerEvent> seen;
    const auto started = std::chrono::steady_clock::now();
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() - started < std::chrono::seconds(30)) {
        for (auto& e : controller->drain_player_events()) {
            ended = ended || std::holds_alternative<event::TrackEnded>(e);
            seen.push_back(std::move(e));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(ended);
    // The null device takes samples as fast as they come; the output keeps real time.
    EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400));
    for (auto& e : seen) EXPECT_FALSE(std::holds_alternative<event::PlayFailed>(e));
    controller.reset();  // ALSA writes out what it holds when the output closes
    const std::string bytes = mavelin::test::read_file(raw);
    std::vector<float> s(bytes.size() / sizeof(float));
    if (!s.empty()) std::memcpy(s.data(), bytes.data(), s.size() * sizeof(float));
    auto [first, last] = audio::test::sounding_span(s, 2);
    EXPECT_NEAR(double(last - first) / 48000.0, 1.5, 0.05);
}

// No sound server, and ALSA devices without its converters: one that takes no float
// samples (16-bit only), one that takes six channels and nothing else. Each plays what it
// is given on the speakers named for it, in ALSA's order (the rear pair before the centre).
TEST_F(SoundHost, AlsaDevicesOfOtherFormatsAndChannelCountsPlay) {
    const auto s16_raw = dir / "s16.raw";
    const auto six_raw = dir / "six.raw";
    std::string bindings;
    for (int c = 0; c < 6; ++c) bindings += std::to_string(c) + " { slave a channel " + std::to_string(c) + " } ";
    mavelin::test::write_file(
        alsa_config,
        "pcm.sixteen { type linear slave { pcm { type file slave.pcm { type null } file \"" + s16_raw.string() +
            "\" format raw } format S16_LE } hint { show on description \"16-bit device\" } }\n"
            "pcm.six { type multi slaves.a { pcm { type file slave.pcm { type null } file \"" + six_raw.string() +
            "\" format raw } channels 6 } bindings { " + bindings + "} hint { show on description \"Six\" } }\n");

    // A second of tone on one channel of a file of `channels`.
    auto one_channel = [&](const std::string& name, int channels, int sounding) {
        std::vector<float> s(std::size_t(48000) * channels, 0.0f);
        for (std::size_t f = 0; f < 48000; ++f)
            s[f * channels + sounding] = 0.5f * float(std::sin(2 * M_PI * 440.0 * double(f) / 48000.0));
        const auto p = dir / name;
        mavelin::test::write_wav_samples(p, s, 48000, channels);
        return p.string();
    };
    struct Case {
        const char* device;
        std::filesystem::path raw;
        bool sixteen_bit;
        int device_channels;
        std::string track;
        int heard_on;  // the device channel that sounds
    } cases[] = {
        {"sixteen", s16_raw, true, 2, one_channel("right.wav", 2, 1), 1},
        {"six", six_raw, false, 6, one_channel("right6.wav", 2, 1), 1},
        {"six", six_raw, false, 6, one_channel("centre.wav", 6, 2), 4},  // FL FR RL RR FC LFE
        {"six", six_raw, false, 6, one_channel("rear.wav", 6, 4), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.track);
        std::filesystem::remove(c.raw);
        auto controller = std::make_unique<AudioController>();
        ASSERT_TRUE(controller->set_output_device(std::string(c.device)));
        ASSERT_TRUE(controller->set_volume(1.0f));
        ASSERT_TRUE(controller->play_track(c.track));
        bool ended = false;
        std::optional<std::string> failed;
        mavelin::test::wait_until(
            [&] {
                for (auto& e : controller->drain_player_events()) {
                    ended = ended || std::holds_alternative<event::TrackEnded>(e);
                    if (auto* f = std::get_if<event::PlayFailed>(&e)) failed = f->message;
                }
                return ended || failed;
            },
            std::chrono::seconds(30), std::chrono::milliseconds(20));
        // ALSA's channel-binding plugin over the null device runs faster than real time, so
        // the engine may take that track's end for a decoding fault; what reached the device
        // is the test.
        if (c.sixteen_bit) { ASSERT_FALSE(failed) << *failed; }
        ASSERT_TRUE(ended || failed);
        if (failed) { EXPECT_EQ(failed->find("Failed to open device"), std::string::npos) << *failed; }
        controller.reset();  // ALSA writes out what it holds when the output closes
        const std::string bytes = mavelin::test::read_file(c.raw);
        std::vector<float> s;
        if (c.sixteen_bit) {
            std::vector<std::int16_t> ints(bytes.size() / 2);
            if (!ints.empty()) std::memcpy(ints.data(), bytes.data(), ints.size() * 2);
            for (auto v : ints) s.push_back(float(v) / 32768.0f);
        } else {
            s.resize(bytes.size() / sizeof(float));
            if (!s.empty()) std::memcpy(s.data(), bytes.data(), s.size() * sizeof(float));
        }
        auto [first, last] = audio::test::sounding_span(s, c.device_channels, c.heard_on);
        EXPECT_NEAR(double(last - first) / 48000.0, 1.0, 0.05) << "not heard on device channel " << c.heard_on;
        for (int ch = 0; ch < c.device_channels; ++ch) {
            if (ch != c.heard_on) { EXPECT_LT(audio::test::rms(s, c.device_channels, ch, first, last), 1e-3) << "channel " << ch; }
        }
    }
}
