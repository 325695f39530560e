#include "audio/audio_source.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/peer_tracks.hpp"
#include "core/os_error.hpp"
#include "support/audio_fixtures.hpp"
#include "support/failing_reads.hpp"
#include "support/memory_peer_track.hpp"
#include "support/temp_dir.hpp"

namespace mavelin::audio {
namespace {

using test::make_with_ffmpeg;
using test::TempDir;
using test::ToneSpec;
using test::write_file;
using test::write_wav;

std::size_t count_samples(AudioSource& s) {
    std::size_t n = 0;
    float buf[4096];
    while (std::size_t got = s.read(buf)) n += got;
    return n;
}

TEST(AudioSource, WavDecodesWithItsFormatAndSamples) {
    TempDir dir;
    write_wav(dir / "tone.wav", ToneSpec{.seconds = 0.5, .frequency = 1000, .sample_rate = 48000, .channels = 2});
    auto src = open_audio_source((dir / "tone.wav").string());
    ASSERT_TRUE(src.ok()) << src.error();
    AudioSource& s = src.value();
    EXPECT_EQ(s.kind(), AudioSource::Kind::builtin);
    EXPECT_EQ(s.sample_rate(), 48000u);
    EXPECT_EQ(s.channels(), 2);
    ASSERT_TRUE(s.total_duration());
    EXPECT_NEAR(std::chrono::duration<double>(*s.total_duration()).count(), 0.5, 0.01);
    // First frame is sin(0) on both channels; the peak is the fixture's amplitude.
    auto first = s.next_sample();
    ASSERT_TRUE(first);
    EXPECT_FLOAT_EQ(*first, 0.0f);
    float peak = 0;
    std::size_t n = 1;
    while (auto v = s.next_sample()) {
        peak = std::max(peak, std::fabs(*v));
        ++n;
    }
    EXPECT_EQ(n, 48000u);  // 0.5 s x 48 kHz x 2 channels
    EXPECT_NEAR(peak, 0.5f, 0.001f);
    EXPECT_FALSE(s.next_sample());
}

TEST(AudioSource, BuiltinFormatsDecodeWithoutQuillet) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* extra;
    } cases[] = {
        {"a.mp3", "-c:a libmp3lame -b:a 128k"}, {"a.flac", ""}, {"a.ogg", "-c:a libvorbis"},
        {"a.aiff", ""},  {"a.m4a", "-c:a aac"}, {"b.m4a", "-c:a alac"},
        {"a.caf", ""},   {"adpcm.wav", "-c:a adpcm_ima_wav"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(make_with_ffmpeg(dir / c.name, ToneSpec{.seconds = 1.0}, c.extra)) << c.name;
        auto src = open_audio_source((dir / c.name).string());
        ASSERT_TRUE(src.ok()) << c.name << ": " << src.error();
        EXPECT_EQ(src.value().kind(), AudioSource::Kind::builtin) << c.name;
        EXPECT_EQ(src.value().sample_rate(), 44100u) << c.name;
        EXPECT_EQ(src.value().channels(), 2) << c.name;
        std::size_t n = count_samples(src.value());
        EXPECT_NEAR(static_cast<double>(n), 88200.0, 88200.0 * 0.05) << c.name;
    }
}

std::vector<float> all_blocks(AudioSource& s) {
    std::vector<float> out;
    while (true) {
        auto block = s.take_block();
        if (block.empty()) return out;
        out.insert(out.end(), block.begin(), block.end());
    }
}

// Channels that differ (two tones, six channels of which one is silent), and an MP3 whose
// cover is a stream of its own: the mono source is the plain mean of the file's channels,
// frame for frame, and the cover changes nothing.
TEST(AudioSource, MonoDownmixIsTheMeanOfTheChannels) {
    TempDir dir;
    ASSERT_EQ(test::run_shell("ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=red:s=64x64 -frames:v 1 '" +
                              (dir / "cover.png").string() + "'"),
              0);
    struct Case {
        std::string name;
        std::string command;  // after "ffmpeg ... -y"
        int channels;
    } cases[] = {
        {"two.flac", "-f lavfi -i sine=f=440:d=1 -f lavfi -i sine=f=1000:d=1 -filter_complex amerge", 2},
        {"six.flac",
         "-f lavfi -i sine=f=300:d=1 -filter_complex "
         "\"pan=5.1|c0=c0|c1=0.5*c0|c2=0.25*c0|c3=0*c0|c4=-0.5*c0|c5=0.8*c0\"",
         6},
        {"cover.mp3",
         "-f lavfi -i sine=f=440:d=1 -i '" + (dir / "cover.png").string() +
             "' -map 0 -map 1 -c:a libmp3lame -ac 2 -c:v png -disposition:v attached_pic",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / c.name).string();
        ASSERT_EQ(test::run_shell("ffmpeg -nostdin -loglevel error -y " + c.command + " '" + path + "'"), 0);
        auto as_stored = open_audio_source(path);
        auto mono = open_audio_source(path, Downmix::mono);
        ASSERT_TRUE(as_stored.ok()) << as_stored.error();
        ASSERT_TRUE(mono.ok()) << mono.error();
        ASSERT_EQ(as_stored.value().channels(), c.channels);
        EXPECT_EQ(mono.value().channels(), 1);
        EXPECT_EQ(mono.value().sample_rate(), as_stored.value().sample_rate());
        const auto wide = all_blocks(as_stored.value());
        const auto narrow = all_blocks(mono.value());
        ASSERT_EQ(narrow.size() * static_cast<std::size_t>(c.channels), wide.size());
        ASSERT_GT(narrow.size(), 40000u);
        double worst = 0, energy = 0;
        for (std::size_t i = 0; i < narrow.size(); ++i) {
            double mean = 0;
            for (int ch = 0; ch < c.channels; ++ch) mean += wide[i * static_cast<std::size_t>(c.channels) + ch];
            mean /= c.channels;
            worst = std::max(worst, std::abs(mean - narrow[i]));
            energy += mean * mean;
        }
        EXPECT_LT(worst, 1e-5);
        EXPECT_GT(energy, 10.0);  // not a silent mix that matches trivially
    }
}

// A block taken whole is what read() would have copied, and what next_sample left of a
// block comes first.
TEST(AudioSource, TakenBlocksHoldTheSamplesReadWouldCopy) {
    TempDir dir;
    write_wav(dir / "t.wav", ToneSpec{.seconds = 0.5, .frequency = 700, .sample_rate = 22050, .channels = 2});
    auto copied = open_audio_source((dir / "t.wav").string());
    auto taken = open_audio_source((dir / "t.wav").string());
    ASSERT_TRUE(copied.ok() && taken.ok());
    std::vector<float> expected(22050 + 7);
    ASSERT_EQ(copied.value().read(expected), 22050u);
    expected.resize(22050);
    const auto first = taken.value().next_sample();
    ASSERT_TRUE(first.has_value());
    auto rest = all_blocks(taken.value());
    rest.insert(rest.begin(), *first);
    EXPECT_EQ(rest, expected);
    EXPECT_TRUE(taken.value().take_block().empty());
}

TEST(AudioSource, QuilletFormatsAndAsfGoToQuillet) {
    TempDir dir;
    ASSERT_TRUE(make_with_ffmpeg(dir / "Song.OPUS", ToneSpec{.seconds = 1.0, .sample_rate = 48000}, "-f opus -c:a libopus"));
    ASSERT_TRUE(make_with_ffmpeg(dir / "a.wma", ToneSpec{.seconds = 1.0}, "-c:a wmav2"));
    std::filesystem::copy_file(dir / "a.wma", dir / "x.bin");
    for (const char* name : {"Song.OPUS", "a.wma", "x.bin"}) {
        auto src = open_audio_source((dir / name).string());
        ASSERT_TRUE(src.ok()) << name << ": " << src.error();
        EXPECT_EQ(src.value().kind(), AudioSource::Kind::quillet) << name;
        EXPECT_EQ(src.value().channels(), 2) << name;
        EXPECT_FALSE(src.value().current_span_len()) << name;
        EXPECT_GT(count_samples(src.value()), 80000u) << name;
    }
}

// A file of the library's formats whose disk stops answering part-way ends early, and
// says its read failed, which a file read to its end never does: else the player takes
// the cut for the track's end. A seek reads afresh and forgets the failure.
TEST(AudioSource, AQuilletFileWhoseReadingFailsPartWaySaysSo) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* extra;
        int rate;
    };
    for (const Case& c : {Case{"a.opus", "-c:a libopus -b:a 256k", 48000}, Case{"a.wma", "-c:a wmav2 -b:a 192k", 44100}}) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        ASSERT_TRUE(make_with_ffmpeg(path, ToneSpec{.seconds = 6.0, .sample_rate = c.rate}, c.extra));
        const std::size_t second = std::size_t(c.rate) * 2;
        auto whole = open_audio_source(path.string());
        ASSERT_TRUE(whole.ok()) << whole.error();
        ASSERT_EQ(whole.value().kind(), AudioSource::Kind::quillet);
        const std::size_t all = count_samples(whole.value());
        EXPECT_GT(all, 5 * second);
        EXPECT_EQ(whole.value().read_failure(), std::nullopt);

        auto src = open_audio_source(path.string());
        ASSERT_TRUE(src.ok()) << src.error();
        AudioSource& s = src.value();
        std::vector<float> head(second);
        ASSERT_EQ(s.read(head), second);
        std::size_t got = second;
        {
            test::FailingReads pulled(path, 0);
            got += count_samples(s);
        }
        EXPECT_LT(got + second, all);
        EXPECT_EQ(s.read_failure(), os_error_text(EIO));

        s.try_seek(std::chrono::seconds(4));
        EXPECT_EQ(s.read_failure(), std::nullopt);
        EXPECT_GT(count_samples(s), second);
        EXPECT_EQ(s.read_failure(), std::nullopt);
    }
}

