#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "audio/engine.hpp"
#include "audio/icy_metadata.hpp"
#include "audio/metadata.hpp"
#include "audio/peer_tracks.hpp"
#include "core/credential_free_path.hpp"
#include "core/os_error.hpp"
#include "engine_fixture.hpp"
#include "sources/source_reference.hpp"
#include "support/failing_reads.hpp"
#include "support/loopback_server.hpp"
#include "support/memory_peer_track.hpp"

using namespace mavelin::audio;
using mavelin::audio::test::EngineRig;
using mavelin::audio::test::longest_silence;
using mavelin::audio::test::rms;
using mavelin::audio::test::sounding_span;

TEST(Engine, TwoSecondFileEndsWithTrackEnded) {
    EngineRig rig;
    auto path = rig.tone("two.wav", 2.0);
    ASSERT_TRUE(rig.controller->play_track(path));
    EXPECT_TRUE(rig.controller->get_player_state().is_playing);
    ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
    EXPECT_EQ(rig.count<event::PlayFailed>(), 0u);
    EXPECT_GE(rig.count<event::Position>(), 4u);
    auto st = rig.controller->get_player_state();
    EXPECT_FALSE(st.is_playing);
    EXPECT_NEAR(st.duration, 2.0, 0.01);
    EXPECT_EQ(st.position, st.duration);
}

// A track whose disk or share goes away while it plays: its reads end long before its end
// and its file is no longer there. That is no end of the track (the player would count it
// as heard to its end and go on as after one) but a failure that names the file.
TEST(Engine, ATrackCutOffByItsDiskGoingAwayIsAFailureNotAnEnd) {
    EngineRig rig;
    auto path = rig.tone("away.wav", 12.0);
    ASSERT_TRUE(rig.controller->play_track(path));
    // Past the first seconds after the output opened, where a dry sink means the device.
    ASSERT_NE(rig.wait_for<event::Position>([](auto& p) { return p.seconds >= 4.5; }), nullptr);
    // What a drive pulled out leaves the reader: no more data, and no file at the path.
    std::filesystem::resize_file(path, 44 + 44100 * 2 * 6);
    std::filesystem::rename(path, rig.dir / "elsewhere.wav");
    auto* failed = rig.wait_for<event::PlayFailed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->path, path);
    EXPECT_EQ(failed->message, "Datei nicht gefunden: " + path);
    EXPECT_EQ(rig.count<event::TrackEnded>(), 0u);
    EXPECT_FALSE(rig.controller->get_player_state().is_playing);
    EXPECT_LT(rig.controller->get_player_state().position, 11.0);
}

// A track whose reading fails part-way while its file is still there (a USB stick that
// stops answering, a paired device gone quiet mid-transfer, a media server failing the
// next piece) did not play to its end: the player would count it as heard through and go
// on in silence. It fails with the cause, where it stopped.
TEST(Engine, ATrackWhoseReadingFailsPartWayIsAFailureWithItsCause) {
    constexpr double kSeconds = 12.0;
    constexpr std::uint64_t kBreak = 44 + 176400 * 7;  // 7 s into a 16-bit stereo file
    constexpr std::uint64_t kSecondPiece = 1024 * 1024;  // where a server's second piece starts
    enum class From { Disk, Device, Server };
    struct Case {
        From from;
        std::string cause;
    };
    for (const Case& c : {Case{From::Disk, mavelin::os_error_text(EIO)}, Case{From::Device, "Gerät antwortet nicht"},
                          Case{From::Server, "HTTP 500 Internal Server Error"}}) {
        SCOPED_TRACE(static_cast<int>(c.from));
        EngineRig rig;
        const std::string file = rig.tone("cut.wav", kSeconds);
        std::string bytes;
        {
            std::ifstream in(file, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        std::string path = file;
        std::optional<mavelin::test::FailingReads> failing;
        std::optional<mavelin::test::LoopbackServer> server;
        auto client = std::make_shared<mavelin::test::MemoryPeerClient>();
        switch (c.from) {
        case From::Disk: failing.emplace(file, kBreak); break;
        case From::Device:
            client->bytes = bytes;
            client->breaks_at = kBreak;
            set_peer_track_client(client);
            path = "peer://dev/%2Fm%2Fcut.wav";
            break;
        case From::Server:
            // Serves its pieces, but fails the second one.
            server.emplace([&](const mavelin::test::HttpExchange& ex, mavelin::test::LoopbackServer&) {
                const std::string range = ex.headers.count("range") ? ex.headers.at("range") : "bytes=0-";
                std::uint64_t a = 0, b = 0;
                const char* at = std::from_chars(range.data() + 6, range.data() + range.size(), a).ptr + 1;
                std::from_chars(at, range.data() + range.size(), b);
                if (a == kSecondPiece) return mavelin::test::ServedReply{500, {}, "down"};
                if (a >= bytes.size())
                    return mavelin::test::ServedReply{416, {{"Content-Range", "bytes */" + std::to_string(bytes.size())}}, ""};
                b = std::min<std::uint64_t>(b, bytes.size() - 1);
                return mavelin::test::ServedReply{
                    206,
                    {{"Content-Type", "audio/wav"},
                     {"Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" +
                                           std::to_string(bytes.size())}},
                    bytes.substr(a, b - a + 1)};
            });
            mavelin::sources::set_source_address_resolver(
                [&](const mavelin::sources::SourceReference&) { return server->url("/rest/stream?id=1"); });
            path = mavelin::source_reference("subsonic", "1");
            break;
        }
        ASSERT_TRUE(rig.controller->play_track(path));
        auto* failed = rig.wait_for<event::PlayFailed>();
        set_peer_track_client(nullptr);
        mavelin::sources::set_source_address_resolver(nullptr);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->path, path);
        EXPECT_EQ(failed->message, "Lesen mitten im Titel abgebrochen: " + c.cause);
        EXPECT_EQ(rig.count<event::TrackEnded>(), 0u);
        const auto st = rig.controller->get_player_state();
        EXPECT_FALSE(st.is_playing);
        EXPECT_GT(st.position, 5.0);
        EXPECT_LT(st.position, 9.0);
    }
}

// The formats the quillet library decodes tell a read that fails part-way (a disk or share
// that stops answering while the file stays listed) from the end of the track as the
// others do: the first fails with the cause where the sound stopped, the second ends.
TEST(Engine, AQuilletTrackWhoseReadingFailsPartWayFailsWithItsCauseAndOneReadThroughEnds) {
    struct Case {
        const char* ext;
        const char* extra;
        int rate;
    };
    for (const Case& c : {Case{"opus", "-c:a libopus -b:a 256k", 48000}, Case{"wma", "-c:a wmav2 -b:a 192k", 44100}}) {
        SCOPED_TRACE(c.ext);
        EngineRig rig;
        const auto cut = rig.dir / (std::string("cut.") + c.ext);
        const auto whole = rig.dir / (std::string("whole.") + c.ext);
        ASSERT_TRUE(mavelin::test::make_with_ffmpeg(cut, {.seconds = 5.0, .sample_rate = c.rate}, c.extra));
        ASSERT_TRUE(mavelin::test::make_with_ffmpeg(whole, {.seconds = 1.5, .sample_rate = c.rate}, c.extra));

        ASSERT_TRUE(rig.controller->play_track(cut.string()));
        ASSERT_NE(rig.wait_for<event::Position>([](auto& p) { return p.seconds >= 1.0; }), nullptr);
        {
            mavelin::test::FailingReads pulled(cut, 0);
            auto* failed = rig.wait_for<event::PlayFailed>();
            ASSERT_NE(failed, nullptr);
            EXPECT_EQ(failed->path, cut.string());
            EXPECT_EQ(failed->message, "Lesen mitten im Titel abgebrochen: " + mavelin::os_error_text(EIO));
        }
        EXPECT_EQ(rig.count<event::TrackEnded>(), 0u);
        auto st = rig.controller->get_player_state();
        EXPECT_FALSE(st.is_playing);
        EXPECT_GT(st.position, 0.5);
        EXPECT_LT(st.position, 4.5);

        ASSERT_TRUE(rig.controller->play_track(whole.string()));
        ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
        EXPECT_EQ(rig.count<event::PlayFailed>(), 1u);
        st = rig.controller->get_player_state();
        EXPECT_FALSE(st.is_playing);
        EXPECT_EQ(st.position, st.duration);
    }
}

// A file that plays for less than half a second is a damaged one only when it held less
// than it said: a click or a jingle of a third of a second that sounds to its end is heard
// through, and the list goes on from it as from any other track.
TEST(Engine, ShortFilesEndAsHeardThrough) {
    for (double seconds : {0.3, 0.05}) {
        SCOPED_TRACE(seconds);
        EngineRig rig;
        auto path = rig.tone("short.wav", seconds);
        ASSERT_TRUE(rig.controller->play_track(path));
        ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
        EXPECT_EQ(rig.count<event::PlayFailed>(), 0u);
        EXPECT_FALSE(rig.controller->get_player_state().is_playing);
    }
}

TEST(Engine, FileWithoutSamplesIsReportedAsCorrupt) {
    EngineRig rig;
    auto path = rig.tone("empty.wav", 0.0);
    ASSERT_TRUE(rig.controller->play_track(path));
    auto* failed = rig.wait_for<event::PlayFailed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->path, path);
    std::smatch m;
    static const std::regex text(
        "Track produced no audible audio \\(only (\\d+) ms played\\) — file likely empty or corrupt");
    ASSERT_TRUE(std::regex_match(failed->message, m, text)) << failed->message;
    EXPECT_LT(std::stoi(m[1]), 500);
    EXPECT_EQ(rig.count<event::TrackEnded>(), 0u);
}

TEST(Engine, ResumeNearTheEndIsNotACorruptFile) {
    // The clock restarts at the resume, 0.2 s before the end: the track's own played
    // time decides, so this is a normal end.
    EngineRig rig;
    auto path = rig.tone("resume.wav", 1.5);
    ASSERT_TRUE(rig.controller->play_track(path));
    ASSERT_NE(rig.wait_for<event::Position>([](auto& p) { return p.seconds >= 1.2; }), nullptr);
    ASSERT_TRUE(rig.controller->pause());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(rig.controller->resume());
    ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
    EXPECT_EQ(rig.count<event::PlayFailed>(), 0u);
}

TEST(Engine, DamagedSamplesOfAFloatFileDoNotSilenceTheRest) {
    // A 32-bit float WAV with two bad samples early on: NaN and infinity, or the finite
    // values near the float limit that random bits in a damaged stretch decode to. The
    // equaliser's filters would carry them (or their overflow) into every later sample.
    struct Case {
        const char* name;
        float first, second;
    } cases[] = {{"non-finite", std::nanf(""), INFINITY}, {"near the float limit", 3e38f, -1e30f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRig rig;
        ASSERT_TRUE(rig.controller->load_eq_preset("Rock"));
        std::vector<float> samples(2 * 44100);
        for (std::size_t f = 0; f < 44100; ++f)
            samples[2 * f] = samples[2 * f + 1] = 0.5f * float(std::sin(2 * M_PI * 440.0 * double(f) / 44100.0));
        samples[2 * 1000] = c.first;
        samples[2 * 2000 + 1] = c.second;
        const auto path = rig.dir / "float.wav";
        mavelin::test::write_wav_samples(path, samples, 44100, 2, /*float32=*/true);
        ASSERT_TRUE(rig.controller->play_track(path.string()));
        ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
        auto s = rig.capture();
        ASSERT_EQ(std::count_if(s.begin(), s.end(), [](float x) { return !std::isfinite(x); }), 0) << s.size();
        auto [first, last] = sounding_span(s, 2);
        EXPECT_NEAR(double(last - first) / 48000.0, 1.0, 0.02);
        // The second half sounds as the tone does ("Rock" cuts 440 Hz by about 2 dB).
        const std::size_t mid = (first + last) / 2;
        const double level = rms(s, 2, 1, mid - 12000, mid + 12000) / (0.5 / std::sqrt(2.0) * 0.70711);
        EXPECT_GT(level, 0.7);
        EXPECT_LT(level, 1.0);
    }
}

TEST(Engine, BalanceLeftAndHalfVolume) {
    EngineRig rig;
    auto path = rig.tone("level.wav", 1.5, 440, 44100);  // amplitude 0.5, resampled to 48 kHz
    ASSERT_TRUE(rig.controller->set_balance(-1));
    ASSERT_TRUE(rig.controller->set_volume(0.5f));
    ASSERT_TRUE(rig.controller->play_track(path));
    ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
    auto s = rig.capture();
    auto [first, last] = sounding_span(s, 2);
    ASSERT_GT(last, first + 48000);
    const double input_rms = 0.5 / std::sqrt(2.0);
    const std::size_t mid = (first + last) / 2;
    EXPECT_NEAR(rms(s, 2, 0, mid - 12000, mid + 12000) / input_rms, 0.25, 0.01);
    EXPECT_LT(rms(s, 2, 1, first, last), 1e-6);  // right channel silent
}

TEST(Engine, SurroundFileKeepsItsCentreOnAStereoOutput) {
    // A 5.1 FLAC whose only sound is in the centre channel, as the voice of a surround mix.
    EngineRig rig;
    const auto path = rig.dir / "centre.flac";
    ASSERT_TRUE(mavelin::test::make_with_ffmpeg(path, mavelin::test::ToneSpec{.seconds = 1.0, .channels = 6},
                                                "-af 'pan=5.1|FC=c0'"));
    ASSERT_TRUE(rig.controller->play_track(path.string()));
    ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
    auto s = rig.capture();
    auto [first, last] = sounding_span(s, 2);
    ASSERT_GT(last, first + 24000);
    const std::size_t mid = (first + last) / 2;
    const double left = rms(s, 2, 0, mid - 12000, mid + 12000);
    const double right = rms(s, 2, 1, mid - 12000, mid + 12000);
    EXPECT_GT(left, 0.01);
    EXPECT_NEAR(right / left, 1.0, 0.01);
}

// Plays `a` with `b` queued: b follows as a change, then ends, and no play failed.
void play_and_expect_queued_to_follow(EngineRig& rig, const std::string& a, const std::string& b) {
    ASSERT_TRUE(rig.controller->play_track(a));
    ASSERT_TRUE(rig.controller->queue_next_track(b));
    auto* changed = rig.wait_for<event::GaplessTrackChanged>();
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->track.path, b);
    ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
    EXPECT_EQ(rig.count<event::PlayFailed>(), 0u);
    EXPECT_EQ(rig.controller->get_player_state().current_track->path, b);
}

