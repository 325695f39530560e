// The PulseAudio backend against a real daemon started here, in a private runtime folder,
// with two null sinks; what plays is recorded from a sink's monitor with parec.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "audio/pulse_output.hpp"
#include "engine_fixture.hpp"
#include "net/http_client.hpp"
#include "support/audio_fixtures.hpp"
#include "support/child_process.hpp"
#include "support/wait_until.hpp"
#include "support/loopback_server.hpp"
#include "support/pulse_server.hpp"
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
        mavelin::test::wait_until([] { return run_shell("pactl info >/dev/null 2>&1") == 0; },
                                  mavelin::test::kPatience, std::chrono::milliseconds(100));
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

    struct Recorder : mavelin::test::MonitorRecorder {
        Recorder(const std::string& sink, const std::string& name, const std::string& channel_map = "")
            : MonitorRecorder(dir->path(), sink, name, channel_map) {}
    };

    std::string tone(const std::string& name, double seconds) {
        auto p = *dir / name;
        mavelin::test::ToneSpec tone;
        tone.seconds = seconds;
        mavelin::test::write_wav(p, tone);
        return p.string();
    }

    // The first event of all that `c` sent, those gathered in `seen` before included, for
    // which `pred` holds; none when none came within `ms`.
    template <class Pred>
    static const PlayerEvent* first_where(AudioController& c, std::vector<PlayerEvent>& seen, Pred pred, int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            for (auto& e : c.drain_player_events()) seen.push_back(std::move(e));
            for (auto& e : seen)
                if (pred(e)) return &e;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return nullptr;
    }
    template <class E>
    static const E* wait_for(AudioController& c, std::vector<PlayerEvent>& seen, int ms) {
        const auto* e = first_where(c, seen, [](const PlayerEvent& e) { return std::holds_alternative<E>(e); }, ms);
        return e ? &std::get<E>(*e) : nullptr;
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
    ASSERT_NE(wait_for<event::TrackEnded>(controller, seen, int(mavelin::test::kPatience.count())), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto s = rec.stop();
    auto [first, last] = audio::test::sounding_span(s, 2);
    ASSERT_GT(last, first + 48000) << "nothing reached the chosen device";
    const std::size_t mid = (first + last) / 2;
    EXPECT_NEAR(audio::test::rms(s, 2, 0, mid - 12000, mid + 12000) / (0.5 / std::sqrt(2.0)), 0.25, 0.01);
    EXPECT_LT(audio::test::rms(s, 2, 1, first, last), 1e-3);
}

TEST_F(PulseDaemon, RemovedDeviceIsReportedAndPlaybackMovesToTheDefault) {
    // Recording before anything plays, and the device goes once the track is a second in:
    // however slow the machine, most of the track is left for the default device.
    Recorder rec("mav_a", "fallback");
    AudioController controller;
    ASSERT_TRUE(controller.set_output_device(std::string("MavelinB")));
    ASSERT_TRUE(controller.play_track(tone("loss.wav", 8.0)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (controller.get_player_state().position < 1.0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(controller.get_player_state().position, 1.0) << "the track never started on the chosen device";
    ASSERT_EQ(run_shell("pactl unload-module " + module_b), 0);
    std::vector<PlayerEvent> seen;
    ASSERT_NE(wait_for<event::TrackEnded>(controller, seen, 60000), nullptr);
    for (auto& e : seen) EXPECT_FALSE(std::holds_alternative<event::Paused>(e));
    auto s = rec.stop();
    auto [first, last] = audio::test::sounding_span(s, 2);
    EXPECT_GT(double(last - first) / 48000.0, 3.0) << "the rest did not play on the default device";
}

// Two devices of one model share a description: each is listed, the second numbered, and
// choosing that one plays on it, not on its twin.
TEST_F(PulseDaemon, TwinDevicesAreEachListedAndChosen) {
    std::vector<std::string> modules;
    for (const char* sink : {"mav_twin1", "mav_twin2"}) {
        const auto file = *dir / (std::string(sink) + ".module");
        ASSERT_EQ(run_shell(std::string("pactl load-module module-null-sink rate=48000 sink_name=") + sink +
                            " sink_properties=device.description=Twin > " + file.string()),
                  0);
        modules.push_back(slurp(file));
    }
    auto names = PulseBackend().device_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "Twin"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "Twin (2)"), 1);
    {
        Recorder first("mav_twin1", "twin1");
        Recorder second("mav_twin2", "twin2");
        AudioController controller;
        ASSERT_TRUE(controller.set_output_device(std::string("Twin (2)")));
        ASSERT_TRUE(controller.play_track(tone("twin.wav", 1.0)));
        std::vector<PlayerEvent> seen;
        ASSERT_NE(wait_for<event::TrackEnded>(controller, seen, int(mavelin::test::kPatience.count())), nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto on_first = first.stop();
        auto on_second = second.stop();
        auto [from, to] = audio::test::sounding_span(on_second, 2);
        EXPECT_GT(to, from + 24000) << "the second twin was not played on";
        EXPECT_EQ(audio::test::sounding_span(on_first, 2).second, 0u) << "the first twin was played on";
    }
    for (const auto& m : modules) run_shell("pactl unload-module " + m);
}

// One of two devices of one model is unplugged mid-track: its twin keeps its own name, and
// the sound goes to the default, not to the other headset. Numbered by their place in the
// server's list, the twin left behind took the unplugged one's name, the lost output was
// reopened on it, and a track chosen for "Pair (2)" went to the default with its device
// still there.
TEST_F(PulseDaemon, UnpluggedTwinLeavesItsNameAndItsSoundToNoOtherDevice) {
    std::vector<std::string> modules;
    auto load = [&](const char* sink) {
        const auto file = *dir / (std::string(sink) + ".module");
        EXPECT_EQ(run_shell(std::string("pactl load-module module-null-sink rate=48000 sink_name=") + sink +
                            " sink_properties=device.description=Pair > " + file.string()),
                  0);
        return slurp(file);
    };
    const std::string first_module = load("mav_pair1");
    modules.push_back(load("mav_pair2"));
    auto names = PulseBackend().device_names();
    ASSERT_EQ(std::count(names.begin(), names.end(), "Pair"), 1);
    ASSERT_EQ(std::count(names.begin(), names.end(), "Pair (2)"), 1);
    {
        Recorder twin("mav_pair2", "pair2");
        Recorder fallback("mav_a", "pair-fallback");
        AudioController controller;
        ASSERT_TRUE(controller.set_output_device(std::string("Pair")));
        ASSERT_TRUE(controller.play_track(tone("pair.wav", 6.0)));
        ASSERT_TRUE(mavelin::test::wait_until([&] { return controller.get_player_state().position >= 1.0; },
                                              std::chrono::seconds(30), std::chrono::milliseconds(20)))
            << "the track never started on the chosen device";
        ASSERT_EQ(run_shell("pactl unload-module " + first_module), 0);
        names = PulseBackend().device_names();
        EXPECT_EQ(std::count(names.begin(), names.end(), "Pair (2)"), 1) << "the twin left behind was renamed";
        EXPECT_EQ(std::count(names.begin(), names.end(), "Pair"), 0);
        std::vector<PlayerEvent> seen;
        ASSERT_NE(wait_for<event::TrackEnded>(controller, seen, 60000), nullptr);
        auto on_twin = twin.stop();
        auto on_default = fallback.stop();
        EXPECT_EQ(audio::test::sounding_span(on_twin, 2).second, 0u) << "the other headset took the sound";
        auto [from, to] = audio::test::sounding_span(on_default, 2);
        EXPECT_GT(double(to - from) / 48000.0, 2.0) << "the rest did not play on the default device";

        // Plugged in again, it is "Pair" once more and takes the next track.
        modules.push_back(load("mav_pair1"));
        Recorder back("mav_pair1", "pair1-back");
        seen.clear();
        ASSERT_TRUE(controller.play_track(tone("pair-back.wav", 1.0)));
        ASSERT_NE(wait_for<event::TrackEnded>(controller, seen, 60000), nullptr);
        auto on_back = back.stop();
        auto [bfrom, bto] = audio::test::sounding_span(on_back, 2);
        EXPECT_GT(bto, bfrom + 24000) << "the headset plugged in again was not played on";
    }
    for (const auto& m : modules) run_shell("pactl unload-module " + m);
}

// Surround devices list their speakers in their own order (here ALSA's, the rear pair
// before the centre); a stereo track still sounds on the front pair alone, its right
// channel on the right speaker, however many channels the device has. An interface that
// names no speakers, only numbered channels, gets the pair on its first two.
TEST_F(PulseDaemon, StereoReachesTheFrontSpeakersOfMultichannelDevices) {
    struct Case {
        const char* name;
        const char* map;
        int right;  // the front right speaker's channel in `map`
    };
    const Case cases[] = {
        {"quad", "front-left,front-right,rear-left,rear-right", 1},
        {"surround51", "front-left,front-right,rear-left,rear-right,front-center,lfe", 1},
        {"surround71", "front-left,front-right,rear-left,rear-right,front-center,lfe,side-left,side-right", 1},
        {"rightfirst", "front-right,front-left,front-center,lfe,rear-left,rear-right", 0},
        {"interface", "aux0,aux1,aux2,aux3,aux4,aux5,aux6,aux7,aux8,aux9", 1},
    };
    // One second of tone on the right channel only.
    std::vector<float> right_only(48000 * 2, 0.0f);
    for (std::size_t f = 0; f < 48000; ++f) right_only[2 * f + 1] = 0.5f * std::sin(2 * M_PI * 440.0 * double(f) / 48000.0);
    const auto track = *dir / "right_only.wav";
    mavelin::test::write_wav_samples(track, right_only, 48000, 2);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int channels = int(std::count(c.map, c.map + std::strlen(c.map), ',')) + 1;
        const auto module_file = *dir / (std::string(c.name) + ".module");
        ASSERT_EQ(run_shell("pactl load-module module-null-sink sink_name=mav_" + std::string(c.name) +
                            " rate=48000 channels=" + std::to_string(channels) + " channel_map=" + c.map +
                            " sink_properties=device.description=Mavelin_" + c.name + " > " + module_file.string()),
                  0);
        const std::string module = slurp(module_file);
        {
            Recorder rec("mav_" + std::string(c.name), c.name, c.map);
            AudioController controller;
            ASSERT_TRUE(controller.set_output_device("Mavelin_" + std::string(c.name)));
            ASSERT_TRUE(controller.set_volume(1.0f));
            ASSERT_TRUE(controller.play_track(track.string()));
            std::vector<PlayerEvent> seen;
            ASSERT_NE(wait_for<event::TrackEnded>(controller, seen, int(mavelin::test::kPatience.count())), nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            auto s = rec.stop();
            auto [first, last] = audio::test::sounding_span(s, channels, c.right);
            ASSERT_GT(last, first + 24000) << "the right channel did not reach the right speaker";
            EXPECT_GT(audio::test::rms(s, channels, c.right, first, last), 0.2);
            for (int ch = 0; ch < channels; ++ch) {
                if (ch != c.right) { EXPECT_LT(audio::test::rms(s, channels, ch, first, last), 1e-3) << "channel " << ch; }
            }
        }
        run_shell("pactl unload-module " + module);
    }
}

// Playing on the default device, the stream is moved to another sink (as the server does
// when the default changes); the sink it left then goes away. That is no loss of this
// output: the same stream plays on, not a new one after a rebuild.
TEST_F(PulseDaemon, RemovalOfASinkTheStreamHasLeftLeavesPlaybackAlone) {
    auto shell_out = [](const std::string& cmd) {
        const auto file = *dir / "shell_out";
        EXPECT_EQ(run_shell(cmd + " > " + file.string() + " 2>/dev/null"), 0) << cmd;
        return slurp(file);
    };
    const std::string left = shell_out("pactl load-module module-null-sink sink_name=mav_left rate=48000");
    const std::string kept = shell_out("pactl load-module module-null-sink sink_name=mav_kept rate=48000");
    ASSERT_EQ(run_shell("pactl set-default-sink mav_left"), 0);
    {
        AudioController controller;
        ASSERT_TRUE(controller.play_track(tone("moved.wav", 30.0)));
        auto our_input = [&] { return shell_out("pactl list short sink-inputs | cut -f1"); };
        ASSERT_TRUE(mavelin::test::wait_until([&] { return !our_input().empty(); }, mavelin::test::kPatience,
                                              std::chrono::milliseconds(50)));
        const std::string input = our_input();
        ASSERT_EQ(run_shell("pactl move-sink-input " + input + " mav_kept"), 0);
        const std::string kept_index = shell_out("pactl list short sinks | grep mav_kept | cut -f1");
        ASSERT_TRUE(mavelin::test::wait_until(
            [&] { return shell_out("pactl list short sink-inputs | cut -f2") == kept_index; },
            mavelin::test::kPatience, std::chrono::milliseconds(50)));
        ASSERT_EQ(run_shell("pactl unload-module " + left), 0);
        // A lost output is rebuilt within about a second of the engine's own clock.
        const double from = controller.get_player_state().position;
        ASSERT_TRUE(mavelin::test::wait_until([&] { return controller.get_player_state().position >= from + 2.5; },
                                              std::chrono::seconds(60), std::chrono::milliseconds(20)));
        EXPECT_EQ(our_input(), input) << "the output was rebuilt";
        EXPECT_TRUE(controller.get_player_state().is_playing);
        ASSERT_TRUE(controller.stop());
    }
    run_shell("pactl unload-module " + kept);
    run_shell("pactl set-default-sink mav_a");
}

// The default device is changed while a track plays on it, from speakers to an interface
// that names no speakers, only numbered channels, or back: the track goes on sounding on
// the new default, on its first two channels.
TEST_F(PulseDaemon, DefaultChangedBetweenSpeakersAndNumberedChannelsWhilePlayingSoundsThere) {
    const auto file = *dir / "iface.module";
    ASSERT_EQ(run_shell("pactl load-module module-null-sink sink_name=mav_iface rate=48000 channels=4 "
                        "channel_map=aux0,aux1,aux2,aux3 sink_properties=device.description=Mavelin_iface > " +
                        file.string()),
              0);
    const std::string module = slurp(file);
    struct Case {
        const char* from;
        const char* to;
        const char* map;  // the new default's
    } cases[] = {{"mav_a", "mav_iface", "aux0,aux1,aux2,aux3"}, {"mav_iface", "mav_a", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " to " + c.to);
        ASSERT_EQ(run_shell(std::string("pactl set-default-sink ") + c.from), 0);
        Recorder rec(c.to, std::string("moved-to-") + c.to, c.map);
        AudioController controller;
        ASSERT_TRUE(controller.play_track(tone("moving.wav", 6.0)));
        ASSERT_TRUE(mavelin::test::wait_until([&] { return controller.get_player_state().position >= 1.0; },
                                              std::chrono::seconds(30), std::chrono::milliseconds(20)));
        ASSERT_EQ(run_shell(std::string("pactl set-default-sink ") + c.to), 0);
        std::vector<PlayerEvent> seen;
        ASSERT_NE(wait_for<event::TrackEnded>(controller, seen, 60000), nullptr);
        auto s = rec.stop();
        const int channels = *c.map ? 4 : 2;
        auto [from, to] = audio::test::sounding_span(s, channels, 0);
        EXPECT_GT(double(to - from) / 48000.0, 2.0) << "the track fell silent on the new default";
    }
    run_shell("pactl set-default-sink mav_a");
    run_shell("pactl unload-module " + module);
}

// An idle program holds no playback stream, so the server may suspend the device; sound
// opens one, it goes again once the player has been idle for the idle time, and the next
// play opens a new one.
TEST_F(PulseDaemon, PlaybackStreamExistsOnlyWhileThereIsSoundToPlay) {
    auto shell_out = [](const std::string& cmd) {
        const auto file = *dir / "shell_out";
        EXPECT_EQ(run_shell(cmd + " > " + file.string() + " 2>/dev/null"), 0) << cmd;
        return slurp(file);
    };
    auto eventually = [](auto&& pred, int seconds) {
        return mavelin::test::wait_until(pred, std::chrono::seconds(seconds), std::chrono::milliseconds(50));
    };
    auto our_streams = [&] { return shell_out("pactl list short sink-inputs | wc -l"); };
    const std::string suspend = shell_out("pactl load-module module-suspend-on-idle timeout=1");
    ASSERT_FALSE(suspend.empty());

    AudioController controller(EngineDeps{std::make_shared<PulseBackend>(std::chrono::milliseconds(800)), {}, {}});
    // The engine opens its output at start: its connection to the server shows.
    EXPECT_TRUE(eventually([&] { return shell_out("pactl list clients").find("\"Mavelin\"") != std::string::npos; }, 20));
    EXPECT_EQ(our_streams(), "0");
    EXPECT_TRUE(eventually(
        [&] { return shell_out("pactl list short sinks | grep mav_a").find("SUSPENDED") != std::string::npos; }, 30))
        << "an idle program kept the device awake";

    Recorder rec("mav_a", "idle");
    std::vector<PlayerEvent> seen;
    // Long enough that the stream is still there when a slow `pactl` looks for it.
    const std::string first = tone("idle.wav", 5.0);
    for (const char* round : {"first play", "play after the stream closed"}) {
        seen.clear();
        ASSERT_TRUE(controller.play_track(first)) << round;
        EXPECT_TRUE(eventually([&] { return our_streams() == "1"; }, 10)) << round;
        ASSERT_NE(wait_for<event::TrackEnded>(controller, seen, 60000), nullptr) << round;
        ASSERT_TRUE(controller.stop());
        EXPECT_TRUE(eventually([&] { return our_streams() == "0"; }, 20)) << round << ": the stream stayed";
    }
    auto s = rec.stop();
    std::size_t sounding = 0;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) sounding += std::abs(s[i]) > 0.01f;
    EXPECT_GT(double(sounding) / 48000.0, 1.5) << "both plays are heard";
    run_shell("pactl unload-module " + suspend);
}

namespace {

// One mount's stream: MP3 with ICY blocks, or Ogg, where each file is a chain link with
// its own headers. `links` are the tagged files ezstream plays in turn, looped.
struct IcecastMount {
    std::string name;    // "/live.mp3"
    std::string format;  // ezstream's: "MP3" or "Ogg"
    std::vector<std::filesystem::path> links;
};

// An icecast2 server on 127.0.0.1 with one mount that ezstream fills; both end with the
// object.
class IcecastStation {
public:
    IcecastStation(const std::filesystem::path& dir, IcecastMount mount)
        : port_(mavelin::test::free_loopback_port()), mount_(std::move(mount)) {
        namespace fs = std::filesystem;
        // The server drops to nobody when started as root: its folder must be open to it.
        fs::create_directories(dir / "log");
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(dir / "log", fs::perms::all);
        const std::string owner =
            ::geteuid() == 0 ? "<changeowner><user>nobody</user><group>nogroup</group></changeowner>" : "";
        mavelin::test::write_file(
            dir / "icecast.xml",
            "<icecast><location>loopback</location><admin>test@localhost</admin>"
            "<limits><clients>10</clients><sources>2</sources><burst-size>65536</burst-size></limits>"
            "<authentication><source-password>hackme</source-password><admin-user>admin</admin-user>"
            "<admin-password>adminpw</admin-password></authentication><hostname>127.0.0.1</hostname>"
            "<listen-socket><port>" + std::to_string(port_) + "</port><bind-address>127.0.0.1</bind-address>"
            "</listen-socket><mount><mount-name>" + mount_.name + "</mount-name>"
            "<icy-metadata-interval>16000</icy-metadata-interval></mount>"
            "<paths><logdir>" + (dir / "log").string() + "</logdir><webroot>/usr/share/icecast2/web</webroot>"
            "<adminroot>/usr/share/icecast2/admin</adminroot></paths><logging><accesslog>access.log</accesslog>"
            "<errorlog>error.log</errorlog><loglevel>3</loglevel></logging>"
            "<security><chroot>0</chroot>" + owner + "</security></icecast>");
        std::string playlist;
        for (const auto& link : mount_.links) playlist += link.string() + "\n";
        mavelin::test::write_file(dir / "links.txt", playlist);
        const auto ez = dir / "ezstream.xml";
        mavelin::test::write_file(
            ez, "<ezstream><servers><server><protocol>HTTP</protocol><hostname>127.0.0.1</hostname><port>" +
                    std::to_string(port_) + "</port><password>hackme</password></server></servers>"
                    "<streams><stream><mountpoint>" + mount_.name + "</mountpoint><format>" + mount_.format + "</format>"
                    "<stream_name>Loop FM</stream_name><stream_genre>Jazz</stream_genre></stream></streams>"
                    "<intakes><intake><type>playlist</type><filename>" + (dir / "links.txt").string() +
                    "</filename><stream_once>No</stream_once></intake></intakes></ezstream>");
        fs::permissions(ez, fs::perms::owner_read | fs::perms::owner_write);  // ezstream refuses others' access
        server_ = std::make_unique<mavelin::test::ChildProcess>(
            std::vector<std::string>{"icecast2", "-c", (dir / "icecast.xml").string()});
        ok_ = wait_for_status(403, 404);  // listening, no source yet
        if (!ok_) return;
        source_ = std::make_unique<mavelin::test::ChildProcess>(std::vector<std::string>{"ezstream", "-c", ez.string()});
        ok_ = wait_for_status(200, 200);
    }

    bool ok() const noexcept { return ok_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + mount_.name; }

private:
    // Polls the mount until its answer's status is one of the two.
    bool wait_for_status(long a, long b) {
        auto client = net::builder().timeout(std::chrono::seconds(2)).build();
        return mavelin::test::wait_until([&] {
            long status = 0;
            try {
                net::Request r;
                r.url = url();
                client.send(
                    r, [&](const net::Response& head) { return status = head.status, false; },
                    [](std::string_view) { return false; });
            } catch (const std::exception&) {
                // not listening yet, or the body cut off after its head
            }
            return status == a || status == b;
        }, mavelin::test::kPatience, std::chrono::milliseconds(100));
    }

    int port_;
    IcecastMount mount_;
    bool ok_ = false;
    std::unique_ptr<mavelin::test::ChildProcess> server_, source_;
};

bool icecast_missing() {
    return run_shell("command -v icecast2 >/dev/null && command -v ezstream >/dev/null") != 0;
}

// Three seconds of tone as an MP3 tagged with `artist` and `title`, for a station to send.
std::filesystem::path tagged_tone_mp3(const std::filesystem::path& dir, const std::string& artist,
                                      const std::string& title) {
    mavelin::test::ToneSpec tone;
    tone.seconds = 3;
    const auto mp3 = dir / "tone.mp3";
    EXPECT_TRUE(mavelin::test::make_with_ffmpeg(mp3, tone,
                                                "-b:a 128k -metadata artist=" + artist + " -metadata title=" + title));
    return mp3;
}

}  // namespace

// A real station: icecast2 fed by ezstream, played into the null sink and recorded there;
// the title ezstream takes from the file's tags arrives as ICY metadata.
TEST_F(PulseDaemon, IcecastStationPlaysWithItsTitles) {
    if (icecast_missing()) GTEST_SKIP() << "icecast2 or ezstream missing";
    mavelin::test::TempDir station_dir;
    const auto mp3 = tagged_tone_mp3(station_dir.path(), "Artist", "Title");
    IcecastStation station(station_dir.path(), {"/live.mp3", "MP3", {mp3}});
    ASSERT_TRUE(station.ok()) << "the station did not come up";

    Recorder rec("mav_a", "radio");
    AudioController controller;
    ASSERT_TRUE(controller.set_volume(1.0f));
    ASSERT_TRUE(controller.play_radio_stream(station.url(), "Loop FM"));
    std::vector<PlayerEvent> seen;
    auto find = [&](auto pred, int ms) { return first_where(controller, seen, pred, ms) != nullptr; };
    EXPECT_TRUE(find(
        [](const PlayerEvent& e) {
            auto* s = std::get_if<event::RadioStatus>(&e);
            return s && s->state == "playing";
        },
        30000));
    EXPECT_TRUE(find(
        [](const PlayerEvent& e) {
            auto* m = std::get_if<event::IcyMetadata>(&e);
            return m && m->title == "Artist - Title" && m->station == "Loop FM" && m->genre == "Jazz";
        },
        30000));
    // A station's clock runs only while its sound comes.
    EXPECT_TRUE(find(
        [](const PlayerEvent& e) {
            auto* p = std::get_if<event::Position>(&e);
            return p && p->seconds >= 2.5;
        },
        30000));
    ASSERT_TRUE(controller.stop());
    auto s = rec.stop();
    for (auto& e : seen) {
        if (auto* st = std::get_if<event::RadioStatus>(&e)) {
            EXPECT_NE(st->state, "failed") << st->message.value_or("");
        }
    }
    auto [first, last] = audio::test::sounding_span(s, 2);
    EXPECT_GT(double(last - first) / 48000.0, 1.5) << "the station was not heard on the sink";
}

// An Ogg station on a real server: no ICY blocks, each song a new chain link whose comment
// header names it. Every song change reaches the player, in the order played.
TEST_F(PulseDaemon, IcecastOggStationAnnouncesEachSong) {
    if (icecast_missing()) GTEST_SKIP() << "icecast2 or ezstream missing";
    mavelin::test::TempDir station_dir;
    std::vector<std::filesystem::path> links;
    for (int i = 1; i <= 3; ++i) {
        mavelin::test::ToneSpec tone;
        tone.seconds = 2;
        tone.frequency = 220.0 * i;
        links.push_back(station_dir.path() / ("song" + std::to_string(i) + ".ogg"));
        ASSERT_TRUE(mavelin::test::make_with_ffmpeg(
            links.back(), tone,
            "-c:a libvorbis -metadata 'artist=Band " + std::to_string(i) + "' -metadata 'title=Song " +
                std::to_string(i) + "'"));
    }
    IcecastStation station(station_dir.path(), {"/live.ogg", "Ogg", links});
    ASSERT_TRUE(station.ok()) << "the station did not come up";

    AudioController controller;
    ASSERT_TRUE(controller.play_radio_stream(station.url(), "Loop FM"));
    // The titles in the order they arrive, a repeat of the last one dropped.
    std::vector<std::string> titles;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (titles.size() < 4 && std::chrono::steady_clock::now() < deadline) {
        for (auto& e : controller.drain_player_events()) {
            if (auto* st = std::get_if<event::RadioStatus>(&e)) { EXPECT_NE(st->state, "failed") << st->message.value_or(""); }
            auto* m = std::get_if<event::IcyMetadata>(&e);
            if (!m || (!titles.empty() && titles.back() == m->title)) continue;
            EXPECT_EQ(m->station, "Loop FM");
            titles.push_back(m->title);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(controller.stop());
    ASSERT_EQ(titles.size(), 4u) << "three song changes were not all announced";
    // Wherever the player joined, each change is to the next song of the loop.
    auto song = [](const std::string& t) { return t.empty() ? 0 : t.back() - '0'; };
    for (std::size_t i = 0; i < titles.size(); ++i) {
        EXPECT_EQ(titles[i], "Band " + std::to_string(song(titles[i])) + " - Song " + std::to_string(song(titles[i])));
        if (i > 0) { EXPECT_EQ(song(titles[i]), song(titles[i - 1]) % 3 + 1) << titles[i - 1] << " then " << titles[i]; }
    }
}

// A real server's playlist of a mount ("/live.mp3.m3u", an M3U that icecast2 writes itself):
// the address the user keeps is the playlist, and the station plays with its titles.
TEST_F(PulseDaemon, IcecastPlaylistAddressPlaysTheStation) {
    if (icecast_missing()) GTEST_SKIP() << "icecast2 or ezstream missing";
    mavelin::test::TempDir station_dir;
    const auto mp3 = tagged_tone_mp3(station_dir.path(), "Listed", "Song");
    IcecastStation station(station_dir.path(), {"/live.mp3", "MP3", {mp3}});
    ASSERT_TRUE(station.ok()) << "the station did not come up";

    AudioController controller;
    const std::string playlist = station.url() + ".m3u";
    ASSERT_TRUE(controller.play_radio_stream(playlist, "Loop FM"));
    std::vector<PlayerEvent> seen;
    auto find = [&](auto pred, int ms) { return first_where(controller, seen, pred, ms) != nullptr; };
    EXPECT_TRUE(find(
        [](const PlayerEvent& e) {
            auto* m = std::get_if<event::IcyMetadata>(&e);
            return m && m->title == "Listed - Song" && m->station == "Loop FM";
        },
        30000));
    EXPECT_TRUE(find(
        [](const PlayerEvent& e) {
            auto* s = std::get_if<event::RadioStatus>(&e);
            return s && (s->state == "playing" || s->state == "failed");
        },
        30000));
    ASSERT_TRUE(controller.stop());
    for (auto& e : seen)
        if (auto* st = std::get_if<event::RadioStatus>(&e)) {
            EXPECT_EQ(st->url, playlist);
            EXPECT_NE(st->state, "failed") << st->message.value_or("");
        }
}
