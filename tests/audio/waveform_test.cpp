/*
 * Checks the sixty-value loudness outline of a track, from plain window values up to the
 * get_waveform command. The file-based cases write a small sound into a temporary folder, ask for
 * its outline, and compare the values or the cache bytes. get_cached_waveform answers at full
 * precision when it computes and in steps of 1/255 when it reads its cache. waveform_cache_name
 * tells a test where to find, or plant, the cache file; it follows the track's present state, so
 * it is asked for after the track is written.
 */
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "audio/waveform.hpp"
#include "support/audio_fixtures.hpp"
#include "support/failing_reads.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

using namespace mavelin;
using namespace mavelin::audio;
using mavelin::test::TempDir;
using mavelin::test::ToneSpec;
namespace fs = std::filesystem;

namespace {

std::string bytes_of(const fs::path& p) { return mavelin::test::read_file(p); }

// Sets the file's modification time to `sec` seconds and `nsec` nanoseconds.
void set_mtime(const fs::path& p, time_t sec, long nsec) {
    // The first entry is the access time, the second the modification time. A failed ASSERT here
    // leaves only this helper, and the calling test goes on.
    timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// A folder that does not exist gives an empty list, since the error code keeps the iterator's
// construction from throwing. An empty result therefore means either no folder or nothing in it.
std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
    return out;
}

}  // namespace

// A computed silence is the floor 0.06, while the stored one is the nearest byte: 0.06 * 255 =
// 15.3, kept as 15, which reads back as about 0.0588. That difference tells a cached answer from a
// computed one.
TEST(Waveform, SilentFileGivesTheFloorAndItsCacheFile) {
    TempDir dir;
    const auto track = dir / "silence.wav";
    mavelin::test::write_wav(track, ToneSpec{.seconds = 2.0, .frequency = 0});
    const auto cache = dir / "cache" / "waveforms";

    auto first = get_cached_waveform(cache, track.string());
    ASSERT_TRUE(first.ok()) << first.error();
    for (float v : first.value()) EXPECT_FLOAT_EQ(v, 0.06f);

    auto name = waveform_cache_name(track.string());
    ASSERT_TRUE(name);
    EXPECT_EQ(name->size(), 64u + 3u);
    EXPECT_TRUE(name->ends_with(".wf"));
    const auto file = cache / *name;
    // One byte per value with no header or line end, so the whole file is 60 bytes.
    EXPECT_EQ(bytes_of(file), std::string(60, static_cast<char>(15)));
    EXPECT_EQ(files_in(cache).size(), 1u) << "no temporary file is left behind";

    // The second answer comes from the cache: quantised to steps of 1/255.
    auto second = get_cached_waveform(cache, track.string());
    ASSERT_TRUE(second.ok());
    for (float v : second.value()) EXPECT_FLOAT_EQ(v, 15.0f / 255.0f);
}

// A stored outline has exactly 60 bytes, none under 15 (the floor) and at least one 255, because
// the loudest sixtieth is scaled to 1.0. Each planted file breaks at least one of these rules.
TEST(Waveform, CacheFileNoOutlineCouldHaveIsRecomputedAndRewritten) {
    TempDir dir;
    const auto track = dir / "tone.wav";
    mavelin::test::write_wav(track, ToneSpec{.seconds = 1.0, .frequency = 440});
    const auto name = *waveform_cache_name(track.string());
    std::string text = "#EXTM3U\n#EXTINF:-1,Station\nhttp://";
    // Brought to exactly 60 bytes, so its length cannot give it away; its line feeds are 10, under
    // the floor, and it has no 255.
    text.resize(60, 'x');
    std::string below_floor(60, static_cast<char>(255));
    // The other 59 bytes are 255, so only the lower limit can reject this one.
    below_floor[7] = static_cast<char>(14);
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"no bytes", ""},
        {"one byte short", std::string(59, static_cast<char>(255))},
        {"one byte over", std::string(61, static_cast<char>(255))},
        {"zeroed", std::string(60, '\0')},
        {"no loudest sixtieth", std::string(60, static_cast<char>(200))},
        {"another program's bytes", text},
        {"one byte below the floor", below_floor},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The track's own folder doubles as the cache. This write replaces the outline the
        // previous round stored, which would otherwise be accepted.
        mavelin::test::write_file(dir / name, c.bytes);
        auto w = get_cached_waveform(dir.path(), track.string());
        ASSERT_TRUE(w.ok()) << w.error();
        // A steady tone: every sixtieth as loud as the loudest.
        for (float v : w.value()) EXPECT_NEAR(v, 1.0f, 0.02f);
        const auto written = bytes_of(dir / name);
        ASSERT_EQ(written.size(), 60u);
        EXPECT_GE(static_cast<unsigned char>(*std::min_element(written.begin(), written.end())), 250u);
    }
}