// A short track whose disk stops answering within its first seconds fails while the opening
// still reads ahead to learn the stream: what it read then is all the stream gives, and the
// stream says its read failed instead of ending there as if that were the track's end.
TEST(AudioSource, AShortFileWhoseReadingFailsWhileItIsOpenedSaysSoAtItsEnd) {
    TempDir dir;
    write_wav(dir / "a.wav", ToneSpec{.seconds = 6.0, .sample_rate = 22050, .channels = 1});
    ASSERT_TRUE(make_with_ffmpeg(dir / "a.flac", ToneSpec{.seconds = 6.0}, "-c:a flac"));
    for (const char* name : {"a.wav", "a.flac"}) {
        SCOPED_TRACE(name);
        const auto path = dir / name;
        auto whole = open_audio_source(path.string());
        ASSERT_TRUE(whole.ok()) << whole.error();
        const std::size_t all = count_samples(whole.value());
        EXPECT_EQ(whole.value().read_failure(), std::nullopt);

        test::FailingReads pulled(path, std::filesystem::file_size(path) / 3);
        auto src = open_audio_source(path.string());
        ASSERT_TRUE(src.ok()) << src.error();
        EXPECT_LT(count_samples(src.value()), all / 2);
        EXPECT_EQ(src.value().read_failure(), os_error_text(EIO));
    }
}