// The next track's tags, read when it was queued, cannot be read at its start (the file was
// moved away meanwhile, a paired device went out of reach). It plays all the same, so it is
// the one reported, with the length known at the queueing: left on the track before, the
// windows showed that one with its clock running past its end.
TEST(Engine, QueuedTrackWhoseTagsAreGoneAtItsStartIsStillTheOneReported) {
    for (const double crossfade : {0.0, 1.0}) {
        SCOPED_TRACE(crossfade > 0 ? "crossfaded" : "gapless");
        std::atomic<int> reads_of_b{0};
        std::string b;
        TrackReader reader;
        reader.metadata = [&](std::string_view path) -> mavelin::Result<TrackMetadata> {
            if (path == b && reads_of_b++ > 0) return mavelin::fail("open: No such file or directory");
            return get_metadata(path);
        };
        EngineRig rig({48000, 2}, {"WAV capture"}, {}, reader);
        ASSERT_TRUE(rig.controller->set_crossfade_secs(crossfade));
        auto a = rig.tone("a.wav", 2.0, 440);
        b = rig.tone("b.wav", 2.0, 660);
        play_and_expect_queued_to_follow(rig, a, b);
        EXPECT_EQ(reads_of_b.load(), 2) << "the start of b did not read its tags again";
        EXPECT_NEAR(rig.controller->get_player_state().duration, 2.0, 0.01);
    }
}

// A track chosen, or the player stopped, just as the next track takes over (its tags read
// from a slow share or a paired device keep the engine there): the state names what plays
// afterwards, not the track the change announced a moment before.
TEST(Engine, PlayOrStopDuringATrackChangeKeepsItsTrack) {
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stop" : "play");
        std::string b;
        std::atomic<bool> entered{false}, release{false};
        const auto test_thread = std::this_thread::get_id();
        TrackReader reader;
        reader.metadata = [&](std::string_view p) -> mavelin::Result<TrackMetadata> {
            if (p == b && std::this_thread::get_id() != test_thread) {
                entered = true;
                mavelin::test::wait_until([&] { return release.load(); });
            }
            return get_metadata(p);
        };
        EngineRig rig({48000, 2}, {"WAV capture"}, {}, reader);
        auto a = rig.tone("a.wav", 1.0);
        b = rig.tone("b.wav", 3.0);
        auto c = rig.tone("c.wav", 2.0, 880);
        ASSERT_TRUE(rig.controller->play_track(a));
        ASSERT_TRUE(rig.controller->queue_next_track(b));
        ASSERT_TRUE(mavelin::test::wait_until([&] { return entered.load(); }));
        if (stop) {
            ASSERT_TRUE(rig.controller->stop());
        } else {
            ASSERT_TRUE(rig.controller->play_track(c));
        }
        release = true;
        ASSERT_TRUE(rig.settled());
        const auto st = rig.controller->get_player_state();
        if (stop) {
            EXPECT_FALSE(st.current_track);
            EXPECT_EQ(st.duration, 0.0);
            EXPECT_FALSE(st.is_playing);
        } else {
            ASSERT_TRUE(st.current_track);
            EXPECT_EQ(st.current_track->path, c);
            EXPECT_NEAR(st.duration, 2.0, 0.01);
            EXPECT_TRUE(st.is_playing);
        }
    }
}

TEST(Engine, QueuedTrackFollowsWithoutGap) {
    EngineRig rig;
    auto a = rig.tone("a.wav", 1.0, 440);
    auto b = rig.tone("b.wav", 1.0, 660);
    ASSERT_NO_FATAL_FAILURE(play_and_expect_queued_to_follow(rig, a, b));

    auto s = rig.capture();
    auto [first, last] = sounding_span(s, 2);
    // Two seconds of sound, and inside it no run of silent frames: a sine at these
    // frequencies never stays near zero for more than two frames.
    EXPECT_NEAR(double(last - first) / 48000.0, 2.0, 0.01);
    auto [worst, at] = longest_silence(s, 2, first, last);
    EXPECT_LE(worst, 2u) << "at " << (at - first) << " s after the first sound";
}

// The windows count what sounded of a track that hands over to the next one from where it
// stood then: its last position of the four a second came up to a quarter second before,
// and a fade counted from there was longer than the longest one there is, so its whole
// tail went uncounted. The change comes with where the track stopped, then 0 for the next.
TEST(Engine, TrackThatHandsOverIsToldWhereItStood) {
    struct Case {
        const char* what;
        double crossfade, first_length, stood;
    };
    for (const Case& c : {Case{"gapless", 0.0, 0.9, 0.9}, Case{"crossfaded", 0.8, 2.0, 1.2}}) {
        SCOPED_TRACE(c.what);
        EngineRig rig;
        ASSERT_TRUE(rig.controller->set_crossfade_secs(c.crossfade));
        auto a = rig.tone("a.wav", c.first_length, 440);
        auto b = rig.tone("b.wav", 2.0, 660);
        ASSERT_TRUE(rig.controller->play_track(a));
        ASSERT_TRUE(rig.controller->queue_next_track(b));
        ASSERT_NE(rig.wait_for<event::GaplessTrackChanged>(), nullptr);
        ASSERT_NE(rig.wait_for<event::Position>([](auto& p) { return p.seconds == 0.0; }), nullptr);
        std::size_t at = 0;
        while (!std::holds_alternative<event::GaplessTrackChanged>(rig.seen[at])) ++at;
        ASSERT_GT(at, 0u);
        auto* before = std::get_if<event::Position>(&rig.seen[at - 1]);
        auto* after = std::get_if<event::Position>(&rig.seen[at + 1]);
        ASSERT_NE(before, nullptr);
        EXPECT_GE(before->seconds, c.stood - 0.02);
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(after->seconds, 0.0);
    }
}

// The engine is still opening the queued file when the playing one runs out, so the file
// is appended to a sink that has gone quiet. It is still the next track: a change, then
// its own end, not a failed play once it has sounded in full.
TEST(Engine, QueuedTrackAppendedJustAfterTheEndStillFollows) {
    auto hold = std::make_shared<std::function<void(std::string_view)>>();
    TrackReader reader;
    reader.replaygain = [hold](std::string_view p) {
        if (*hold) (*hold)(p);
        return read_replaygain_tags(p);
    };
    EngineRig rig({48000, 2}, {"WAV capture"}, {}, reader);
    auto a = rig.tone("a.wav", 1.0, 440);
    auto b = rig.tone("b.wav", 1.0, 660);
    ASSERT_TRUE(mavelin::test::wait_until([&] { return !rig.backend->captures().empty(); }));
    const auto capture = rig.backend->captures().front();
    constexpr std::uintmax_t kBytesPerSecond = 48000 * 2 * sizeof(float);
    std::atomic<bool> held{false};
    const auto test_thread = std::this_thread::get_id();
    std::uintmax_t start = 0;
    // The engine's queue step reads the file's gain first: it waits there until the capture
    // has grown by a's second and half a second more since the play.
    *hold = [&](std::string_view p) {
        if (p != b || std::this_thread::get_id() == test_thread || held.exchange(true)) return;
        mavelin::test::wait_until([&] { return std::filesystem::file_size(capture) >= start + 3 * kBytesPerSecond / 2; });
    };
    start = std::filesystem::file_size(capture);
    ASSERT_NO_FATAL_FAILURE(play_and_expect_queued_to_follow(rig, a, b));

    // What the test is about: b began after a quiet stretch, and sounded in full.
    auto s = rig.capture();
    auto [first, last] = sounding_span(s, 2);
    auto [gap, gap_at] = longest_silence(s, 2, first, last);
    EXPECT_GE(double(gap) / 48000.0, 0.3);
    EXPECT_NEAR(double(last - (gap_at + gap)) / 48000.0, 1.0, 0.01);
}

// A file queued once the track has ended would sound while the player says it stopped; the
// answer to the end (the next play) is what follows.
TEST(Engine, QueuedAfterTheEndIsIgnored) {
    EngineRig rig;
    auto a = rig.tone("a.wav", 1.0, 440);
    auto b = rig.tone("b.wav", 1.0, 660);
    ASSERT_TRUE(rig.controller->play_track(a));
    ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
    ASSERT_TRUE(rig.controller->queue_next_track(b));
    ASSERT_TRUE(rig.settled());
    const auto quiet_from = std::filesystem::file_size(rig.backend->captures().front());
    // Half a second of capture after the queue step: b would have begun within it.
    ASSERT_TRUE(mavelin::test::wait_until([&] {
        return std::filesystem::file_size(rig.backend->captures().front()) >= quiet_from + 48000 * 2 * sizeof(float) / 2;
    }));
    rig.wait_for<event::GaplessTrackChanged>(0);
    EXPECT_EQ(rig.count<event::GaplessTrackChanged>(), 0u);
    EXPECT_FALSE(rig.controller->get_player_state().is_playing);
    auto s = rig.capture();
    auto [first, last] = sounding_span(s, 2);
    EXPECT_NEAR(double(last - first) / 48000.0, 1.0, 0.01);
}

// No output device at start: the engine stays, refuses a play with the reason, says it
// is not playing, and the next play once a device is there sounds.
TEST(Engine, WithoutAnOutputPlayIsRefusedAndTheNextOneSounds) {
    EngineRig rig({48000, 2}, /*devices=*/{});
    auto* init = rig.wait_for<event::DeviceInitFailed>();
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(init->message.rfind("Audio-Ausgabe konnte nicht initialisiert werden: ", 0), 0u) << init->message;
    auto path = rig.tone("first.wav", 1.0);
    auto r = rig.controller->play_track(path);
    ASSERT_FALSE(r);
    // In the words the windows know an output failure by: the list waits rather than try
    // every following file on an output that is not there.
    EXPECT_EQ(r.error(), "Audio-Ausgabe konnte nicht initialisiert werden: Failed to create audio output: no output device");
    auto st = rig.controller->get_player_state();
    EXPECT_FALSE(st.is_playing);
    ASSERT_TRUE(st.current_track);
    EXPECT_EQ(st.current_track->path, path);
    auto* failed = rig.wait_for<event::PlayFailed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->message, r.error());
    ASSERT_TRUE(rig.controller->stop());  // nothing waits for an output now

    rig.backend->add_device("WAV capture");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(rig.backend->captures().empty()) << "a stopped track started";
    ASSERT_TRUE(rig.controller->play_track(path));
    EXPECT_TRUE(rig.controller->get_player_state().is_playing);
    ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
    auto s = rig.capture(0);
    auto [first, last] = sounding_span(s, 2);
    EXPECT_NEAR(double(last - first) / 48000.0, 1.0, 0.02);
}