// The two versions agree in path, size and whole second; their times differ only in nanoseconds,
// 100 against 900000000. A name made from whole seconds would find the silent outline again.
TEST(Waveform, SameSizeRewriteWithinOneSecondGetsANewCacheFile) {
    TempDir dir;
    const auto track = dir / "t.wav";
    const auto cache = dir / "wf";
    mavelin::test::write_wav(track, ToneSpec{.seconds = 1.0, .frequency = 0});
    set_mtime(track, 1'700'000'000, 100);
    ASSERT_TRUE(get_cached_waveform(cache, track.string()).ok());
    // Taken before the rewrite, because the same path gives another name afterwards.
    const auto old_name = *waveform_cache_name(track.string());

    // Same size, same whole second, other content.
    mavelin::test::write_wav(track, ToneSpec{.seconds = 1.0, .frequency = 440});
    set_mtime(track, 1'700'000'000, 900'000'000);
    const auto new_name = *waveform_cache_name(track.string());
    EXPECT_NE(old_name, new_name);
    auto w = get_cached_waveform(cache, track.string());
    ASSERT_TRUE(w.ok());
    EXPECT_NEAR(w.value()[30], 1.0f, 0.02f) << "the tone, not the silence of the old version";
    EXPECT_TRUE(fs::exists(cache / old_name)) << "old versions' files are never deleted";
    EXPECT_TRUE(fs::exists(cache / new_name));
}

TEST(Waveform, MissingMetadataSkipsTheCache) {
    TempDir dir;
    const auto cache = dir / "wf";
    EXPECT_FALSE(waveform_cache_name((dir / "gone.wav").string()));
    auto gone = get_cached_waveform(cache, (dir / "gone.wav").string());
    EXPECT_FALSE(gone.ok());
    auto peer = get_cached_waveform(cache, "peer://device/track.mp3");
    ASSERT_FALSE(peer.ok());
    EXPECT_EQ(peer.error(), "no waveform for peer tracks");
    // Checked before the junk file is tried, because that attempt may create the folder and leave
    // it empty.
    EXPECT_FALSE(fs::exists(cache));

    // A file that cannot be decoded leaves no cache file either.
    mavelin::test::write_file(dir / "junk.mp3", std::string(4096, 'x'));
    auto junk = get_cached_waveform(cache, (dir / "junk.mp3").string());
    EXPECT_FALSE(junk.ok());
    EXPECT_TRUE(files_in(cache).empty());
}

// A disk pulled out while its track is outlined, or one that stops answering while its file
// stays listed, ends the decode as if the track ended there. That outline is not the track's:
// the command says so, keeps nothing, and once the disk reads again the track gets its whole
// outline.
TEST(Waveform, ATrackWhoseDiskFailedDuringItsOutlineIsOutlinedOnceItIsBack) {
    // One round makes the track's path vanish and the other leaves it in place, so noticing the
    // failure cannot rest on the file being gone.
    for (const bool taken_away : {true, false}) {
        SCOPED_TRACE(taken_away ? "disk taken away" : "file still listed");
        TempDir dir;
        // Mono 11025 Hz: a quiet first half and a loud second half.
        std::vector<float> samples(11025 * 6);
        // The track lasts 6 seconds, so each value covers 0.1 s and the level changes at 3 s,
        // where value 30 starts.
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<float>((i < samples.size() / 2 ? 0.1 : 0.8) * std::sin(i * 0.25));
        const auto disk = dir / "disk", away = dir / "unplugged";
        const auto track = disk / "track.wav";
        fs::create_directories(disk);
        mavelin::test::write_wav_samples(track, samples, 11025, 1);
        const auto cache = dir / "cache";

        {
            // A third of the file is read, well inside the quiet half.
            mavelin::test::FailingReads pulled(track, fs::file_size(track) / 3, [&] {
                // The cache lies outside the moved folder, so it stays reachable while the track
                // does not.
                if (taken_away) fs::rename(disk, away);
            });
            auto w = get_cached_waveform(cache, track.string());
            ASSERT_FALSE(w.ok()) << "an outline of the quiet part only was answered";
            // rfind from position 0 can match only at the start, so this checks the prefix
            // whatever follows it.
            EXPECT_EQ(w.error().rfind("Failed to read: ", 0), 0u) << w.error();
        }
        EXPECT_TRUE(files_in(cache).empty()) << "an outline was kept";

        // The read guard has left its scope by now; the folder must also be back before the second
        // call.
        if (taken_away) fs::rename(away, disk);
        auto w = get_cached_waveform(cache, track.string());
        ASSERT_TRUE(w.ok()) << w.error();
        // The loud half sets the peak, so the quiet half comes to 0.1 / 0.8 = 0.125. Values 29 and
        // 30 touch the change of level and are not checked.
        for (int k = 0; k < 29; ++k) EXPECT_NEAR(w.value()[k], 0.125f, 0.02f) << k;
        for (int k = 31; k < 60; ++k) EXPECT_NEAR(w.value()[k], 1.0f, 0.02f) << k;
        EXPECT_EQ(files_in(cache).size(), 1u);
    }
}

// A track too short to fill a window still gets an outline, not the "empty signal" error that an
// empty window list gives.
TEST(Waveform, FileShorterThanOneWindowIsAllOnes) {
    TempDir dir;
    const auto track = dir / "blip.wav";
    mavelin::test::write_wav(track, ToneSpec{.seconds = 0.01, .frequency = 1000});
    auto w = compute_waveform(track.string());
    ASSERT_TRUE(w.ok()) << w.error();
    for (float v : w.value()) EXPECT_FLOAT_EQ(v, 1.0f);
}

TEST(Waveform, LoudnessFollowsTheTrack) {
    // 44.1 kHz stereo: windows of 4410 samples, 20 per second. A quiet first half and a
    // loud second half give 30 low values and 30 at the top.
    TempDir dir;
    const auto quiet = dir / "q.wav", loud = dir / "l.wav", both = dir / "ql.flac";
    mavelin::test::write_wav(quiet, ToneSpec{.seconds = 3.0, .frequency = 440, .amplitude = 0.1});
    mavelin::test::write_wav(loud, ToneSpec{.seconds = 3.0, .frequency = 440, .amplitude = 0.8});
    // Needs ffmpeg on the PATH. The filter joins two inputs of one audio stream each and no video;
    // the single quotes keep blanks in the paths from splitting them.
    ASSERT_EQ(mavelin::test::run_shell("ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + quiet.string() +
                                       "' -i '" + loud.string() +
                                       "' -filter_complex concat=n=2:v=0:a=1 '" + both.string() + "'"),
              0);
    auto w = compute_waveform(both.string());
    ASSERT_TRUE(w.ok()) << w.error();
    for (int k = 0; k < 29; ++k) EXPECT_NEAR(w.value()[k], 0.125f, 0.01f) << k;
    for (int k = 31; k < 60; ++k) EXPECT_NEAR(w.value()[k], 1.0f, 0.01f) << k;
}

// A float file may carry a sample that is not a number or is infinite (a render's glitch):
// it must not take its sixtieth, or with an infinite peak the whole outline, with it.
TEST(Waveform, NonFiniteSamplesOfAFloatFileLeaveTheOutlineAsTheRestOfTheTrackGives) {
    TempDir dir;
    std::vector<float> clean(22050 * 6);
    // Amplitudes 0.15 and 0.5 give two levels, about 0.3 and 1.0, so a lost or wrongly scaled
    // sixtieth shows.
    for (std::size_t i = 0; i < clean.size(); ++i)
        clean[i] = static_cast<float>((i < clean.size() / 2 ? 0.15 : 0.5) * std::sin(0.05 * static_cast<double>(i)));
    const auto reference = dir / "clean.wav";
    mavelin::test::write_wav_samples(reference, clean, 22050, 1, true);
    auto expected = compute_waveform(reference.string());
    ASSERT_TRUE(expected.ok()) << expected.error();

    std::vector<float> glitched = clean;
    // A sixtieth is 132300 / 60 = 2205 samples, so the NaN falls in value 13 and both infinities
    // in value 45. Infinities of opposite sign would add up to NaN.
    glitched[30000] = std::numeric_limits<float>::quiet_NaN();
    glitched[100000] = std::numeric_limits<float>::infinity();
    glitched[100001] = -std::numeric_limits<float>::infinity();
    const auto track = dir / "glitched.wav";
    mavelin::test::write_wav_samples(track, glitched, 22050, 1, true);
    const auto cache = dir / "wf";
    auto w = get_cached_waveform(cache, track.string());
    ASSERT_TRUE(w.ok()) << w.error();
    for (std::size_t k = 0; k < kWaveformPoints; ++k) EXPECT_NEAR(w.value()[k], expected.value()[k], 1e-3f) << k;

    // This answer comes from the stored bytes, so it is compared exactly with the clean track's
    // values after the same rounding.
    auto cached = get_cached_waveform(cache, track.string());
    ASSERT_TRUE(cached.ok());
    for (std::size_t k = 0; k < kWaveformPoints; ++k)
        EXPECT_EQ(cached.value()[k], quantise_waveform_value(expected.value()[k]) / 255.0f) << k;
}

// Each value is the mean of its windows divided by the largest such mean, then raised to 0.06 if
// lower. With three windows, value k takes window k * 3 / 60 rounded down: 19 gives window 0, 20
// gives window 1, and 0.2 / 0.8 = 0.25.
TEST(Waveform, BucketsFromWindowValues) {
    struct Case {
        const char* name;
        std::vector<float> windows;
        std::vector<std::pair<int, float>> expect;  // index, value
    };
    std::vector<float> ramp(120);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i + 1);
    // The ramp's value 0 would be 1.5 / 119.5, about 0.013, and is lifted to the floor. Dividing
    // by the last case's peak of 1e-8 would give 1.0 everywhere, so a peak that small counts as
    // silence.
    const std::vector<Case> cases = {
        // Fewer windows than buckets: neighbours repeat a window.
        {"three windows",
         {0.2f, 0.4f, 0.8f},
         {{0, 0.25f}, {19, 0.25f}, {20, 0.5f}, {39, 0.5f}, {40, 1.0f}, {59, 1.0f}}},
        // Two windows per bucket, averaged: bucket k = (2k+1 + 2k+2)/2 over 119.5.
        {"ramp", ramp, {{0, 0.06f}, {59, 1.0f}, {29, 59.5f / 119.5f}}},
        {"all zero", std::vector<float>(500, 0.0f), {{0, 0.06f}, {59, 0.06f}}},
        {"below epsilon", std::vector<float>(100, 1e-8f), {{0, 0.06f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = waveform_from_windows(c.windows);
        ASSERT_TRUE(w.ok());
        for (auto [i, v] : c.expect) EXPECT_NEAR(w.value()[static_cast<std::size_t>(i)], v, 1e-6f) << i;
        for (float v : w.value()) {
            EXPECT_GE(v, 0.06f);
            EXPECT_LE(v, 1.0f);
        }
    }
    auto empty = waveform_from_windows({});
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), "empty signal");
}

// Scales by 255, rounds to the nearest with a half going up (0.5 gives 127.5, then 128), and
// clamps what lies outside 0 to 1.
TEST(Waveform, Quantisation) {
    const std::vector<std::pair<float, int>> cases = {
        {0.06f, 15}, {1.0f, 255}, {0.0f, 0}, {-1.0f, 0}, {2.0f, 255}, {0.5f, 128}, {1.0f / 255.0f, 1}};
    for (auto [v, b] : cases) EXPECT_EQ(quantise_waveform_value(v), b) << v;
}

TEST(Waveform, CommandRefusesStreamsAndWritesUnderTheLocalDataFolder) {
    TempDir dir;
    // Set before the app is made, so that its data folder falls inside the temporary one; declared
    // first, the guard also outlives the app.
    mavelin::test::EnvGuard data("XDG_DATA_HOME", dir.str().c_str());
    mavelin::test::TestApp app;
    // A station added by hand keeps its address as typed, scheme in capitals too.
    for (const char* url : {"http://radio.example/x.mp3", "https://radio.example/x.mp3", "source://subsonic/7",
                            "HTTP://127.0.0.1:9/live", "Https://127.0.0.1:9/live"}) {
        auto a = mavelin::test::invoke(app, "get_waveform", json{{"path", url}});
        ASSERT_FALSE(a.ok);
        EXPECT_EQ(a.error(), "streams have no waveform");
    }
    auto peer = mavelin::test::invoke(app, "get_waveform", json{{"path", "peer://dev/a.flac"}});
    EXPECT_EQ(peer.error(), "no waveform for peer tracks");

    const auto track = dir / "s.wav";
    mavelin::test::write_wav(track, ToneSpec{.seconds = 1.0, .frequency = 0});
    auto a = mavelin::test::invoke(app, "get_waveform", json{{"path", track.string()}});
    ASSERT_TRUE(a.ok) << a.text;
    ASSERT_EQ(a.value().size(), 60u);
    // Compared as doubles: 0.06f widened is about 0.0599999987, so the reply must carry 0.06
    // itself.
    EXPECT_EQ(a.value()[0].get<double>(), 0.06);
    const auto file = dir / "com.mavelin.v9" / "waveforms" / *waveform_cache_name(track.string());
    EXPECT_EQ(bytes_of(file).size(), 60u);
}