TEST(AudioSource, NameWithOnlyALeadingDotHasNoExtension) {
    TempDir dir;
    // An Opus file named just ".opus" is not routed by extension: the built-in decoder
    // refuses the codec and quillet takes over as the fallback.
    ASSERT_TRUE(make_with_ffmpeg(dir / "x.opus", ToneSpec{.seconds = 0.3, .sample_rate = 48000}, "-c:a libopus"));
    std::filesystem::rename(dir / "x.opus", dir / ".opus");
    auto src = open_audio_source((dir / ".opus").string());
    ASSERT_TRUE(src.ok()) << src.error();
    EXPECT_EQ(src.value().kind(), AudioSource::Kind::quillet);
    // A WAV named ".opus" plays through the built-in decoder.
    write_wav(dir / ".opus", ToneSpec{.seconds = 0.3});
    auto wav = open_audio_source((dir / ".opus").string());
    ASSERT_TRUE(wav.ok()) << wav.error();
    EXPECT_EQ(wav.value().kind(), AudioSource::Kind::builtin);
}

TEST(AudioSource, BadInputGivesClearErrors) {
    TempDir dir;
    std::string random(64 * 1024, '\0');
    std::uint32_t x = 12345;
    for (auto& c : random) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    write_file(dir / "random.flac", random);
    write_file(dir / "empty.mp3", "");
    write_file(dir / "crafted.m4a", std::string("\0\0\0\x10" "ftypM4A \0\0\0\0" "\0\0\0\x08" "mdat" "\xff\xff\xff\xff" "moov", 28));
    for (const char* name : {"random.flac", "empty.mp3", "crafted.m4a"}) {
        auto src = open_audio_source((dir / name).string());
        ASSERT_FALSE(src.ok()) << name;
        EXPECT_EQ(src.error().rfind("Failed to decode: ", 0), 0u) << src.error();
        EXPECT_NE(src.error().find(" / FFmpeg: "), std::string::npos) << src.error();
    }
    auto missing = open_audio_source((dir / "missing.mp3").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().rfind("Failed to open file: No such file or directory", 0), 0u) << missing.error();
    EXPECT_NE(missing.error().find(" / FFmpeg: "), std::string::npos);
}

TEST(AudioSource, TruncatedAndMisnamedFilesStillDecodeWhatIsThere) {
    TempDir dir;
    ASSERT_TRUE(make_with_ffmpeg(dir / "a.mp3", ToneSpec{.seconds = 2.0}, "-c:a libmp3lame"));
    std::filesystem::copy_file(dir / "a.mp3", dir / "misnamed.flac");
    auto misnamed = open_audio_source((dir / "misnamed.flac").string());
    ASSERT_TRUE(misnamed.ok()) << misnamed.error();
    EXPECT_GT(count_samples(misnamed.value()), 170000u);

    std::filesystem::resize_file(dir / "a.mp3", std::filesystem::file_size(dir / "a.mp3") / 2);
    auto truncated = open_audio_source((dir / "a.mp3").string());
    ASSERT_TRUE(truncated.ok()) << truncated.error();
    std::size_t n = count_samples(truncated.value());
    EXPECT_GT(n, 60000u);
    EXPECT_LT(n, 120000u);
}

// An ID3v2 tag is read whole before the first frame, and one may hold pictures of more
// than the 32 MiB that opening a file may otherwise read: such an MP3 plays as any other,
// its samples and duration those of the audio behind the tag.
TEST(AudioSource, Mp3BehindAnId3TagLargerThanTheOpeningBudgetDecodes) {
    TempDir dir;
    ASSERT_TRUE(make_with_ffmpeg(dir / "bare.mp3", ToneSpec{.seconds = 2.0}, "-c:a libmp3lame -id3v2_version 0"));
    auto syncsafe = [](std::uint32_t n) {
        return std::string{static_cast<char>(n >> 21 & 0x7f), static_cast<char>(n >> 14 & 0x7f),
                           static_cast<char>(n >> 7 & 0x7f), static_cast<char>(n & 0x7f)};
    };
    auto be32 = [](std::uint32_t n) {
        return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                           static_cast<char>(n)};
    };
    // An ID3v2.3 front cover (APIC: encoding, MIME type, picture type, empty description, data).
    const std::string apic = std::string("\0image/jpeg\0\x03\0", 14) + std::string(34u << 20, '\x55');
    const std::string frame = "APIC" + be32(static_cast<std::uint32_t>(apic.size())) + std::string(2, '\0') + apic;
    const std::string tag = std::string("ID3\x03\0\0", 6) + syncsafe(static_cast<std::uint32_t>(frame.size())) + frame;
    const auto path = dir / "cover.mp3";
    write_file(path, tag + test::read_file(dir / "bare.mp3"));

    auto bare = open_audio_source((dir / "bare.mp3").string());
    auto tagged = open_audio_source(path.string());
    ASSERT_TRUE(bare.ok()) << bare.error();
    ASSERT_TRUE(tagged.ok()) << tagged.error();
    EXPECT_EQ(tagged.value().kind(), AudioSource::Kind::builtin);
    EXPECT_EQ(tagged.value().sample_rate(), 44100u);
    ASSERT_TRUE(tagged.value().total_duration());
    EXPECT_NEAR(std::chrono::duration<double>(*tagged.value().total_duration()).count(), 2.0, 0.1);
    EXPECT_EQ(count_samples(tagged.value()), count_samples(bare.value()));
}