// A refused play keeps its track: it starts from its beginning once a device appears.
TEST(Engine, RefusedTrackStartsOnceAnOutputAppears) {
    EngineRig rig({48000, 2}, /*devices=*/{});
    auto path = rig.tone("held.wav", 1.0);
    ASSERT_FALSE(rig.controller->play_track(path));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(rig.controller->get_player_state().is_playing);
    rig.backend->add_device("WAV capture");
    ASSERT_NE(rig.wait_for<event::Position>(), nullptr);
    EXPECT_TRUE(rig.controller->get_player_state().is_playing);
    ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
    auto s = rig.capture(0);
    auto [first, last] = sounding_span(s, 2);
    EXPECT_NEAR(double(last - first) / 48000.0, 1.0, 0.02);
}

namespace {
// A sound server that takes the connection and answers nothing: each open fails only at
// its time-out, until the server is back.
struct HungServer : OutputBackend {
    std::shared_ptr<WavCaptureBackend> cards;
    std::mutex mutex;
    std::condition_variable back_cv;
    bool back = false;
    explicit HungServer(std::shared_ptr<WavCaptureBackend> c) : cards(std::move(c)) {}
    bool wait_for_answer() {
        std::unique_lock lock(mutex);
        return back_cv.wait_for(lock, std::chrono::milliseconds(2500), [&] { return back; });
    }
    void come_back() {
        std::lock_guard lock(mutex);
        back = true;
        back_cv.notify_all();
    }
    std::vector<std::string> device_names() override {
        if (!wait_for_answer()) throw mavelin::Error("Timeout");
        return cards->device_names();
    }
    mavelin::Result<std::unique_ptr<AudioOutput>> open(const std::string* name) override {
        if (!wait_for_answer()) return mavelin::fail("Timeout");
        return cards->open(name);
    }
};
}  // namespace

// While every try at the output takes the server's time-out, a track that waits for one
// still leaves the engine free for commands between two tries, and starts once the
// server answers.
TEST(Engine, SlowFailingOutputLeavesTheEngineTakingCommands) {
    mavelin::test::TempDir dir;
    auto cards = std::make_shared<WavCaptureBackend>(dir.path(), OutputFormat{48000, 2});
    auto hung = std::make_shared<HungServer>(cards);
    EngineDeps deps;
    deps.backend = hung;
    AudioController controller(std::move(deps));
    const auto track = (dir / "waiting.wav").string();
    mavelin::test::ToneSpec tone;
    tone.seconds = 1.0;
    mavelin::test::write_wav(track, tone);
    (void)controller.play_track(track);
    ASSERT_TRUE(mavelin::test::wait_until([&] {
        for (auto& e : controller.drain_player_events())
            if (std::holds_alternative<event::PlayFailed>(e)) return true;
        return false;
    }));
    for (int i = 0; i < 2; ++i) {
        auto reply = std::make_shared<mavelin::Channel<PlayerState>>();
        ASSERT_TRUE(controller.post(cmd::GetState{reply}));
        ASSERT_TRUE(reply->receive_for(mavelin::test::kPatience).has_value()) << "command " << i << " not taken";
    }
    hung->come_back();
    ASSERT_TRUE(mavelin::test::wait_until([&] {
        for (auto& e : controller.drain_player_events())
            if (std::holds_alternative<event::TrackEnded>(e)) return true;
        return false;
    })) << "the waiting track never played";
}

// The only device goes mid-track: the state says so at once; it comes back and the track
// plays on from where it was.
TEST(Engine, OutputThatGoesAndComesBackResumesWhereItWas) {
    EngineRig rig({48000, 2}, {"Speakers"});
    auto path = rig.tone("long.wav", 3.0);
    ASSERT_TRUE(rig.controller->play_track(path));
    ASSERT_NE(rig.wait_for<event::Position>([](auto& p) { return p.seconds >= 1.0; }), nullptr);
    rig.backend->remove_device("Speakers");
    auto* paused = rig.wait_for<event::Paused>();
    ASSERT_NE(paused, nullptr);
    const double at = paused->position;
    EXPECT_GT(at, 0.9);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    auto st = rig.controller->get_player_state();
    EXPECT_FALSE(st.is_playing);
    EXPECT_DOUBLE_EQ(st.position, at);

    rig.backend->add_device("Speakers");
    ASSERT_NE(rig.wait_for<event::Position>([&](auto& p) { return p.seconds > at; }), nullptr);
    EXPECT_TRUE(rig.controller->get_player_state().is_playing);
    ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
    EXPECT_EQ(rig.count<event::PlayFailed>(), 0u);
    ASSERT_EQ(rig.backend->captures().size(), 2u);
    auto s = rig.capture(1);
    auto [first, last] = sounding_span(s, 2);
    EXPECT_NEAR(double(last - first) / 48000.0, 3.0 - at, 0.1) << "resumed away from " << at;
}

// The output goes away mid-track with the next file lined up, and comes back: the track
// goes on, and the next file still follows it without a gap. It was let go of with the
// lost output while the player, told nothing, believed it lined up and never sent it again.
TEST(Engine, LinedUpTrackOutlivesAnOutputThatWasAway) {
    EngineRig rig;
    auto a = rig.tone("away-a.wav", 2.0, 440);
    auto b = rig.tone("away-b.wav", 1.0, 660);
    ASSERT_TRUE(rig.controller->play_track(a));
    ASSERT_TRUE(rig.controller->queue_next_track(b));
    ASSERT_NE(rig.wait_for<event::Position>([](auto& p) { return p.seconds >= 0.3; }), nullptr);
    rig.backend->remove_device("WAV capture");
    ASSERT_NE(rig.wait_for<event::Paused>(), nullptr);
    rig.backend->add_device("WAV capture");
    const auto* changed = rig.wait_for<event::GaplessTrackChanged>([&](auto& g) { return g.track.path == b; });
    ASSERT_NE(changed, nullptr) << "the lined-up track was lost with the output";
    ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
    EXPECT_EQ(rig.count<event::PlayFailed>(), 0u);
}

// A seek back to the start while paused, just as the track's share is out of reach, fails;
// the share is back for the resume: the next file lined up still follows without a gap.
TEST(Engine, LinedUpTrackOutlivesASeekThatFailedWhilePaused) {
    EngineRig rig;
    auto a = rig.tone("share-a.wav", 2.0, 440);
    auto b = rig.tone("share-b.wav", 1.0, 660);
    ASSERT_TRUE(rig.controller->play_track(a));
    ASSERT_TRUE(rig.controller->queue_next_track(b));
    ASSERT_NE(rig.wait_for<event::Position>([](auto& p) { return p.seconds >= 0.3; }), nullptr);
    ASSERT_TRUE(rig.controller->pause());
    std::filesystem::rename(a, a + ".away");
    ASSERT_TRUE(rig.controller->seek(0));
    ASSERT_TRUE(rig.settled());
    std::filesystem::rename(a + ".away", a);
    ASSERT_TRUE(rig.controller->resume());
    const auto* changed = rig.wait_for<event::GaplessTrackChanged>([&](auto& g) { return g.track.path == b; });
    ASSERT_NE(changed, nullptr) << "the lined-up track was lost with the failed seek";
    ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
    EXPECT_EQ(rig.count<event::PlayFailed>(), 0u);
}

TEST(Engine, RadioThatCannotStartIsAPlayFailure) {
    EngineRig rig({48000, 2}, {"WAV capture"}, [](RadioStart) { throw mavelin::Error("failed to spawn thread: refused"); });
    ASSERT_TRUE(rig.controller->play_radio_stream("http://127.0.0.1:9/stream", "Test FM"));
    auto* failed = rig.wait_for<event::PlayFailed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->path, "http://127.0.0.1:9/stream");
    // The engine is still there.
    auto path = rig.tone("after.wav", 0.6);
    ASSERT_TRUE(rig.controller->play_track(path));
    ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
}

TEST(Engine, RadioStartGetsTheCells) {
    std::shared_ptr<std::atomic<std::uint64_t>> gen;
    std::uint64_t started_at = 0;
    EngineRig rig({48000, 2}, {"WAV capture"}, [&](RadioStart r) {
        gen = r.generation;
        started_at = r.generation->load();
    });
    ASSERT_TRUE(rig.controller->set_volume(1.5f));
    ASSERT_TRUE(rig.controller->play_radio_stream("http://127.0.0.1:9/s", "X"));
    ASSERT_TRUE(rig.controller->pause());
    mavelin::test::wait_until([&] { return gen && gen->load() != started_at; });
    ASSERT_TRUE(gen);
    EXPECT_NE(gen->load(), started_at);  // the pause ends the stream
    EXPECT_EQ(rig.count<event::PlayFailed>(), 0u);
}

// A seek while a station plays (the seek bar dragged, a media key) leaves the station as it
// is. The station's address here is a file the engine can open, as the decoder opens an
// http address: seeking once opened it a second time, over the station, from the seek.
TEST(Engine, SeekDuringAStationLeavesTheStation) {
    EngineRig rig({48000, 2}, {"WAV capture"}, [](RadioStart r) { r.sounding->store(true); });
    // A track first, so that an output is open as it is after any earlier play.
    ASSERT_TRUE(rig.controller->play_track(rig.tone("before.wav", 0.6)));
    ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
    const auto station = rig.tone("station.wav", 30.0);
    ASSERT_TRUE(rig.controller->play_radio_stream(station, "Test FM"));
    ASSERT_NE(rig.wait_for<event::Position>(), nullptr);
    ASSERT_TRUE(rig.controller->seek(20.0));
    ASSERT_TRUE(rig.settled());
    auto st = rig.controller->get_player_state();
    EXPECT_TRUE(st.is_playing);
    EXPECT_LT(st.position, 20.0) << "the station's clock jumped to the seek";
    // Every event drained from here on was sent after the seek was handled.
    rig.wait_for<event::TrackEnded>(0);
    rig.seen.clear();
    auto* next = rig.wait_for<event::Position>();
    ASSERT_NE(next, nullptr);
    EXPECT_LT(next->seconds, 20.0);
    EXPECT_EQ(rig.count<event::PlayFailed>(), 0u);
}

// A resume while a station sounds leaves it sounding on its connection, its clock running
// on; after a pause, a resume connects anew.
TEST(Engine, ResumeWhileAStationSoundsKeepsItsConnection) {
    std::atomic<int> connections{0};
    EngineRig rig({48000, 2}, {"WAV capture"}, [&](RadioStart r) {
        ++connections;
        r.sounding->store(true);
    });
    ASSERT_TRUE(rig.controller->play_radio_stream("http://127.0.0.1:9/s", "Test FM"));
    ASSERT_NE(rig.wait_for<event::Position>([](auto& p) { return p.seconds >= 0.5; }), nullptr);
    ASSERT_TRUE(rig.controller->resume());
    ASSERT_TRUE(rig.settled());
    EXPECT_EQ(connections.load(), 1);
    auto st = rig.controller->get_player_state();
    EXPECT_TRUE(st.is_playing);
    EXPECT_GE(st.position, 0.5) << "the station's clock went back";
    ASSERT_TRUE(rig.controller->pause());
    ASSERT_TRUE(rig.controller->resume());
    ASSERT_TRUE(rig.settled());
    EXPECT_EQ(connections.load(), 2);
    EXPECT_EQ(rig.count<event::PlayFailed>(), 0u);
}

