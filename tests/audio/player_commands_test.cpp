/*
 * Runs the player's named commands with JSON arguments against a real AudioController whose output
 * goes to a WavCaptureBackend. Every test but the last builds its own CommandRig, sends commands
 * through its call method, and checks the answers against the controller, the settings database or
 * the capture backend. The controller's values can be read as soon as a command has answered, but
 * stored settings and the playback position follow later, so those are polled. The last test needs
 * no rig and checks the arithmetic of effective_gain directly.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "audio/controller.hpp"
#include "audio/wav_capture_output.hpp"
#include "settings/settings_database.hpp"
#include "support/audio_fixtures.hpp"
#include "support/wait_until.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

using namespace mavelin;
using namespace mavelin::audio;

namespace {

// Member order matters: dir is declared first and so destroyed last, after the app, the controller
// and the database that were set up on top of it.
struct CommandRig {
    mavelin::test::TempDir dir;
    mavelin::test::TestApp app;
    std::shared_ptr<AudioController> controller;
    std::shared_ptr<settings::SettingsDatabase> settings;

    std::shared_ptr<WavCaptureBackend> backend;

    explicit CommandRig(std::vector<std::string> devices = {"WAV capture"}) {
        EngineDeps deps;
        // The rig keeps its own pointer to the backend, so a test can still count the captures
        // after deps has been moved into the controller.
        backend = std::make_shared<WavCaptureBackend>(dir.path(), OutputFormat{48000, 2}, std::move(devices));
        deps.backend = backend;
        controller = std::make_shared<AudioController>(std::move(deps));
        settings = std::make_shared<settings::SettingsDatabase>(settings::SettingsDatabase::open(dir.path()));
        // The app shares these two objects with the rig, so what a command changes through the app
        // can be read back directly from controller and settings.
        app.state().manage(controller);
        app.state().manage(settings);
    }
    mavelin::test::Answer call(const std::string& name, json args = json::object()) {
        return mavelin::test::invoke(app, name, std::move(args));
    }
    // The blocking pool writes the setting after the answer.
    std::optional<std::string> setting_eventually(const std::string& key, const std::string& want) {
        // Keeps the last value read, so after a timeout the caller's comparison fails showing what
        // was really stored, or nullopt if the key never appeared.
        std::optional<std::string> v;
        mavelin::test::wait_until([&] { return (v = settings->get(key)) == want; });
        return v;
    }
};

}  // namespace

TEST(PlayerCommands, StateAndTransport) {
    CommandRig rig;
    auto a = rig.call("get_player_state");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, R"({"is_playing":false,"position":0.0,"duration":0.0,"volume":1.0,"current_track":null})");
    // Out-of-range numbers are accepted and limited rather than refused: 3.5 becomes 2.0 here, and
    // the seek to -3 below leaves the position at 0.0.
    EXPECT_TRUE(rig.call("set_volume", {{"volume", 3.5}}).ok);
    EXPECT_EQ(rig.controller->get_player_state().volume, 2.0f);
    EXPECT_TRUE(rig.call("seek", {{"position", -3}}).ok);
    EXPECT_EQ(rig.controller->get_player_state().position, 0.0);
    EXPECT_TRUE(rig.call("set_balance", {{"balance", 4}}).ok);

    // A missing file is an error that repeats the full path, and the failed call must not leave a
    // current track behind.
    auto missing = rig.call("play_track", {{"path", (rig.dir / "nope.mp3").string()}});
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.error(), "Datei nicht gefunden: " + (rig.dir / "nope.mp3").string());
    EXPECT_FALSE(rig.controller->get_player_state().current_track);

    // The answer is built from the request: the title is the given station name, artist and genre
    // are fixed texts, and the duration is null because a stream has none. The command succeeds
    // without any station data coming from that address.
    auto radio = rig.call("play_radio_stream", {{"url", "http://127.0.0.1:9/x"}, {"stationName", "Test FM"}});
    ASSERT_TRUE(radio.ok) << radio.text;
    auto v = radio.value();
    EXPECT_EQ(v["path"], "http://127.0.0.1:9/x");
    EXPECT_EQ(v["title"], "Test FM");
    EXPECT_EQ(v["artist"], "Internet Radio");
    EXPECT_EQ(v["genre"], "Radio");
    EXPECT_TRUE(v["duration"].is_null());
    EXPECT_TRUE(rig.call("stop").ok);
    EXPECT_FALSE(rig.controller->get_player_state().current_track);
}

// A seek or a resume with nothing loaded (before any play, or after a stop) starts nothing
// and leaves the state as it was: neither a position in nothing, which the Remote API
// reads as paused, nor a moment of playing nothing.
TEST(PlayerCommands, SeekAndResumeWithNothingLoadedLeaveTheStateAlone) {
    constexpr auto idle = R"({"is_playing":false,"position":0.0,"duration":0.0,"volume":1.0,"current_track":null})";
    // Each pass builds a new rig, so the "before any play" case really starts from a controller
    // that has never had a track.
    for (const bool after_a_play : {false, true}) {
        SCOPED_TRACE(after_a_play ? "after a stop" : "before any play");
        CommandRig rig;
        if (after_a_play) {
            auto track = rig.dir / "t.wav";
            mavelin::test::ToneSpec tone;
            tone.seconds = 5;
            mavelin::test::write_wav(track, tone);
            ASSERT_TRUE(rig.call("play_track", {{"path", track.string()}}).ok);
            // Waiting for the position to pass 0.1 proves that playback was under way, so the stop
            // has a real position and track to clear. The 5 second tone leaves ample time for
            // that.
            ASSERT_TRUE(
                mavelin::test::wait_until([&] { return rig.controller->get_player_state().position > 0.1; }));
            ASSERT_TRUE(rig.call("stop").ok);
        }
        ASSERT_TRUE(rig.call("seek", {{"position", 42}}).ok);
        EXPECT_EQ(rig.call("get_player_state").text, idle);
        ASSERT_TRUE(rig.call("resume").ok);
        EXPECT_EQ(rig.call("get_player_state").text, idle);
        // Once the engine has had both, too.
        auto reply = std::make_shared<mavelin::Channel<PlayerState>>();
        // The calls above may answer before the engine has handled them. GetState is posted after
        // the seek and the resume, so its reply shows that the engine has got past both, and the
        // state is then compared once more.
        ASSERT_TRUE(rig.controller->post(cmd::GetState{reply}));
        ASSERT_TRUE(reply->receive_for(mavelin::test::kPatience));
        EXPECT_EQ(rig.call("get_player_state").text, idle);
    }
}

TEST(PlayerCommands, Equaliser) {
    CommandRig rig;
    // A band must be a whole number and a gain a JSON number, so 2.5 and the string "3" are both
    // refused. The error names the offending argument in backticks, and band 2 keeps its 0.0.
    auto bad_band = rig.call("set_eq_band", {{"band", 2.5}, {"gain", 3}});
    ASSERT_FALSE(bad_band.ok);
    EXPECT_NE(bad_band.error().find("`band`"), std::string::npos) << bad_band.error();
    auto bad_gain = rig.call("set_eq_band", {{"band", 2}, {"gain", "3"}});
    ASSERT_FALSE(bad_gain.ok);
    EXPECT_NE(bad_gain.error().find("`gain`"), std::string::npos) << bad_gain.error();
    EXPECT_EQ(rig.controller->get_eq_settings().bands[2], 0.0f);

    // Preset names are case-sensitive. An unknown name is not a command error: the call succeeds
    // and answers false.
    EXPECT_EQ(rig.call("load_eq_preset", {{"presetName", "rock"}}).text, "false");
    EXPECT_EQ(rig.call("load_eq_preset", {{"presetName", "Rock"}}).text, "true");
    EXPECT_TRUE(rig.call("set_eq_preamp", {{"preamp", 2.5}}).ok);
    auto s = rig.call("get_eq_settings");
    // The first 71 characters end just after the eighth band value, so the later bands are not
    // compared. The preamp was set after the preset was loaded, hence 2.5 next to the bands of
    // Rock.
    EXPECT_EQ(s.text.substr(0, 71), R"({"enabled":true,"preamp":2.5,"bands":[4.0,3.0,1.0,-1.0,-2.0,1.0,3.0,4.0)");
    EXPECT_EQ(rig.call("get_eq_presets").value().size(), 10u);
}

TEST(PlayerCommands, ReplayGainCrossfadeAndDevice) {
    CommandRig rig;
    // Mode names are matched without regard to case, and an unknown one such as "loud" switches
    // the mode to Off instead of failing.
    EXPECT_TRUE(rig.call("set_replaygain_mode", {{"mode", "ALBUM"}}).ok);
    EXPECT_EQ(rig.controller->replaygain_settings().mode, ReplayGainMode::Album);
    EXPECT_TRUE(rig.call("set_replaygain_mode", {{"mode", "loud"}}).ok);
    EXPECT_EQ(rig.controller->replaygain_settings().mode, ReplayGainMode::Off);
    // Both numbers are limited on the way in: the preamp of 15 becomes 12, and the fallback of 3
    // becomes 0. The command's own answer reports the mode alone, so the numbers are read from the
    // controller.
    EXPECT_TRUE(rig.call("set_replaygain_settings", {{"mode", "track"}, {"preamp", 15}, {"fallback", 3}}).ok);
    auto rg = rig.controller->replaygain_settings();
    EXPECT_EQ(rg.mode, ReplayGainMode::Track);
    EXPECT_EQ(rg.preamp, 12.0);
    EXPECT_EQ(rg.fallback, 0.0);
    EXPECT_EQ(rig.call("get_replaygain_settings").text, R"({"mode":"track"})");

    // The controller limits the crossfade to 12 seconds, while the database keeps the value as it
    // was asked for, "20".
    EXPECT_TRUE(rig.call("set_crossfade", {{"seconds", 20}}).ok);
    EXPECT_EQ(rig.controller->crossfade_secs(), 12.0);
    EXPECT_EQ(rig.setting_eventually("audio.crossfade_secs", "20"), "20");
    EXPECT_TRUE(rig.call("set_crossfade", {{"seconds", 2.5}}).ok);
    EXPECT_EQ(rig.setting_eventually("audio.crossfade_secs", "2.5"), "2.5");

    EXPECT_TRUE(rig.call("set_audio_device", {{"name", "   "}}).ok);
    EXPECT_EQ(rig.setting_eventually("audio.output_device", "   "), "   ");
}

// Quick calls store their values in call order: the write of a device name posted after a
// burst of crossfade changes lands last, and by then the last crossfade value stands.
TEST(PlayerCommands, QuickSettingsWritesEndOnTheLastValue) {
    CommandRig rig;
    // The burst cycles through 0.5 to 12.5 in whole steps, so it never produces 7.25 and a stale
    // write left at the end would be noticed.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(rig.call("set_crossfade", {{"seconds", i % 13 + 0.5}}).ok);
    ASSERT_TRUE(rig.call("set_crossfade", {{"seconds", 7.25}}).ok);
    ASSERT_TRUE(rig.call("set_audio_device", {{"name", "after the burst"}}).ok);
    ASSERT_EQ(rig.setting_eventually("audio.output_device", "after the burst"), "after the burst");
    // Read once, without polling: the device name has already landed, so every crossfade write
    // posted before it must have landed too.
    EXPECT_EQ(rig.settings->get("audio.crossfade_secs"), std::optional<std::string>("7.25"));
}

// A name of only Unicode white space (here a no-break space) is the default output, even
// where a device of that very name exists; the next track plays on without a switch.
TEST(PlayerCommands, BlankDeviceNameSelectsTheDefault) {
    // These two bytes are the no-break space U+00A0 in UTF-8, which a trim of ASCII white space
    // alone would leave in place.
    const std::string nbsp = "\xc2\xa0";
    CommandRig rig({"WAV capture", nbsp});
    auto track = rig.dir / "t.wav";
    mavelin::test::ToneSpec tone;
    tone.seconds = 1;
    mavelin::test::write_wav(track, tone);
    EXPECT_TRUE(rig.call("set_audio_device", {{"name", nbsp}}).ok);
    ASSERT_TRUE(rig.call("play_track", {{"path", track.string()}}).ok);
    ASSERT_TRUE(mavelin::test::wait_until([&] { return rig.controller->get_player_state().position > 0.1; }));
    EXPECT_EQ(rig.backend->captures().size(), 1u);  // the output opened at start, no other
    // The name is stored as given, although it selected the default output.
    EXPECT_EQ(rig.setting_eventually("audio.output_device", nbsp), nbsp);
}

// A file that is gone (or whose folder is) is refused by name while the playing track
// plays on, untouched.
TEST(PlayerCommands, MissingFileLeavesThePlayingTrack) {
    CommandRig rig;
    auto track = rig.dir / "t.wav";
    // Long enough that the track cannot simply run out during the checks below.
    mavelin::test::ToneSpec tone;
    tone.seconds = 20;
    mavelin::test::write_wav(track, tone);
    ASSERT_TRUE(rig.call("play_track", {{"path", track.string()}}).ok);
    auto position_beyond = [&](double seconds) {
        return mavelin::test::wait_until([&] { return rig.controller->get_player_state().position > seconds; });
    };
    ASSERT_TRUE(position_beyond(0.1));

    // Three ways to be missing: no such file in an existing folder, a "folder" that is really the
    // playing WAV file, and a folder that does not exist.
    for (const auto& gone : {(rig.dir / "gone.flac").string(), (rig.dir / "t.wav" / "in a file.mp3").string(),
                             (rig.dir / "no folder" / "x.mp3").string()}) {
        auto r = rig.call("play_track", {{"path", gone}});
        ASSERT_FALSE(r.ok) << gone;
        EXPECT_EQ(r.error(), "Datei nicht gefunden: " + gone);
        auto state = rig.controller->get_player_state();
        ASSERT_TRUE(state.current_track);
        EXPECT_EQ(state.current_track->path, track.string());
        EXPECT_TRUE(state.is_playing);
    }
    const double before = rig.controller->get_player_state().position;
    // is_playing alone could stay true over a stalled output, so the position has to move on by
    // another 0.2 seconds.
    EXPECT_TRUE(position_beyond(before + 0.2)) << "the playing track stopped";
}

TEST(PlayerCommands, EffectiveGain) {
    ReplayGainSettings off;
    // The volume is not used as a linear factor. The expected values fit its square up to 1 (0.5
    // gives 0.25) and 8 to the power of volume minus 1 above it (2.0 gives 8). A negative volume
    // gives silence, not its square.
    EXPECT_FLOAT_EQ(effective_gain(2.0f, std::nullopt, off), 8.0f);
    EXPECT_FLOAT_EQ(effective_gain(0.5f, std::nullopt, off), 0.25f);
    EXPECT_EQ(effective_gain(-1.0f, std::nullopt, off), 0.0f);
    ReplayGainSettings track{ReplayGainMode::Track, 0, 0};
    ReplayGainInfo rg;
    rg.track_gain = -6;
    rg.track_peak = 0.9;
    rg.from_tags = true;
    // Volume 1.5 gives 8 to the power 0.5, or 2.8284; -6 dB is a factor of 0.50119; the product is
    // 1.4176.
    EXPECT_NEAR(effective_gain(1.5f, rg, track), 1.4176, 1e-3);
    ReplayGainInfo album_only;
    album_only.album_gain = -6;
    // In track mode an album gain is not borrowed, which would give 0.501. The fallback of 0 dB
    // applies, so the gain stays 1.
    EXPECT_NEAR(effective_gain(1.0f, album_only, track), 1.0, 1e-6);
    ReplayGainSettings fallback{ReplayGainMode::Album, 12, -6};
    // The fallback of -6 dB is used as it is, giving 0.50119. Adding the preamp of 12 dB would
    // give about 1.995.
    EXPECT_NEAR(effective_gain(1.0f, std::nullopt, fallback), 0.50119, 1e-4);
    ReplayGainInfo loud;
    loud.track_gain = 40;
    // 40 dB plus the 12 dB preamp on top of a volume factor of 8 would come to over 3000, so this
    // shows the upper limit of 10.
    EXPECT_EQ(effective_gain(2.0f, loud, ReplayGainSettings{ReplayGainMode::Track, 12, 0}), 10.0f);
}