// The same for the pictures an M4A keeps in its index box (iTunes' cover) and the picture
// blocks of a FLAC file (a scanned booklet, 16 MiB at most per block): more than 32 MiB of
// them must not cut the index or the metadata short, which gave an M4A that opened and
// played nothing, and a FLAC that failed with "Input/output error".
TEST(AudioSource, PicturesBeyondTheOpeningBudgetInIndexOrMetadataBlocksDecode) {
    TempDir dir;
    const std::string ff = "ffmpeg -nostdin -loglevel error -y ";
    // Stored without compression: 3500×3500 is some 37 MB, 2000×2000 some 12 MB.
    const std::string big = (dir / "big.png").string(), page = (dir / "page.png").string();
    ASSERT_EQ(test::run_shell(ff + "-f lavfi -i color=c=red:s=3500x3500 -frames:v 1 -compression_level 0 '" + big + "'"), 0);
    ASSERT_EQ(test::run_shell(ff + "-f lavfi -i color=c=blue:s=2000x2000 -frames:v 1 -compression_level 0 '" + page + "'"),
              0);
    struct Case {
        std::string name;
        std::string inputs;  // after the tone
    } cases[] = {
        {"cover.m4a", "-i '" + big + "' -map 0:a -map 1:v -c:a aac"},
        {"booklet.flac", "-i '" + page + "' -i '" + page + "' -i '" + page + "' -map 0:a -map 1:v -map 2:v -map 3:v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / c.name).string();
        ASSERT_EQ(test::run_shell(ff + "-f lavfi -i sine=f=440:d=2 " + c.inputs +
                                  " -ac 2 -c:v copy -disposition:v attached_pic '" + path + "'"),
                  0);
        ASSERT_GT(std::filesystem::file_size(path), 33u << 20);
        auto src = open_audio_source(path);
        ASSERT_TRUE(src.ok()) << src.error();
        EXPECT_EQ(src.value().kind(), AudioSource::Kind::builtin);
        EXPECT_EQ(src.value().sample_rate(), 44100u);
        EXPECT_NEAR(static_cast<double>(count_samples(src.value())), 176400.0, 176400.0 * 0.02);
    }
}

// A file's other streams may run longer than the one that plays (a music video's picture,
// a commentary track): the length is that of the audio heard, which is what a network
// target is told in the header of the stream it is sent.
TEST(AudioSource, LengthIsThatOfThePlayedStreamNotOfTheLongestOne) {
    TempDir dir;
    const std::string ff = "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=f=440:d=1 ";
    struct Case {
        const char* name;
        const char* rest;  // after the one-second tone
    } cases[] = {
        {"video.mp4", "-f lavfi -i testsrc=s=64x64:r=5:d=4 -map 1:v -map 0:a -c:v libx264 -c:a aac"},
        {"commentary.m4a", "-f lavfi -i sine=f=880:d=4 -map 0:a -map 1:a -c:a aac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / c.name).string();
        ASSERT_EQ(test::run_shell(ff + c.rest + " '" + path + "'"), 0);
        auto src = open_audio_source(path);
        ASSERT_TRUE(src.ok()) << src.error();
        ASSERT_TRUE(src.value().total_duration());
        EXPECT_NEAR(std::chrono::duration<double>(*src.value().total_duration()).count(), 1.0, 0.1);
        EXPECT_NEAR(static_cast<double>(count_samples(src.value())) / src.value().channels(), 44100.0, 44100.0 * 0.05);
    }
}

// A damaged stretch in the middle of a file (a bad sector, a broken copy) costs that
// stretch, not the rest of the track: the decoder picks up again at the next good frame.
TEST(AudioSource, DamagedMiddleOfAFlacIsSkippedAndTheRestDecodes) {
    TempDir dir;
    const auto path = dir / "damaged.flac";
    ASSERT_TRUE(make_with_ffmpeg(path, ToneSpec{.seconds = 10.0, .sample_rate = 44100, .channels = 1}));
    std::string bytes = test::read_file(path);
    std::uint32_t noise = 12345;
    for (std::size_t i = bytes.size() / 3; i < bytes.size() / 2; ++i) {
        noise = noise * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(noise >> 24);
    }
    write_file(path, bytes);

    auto src = open_audio_source(path.string());
    ASSERT_TRUE(src.ok()) << src.error();
    std::vector<float> samples;
    float buf[4096];
    while (std::size_t got = src.value().read(buf)) samples.insert(samples.end(), buf, buf + got);
    // A sixth of the file is lost, so about 8.3 of the 10 seconds remain.
    EXPECT_GT(samples.size(), 44100u * 7);
    EXPECT_LE(samples.size(), 44100u * 10);
    ASSERT_GT(samples.size(), 44100u);
    auto rms_of_second = [&](std::size_t from) {
        double energy = 0;
        for (std::size_t i = from; i < from + 44100; ++i) energy += samples[i] * samples[i];
        return std::sqrt(energy / 44100);
    };
    EXPECT_GT(rms_of_second(0), 0.05);
    EXPECT_NEAR(rms_of_second(samples.size() - 44100), rms_of_second(0), 0.005) << "the last second is the tone";
}

TEST(AudioSource, M4aWithIndexLastDecodesThroughTheRewrittenLayout) {
    TempDir dir;
    ASSERT_TRUE(make_with_ffmpeg(dir / "last.m4a", ToneSpec{.seconds = 2.0}, "-c:a aac"));
    std::ifstream in(dir / "last.m4a", std::ios::binary);
    std::string head(64, '\0');
    in.read(head.data(), 64);
    // ffmpeg writes the index behind the media unless asked to move it.
    ASSERT_LT(head.find("mdat"), head.size());
    auto src = open_audio_source((dir / "last.m4a").string());
    ASSERT_TRUE(src.ok()) << src.error();
    EXPECT_NEAR(static_cast<double>(count_samples(src.value())), 176400.0, 176400.0 * 0.02);
}

// A tagger that grows a box inside the index and sets its size past its parent's leaves a
// file every player reads (the box ends where its parent does). Moving the index in front
// of such a file must not cost its sound.
TEST(AudioSource, M4aWithIndexLastAndABoxSizedPastItsParentStillDecodes) {
    TempDir dir;
    ASSERT_TRUE(make_with_ffmpeg(dir / "last.m4a", ToneSpec{.seconds = 2.0}, "-c:a aac"));
    const std::string intact = test::read_file(dir / "last.m4a");
    for (const char* widened : {"mdia", "minf", "stbl"}) {
        SCOPED_TRACE(widened);
        std::string bytes = intact;
        const std::size_t at = bytes.rfind(widened) - 4;
        std::uint32_t size = 0;
        for (int i = 0; i < 4; ++i) size = (size << 8) | static_cast<unsigned char>(bytes[at + i]);
        size += 64;
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(size >> (24 - 8 * i));
        write_file(dir / "widened.m4a", bytes);
        auto src = open_audio_source((dir / "widened.m4a").string());
        ASSERT_TRUE(src.ok()) << src.error();
        EXPECT_NEAR(static_cast<double>(count_samples(src.value())), 176400.0, 176400.0 * 0.02);
    }
}

// Tracks of a gapless album follow each other without a gap only when each decodes to
// exactly the samples it was made of: the encoder's delay and padding (an MP3's LAME
// header, an AAC's priming and its last frame filled up, Opus's pre-skip) are left out.
TEST(AudioSource, EncoderDelayAndPaddingAreLeftOut) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* extra;
        int rate;
    } cases[] = {
        {"a.mp3", "-c:a libmp3lame", 44100}, {"a.m4a", "-c:a aac", 44100}, {"b.m4a", "-c:a alac", 44100},
        {"a.opus", "-c:a libopus", 48000},   {"a.flac", "", 44100},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(make_with_ffmpeg(dir / c.name, ToneSpec{.seconds = 1.0, .sample_rate = c.rate, .channels = 1}, c.extra))
            << c.name;
        auto src = open_audio_source((dir / c.name).string());
        ASSERT_TRUE(src.ok()) << c.name << ": " << src.error();
        EXPECT_EQ(count_samples(src.value()), std::size_t(c.rate)) << c.name;
    }
}