namespace {
// A card that takes sound far faster than it can play it (a device that fails right after
// it opens): every track runs dry within moments, long before its clock gets there.
class SwallowingOutput final : public AudioOutput {
public:
    explicit SwallowingOutput(OutputFormat fmt) : AudioOutput(fmt) {
        thread_ = std::thread([this] {
            std::vector<float> block(std::size_t(format().sample_rate / 100) * format().channels);
            while (!stop_.load()) {
                mixer_->render(block);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    ~SwallowingOutput() override {
        stop_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct SwallowingCard : OutputBackend {
    std::atomic<int> opened{0};
    std::vector<std::string> device_names() override { return {"Swallower"}; }
    mavelin::Result<std::unique_ptr<AudioOutput>> open(const std::string*) override {
        ++opened;
        return std::unique_ptr<AudioOutput>(std::make_unique<SwallowingOutput>(OutputFormat{48000, 2}));
    }
};
}  // namespace

// A file that holds less than its header states (a download or copy cut off) and runs out
// soon after the output opened is heard to its real end and counts as ended: the output is
// not reopened for it, and playback does not stop as if the card were failing. A card that
// really swallows the sound is still found out and playback pauses.
TEST(Engine, FileShorterThanItStatesEndsWhileAFailingCardStillPauses) {
    {
        SCOPED_TRACE("file cut off");
        std::string cut;
        TrackReader reader;
        reader.metadata = [&](std::string_view p) -> mavelin::Result<TrackMetadata> {
            auto m = get_metadata(p);
            if (m && p == cut) m.value().duration = 10.0;
            return m;
        };
        EngineRig rig({48000, 2}, {"WAV capture"}, {}, reader);
        cut = rig.tone("cut.wav", 1.5);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(rig.controller->play_track(cut));
        const auto* ended = rig.wait_for<event::TrackEnded>();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_NE(ended, nullptr) << err;
        EXPECT_EQ(rig.count<event::Paused>(), 0u);
        EXPECT_EQ(rig.count<event::PlayFailed>(), 0u);
        EXPECT_EQ(err.find("reopening"), std::string::npos) << err;
        EXPECT_EQ(rig.backend->captures().size(), 1u) << "the output was reopened for a file that ran out";
    }
    {
        SCOPED_TRACE("card swallowing the sound");
        mavelin::test::TempDir dir;
        auto card = std::make_shared<SwallowingCard>();
        EngineDeps deps;
        deps.backend = card;
        AudioController controller(std::move(deps));
        const auto track = (dir / "long.wav").string();
        mavelin::test::ToneSpec tone;
        tone.seconds = 40.0;
        mavelin::test::write_wav(track, tone);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(controller.play_track(track));
        std::optional<event::Paused> paused;
        std::size_t ended = 0;
        const bool seen = mavelin::test::wait_until(
            [&] {
                for (auto& e : controller.drain_player_events()) {
                    if (auto* p = std::get_if<event::Paused>(&e)) paused = *p;
                    ended += std::holds_alternative<event::TrackEnded>(e);
                }
                return paused.has_value();
            });
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(seen) << err;
        EXPECT_EQ(ended, 0u);
        EXPECT_LT(paused->position, 39.0);
        EXPECT_NE(err.find("output keeps failing"), std::string::npos) << err;
        EXPECT_GE(card->opened.load(), 6);
    }
}

TEST(Engine, LostDeviceIsReopenedAndPlayGoesOn) {
    EngineRig rig({48000, 2}, {"Speakers", "Headphones"});
    ASSERT_TRUE(rig.controller->set_output_device(std::string("Headphones")));
    auto path = rig.tone("long.wav", 3.0);
    ASSERT_TRUE(rig.controller->play_track(path));
    ASSERT_NE(rig.wait_for<event::Position>([](auto& p) { return p.seconds >= 0.5; }), nullptr);
    ASSERT_EQ(rig.backend->captures().size(), 2u);  // default at start, then the chosen one
    rig.backend->remove_device("Headphones");
    ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
    EXPECT_EQ(rig.count<event::Paused>(), 0u);
    // A third output took over: the name is gone, so the default played the rest.
    ASSERT_EQ(rig.backend->captures().size(), 3u);
    auto s = rig.capture(2);
    auto [first, last] = sounding_span(s, 2);
    EXPECT_GT(double(last - first) / 48000.0, 1.5);
}

// The chosen device that was missing (unplugged mid-track, or not there when the first
// track started) and is plugged in again is where the next track plays, not the default
// that stood in for it; while it is away, the default is not opened anew for each track.
TEST(Engine, ChosenDeviceThatComesBackTakesTheNextTrack) {
    for (const bool lost_while_playing : {true, false}) {
        SCOPED_TRACE(lost_while_playing ? "unplugged while playing" : "missing at the first track");
        EngineRig rig({48000, 2}, {"Speakers", "Headphones"});
        ASSERT_TRUE(rig.controller->set_output_device(std::string("Headphones")));
        auto first = rig.tone("first.wav", 3.0);
        auto second = rig.tone("second.wav", 1.0);
        auto away = rig.tone("away.wav", 1.0);
        if (!lost_while_playing) rig.backend->remove_device("Headphones");
        ASSERT_TRUE(rig.controller->play_track(first));
        ASSERT_NE(rig.wait_for<event::Position>([](auto& p) { return p.seconds >= 0.5; }), nullptr);
        if (lost_while_playing) {
            rig.backend->remove_device("Headphones");
            ASSERT_TRUE(mavelin::test::wait_until([&] { return rig.backend->captures().size() == 3; }));
        }
        const std::size_t stand_in = rig.backend->captures().size() - 1;  // the default, playing now
        // While it stays away, the next track plays on the stand-in as it is.
        ASSERT_TRUE(rig.controller->play_track(away));
        ASSERT_NE(rig.wait_for<event::Position>([](auto& p) { return p.seconds < 0.4; }), nullptr);
        EXPECT_EQ(rig.backend->captures().size(), stand_in + 1) << "the stand-in was opened again";
        rig.backend->add_device("Headphones");
        ASSERT_TRUE(rig.controller->play_track(second));
        ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
        ASSERT_EQ(rig.backend->captures().size(), stand_in + 2) << "the next track stayed on the stand-in";
        auto s = rig.capture(stand_in + 1);
        auto [from, to] = sounding_span(s, 2);
        EXPECT_GT(double(to - from) / 48000.0, 0.8);
    }
}

// The chosen device comes back while an album plays on the default that stood in for it,
// each track lined up to follow the one before: the next track starts on the device, not
// gaplessly on the stand-in, so the headphones plugged in again are heard from the next
// track on rather than only after the user picks a track by hand.
TEST(Engine, ChosenDeviceThatComesBackMidAlbumTakesTheNextLinedUpTrack) {
    EngineRig rig({48000, 2}, {"Speakers", "Headphones"});
    ASSERT_TRUE(rig.controller->set_output_device(std::string("Headphones")));
    auto first = rig.tone("album-1.wav", 12.0, 440);
    auto second = rig.tone("album-2.wav", 1.0, 660);
    ASSERT_TRUE(rig.controller->play_track(first));
    ASSERT_TRUE(rig.controller->queue_next_track(second));
    ASSERT_NE(rig.wait_for<event::Position>([](auto& p) { return p.seconds >= 0.3; }), nullptr);
    rig.backend->remove_device("Headphones");
    ASSERT_TRUE(mavelin::test::wait_until([&] { return rig.backend->captures().size() == 3; }));
    // The stand-in plays the first track on, the second lined up behind it.
    rig.backend->add_device("Headphones");
    const auto* ended = rig.wait_for<event::TrackEnded>(20000);
    ASSERT_NE(ended, nullptr) << "the lined-up track followed on the stand-in";
    EXPECT_EQ(rig.count<event::GaplessTrackChanged>(), 0u);
    rig.seen.clear();
    ASSERT_TRUE(rig.controller->play_track(second));
    ASSERT_TRUE(mavelin::test::wait_until([&] { return rig.backend->captures().size() == 4; }))
        << "the next track stayed on the stand-in";
    ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
    auto s = rig.capture(3);
    auto [from, to] = sounding_span(s, 2);
    EXPECT_GT(double(to - from) / 48000.0, 0.8);
}

TEST(Engine, IcyTitles) {
    struct Case {
        const char* block;
        std::optional<std::string> title;
    } cases[] = {
        {"StreamTitle='Artist - Song';StreamUrl='';", "Artist - Song"},
        {"streamtitle=\"Quoted\";", "Quoted"},
        {"StreamTitle=;", std::nullopt},
        {"StreamUrl='x';", std::nullopt},
        {"StreamTitle='It's';StreamUrl='';", "It's"},
        // no closing "';": the value ends at its last quote, not at an apostrophe
        {"StreamTitle='It's'", "It's"},
        {"StreamTitle='Guns N' Roses - Paradise City'  \r\n", "Guns N' Roses - Paradise City"},
        {"StreamTitle='Unclosed", "Unclosed"},
        {"StreamTitle='Padded';  \r\n", "Padded"},
        // A server joins an empty artist and title with its separator when the source sends
        // none: that is no song, and a half of it is the other half alone.
        {"StreamTitle=' - ';StreamUrl='';", std::nullopt},
        {"StreamTitle='-';", std::nullopt},
        {"StreamTitle='Daft Punk - ';", "Daft Punk"},
        {"StreamTitle=' - One More Time';", "One More Time"},
        // Dashes inside the names stay.
        {"StreamTitle='Jay-Z - 99 Problems - Radio Edit';", "Jay-Z - 99 Problems - Radio Edit"},
        {"StreamTitle='-M- - Je dis aime';", "-M- - Je dis aime"},
    };
    for (auto& c : cases) EXPECT_EQ(parse_icy_metadata(c.block), c.title) << c.block;
}

TEST(Engine, CrossfadeOverlapsTheTracks) {
    EngineRig rig;
    ASSERT_TRUE(rig.controller->set_crossfade_secs(1.0));
    auto a = rig.tone("xa.wav", 2.0, 440);
    auto b = rig.tone("xb.wav", 2.0, 660);
    ASSERT_TRUE(rig.controller->play_track(a));
    ASSERT_TRUE(rig.controller->queue_next_track(b));
    auto* changed = rig.wait_for<event::GaplessTrackChanged>();
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->track.path, b);
    ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
    auto s = rig.capture();
    auto [first, last] = sounding_span(s, 2);
    // 2 + 2 − 1 s of overlap. The fade starts when the engine next looks at its clock, so a
    // busy machine moves it by a scheduling delay; without a fade it would be 4 s, twice over 2 s.
    EXPECT_NEAR(double(last - first) / 48000.0, 3.0, 0.4);
}

namespace {
// An output that plays only when the test says: each `play` renders that many frames
// through the mixer at once, so the test decides what the mixer has taken by when.
class SteppedOutput final : public AudioOutput {
public:
    explicit SteppedOutput(OutputFormat fmt) : AudioOutput(fmt) {}
    std::shared_ptr<Mixer> shared_mixer() const { return mixer_; }
};

struct SteppedCard : OutputBackend {
    std::mutex mutex;
    std::shared_ptr<Mixer> mixer;
    std::vector<std::string> device_names() override { return {"Stepped"}; }
    mavelin::Result<std::unique_ptr<AudioOutput>> open(const std::string*) override {
        auto out = std::make_unique<SteppedOutput>(OutputFormat{48000, 2});
        std::lock_guard lock(mutex);
        mixer = out->shared_mixer();
        return std::unique_ptr<AudioOutput>(std::move(out));
    }
    void play(std::size_t frames) {
        std::shared_ptr<Mixer> m;
        {
            std::lock_guard lock(mutex);
            m = mixer;
        }
        std::vector<float> block(frames * 2);
        m->render(block);
    }
};
}  // namespace

// The player paused just as the next track took over (the playing one ran out while the
// next file was still opening, and the pause came before the engine saw the change): the
// engine shows the next track paused at its start, and its clock stands until it resumes.
// Started at the change, the clock ran through the pause: the position moved on in silence,
// and once resumed the track was shown ahead of what sounded, all the way to its end.
TEST(Engine, PauseAsTheNextTrackTakesOverHoldsItsClock) {
    mavelin::test::TempDir dir;
    auto card = std::make_shared<SteppedCard>();
    std::string b;
    std::atomic<bool> entered{false}, release{false};
    const auto test_thread = std::this_thread::get_id();
    EngineDeps deps;
    deps.backend = card;
    deps.reader.replaygain = [&](std::string_view p) {
        if (p == b && std::this_thread::get_id() != test_thread && !entered.exchange(true))
            mavelin::test::wait_until([&] { return release.load(); });
        return read_replaygain_tags(p);
    };
    AudioController controller(std::move(deps));
    auto tone = [&](const char* name, double seconds) {
        const auto path = (dir / name).string();
        mavelin::test::write_wav(path, {.seconds = seconds, .sample_rate = 48000});
        return path;
    };
    const auto a = tone("a.wav", 0.5);
    b = tone("b.wav", 1.0);
    auto settled = [&] {
        auto reply = std::make_shared<mavelin::Channel<PlayerState>>();
        return controller.post(cmd::GetState{reply}) && reply->receive_for(mavelin::test::kPatience).has_value();
    };
    ASSERT_TRUE(controller.play_track(a));
    ASSERT_TRUE(settled());
    ASSERT_TRUE(controller.queue_next_track(b));
    ASSERT_TRUE(mavelin::test::wait_until([&] { return entered.load(); }));
    card->play(24000 + 480);  // all of a
    ASSERT_TRUE(controller.pause());
    release = true;
    ASSERT_TRUE(settled());
    card->play(480);  // the mixer takes b, paused
    std::vector<PlayerEvent> seen;
    ASSERT_TRUE(mavelin::test::wait_until([&] {
        for (auto& e : controller.drain_player_events()) seen.push_back(std::move(e));
        return std::any_of(seen.begin(), seen.end(),
                           [](auto& e) { return std::holds_alternative<event::GaplessTrackChanged>(e); });
    }));
    // Two turns of the engine after the change: a clock that runs has moved by then.
    ASSERT_TRUE(settled());
    ASSERT_TRUE(settled());
    auto st = controller.get_player_state();
    ASSERT_TRUE(st.current_track);
    EXPECT_EQ(st.current_track->path, b);
    EXPECT_FALSE(st.is_playing);
    EXPECT_EQ(st.position, 0.0) << "the clock ran while paused";
}

// A file whose header states far less than it holds (two files joined into one, a
// variable-rate file without its length frame) fades out where its sound really ends,
// which its decoder knows, not at the stated end with most of it still to come.
TEST(Engine, CrossfadeWaitsForTheEndOfAFileLongerThanItStates) {
    std::string joined;
    TrackReader reader;
    reader.metadata = [&](std::string_view p) -> mavelin::Result<TrackMetadata> {
        auto m = get_metadata(p);
        if (m && p == joined) m.value().duration = 2.0;
        return m;
    };
    EngineRig rig({48000, 2}, {"WAV capture"}, {}, reader);
    ASSERT_TRUE(rig.controller->set_crossfade_secs(1.0));
    joined = rig.tone("joined.wav", 6.0, 440);
    auto b = rig.tone("next.wav", 2.0, 660);
    ASSERT_TRUE(rig.controller->play_track(joined));
    ASSERT_TRUE(rig.controller->queue_next_track(b));
    auto* changed = rig.wait_for<event::GaplessTrackChanged>();
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->track.path, b);
    double last_before = 0;
    for (auto& e : rig.seen) {
        if (std::holds_alternative<event::GaplessTrackChanged>(e)) break;
        if (auto* p = std::get_if<event::Position>(&e)) last_before = p->seconds;
    }
    EXPECT_GT(last_before, 4.5) << "faded out at the stated end";
    ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
    auto s = rig.capture();
    auto [first, last] = sounding_span(s, 2);
    EXPECT_NEAR(double(last - first) / 48000.0, 6.0 + 2.0 - 1.0, 0.4);
}

// A queued file that cannot be opened when the fade is due: the playing track plays out
// and ends as any other, the failure logged once.
TEST(Engine, CrossfadeIntoAFileThatWillNotOpenEndsTheTrackNormally) {
    const std::string missing = "/nonexistent/queued.wav";
    TrackReader reader;
    reader.metadata = [missing](std::string_view p) -> mavelin::Result<TrackMetadata> {
        if (p != missing) return get_metadata(p);
        TrackMetadata m;
        m.path = missing;
        m.duration = 2.0;
        return m;
    };
    EngineRig rig({48000, 2}, {"WAV capture"}, {}, reader);
    ASSERT_TRUE(rig.controller->set_crossfade_secs(1.0));
    auto a = rig.tone("xa.wav", 2.0, 440);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(rig.controller->play_track(a));
    ASSERT_TRUE(rig.controller->queue_next_track(missing));
    const auto* ended = rig.wait_for<event::TrackEnded>();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(rig.count<event::GaplessTrackChanged>(), 0u);
    EXPECT_EQ(rig.count<event::PlayFailed>(), 0u);
    std::size_t lines = 0;
    for (auto at = err.find("Crossfade decode failed"); at != std::string::npos; at = err.find("Crossfade decode failed", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << err;
}

// A next track whose file states a length but holds no sound (a damaged or cut-off
// download) runs dry the moment its fade begins. The fade still takes its second; that is
// no second of the track heard, and its end is the damaged file's, not a play of it.
TEST(Engine, CrossfadeIntoAFileWithoutSoundIsAFailureNotAPlay) {
    std::string hollow;
    TrackReader reader;
    reader.metadata = [&](std::string_view p) -> mavelin::Result<TrackMetadata> {
        auto m = get_metadata(p);
        if (m && p == hollow) m.value().duration = 3.0;
        return m;
    };
    EngineRig rig({48000, 2}, {"WAV capture"}, {}, reader);
    ASSERT_TRUE(rig.controller->set_crossfade_secs(1.0));
    // Long enough for the fade to end well after the output opened, where a track that runs
    // dry early is taken for the output failing.
    auto a = rig.tone("xa.wav", 6.0, 440);
    hollow = rig.tone("hollow.wav", 0.0);
    ASSERT_TRUE(rig.controller->play_track(a));
    ASSERT_TRUE(rig.controller->queue_next_track(hollow));
    auto* changed = rig.wait_for<event::GaplessTrackChanged>();
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->track.path, hollow);
    auto* failed = rig.wait_for<event::PlayFailed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->path, hollow);
    EXPECT_NE(failed->message.find("no audible audio"), std::string::npos) << failed->message;
    EXPECT_EQ(rig.count<event::TrackEnded>(), 0u);
}

TEST(Engine, SeekPlayingAndPaused) {
    EngineRig rig;
    auto path = rig.tone("seek.wav", 3.0);
    ASSERT_TRUE(rig.controller->play_track(path));
    ASSERT_NE(rig.wait_for<event::Position>([](auto& p) { return p.seconds >= 0.3; }), nullptr);
    ASSERT_TRUE(rig.controller->pause());
    ASSERT_TRUE(rig.controller->seek(1.0));
    ASSERT_TRUE(rig.settled());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto st = rig.controller->get_player_state();
    EXPECT_FALSE(st.is_playing);
    EXPECT_EQ(st.position, 1.0);
    ASSERT_TRUE(rig.controller->seek(2.2));
    ASSERT_TRUE(rig.settled());
    rig.wait_for<event::TrackEnded>(0);
    const std::size_t before_resume = rig.seen.size();
    ASSERT_TRUE(rig.controller->resume());
    ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
    // The rest played from the second seek: the clock after the resume starts there.
    std::vector<double> after;
    for (std::size_t i = before_resume; i < rig.seen.size(); ++i)
        if (auto* p = std::get_if<event::Position>(&rig.seen[i])) after.push_back(p->seconds);
    ASSERT_FALSE(after.empty()) << "the track ended without playing the rest";
    EXPECT_GE(after.front(), 2.2);
    EXPECT_EQ(rig.count<event::PlayFailed>(), 0u);
}

// A seek that has to open the file again (back to the start with the next track waiting)
// after the file has gone: a playing track fails there and says so, so the list goes on;
// a paused one stays paused at the seek, and the resume is what fails.
TEST(Engine, SeekIntoAFileThatIsGoneEndsItsPlay) {
    for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused" : "playing");
        EngineRig rig;
        auto a = rig.tone("gone.wav", 3.0);
        auto b = rig.tone("next.wav", 3.0);
        ASSERT_TRUE(rig.controller->play_track(a));
        ASSERT_TRUE(rig.controller->queue_next_track(b));
        ASSERT_NE(rig.wait_for<event::Position>([](auto& p) { return p.seconds >= 0.3; }), nullptr);
        if (paused) {
            ASSERT_TRUE(rig.controller->pause());
        }
        std::filesystem::remove(a);
        ASSERT_TRUE(rig.controller->seek(0.2));
        ASSERT_TRUE(rig.settled());
        if (paused) {
            rig.wait_for<event::PlayFailed>(0);
            EXPECT_EQ(rig.count<event::PlayFailed>(), 0u);
            ASSERT_TRUE(rig.controller->resume());
        }
        auto* failed = rig.wait_for<event::PlayFailed>();
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->path, a);
        ASSERT_TRUE(rig.settled());
        const std::size_t from = rig.seen.size();
        auto st = rig.controller->get_player_state();
        EXPECT_FALSE(st.is_playing);
        EXPECT_DOUBLE_EQ(st.position, 0.2);
        // No clock runs on for a track that no longer sounds.
        rig.wait_for<event::Position>(600);
        for (std::size_t i = from; i < rig.seen.size(); ++i) {
            EXPECT_FALSE(std::holds_alternative<event::Position>(rig.seen[i])) << "the clock ran on";
        }
        EXPECT_DOUBLE_EQ(rig.controller->get_player_state().position, 0.2);
        EXPECT_EQ(rig.count<event::TrackEnded>(), 0u);
    }
}

TEST(Engine, GetStateAnswersOnItsReplyChannel) {
    EngineRig rig;
    ASSERT_TRUE(rig.controller->set_volume(0.7f));
    auto reply = std::make_shared<mavelin::Channel<PlayerState>>();
    ASSERT_TRUE(rig.controller->post(cmd::GetState{reply}));
    auto st = reply->receive_for(mavelin::test::kPatience);
    ASSERT_TRUE(st);
    EXPECT_FLOAT_EQ(st->volume, 0.7f);
    EXPECT_FALSE(st->current_track);
}

// Runs of sound on `channel` of a stereo capture, apart by more than a tenth of a second of
// silence.
static int sounding_runs(const std::vector<float>& s, int channel) {
    int runs = 0;
    std::size_t quiet = 1 << 30;
    for (std::size_t f = 0; 2 * f + 1 < s.size(); ++f) {
        if (std::fabs(s[2 * f + std::size_t(channel)]) > 1e-3f) {
            if (quiet > 4800) ++runs;
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return runs;
}

// A one-sided sine of `seconds` at 48 kHz: channel `side` sounds, the other is silent, so
// two tracks mixed in one capture can be told apart.
static std::string one_sided_tone(EngineRig& rig, const std::string& name, double seconds, int side,
                                  int rate = 48000) {
    const std::size_t frames = std::size_t(seconds * rate);
    std::vector<float> samples(2 * frames);
    for (std::size_t f = 0; f < frames; ++f)
        samples[2 * f + side] = 0.5f * float(std::sin(2 * M_PI * 440.0 * double(f) / rate));
    const auto path = rig.dir / name;
    mavelin::test::write_wav_samples(path, samples, rate, 2);
    return path.string();
}

// A one-sided tone of `seconds` on the left, playing, with one of `next_seconds` on the
// right queued after it: the two paths.
static std::pair<std::string, std::string> left_then_right(EngineRig& rig, double seconds, double next_seconds) {
    auto a = one_sided_tone(rig, "left.wav", seconds, 0);
    auto b = one_sided_tone(rig, "right.wav", next_seconds, 1);
    EXPECT_TRUE(rig.controller->play_track(a));
    EXPECT_TRUE(rig.controller->queue_next_track(b));
    return {a, b};
}

// The player queues the track after next as soon as a change is announced, which is at the
// start of a fade: the outgoing track still fades out under the incoming one.
TEST(Engine, QueueingTheNextTrackDuringAFadeLetsItRun) {
    EngineRig rig;
    ASSERT_TRUE(rig.controller->set_crossfade_secs(1.0));
    std::string a, b;
    std::tie(a, b) = left_then_right(rig, 2.0, 2.0);
    auto c = one_sided_tone(rig, "after.wav", 1.0, 1);
    ASSERT_NE(rig.wait_for<event::GaplessTrackChanged>([&](auto& g) { return g.track.path == b; }), nullptr);
    ASSERT_TRUE(rig.controller->queue_next_track(c));
    ASSERT_NE(rig.wait_for<event::GaplessTrackChanged>([&](auto& g) { return g.track.path == c; }), nullptr);
    ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
    auto s = rig.capture();
    auto [first, last] = sounding_span(s, 2);
    // Only a sounds on the left; its fade begins about a second in and lasts one.
    std::size_t a_end = first;
    for (std::size_t f = first; f * 2 < s.size(); ++f)
        if (std::fabs(s[2 * f]) > 1e-3f) a_end = f + 1;
    EXPECT_GT(double(a_end - first) / 48000.0, 1.7) << "the outgoing track was cut off";
    const std::size_t mid = first + 48000 * 3 / 2;
    EXPECT_GT(rms(s, 2, 0, mid - 2400, mid + 2400), 0.05);
    EXPECT_GT(rms(s, 2, 1, mid - 2400, mid + 2400), 0.05);
}

namespace {
// An output whose mixer is pulled at the very moment a source is queued, on the queueing
// thread: a sound server may take the next block of a new sink before the engine has
// touched it again. Each pull is kept, one block of 10 ms.
class PulledAtOnceBackend final : public OutputBackend {
public:
    std::vector<std::string> device_names() override { return {"Pulled at once"}; }
    mavelin::Result<std::unique_ptr<AudioOutput>> open(const std::string*) override {
        return std::unique_ptr<AudioOutput>(std::make_unique<Output>(pulls));
    }
    struct Pulls {
        std::mutex mutex;
        std::vector<std::vector<float>> blocks;
    };
    std::shared_ptr<Pulls> pulls = std::make_shared<Pulls>();

private:
    class Output final : public AudioOutput {
    public:
        explicit Output(std::shared_ptr<Pulls> pulls) : AudioOutput(OutputFormat{48000, 2}) {
            mixer_->on_sound_queued([mixer = std::weak_ptr<Mixer>(mixer_), pulls] {
                const auto m = mixer.lock();
                if (!m) return;
                std::vector<float> block(2 * 480);
                m->render(block);
                std::lock_guard lock(pulls->mutex);
                pulls->blocks.push_back(std::move(block));
            });
        }
    };
};
}  // namespace

// The next track of a fade begins silent and rises with it, even where the output takes
// its first sound right as it is queued: it sounded at its full level there for a moment,
// a blip at the start of the fade. The first track plays on the left, the next on the
// right.
TEST(Engine, NextTrackOfAFadeIsSilentAsItIsQueued) {
    mavelin::test::TempDir dir;
    auto one_sided = [&](const char* name, int side) {
        std::vector<float> samples(2 * 72000);
        for (std::size_t f = 0; f < 72000; ++f)
            samples[2 * f + side] = 0.5f * float(std::sin(2 * M_PI * 440.0 * double(f) / 48000.0));
        mavelin::test::write_wav_samples(dir / name, samples, 48000, 2);
        return (dir / name).string();
    };
    const auto a = one_sided("left.wav", 0), b = one_sided("right.wav", 1);
    auto backend = std::make_shared<PulledAtOnceBackend>();
    EngineDeps deps;
    deps.backend = backend;
    AudioController controller(std::move(deps));
    ASSERT_TRUE(controller.set_crossfade_secs(1.0));
    ASSERT_TRUE(controller.play_track(a));
    ASSERT_TRUE(controller.queue_next_track(b));
    std::vector<std::vector<float>> blocks;
    ASSERT_TRUE(mavelin::test::wait_until([&] {
        std::lock_guard lock(backend->pulls->mutex);
        blocks = backend->pulls->blocks;
        return blocks.size() >= 2;
    }));
    // The first track's block, then the one pulled as the next track was queued for its fade.
    float left = 0, right = 0;
    for (std::size_t i = 0; i < blocks[0].size(); i += 2) left = std::max(left, std::fabs(blocks[0][i]));
    for (std::size_t i = 1; i < blocks[1].size(); i += 2) right = std::max(right, std::fabs(blocks[1][i]));
    EXPECT_GT(left, 0.1f) << "the first track did not sound";
    EXPECT_LT(right, 1e-4f) << "the next track sounded before its fade";
}

// A paused track sent back to its start while the next one waits in its sink (the
// "previous" key) is opened anew, and stays silent until the resume, also where the
// output takes the new sink's sound as soon as it is queued: there it sounded for a moment.
TEST(Engine, PausedTrackOpenedAnewIsSilentAsItIsQueued) {
    mavelin::test::TempDir dir;
    std::vector<float> samples(2 * 96000);
    for (std::size_t f = 0; f < 96000; ++f)
        samples[2 * f] = samples[2 * f + 1] = 0.5f * float(std::sin(2 * M_PI * 440.0 * double(f) / 48000.0));
    mavelin::test::write_wav_samples(dir / "a.wav", samples, 48000, 2);
    mavelin::test::write_wav_samples(dir / "b.wav", samples, 48000, 2);
    auto backend = std::make_shared<PulledAtOnceBackend>();
    EngineDeps deps;
    deps.backend = backend;
    AudioController controller(std::move(deps));
    auto pulled = [&] {
        std::lock_guard lock(backend->pulls->mutex);
        return backend->pulls->blocks;
    };
    ASSERT_TRUE(controller.play_track((dir / "a.wav").string()));
    ASSERT_TRUE(controller.queue_next_track((dir / "b.wav").string()));
    ASSERT_TRUE(mavelin::test::wait_until([&] { return pulled().size() >= 2; }));
    ASSERT_TRUE(controller.pause());
    ASSERT_TRUE(controller.seek(0));
    std::vector<std::vector<float>> blocks;
    ASSERT_TRUE(mavelin::test::wait_until([&] { return (blocks = pulled()).size() >= 3; }));
    float before = 0, after = 0;
    for (float x : blocks[0]) before = std::max(before, std::fabs(x));
    for (std::size_t i = 2; i < blocks.size(); ++i)
        for (float x : blocks[i]) after = std::max(after, std::fabs(x));
    EXPECT_GT(before, 0.1f) << "the track did not sound";
    EXPECT_LT(after, 1e-4f) << "the paused track sounded as it was opened anew";
    EXPECT_FALSE(controller.get_player_state().is_playing);
}

// A fade longer than the tracks: it takes half of them at most, so the first track is heard
// at full level before it fades, and the next one begins only then.
TEST(Engine, CrossfadeLongerThanTheTracksTakesHalfOfThem) {
    EngineRig rig;
    ASSERT_TRUE(rig.controller->set_crossfade_secs(4.0));
    std::string a, b;
    std::tie(a, b) = left_then_right(rig, 2.0, 2.0);
    ASSERT_NE(rig.wait_for<event::GaplessTrackChanged>([&](auto& g) { return g.track.path == b; }), nullptr);
    ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
    const auto s = rig.capture();
    const auto a_first = sounding_span(s, 2, 0).first;
    const auto [b_first, b_last] = sounding_span(s, 2, 1);
    ASSERT_LT(a_first, b_first);
    ASSERT_LT(b_first, b_last);
    // The fade begins about a second in (later on a busy machine, never earlier).
    EXPECT_GT(double(b_first - a_first) / 48000.0, 0.9) << "the next track began with the first";
    const double full = 0.5 / std::sqrt(2.0) * 0.70711;
    EXPECT_NEAR(rms(s, 2, 0, a_first + 4800, a_first + 38400), full, 0.01) << "the first track was faded at once";
    // The next track is whole and at full level once its half-length fade is over.
    EXPECT_NEAR(double(b_last - b_first) / 48000.0, 2.0, 0.05);
    EXPECT_NEAR(rms(s, 2, 1, b_last - 28800, b_last - 4800), full, 0.01);
}

// The next track's tags come slowly as its fade is due (a paired device far away, a share
// that wakes up): the next track is heard from its first second once the fade begins, and
// its clock counts from there, not from before the wait, ahead of what sounds.
TEST(Engine, CrossfadeAfterASlowTagReadHearsTheNextTrackWhole) {
    std::string next;
    std::atomic<bool> slow{false};
    TrackReader reader;
    reader.metadata = [&](std::string_view p) -> mavelin::Result<TrackMetadata> {
        if (slow.load() && p == next) std::this_thread::sleep_for(std::chrono::milliseconds(700));
        return get_metadata(p);
    };
    EngineRig rig({48000, 2}, {"WAV capture"}, {}, reader);
    ASSERT_TRUE(rig.controller->set_crossfade_secs(1.0));
    const auto a = one_sided_tone(rig, "left.wav", 3.0, 0);
    next = one_sided_tone(rig, "right.wav", 2.0, 1);
    ASSERT_TRUE(rig.controller->play_track(a));
    ASSERT_TRUE(rig.controller->queue_next_track(next));
    ASSERT_TRUE(rig.settled());
    slow = true;
    ASSERT_NE(rig.wait_for<event::GaplessTrackChanged>([&](auto& g) { return g.track.path == next; }), nullptr);
    ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
    const auto s = rig.capture();
    const auto [b_first, b_last] = sounding_span(s, 2, 1);
    ASSERT_LT(b_first, b_last);
    EXPECT_NEAR(double(b_last - b_first) / 48000.0, 2.0, 0.1) << "the start of the next track went unheard";
    // Its clock never runs ahead of its sound: the last position told is within its length.
    double last = 0;
    bool after = false;
    for (auto& e : rig.seen) {
        if (auto* g = std::get_if<event::GaplessTrackChanged>(&e)) after = g->track.path == next;
        if (auto* p = std::get_if<event::Position>(&e); p && after) last = p->seconds;
    }
    EXPECT_LT(last, 2.3);
}

// A seek into the last seconds of a track with a fade ahead: the fade takes what is left of
// it, so the track fades out to its end and the next one is at full level from there.
TEST(Engine, SeekIntoTheFadeShortensIt) {
    EngineRig rig;
    ASSERT_TRUE(rig.controller->set_crossfade_secs(4.0));
    std::string a, b;
    std::tie(a, b) = left_then_right(rig, 4.0, 4.0);
    ASSERT_NE(rig.wait_for<event::Position>([](auto& p) { return p.seconds >= 0.3; }), nullptr);
    ASSERT_TRUE(rig.controller->seek(3.6));
    ASSERT_NE(rig.wait_for<event::GaplessTrackChanged>([&](auto& g) { return g.track.path == b; }), nullptr);
    ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
    const auto s = rig.capture();
    std::size_t a_last = 0;
    for (std::size_t f = 0; 2 * f + 1 < s.size(); ++f)
        if (std::fabs(s[2 * f]) > 1e-3f) a_last = f + 1;
    ASSERT_GT(a_last, 4800u);
    const double full = 0.5 / std::sqrt(2.0) * 0.70711;
    // At the full two seconds the first track ran out at four fifths of its level and the
    // next one was still at a fifth of its own.
    EXPECT_LT(rms(s, 2, 0, a_last - 4800, a_last), 0.6 * full) << "the first track ended loud";
    EXPECT_GT(rms(s, 2, 1, a_last, a_last + 12000), 0.6 * full) << "the next track came in faint";
}

// The volume changed while a fade runs (a volume key, the wheel): the fade goes on at the
// new volume instead of the outgoing track being cut off.
TEST(Engine, VolumeChangedDuringAFadeLetsItRun) {
    EngineRig rig;
    ASSERT_TRUE(rig.controller->set_crossfade_secs(2.0));
    std::string a, b;
    std::tie(a, b) = left_then_right(rig, 3.0, 3.0);
    ASSERT_NE(rig.wait_for<event::GaplessTrackChanged>([&](auto& g) { return g.track.path == b; }), nullptr);
    ASSERT_TRUE(rig.controller->set_volume(0.5f));
    ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
    const auto s = rig.capture();
    const auto [a_first, a_last] = sounding_span(s, 2, 0);
    const auto b_last = sounding_span(s, 2, 1).second;
    ASSERT_LT(a_first, a_last);
    // Its fade takes the last 1.5 s (half the track); cut off, it would end about then.
    EXPECT_GT(double(a_last - a_first) / 48000.0, 2.7) << "the outgoing track was cut off";
    // The incoming track plays on at the new volume: 0.5 on the volume curve is a quarter.
    const double full = 0.5 / std::sqrt(2.0) * 0.70711;
    EXPECT_NEAR(rms(s, 2, 1, b_last - 28800, b_last - 4800), full * 0.25, 0.01);
}

// "Play" pressed while a fade runs (a headset button, a media key, a remote): the player
// already plays, so the outgoing track fades out as it would have.
TEST(Engine, ResumeDuringAFadeLetsItRun) {
    EngineRig rig;
    ASSERT_TRUE(rig.controller->set_crossfade_secs(2.0));
    std::string a, b;
    std::tie(a, b) = left_then_right(rig, 3.0, 3.0);
    ASSERT_NE(rig.wait_for<event::GaplessTrackChanged>([&](auto& g) { return g.track.path == b; }), nullptr);
    ASSERT_TRUE(rig.controller->resume());
    ASSERT_TRUE(rig.controller->get_player_state().is_playing);
    ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
    EXPECT_EQ(rig.count<event::PlayFailed>(), 0u);
    const auto s = rig.capture();
    const auto [a_first, a_last] = sounding_span(s, 2, 0);
    const auto [b_first, b_last] = sounding_span(s, 2, 1);
    ASSERT_LT(a_first, a_last);
    ASSERT_LT(b_first, b_last);
    // Its fade takes the last 1.5 s (half the track); cut off, it would end about then.
    EXPECT_GT(double(a_last - a_first) / 48000.0, 2.7) << "the outgoing track was cut off";
    // The incoming track plays once, whole.
    EXPECT_NEAR(double(b_last - b_first) / 48000.0, 3.0, 0.1);
}

// Muted (the volume at 0, as also while a network target plays) after the next track was
// queued: the next track starts as silent as the one before. The first track sounds on the
// left and the next on the right, so the capture tells them apart however late the mute
// reaches the first one.
TEST(Engine, VolumeSetAfterQueueingHoldsForTheNextTrack) {
    EngineRig rig;
    std::string a, b;
    std::tie(a, b) = left_then_right(rig, 2.0, 1.0);
    // Muted once the first track is heard, while most of it is still to play.
    ASSERT_TRUE(rig.wait_heard(0));
    ASSERT_TRUE(rig.controller->set_volume(0));
    ASSERT_NE(rig.wait_for<event::GaplessTrackChanged>([&](auto& g) { return g.track.path == b; }), nullptr);
    ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
    const auto [first, last] = sounding_span(rig.capture(), 2);
    ASSERT_LT(first, last);
    // The first track's sample 0 is 0: it began one frame before it was heard, and the next
    // one follows it two seconds later. The output may still be writing the last block.
    const std::size_t next_from = first - 1 + 2 * 48000;
    std::vector<float> s;
    ASSERT_TRUE(mavelin::test::wait_until([&] {
        s = rig.capture();
        return s.size() / 2 >= next_from + 48000;
    }));
    for (std::size_t f = 0; 2 * f + 1 < s.size(); ++f)
        ASSERT_LT(std::fabs(s[2 * f + 1]), 1e-3f) << "the next track sounded "
                                                  << (double(f) - double(next_from)) / 48.0 << " ms into it";
}

// "Play" while playing (a media key, a remote, a second click) changes nothing: the position
// goes on from where it is, and the track ends when its sound does.
TEST(Engine, ResumeWhilePlayingKeepsThePosition) {
    EngineRig rig;
    auto path = rig.tone("on.wav", 2.0);
    ASSERT_TRUE(rig.controller->play_track(path));
    auto* before = rig.wait_for<event::Position>([](auto& p) { return p.seconds >= 1.0; });
    ASSERT_NE(before, nullptr);
    const double at = before->seconds;
    ASSERT_TRUE(rig.controller->resume());
    ASSERT_TRUE(rig.settled());
    const std::size_t from = rig.seen.size();
    ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
    for (std::size_t i = from; i < rig.seen.size(); ++i) {
        if (auto* p = std::get_if<event::Position>(&rig.seen[i])) { EXPECT_GE(p->seconds, at); }
    }
    EXPECT_EQ(rig.count<event::PlayFailed>(), 0u);
}

// Back to the start of a track with the next one remembered for a fade (the "previous"
// key's restart): the next track then comes once, through the fade. The playing file here
// is shorter than its tags say, as the estimate of many MP3 files is, so it runs out while
// its fade still sounds; the next track is a short burst on the right, then silence.
TEST(Engine, RestartWithAFadeAheadPlaysTheNextTrackOnce) {
    std::string a;
    TrackReader reader;
    reader.metadata = [&](std::string_view p) -> mavelin::Result<TrackMetadata> {
        auto m = get_metadata(p);
        if (m && p == a) m.value().duration = 3.0;
        return m;
    };
    EngineRig rig({48000, 2}, {"WAV capture"}, {}, reader);
    a = one_sided_tone(rig, "left.wav", 2.0, 0);
    std::vector<float> burst(2 * 96000);
    for (std::size_t f = 0; f < 14400; ++f) burst[2 * f + 1] = 0.5f * float(std::sin(2 * M_PI * 440.0 * double(f) / 48000.0));
    const auto b = (rig.dir / "burst.wav").string();
    mavelin::test::write_wav_samples(b, burst, 48000, 2);
    ASSERT_TRUE(rig.controller->set_crossfade_secs(2.0));
    ASSERT_TRUE(rig.controller->play_track(a));
    ASSERT_TRUE(rig.controller->queue_next_track(b));
    ASSERT_NE(rig.wait_for<event::Position>([](auto& p) { return p.seconds >= 0.3; }), nullptr);
    ASSERT_TRUE(rig.controller->seek(0));
    ASSERT_NE(rig.wait_for<event::GaplessTrackChanged>(), nullptr);
    ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
    EXPECT_EQ(sounding_runs(rig.capture(), 1), 1) << "the next track sounded twice";
}

// Crossfade switched on while the next track already waits in the sink (queued while it
// was off): that track follows gaplessly, once. The playing file is shorter than its tags
// say, so it runs out while a fade begun for it would still sound; the next track is a
// tenth of a second on the right, then silence.
TEST(Engine, CrossfadeSwitchedOnAfterQueueingPlaysTheNextTrackOnce) {
    std::string a;
    TrackReader reader;
    reader.metadata = [&](std::string_view p) -> mavelin::Result<TrackMetadata> {
        auto m = get_metadata(p);
        if (m && p == a) m.value().duration = 2.6;
        return m;
    };
    EngineRig rig({48000, 2}, {"WAV capture"}, {}, reader);
    a = one_sided_tone(rig, "left.wav", 2.0, 0);
    std::vector<float> burst(2 * 96000);
    for (std::size_t f = 0; f < 4800; ++f) burst[2 * f + 1] = 0.5f * float(std::sin(2 * M_PI * 440.0 * double(f) / 48000.0));
    const auto b = (rig.dir / "burst.wav").string();
    mavelin::test::write_wav_samples(b, burst, 48000, 2);
    ASSERT_TRUE(rig.controller->play_track(a));
    ASSERT_TRUE(rig.controller->queue_next_track(b));
    ASSERT_TRUE(rig.settled());
    ASSERT_TRUE(rig.controller->set_crossfade_secs(1.0));
    ASSERT_NE(rig.wait_for<event::GaplessTrackChanged>(), nullptr);
    ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
    EXPECT_EQ(sounding_runs(rig.capture(), 1), 1) << "the next track sounded twice";
}

// Crossfade switched off while the next track is only remembered for a fade (queued while
// it was on): that track still follows, gaplessly, as a change of track. Left remembered,
// the playing track ran out into silence, its end went out as the end of playback, and the
// next one began only once the player had started it anew.
TEST(Engine, CrossfadeSwitchedOffAfterQueueingStillFollowsGaplessly) {
    EngineRig rig;
    ASSERT_TRUE(rig.controller->set_crossfade_secs(1.0));
    std::string a, b;
    std::tie(a, b) = left_then_right(rig, 2.0, 1.0);
    ASSERT_TRUE(rig.settled());
    ASSERT_TRUE(rig.controller->set_crossfade_secs(0.0));
    auto* changed = rig.wait_for<event::GaplessTrackChanged>([&](auto& g) { return g.track.path == b; });
    ASSERT_NE(changed, nullptr) << "the next track did not follow";
    EXPECT_EQ(rig.count<event::TrackEnded>(), 0u) << "the track before was reported ended";
    ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
    const auto s = rig.capture();
    const auto left = sounding_span(s, 2, 0), right = sounding_span(s, 2, 1);
    ASSERT_GT(right.second, right.first);
    // A sine starts at zero: a few quiet frames at the seam are the wave, not a gap.
    EXPECT_LE(right.first, left.second + 8) << "a gap between the tracks";
    EXPECT_GE(right.first + 8, left.second) << "the tracks overlapped";
    EXPECT_EQ(rig.controller->get_player_state().current_track->path, b);
}

// The next track changed while one is already lined up (the user put another one next, or
// took the lined-up one out): the newer one follows, and the one lined up before never
// sounds. Kept, it began and was cut off by the player a moment later, and through a fade
// the end of the playing track went with it. The first track sounds on the left, the one
// lined up first is a high tone, the one that replaced it a low one; both on the right.
TEST(Engine, NextTrackLinedUpAgainReplacesTheOneBefore) {
    for (const double crossfade : {0.0, 1.0}) {
        SCOPED_TRACE(crossfade > 0 ? "crossfaded" : "gapless");
        EngineRig rig;
        ASSERT_TRUE(rig.controller->set_crossfade_secs(crossfade));
        const auto a = one_sided_tone(rig, "left.wav", 2.0, 0);
        const auto b = rig.tone("b.wav", 1.0, 3000, 48000);
        const auto c = one_sided_tone(rig, "right.wav", 1.0, 1);
        ASSERT_TRUE(rig.controller->play_track(a));
        ASSERT_TRUE(rig.controller->queue_next_track(b));
        ASSERT_TRUE(rig.settled());
        ASSERT_TRUE(rig.controller->queue_next_track(c));
        ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
        std::vector<std::string> changes;
        for (auto& e : rig.seen)
            if (auto* g = std::get_if<event::GaplessTrackChanged>(&e)) changes.push_back(g->track.path);
        EXPECT_EQ(changes, std::vector<std::string>{c});
        const auto s = rig.capture();
        const auto left = sounding_span(s, 2, 0), right = sounding_span(s, 2, 1);
        // b sounds on both sides: the left side falls silent with a, or b was heard.
        EXPECT_NEAR(double(left.second - left.first) / 48000.0, 2.0, 0.02) << "the line-up sounded on the left";
        // A fade's first step may still be silent.
        EXPECT_NEAR(double(right.second - right.first) / 48000.0, 1.0, 0.05);
    }
}

// The next track taken out of the queue or the list after it was lined up, with nothing to
// follow now: the playing track sounds to its end and playback ends there, with no change
// to the file let go of. Kept, it followed, and the player cut it off again at once; under a
// crossfade the last seconds of the track went with it.
TEST(Engine, NextTrackLetGoOfLeavesThePlayingTrackToItsEnd) {
    for (const double crossfade : {0.0, 1.0}) {
        SCOPED_TRACE(crossfade > 0 ? "crossfaded" : "gapless");
        EngineRig rig;
        ASSERT_TRUE(rig.controller->set_crossfade_secs(crossfade));
        std::string a, b;
        std::tie(a, b) = left_then_right(rig, 2.0, 1.0);
        ASSERT_TRUE(rig.settled());
        const auto answer = rig.controller->queue_next_track("");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer.value().path, "");
        ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
        EXPECT_EQ(rig.count<event::GaplessTrackChanged>(), 0u);
        EXPECT_EQ(rig.count<event::PlayFailed>(), 0u);
        const auto s = rig.capture();
        const auto left = sounding_span(s, 2, 0), right = sounding_span(s, 2, 1);
        EXPECT_NEAR(double(left.second - left.first) / 48000.0, 2.0, 0.02) << "the playing track was cut short";
        EXPECT_EQ(right.second, right.first) << "the file let go of sounded";
        const auto st = rig.controller->get_player_state();
        EXPECT_FALSE(st.is_playing);
        ASSERT_TRUE(st.current_track);
        EXPECT_EQ(st.current_track->path, a);
    }
}

// The first word the engine gave on how the playing track ended: a failure, an end or the
// change to the next; none once the patience is out.
std::optional<PlayerEvent> first_ending(EngineRig& rig) {
    auto ending = [&]() -> const PlayerEvent* {
        rig.wait_for<event::TrackEnded>(0);
        for (const auto& e : rig.seen)
            if (std::holds_alternative<event::PlayFailed>(e) || std::holds_alternative<event::TrackEnded>(e) ||
                std::holds_alternative<event::GaplessTrackChanged>(e))
                return &e;
        return nullptr;
    };
    if (!mavelin::test::wait_until([&] { return ending() != nullptr; })) return std::nullopt;
    return *ending();
}

// `first` is the failure of the track `path` with `message`, which stopped about `at`
// seconds in and stays shown, and the track lined up after it (on the right) never sounded.
void expect_stopped_before_the_next(EngineRig& rig, const PlayerEvent& first, const std::string& path,
                                    const std::string& message, double at) {
    const auto* failed = std::get_if<event::PlayFailed>(&first);
    ASSERT_NE(failed, nullptr) << "the track handed over as if played through";
    EXPECT_EQ(failed->path, path);
    EXPECT_EQ(failed->message, message);
    const auto st = rig.controller->get_player_state();
    EXPECT_FALSE(st.is_playing);
    ASSERT_TRUE(st.current_track);
    EXPECT_EQ(st.current_track->path, path);
    EXPECT_GT(st.position, at - 1.5);
    EXPECT_LT(st.position, at + 1.0);
    ASSERT_TRUE(rig.settled());
    rig.wait_for<event::TrackEnded>(0);
    EXPECT_EQ(rig.count<event::GaplessTrackChanged>(), 0u);
    EXPECT_EQ(rig.count<event::TrackEnded>(), 0u);
    const auto s = rig.capture();
    const auto right = sounding_span(s, 2, 1);
    EXPECT_EQ(right.second, right.first) << "the next track sounded after the failure";
}

// `first` is the change to `next` (on the right), which follows the track before without a gap.
void expect_gapless_change_to(EngineRig& rig, const PlayerEvent& first, const std::string& next) {
    const auto* changed = std::get_if<event::GaplessTrackChanged>(&first);
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->track.path, next);
    ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
    EXPECT_EQ(rig.count<event::PlayFailed>(), 0u);
    const auto s = rig.capture();
    const auto left = sounding_span(s, 2, 0), right = sounding_span(s, 2, 1);
    ASSERT_GT(right.second, right.first);
    EXPECT_LE(right.first, left.second + 8) << "a gap between the tracks";
}

// A track whose reading fails part-way while the next one waits in its sink ends as it does
// with nothing lined up: a failure with the cause (or, its disk gone with it, the file out of
// reach), where the sound stopped, and the next track does not start under it. Handed over,
// its play was recorded as heard to its end and the next track began as after one; the
// player now goes on as after any failed track. One that plays to its end still hands over
// without a gap. The first track sounds on the left (at the output's rate or resampled), the
// next one on the right.
TEST(Engine, ATrackFailingPartWayWithTheNextLinedUpFailsAsItDoesAlone) {
    enum class Ends { Fails, DiskGone, Through };
    struct Case {
        const char* name;
        int rate;
        Ends ends;
    };
    for (const Case& c : {Case{"fails", 48000, Ends::Fails}, Case{"fails, resampled", 44100, Ends::Fails},
                          Case{"its disk gone", 48000, Ends::DiskGone}, Case{"plays to its end", 48000, Ends::Through},
                          Case{"plays to its end, resampled", 44100, Ends::Through}}) {
        SCOPED_TRACE(c.name);
        EngineRig rig;
        // Broken past the first seconds after the output opened, where a dry sink means the device.
        constexpr double kBreakSeconds = 6.0;
        const bool fails = c.ends != Ends::Through;
        const auto a = one_sided_tone(rig, "left.wav", fails ? 9.0 : 2.0, 0, c.rate);
        const auto b = one_sided_tone(rig, "right.wav", 1.0, 1);
        std::optional<mavelin::test::FailingReads> failing;
        if (fails)
            failing.emplace(a, 44 + std::uint64_t(c.rate) * 4 * std::uint64_t(kBreakSeconds), [&] {
                std::error_code ec;
                if (c.ends == Ends::DiskGone) std::filesystem::rename(a, rig.dir / "elsewhere.wav", ec);
            });
        ASSERT_TRUE(rig.controller->play_track(a));
        ASSERT_TRUE(rig.controller->queue_next_track(b));
        const auto first = first_ending(rig);
        ASSERT_TRUE(first);
        if (fails)
            expect_stopped_before_the_next(rig, *first, a,
                                           c.ends == Ends::DiskGone
                                               ? "Datei nicht gefunden: " + a
                                               : "Lesen mitten im Titel abgebrochen: " + mavelin::os_error_text(EIO),
                                           kBreakSeconds);
        else
            expect_gapless_change_to(rig, *first, b);
    }
}

// A track whose disk goes away while the next one waits in its sink: its reads run out
// without an error long before its end, and its file is gone. That ends it as it does with
// nothing lined up, a failure that names the file where the sound stopped; handed over, its
// play counted as heard to its end and the next track began as after one. A file that only
// moved away while it played reads on to its end and still hands over without a gap, also
// after a seek to near its end. The first track sounds on the left (at the output's rate or
// resampled), the next on the right.
TEST(Engine, ATrackCutShortByItsDiskWithTheNextLinedUpFailsAsItDoesAlone) {
    struct Case {
        const char* name;
        int rate;
        bool cut_short;
        double seek_to = 0;
    };
    for (const Case& c : {Case{"cut short", 48000, true}, Case{"cut short, resampled", 44100, true},
                          Case{"moved away, plays to its end", 48000, false},
                          Case{"moved away, plays to its end, resampled", 44100, false},
                          Case{"moved away, sought to near its end", 48000, false, 10.0}}) {
        SCOPED_TRACE(c.name);
        EngineRig rig;
        constexpr double kCutSeconds = 6.0;
        const auto a = one_sided_tone(rig, "left.wav", c.cut_short || c.seek_to > 0 ? 12.0 : 2.0, 0, c.rate);
        // At the same rate: resampled, the next track takes over the resampler of the first.
        const auto b = one_sided_tone(rig, "right.wav", 1.0, 1, c.rate);
        ASSERT_TRUE(rig.controller->play_track(a));
        ASSERT_TRUE(rig.controller->queue_next_track(b));
        if (c.cut_short) {
            // Past the first seconds after the output opened, where a dry sink means the device.
            ASSERT_NE(rig.wait_for<event::Position>([](auto& p) { return p.seconds >= 4.5; }), nullptr);
            // What a drive pulled out leaves the reader: no more data, and no file at the path.
            std::filesystem::resize_file(a, 44 + std::uint64_t(c.rate) * 4 * std::uint64_t(kCutSeconds));
        } else {
            ASSERT_TRUE(rig.wait_heard(0));  // its file is open
            if (c.seek_to > 0) {
                ASSERT_TRUE(rig.controller->seek(c.seek_to));
            }
        }
        std::filesystem::rename(a, rig.dir / "elsewhere.wav");
        const auto first = first_ending(rig);
        ASSERT_TRUE(first);
        if (c.cut_short)
            expect_stopped_before_the_next(rig, *first, a, "Datei nicht gefunden: " + a, kCutSeconds);
        else
            expect_gapless_change_to(rig, *first, b);
    }
}

// ReplayGain switched on while a track plays (here a file without gain values, so the
// fallback applies): the playing track turns down at once, and so does the next one that
// waits in the sink. The first track sounds on the left, the next on the right.
TEST(Engine, ReplayGainChosenWhilePlayingIsHeardAtOnce) {
    EngineRig rig;
    std::string a, b;
    std::tie(a, b) = left_then_right(rig, 4.0, 1.0);
    ASSERT_TRUE(rig.wait_heard(0));
    ASSERT_TRUE(rig.controller->store_replaygain_settings(ReplayGainMode::Track, 0, -12));
    // Amplitude 0.5 at the centre balance: 0.25 RMS, and 0.0628 at -12 dB.
    const double full = 0.5 / std::sqrt(2.0) * 0.70711, turned_down = full * std::pow(10.0, -12.0 / 20);
    auto last_level = [&](int channel) {
        const auto s = rig.capture();
        const std::size_t frames = s.size() / 2;
        return frames < 2400 ? 0.0 : rms(s, 2, channel, frames - 2400, frames);
    };
    EXPECT_TRUE(mavelin::test::wait_until([&] { return std::fabs(last_level(0) - turned_down) < 0.01; }))
        << "the playing track stayed at " << last_level(0);
    ASSERT_NE(rig.wait_for<event::GaplessTrackChanged>([&](auto& g) { return g.track.path == b; }), nullptr);
    ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
    const auto s = rig.capture();
    const auto [first, last] = sounding_span(s, 2, 1);
    ASSERT_GT(last, first + 24000);
    const std::size_t mid = (first + last) / 2;
    EXPECT_NEAR(rms(s, 2, 1, mid - 4800, mid + 4800), turned_down, 0.01) << "the next track";
}

// The next track's file is deleted after the engine lined it up with its ReplayGain (a
// tidy-up of the folder, a share gone): what sounds is the decoder's open file, so it is
// levelled by the gain read then all through. Read again at the join, the gain was gone,
// and the track jumped to the fallback level as it began. The first track sounds on the
// left, the next on the right.
TEST(Engine, NextTrackDeletedAfterItWasLinedUpKeepsItsReplayGain) {
    std::string b;
    const auto test_thread = std::this_thread::get_id();
    TrackReader reader;
    reader.replaygain = [&](std::string_view p) -> std::optional<ReplayGainInfo> {
        // The engine has opened b before it reads its gain; the file goes right after.
        if (p == b && std::this_thread::get_id() != test_thread && std::filesystem::remove(b))
            return ReplayGainInfo{.track_gain = -12.0, .from_tags = true};
        return read_replaygain_tags(p);
    };
    EngineRig rig({48000, 2}, {"WAV capture"}, {}, reader);
    ASSERT_TRUE(rig.controller->store_replaygain_settings(ReplayGainMode::Track, 0, 0));
    const auto a = one_sided_tone(rig, "left.wav", 1.5, 0);
    b = one_sided_tone(rig, "right.wav", 1.5, 1);
    ASSERT_TRUE(rig.controller->play_track(a));
    ASSERT_TRUE(rig.controller->queue_next_track(b));
    ASSERT_NE(rig.wait_for<event::GaplessTrackChanged>([&](auto& g) { return g.track.path == b; }), nullptr);
    ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(b));
    const double full = 0.5 / std::sqrt(2.0) * 0.70711, levelled = full * std::pow(10.0, -12.0 / 20);
    const auto s = rig.capture();
    const auto [first, last] = sounding_span(s, 2, 1);
    ASSERT_GT(last, first + 24000);
    const std::size_t mid = (first + last) / 2;
    EXPECT_NEAR(rms(s, 2, 1, mid - 4800, mid + 4800), levelled, 0.01) << "the next track after the join";
}

// Another output device chosen while tracks follow one another: the player lines up each
// next track while the one before still plays, so a next track appended to the playing
// sink (or faded into on the same output) kept the old device for the rest of the evening,
// though the settings say the choice takes the next track. The next track is left to be
// started anew instead, on the chosen device: the first track sounds on the left, the next
// on the right.
TEST(Engine, OutputDeviceChosenMidListeningTakesTheNextTrack) {
    for (const double crossfade : {0.0, 1.0})
        for (const bool chosen_after_lining_up : {true, false}) {
            SCOPED_TRACE(std::string(crossfade > 0 ? "crossfaded, " : "gapless, ") +
                         (chosen_after_lining_up ? "chosen after the next track was lined up" : "chosen before"));
            EngineRig rig({48000, 2}, {"Speakers", "Headphones"});
            ASSERT_TRUE(rig.controller->set_crossfade_secs(crossfade));
            const auto a = one_sided_tone(rig, "left.wav", 2.0, 0);
            const auto b = one_sided_tone(rig, "right.wav", 1.0, 1);
            ASSERT_TRUE(rig.controller->play_track(a));
            ASSERT_NE(rig.wait_for<event::Position>([](auto& p) { return p.seconds >= 0.2; }), nullptr);
            if (!chosen_after_lining_up) {
                ASSERT_TRUE(rig.controller->set_output_device(std::string("Headphones")));
            }
            ASSERT_TRUE(rig.controller->queue_next_track(b));
            ASSERT_TRUE(rig.settled());
            if (chosen_after_lining_up) {
                ASSERT_TRUE(rig.controller->set_output_device(std::string("Headphones")));
            }
            ASSERT_NE(rig.wait_for<event::TrackEnded>(), nullptr);
            EXPECT_EQ(rig.count<event::GaplessTrackChanged>(), 0u) << "the next track followed on the old device";
            // The player answers the end by starting the next track.
            ASSERT_TRUE(rig.controller->play_track(b));
            ASSERT_TRUE(mavelin::test::wait_until([&] {
                rig.wait_for<event::Position>(0);
                return rig.count<event::TrackEnded>() >= 2;
            }));
            const auto files = rig.backend->captures();
            ASSERT_GE(files.size(), 2u) << "the chosen device was never opened";
            const auto old_right = sounding_span(rig.capture(files.size() - 2), 2, 1);
            EXPECT_LE(old_right.second, old_right.first) << "the next track sounded on the old device";
            const auto new_right = sounding_span(rig.capture(files.size() - 1), 2, 1);
            EXPECT_NEAR(double(new_right.second - new_right.first) / 48000.0, 1.0, 0.05);
        }
}

namespace {
// A card whose driver throws where it should answer a failure: the engine thread ends on it.
struct ThrowingCard : OutputBackend {
    std::vector<std::string> device_names() override { return {"Thrower"}; }
    mavelin::Result<std::unique_ptr<AudioOutput>> open(const std::string*) override {
        throw std::runtime_error("driver exploded");
    }
};
}  // namespace

// Once the engine thread has ended on a crash, the player's operations say so: a play
// waited for an output verdict that never came and then answered success, so the window
// showed a track that could never sound.
TEST(Engine, AfterTheEngineCrashedEveryOperationIsRefused) {
    mavelin::test::TempDir dir;
    EngineDeps deps;
    deps.backend = std::make_shared<ThrowingCard>();
    AudioController controller(std::move(deps));
    ASSERT_TRUE(mavelin::test::wait_until([&] { return !controller.pause().ok(); }));
    auto tone = dir / "a.wav";
    mavelin::test::write_wav(tone, {});
    auto play = controller.play_track(tone.string());
    ASSERT_FALSE(play.ok());
    EXPECT_EQ(play.error(), kClosedChannel);
    for (auto r : {controller.resume(), controller.stop(), controller.set_volume(0.5f)}) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), kClosedChannel);
    }
}