TEST(AudioSource, SeekLandsAtThePosition) {
    TempDir dir;
    ASSERT_TRUE(make_with_ffmpeg(dir / "a.flac", ToneSpec{.seconds = 3.0, .sample_rate = 44100, .channels = 1}));
    ASSERT_TRUE(make_with_ffmpeg(dir / "a.opus", ToneSpec{.seconds = 3.0, .sample_rate = 48000, .channels = 1}, "-c:a libopus"));
    for (const char* name : {"a.flac", "a.opus"}) {
        auto src = open_audio_source((dir / name).string());
        ASSERT_TRUE(src.ok()) << src.error();
        AudioSource& s = src.value();
        const double rate = s.sample_rate();
        s.try_seek(std::chrono::milliseconds(2500));
        std::size_t n = count_samples(s);
        EXPECT_NEAR(n / rate, 0.5, 0.05) << name;
        s.try_seek(std::chrono::seconds(0));
        EXPECT_NEAR(count_samples(s) / rate, 3.0, 0.05) << name;
    }
}

// Where each short burst of a click track begins, in seconds of the decoded audio: the
// first sample above half the burst's level after a stretch of quiet.
std::vector<double> burst_onsets(AudioSource& s) {
    std::vector<double> onsets;
    const std::size_t ch = s.channels();
    const double rate = s.sample_rate();
    std::size_t frame = 0;
    std::size_t quiet = 0;
    float buf[4096];
    while (std::size_t got = s.read(buf)) {
        for (std::size_t i = 0; i + ch <= got; i += ch, ++frame) {
            if (std::fabs(buf[i]) > 0.3f) {
                if (quiet > rate / 10) onsets.push_back(frame / rate);
                quiet = 0;
            } else {
                ++quiet;
            }
        }
    }
    return onsets;
}

// A fresh source of `path` sought to each of `targets` hears the bursts of `reference` (a
// straight decode's onsets) that lie after the target, moved by it.
void expect_seeks_hear_the_bursts_after(const std::string& path, const std::vector<double>& reference,
                                        std::initializer_list<double> targets) {
    for (double to : targets) {
        SCOPED_TRACE(to);
        auto src = open_audio_source(path);
        ASSERT_TRUE(src.ok()) << src.error();
        src.value().try_seek(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(to)));
        const std::vector<double> heard = burst_onsets(src.value());
        std::vector<double> expected;
        for (double r : reference)
            if (r > to + 0.01) expected.push_back(r - to);
        ASSERT_EQ(heard.size(), expected.size());
        for (std::size_t i = 0; i < heard.size(); ++i) EXPECT_NEAR(heard[i], expected[i], 0.003);
    }
}

// Mono, 7 s: a 40 ms burst of 1 kHz at 0.3 s and then every 0.7 s, silence between.
void write_click_track(const std::filesystem::path& p, int rate) {
    std::vector<float> v(static_cast<std::size_t>(7 * rate), 0.0f);
    for (double at = 0.3; at < 6.9; at += 0.7)
        for (int i = 0; i < rate / 25; ++i)
            v[static_cast<std::size_t>(at * rate) + i] = 0.8f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * i / rate));
    test::write_wav_samples(p, v, rate, 1);
}

// What sounds after a seek is what the track holds from there on: the bursts that follow
// come as far after the seek's start as they lie after the position in a straight decode.
TEST(AudioSource, AfterASeekTheAudioIsThatOfThePositionInEveryFormat) {
    TempDir dir;
    write_click_track(dir / "clicks.wav", 44100);
    write_click_track(dir / "clicks48.wav", 48000);
    const std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y -i ";
    struct Case {
        const char* name;
        const char* source;
        const char* options;
    } cases[] = {
        {"vbr.mp3", "clicks.wav", "-c:a libmp3lame -q:a 2 -write_xing 0"},
        {"cbr.mp3", "clicks.wav", "-c:a libmp3lame -b:a 128k"},
        {"a.flac", "clicks.wav", "-c:a flac"},
        {"a.ogg", "clicks.wav", "-c:a libvorbis"},
        {"opus.ogg", "clicks48.wav", "-c:a libopus"},
        {"a.opus", "clicks48.wav", "-c:a libopus"},
        {"aac.m4a", "clicks.wav", "-c:a aac"},
        {"alac.m4a", "clicks.wav", "-c:a alac"},
        {"adts.aac", "clicks.wav", "-c:a aac -f adts"},
        {"a.aiff", "clicks.wav", ""},
        {"a.caf", "clicks.wav", ""},
        {"a.wav", "clicks.wav", "-c:a pcm_s24le"},
        {"ulaw.wav", "clicks.wav", "-c:a pcm_mulaw"},
        {"float.wav", "clicks.wav", "-c:a pcm_f32le"},
        {"ima.wav", "clicks.wav", "-c:a adpcm_ima_wav"},
        {"msadpcm.wav", "clicks.wav", "-c:a adpcm_ms"},
        {"ima-stereo.wav", "clicks48.wav", "-ac 2 -c:a adpcm_ima_wav"},
        {"msadpcm-stereo.wav", "clicks48.wav", "-ac 2 -c:a adpcm_ms"},
        {"alac.caf", "clicks.wav", "-c:a alac"},
        {"flac.oga", "clicks.wav", "-c:a flac -f ogg"},
        {"a.m4b", "clicks.wav", "-c:a aac -f mp4"},
        {"a.wv", "clicks.wav", "-c:a wavpack"},
        {"a.tta", "clicks.wav", "-c:a tta"},
        {"a.ac3", "clicks48.wav", "-c:a ac3"},
        {"a.eac3", "clicks48.wav", "-c:a eac3"},
        {"a.wma", "clicks.wav", "-c:a wmav2"},
        {"flac.mka", "clicks.wav", "-c:a flac"},
        {"opus.mka", "clicks48.wav", "-c:a libopus"},
        {"vorbis.mka", "clicks.wav", "-c:a libvorbis"},
        {"aac.mka", "clicks.wav", "-c:a aac"},
        {"mp3.mka", "clicks.wav", "-c:a libmp3lame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(test::run_shell(ff + (dir / c.source).string() + " " + c.options + " " + (dir / c.name).string()), 0);
        auto whole = open_audio_source((dir / c.name).string());
        ASSERT_TRUE(whole.ok()) << whole.error();
        const std::vector<double> reference = burst_onsets(whole.value());
        ASSERT_EQ(reference.size(), 10u);
        expect_seeks_hear_the_bursts_after((dir / c.name).string(), reference, {0.05, 1.2, 2.61, 4.0, 6.35, 2.0, 0.0});
    }
}

// Ogg streams joined one after another restart their clocks with every part, and a later
// part may have its own rate and channels: a seek into it lands where a straight decode has
// the place, not at the end of the file.
TEST(AudioSource, SeeksInAChainedOggLandWhereAStraightDecodeHasThePlace) {
    TempDir dir;
    write_click_track(dir / "clicks.wav", 48000);
    const std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y -i " + (dir / "clicks.wav").string();
    struct Case {
        const char* ext;
        const char* codec;
        const char* second_format;
    };
    for (const Case c : {Case{"ogg", "libvorbis", "-ar 22050"}, Case{"opus", "libopus", ""}}) {
        SCOPED_TRACE(c.ext);
        const auto first = dir / (std::string("first.") + c.ext);
        const auto second = dir / (std::string("second.") + c.ext);
        ASSERT_EQ(test::run_shell(ff + " -t 3.45 -ac 2 -c:a " + c.codec + " " + first.string()), 0);
        ASSERT_EQ(test::run_shell(ff + " -ss 3.45 " + c.second_format + " -c:a " + c.codec + " " + second.string()), 0);
        const auto chained = dir / (std::string("chained.") + c.ext);
        write_file(chained, test::read_file(first) + test::read_file(second));
        auto whole = open_audio_source(chained.string());
        ASSERT_TRUE(whole.ok()) << whole.error();
        // The length the last part's headers state is none of the file's: a stream to a
        // network target that ends where it says would stop after that part's length.
        if (const auto stated = whole.value().total_duration()) {
            const double rate = whole.value().sample_rate() * static_cast<double>(whole.value().channels());
            auto again = open_audio_source(chained.string());
            ASSERT_TRUE(again.ok()) << again.error();
            EXPECT_NEAR(std::chrono::duration<double>(*stated).count(), count_samples(again.value()) / rate, 0.05);
        }
        const std::vector<double> reference = burst_onsets(whole.value());
        ASSERT_EQ(reference.size(), 10u);
        expect_seeks_hear_the_bursts_after(chained.string(), reference, {4.0, 1.2, 6.35, 3.3, 0.0});
        // One source sought again and again, back into the first part as well.
        auto src = open_audio_source(chained.string());
        ASSERT_TRUE(src.ok()) << src.error();
        for (double to : {5.0, 0.5, 4.2}) src.value().try_seek(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(to)));
        const std::vector<double> heard = burst_onsets(src.value());
        std::vector<double> expected;
        for (double r : reference)
            if (r > 4.2 + 0.01) expected.push_back(r - 4.2);
        ASSERT_EQ(heard.size(), expected.size());
        for (std::size_t i = 0; i < heard.size(); ++i) EXPECT_NEAR(heard[i], expected[i], 0.003);
    }
}

TEST(FingerprintSamples, ConversionClampsScalesAndTruncates) {
    struct {
        float in;
        std::int16_t out;
    } cases[] = {{1.5f, 32767}, {1.0f, 32767}, {-1.0f, -32767}, {-3.0f, -32767}, {0.0f, 0},
                 {0.5f, 16383}, {-0.5f, -16383}, {0.00002f, 0}, {NAN, 0}};
    for (const auto& c : cases) EXPECT_EQ(fingerprint_sample(c.in), c.out) << c.in;
}

TEST(FingerprintSamples, StopsAtTheLimitOrTheEnd) {
    TempDir dir;
    write_wav(dir / "s.wav", ToneSpec{.seconds = 0.3, .frequency = 0, .sample_rate = 8000, .channels = 1});
    auto a = open_audio_source((dir / "s.wav").string());
    ASSERT_TRUE(a.ok());
    auto few = collect_fingerprint_samples(std::move(a).value(), 1000);
    EXPECT_EQ(few.size(), 1000u);
    EXPECT_TRUE(std::all_of(few.begin(), few.end(), [](std::int16_t v) { return v == 0; }));
    auto b = open_audio_source((dir / "s.wav").string());
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(collect_fingerprint_samples(std::move(b).value(), 1000000).size(), 2400u);
    auto c = open_audio_source((dir / "s.wav").string());
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(collect_source_samples(std::move(c).value(), 10).size(), 10u);
}

TEST(AudioSource, Mp4FamilyPaths) {
    for (const char* p : {"a.m4a", "B.M4B", "c.m4p", "d.Mp4", "e.aac", "f.alac", "/x/y.m4a"}) EXPECT_TRUE(is_mp4_family_path(p)) << p;
    for (const char* p : {"a.mp3", "m4a", "a.m4a.flac", "a.aa"}) EXPECT_FALSE(is_mp4_family_path(p)) << p;
}

// An M4A (an audiobook, say) on a paired device with its index behind the media: sound
// starts once the index and the first stretch have come, not after the whole file.
TEST(AudioSource, PeerM4aWithIndexLastOpensWithoutTheWholeFile) {
    TempDir dir;
    ASSERT_TRUE(make_with_ffmpeg(dir / "last.m4a", ToneSpec{.seconds = 30.0}, "-c:a aac -b:a 128k"));
    std::ifstream in(dir / "last.m4a", std::ios::binary);
    auto client = std::make_shared<test::MemoryPeerClient>();
    client->bytes.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_LT(client->bytes.find("mdat"), client->bytes.find("moov"));
    set_peer_track_client(client);
    {
        auto src = open_audio_source("peer://dev/%2Fm%2Flast.m4a");
        ASSERT_TRUE(src.ok()) << src.error();
        EXPECT_LT(*client->taken, client->bytes.size() / 2) << "the opening read the whole file";
        EXPECT_NEAR(static_cast<double>(count_samples(src.value())), 30.0 * 88200, 88200 * 0.2);
    }
    set_peer_track_client(nullptr);
}

TEST(AudioSource, PeerTrackWithoutClientFailsWithTheClientText) {
    auto src = open_audio_source("peer://dev/track.mp3");
    ASSERT_FALSE(src.ok());
    EXPECT_EQ(src.error(), "Geräte-Verbindungen sind nicht bereit");
}

}  // namespace
}  // namespace mavelin::audio

namespace mavelin::audio {
namespace {

// The channels of a file come out in the order the player's speaker layout gives their
// count (four: the quadraphonic square; six: 5.1 with its LFE fourth), whatever layout the
// file names: a 4.0 WAV (front centre and back centre, as ffmpeg writes four channels)
// had its centre taken for the rear left, so the voice played on the left side alone, and
// a 6.0 file's back centre for the LFE, which a stereo output leaves out. Channels a file
// names no layout for keep their order.
// A 16-bit WAV whose extensible header names the speakers by `mask`, with a tone on
// channel `toned` alone.
void write_masked_wav(const std::filesystem::path& path, int channels, std::uint32_t mask, int toned) {
    constexpr std::uint32_t kRate = 44100, kFrames = 4410;
    std::string h;
    auto le = [&](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) h.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const std::uint32_t block = static_cast<std::uint32_t>(channels) * 2, data = kFrames * block;
    h += "RIFF";
    le(4 + 8 + 40 + 8 + data, 4);
    h += "WAVEfmt ";
    le(40, 4);
    le(0xFFFE, 2), le(static_cast<std::uint64_t>(channels), 2), le(kRate, 4), le(kRate * block, 4), le(block, 2), le(16, 2);
    le(22, 2), le(16, 2), le(mask, 4);
    // KSDATAFORMAT_SUBTYPE_PCM
    le(1, 4), le(0x0000, 2), le(0x0010, 2), le(0xaa000080, 4), le(0x719b3800, 4);
    h += "data";
    le(data, 4);
    for (std::uint32_t f = 0; f < kFrames; ++f)
        for (int c = 0; c < channels; ++c)
            le(static_cast<std::uint16_t>(c == toned ? static_cast<std::int16_t>(12000 * std::sin(0.06 * f)) : 0), 2);
    write_file(path, h);
}

// The channels of a file come out in the order the player's speaker layout gives their
// count (four: the quadraphonic square; six: 5.1 with its LFE fourth), whatever layout the
// file names: a 4.0 WAV (front centre and back centre, as ffmpeg writes four channels)
// had its centre taken for the rear left, so the voice played on the left side alone, and
// a 6.0 file's back centre for the LFE, which a stereo output leaves out. Channels a file
// names no layout for keep their order.
TEST(AudioSource, ChannelsComeOutInThePlayersLayoutForTheirCount) {
    TempDir dir;
    constexpr std::uint32_t FL = 0x1, FR = 0x2, FC = 0x4, LFE = 0x8, BL = 0x10, BR = 0x20, BC = 0x100, SL = 0x200,
                            SR = 0x400;
    struct Case {
        const char* name;
        int channels;
        std::uint32_t mask;
        int toned;
        std::vector<int> sounding;  // the channels that carry the tone, decoded
    };
    const Case cases[] = {
        {"centre of 4.0", 4, FL | FR | FC | BC, 2, {0, 1}},
        {"back of 4.0", 4, FL | FR | FC | BC, 3, {2, 3}},
        {"back left of quad", 4, FL | FR | BL | BR, 2, {2}},
        {"back of 6.0", 6, FL | FR | FC | BC | SL | SR, 3, {4, 5}},
        {"side left of 5.1", 6, FL | FR | FC | LFE | SL | SR, 4, {4}},
        {"centre of 7.1", 8, FL | FR | FC | LFE | BL | BR | SL | SR, 2, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "masked.wav";
        write_masked_wav(path, c.channels, c.mask, c.toned);
        auto src = open_audio_source(path.string());
        ASSERT_TRUE(src) << src.error();
        ASSERT_EQ(src.value().channels(), c.channels);
        const auto samples = collect_source_samples(std::move(src).value(), 1u << 22);
        std::vector<double> energy(static_cast<std::size_t>(c.channels), 0.0);
        for (std::size_t i = 0; i < samples.size(); ++i) energy[i % energy.size()] += double(samples[i]) * samples[i];
        const double loudest = *std::max_element(energy.begin(), energy.end());
        ASSERT_GT(loudest, 0.0);
        for (int ch = 0; ch < c.channels; ++ch) {
            const bool sounds = std::find(c.sounding.begin(), c.sounding.end(), ch) != c.sounding.end();
            if (sounds)
                EXPECT_GT(energy[ch], 0.4 * loudest) << "channel " << ch;
            else
                EXPECT_LT(energy[ch], 1e-6 * loudest) << "channel " << ch;
        }
    }
    // Four channels without a layout (a plain PCM header) are taken as they stand.
    std::vector<float> plain(4 * 4410, 0.0f);
    for (std::size_t f = 0; f < 4410; ++f) plain[f * 4 + 2] = 0.5f * static_cast<float>(std::sin(0.06 * double(f)));
    test::write_wav_samples(dir / "plain.wav", plain, 44100, 4);
    auto src = open_audio_source((dir / "plain.wav").string());
    ASSERT_TRUE(src) << src.error();
    const auto samples = collect_source_samples(std::move(src).value(), 1u << 20);
    ASSERT_EQ(samples.size(), plain.size());
    for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_NEAR(samples[i], plain[i], 1e-3) << i;
}

}  // namespace
}  // namespace mavelin::audio
