#include "lib/ffmpeg/format_context.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ffmpeg/audio_decoder.hpp"
#include "lib/ffmpeg/file_input.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

namespace mavelin::ffmpeg {
namespace {

namespace fs = std::filesystem;
using test::make_with_ffmpeg;
using test::TempDir;
using test::ToneSpec;

// What an open gives, in the terms a caller sees: the failure's text, or the container,
// the streams, the duration and the first two seconds of samples.
struct Opened {
    std::string error;
    std::string container;
    std::vector<std::pair<int, int>> streams;  // media type, codec id
    std::int64_t duration_us = 0;
    std::vector<float> samples;
    bool probed = false;
};

Opened open_and_decode(const fs::path& file, ContainerHint hint) {
    Opened o;
    try {
        auto io = std::make_unique<IoContext>(std::make_unique<FileInput>(file.string()), 8 * 1024);
        auto format = FormatContext::open_io(std::move(io), hint);
        o.container = format.format_name();
        o.probed = format.get()->probe_score > 0;
        o.duration_us = format.get()->duration;
        for (unsigned i = 0; i < format.get()->nb_streams; ++i) {
            const AVCodecParameters* p = format.get()->streams[i]->codecpar;
            o.streams.emplace_back(p->codec_type, p->codec_id);
        }
        AudioDecoder d(std::move(format));
        const std::size_t want = 2 * d.sample_rate() * d.channels();
        while (o.samples.size() < want) {
            auto block = d.next_block();
            if (block.empty()) break;
            o.samples.insert(o.samples.end(), block.begin(), block.end());
        }
    } catch (const std::exception& e) {
        o.error = e.what();
    }
    return o;
}

// The little-endian fields of the Monkey's Audio headers the tests build.
std::string le16(std::uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) {
    return le16(static_cast<std::uint16_t>(v)) + le16(static_cast<std::uint16_t>(v >> 16));
}

// The first `bytes` of `from` (half of it when 0) as `to`.
void copy_head(const fs::path& from, const fs::path& to, std::size_t bytes = 0) {
    test::write_file(to, test::read_file(from).substr(0, bytes ? bytes : fs::file_size(from) / 2));
}

class FormatByFileName : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const ToneSpec tone{.seconds = 3.0, .frequency = 523.0};
        const auto& d = *dir_;
        ASSERT_TRUE(make_with_ffmpeg(d / "tone.flac", tone));
        ASSERT_TRUE(make_with_ffmpeg(d / "tone.ogg", tone, "-c:a libvorbis"));
        ASSERT_TRUE(make_with_ffmpeg(d / "tone.wav", tone));
        ASSERT_TRUE(make_with_ffmpeg(d / "tone.aiff", tone));
        ASSERT_TRUE(make_with_ffmpeg(d / "tone.caf", tone));
        ASSERT_TRUE(make_with_ffmpeg(d / "tone.m4a", tone, "-c:a aac"));
        ASSERT_TRUE(make_with_ffmpeg(d / "tone.mp3", tone, "-c:a libmp3lame"));
        ASSERT_TRUE(make_with_ffmpeg(d / "tone.aac", tone, "-c:a aac -f adts"));
        ASSERT_TRUE(make_with_ffmpeg(d / "flac-in.oga", tone, "-c:a flac"));
        // Carried in WAV, but not PCM: FFmpeg's probe decides what that is.
        ASSERT_TRUE(make_with_ffmpeg(d / "mp3-in.wav", tone, "-c:a libmp3lame"));
        // An ID3v2 tag in front, as some taggers write even to FLAC files.
        test::write_file(d / "tagged.flac", std::string("ID3\x03\0\0\0\0\0\x10", 10) + std::string(16, '\0') +
                                                test::read_file(d / "tone.flac"));
        test::write_file(d / "text.flac", std::string(4000, 'x'));
        test::write_file(d / "empty.flac", "");
        // Cut off after the headers, or half way through.
        copy_head(d / "tone.flac", d / "header-only.flac", 8192);
        copy_head(d / "tone.wav", d / "header-only.wav", 44);
        copy_head(d / "tone.ogg", d / "header-only.ogg", 5000);
        copy_head(d / "tone.flac", d / "cut.flac");
        copy_head(d / "tone.wav", d / "cut.wav");
        copy_head(d / "tone.m4a", d / "cut.m4a");
        copy_head(d / "tone.ogg", d / "cut.ogg");
        // The same bytes under the name of another container.
        const std::pair<const char*, const char*> renamed[] = {
            {"tone.flac", "flac-as.mp3"}, {"tone.mp3", "mp3-as.ogg"},  {"tone.aac", "adts-as.mp3"},
            {"tone.wav", "wav-as.flac"},  {"tone.flac", "flac-as.wav"}, {"tone.ogg", "ogg-as.flac"},
            {"tone.m4a", "m4a-as.flac"},  {"tone.flac", "flac-as.m4a"}, {"tone.aiff", "aiff-as.wav"},
            {"tone.mp3", "mp3-as.flac"},  {"tone.caf", "caf-as.aiff"},  {"tone.wav", "wav-as.caf"},
        };
        for (const auto& [from, to] : renamed) fs::copy_file(d / from, d / to);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static TempDir* dir_;
};
TempDir* FormatByFileName::dir_ = nullptr;

// Whatever the name says, the open gives what probing the content gives; a name that
// matches the content spares the probe.
TEST_F(FormatByFileName, OpensAsProbingDoes) {
    struct Case {
        const char* file;
        bool by_name;  // opened without probing
    };
    const Case cases[] = {
        {"tone.flac", true},       {"tone.ogg", true},         {"tone.wav", true},        {"tone.aiff", true},
        {"tone.caf", true},        {"tone.m4a", true},         {"flac-in.oga", true},     {"tone.mp3", false},
        {"tone.aac", false},       {"mp3-in.wav", false},      {"tagged.flac", false},    {"text.flac", false},
        {"empty.flac", false},     {"header-only.flac", false}, {"header-only.wav", false}, {"header-only.ogg", false},
        {"cut.flac", true},        {"cut.wav", true},          {"cut.m4a", false},        {"cut.ogg", true},
        {"flac-as.mp3", false},    {"mp3-as.ogg", false},
        {"adts-as.mp3", false},    {"wav-as.flac", false},     {"flac-as.wav", false},    {"ogg-as.flac", false},
        {"m4a-as.flac", false},    {"flac-as.m4a", false},     {"aiff-as.wav", false},    {"mp3-as.flac", false},
        {"caf-as.aiff", false},    {"wav-as.caf", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto path = *dir_ / c.file;
        const Opened probed = open_and_decode(path, {});
        const Opened named = open_and_decode(path, {.file_name = path.string()});
        EXPECT_EQ(named.error, probed.error);
        EXPECT_EQ(named.container, probed.container);
        EXPECT_EQ(named.streams, probed.streams);
        EXPECT_NEAR(static_cast<double>(named.duration_us), static_cast<double>(probed.duration_us), 1e5);
        EXPECT_EQ(named.samples, probed.samples);
        if (named.error.empty()) {
            EXPECT_EQ(!named.probed, c.by_name);
        }
    }
}

TEST_F(FormatByFileName, ANamedDemuxerIsUsedWithoutProbing) {
    const auto path = *dir_ / "flac-as.mp3";
    const Opened forced = open_and_decode(path, {.demuxer = "flac"});
    EXPECT_EQ(forced.error, "");
    EXPECT_EQ(forced.container, "flac");
    EXPECT_FALSE(forced.probed);
    EXPECT_EQ(open_and_decode(path, {.demuxer = "no-such-demuxer"}).container, "flac");
}

// A damaged Monkey's Audio header of a few hundred bytes claimed millions of frames, and
// the demuxer filled half a gigabyte for their list before finding the file too short.
TEST(FormatContextApe, ASeekTableTheFileCannotHoldIsRefusedBeforeTheDemuxerSizesIt) {
    TempDir dir;
    // Before version 3.98: flags 0x0f0f (peak level, no seek element count), so the table
    // is four bytes a frame; 16777727 frames.
    std::string old_header = std::string("MAC \x0f\x0f\x24\xe1\x0f\x0f\x0f\x0f", 12) + le32(44100) + le32(0) +
                             le32(0) + le32(16777727) + le32(1) + std::string(150, 'R');
    // From version 3.98: the descriptor states the table's length in bytes.
    std::string descriptor = std::string("MAC \x96\x0f\0\0", 8) + le32(52) + le32(24) + le32(0x7ffffff0) +
                             std::string(160, '\0');
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {{"old.ape", old_header},
                          {"new.ape", descriptor},
                          {"tagged.ape", std::string("ID3\x03\0\0\0\0\0\x10", 10) + std::string(16, '\0') + old_header}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(dir / c.name, c.bytes);
        const std::string path = (dir / c.name).string();
        for (const ContainerHint& hint : {ContainerHint{}, ContainerHint{.file_name = path}}) {
            const Opened o = open_and_decode(dir / c.name, hint);
            EXPECT_NE(o.error.find("seek table beyond the end"), std::string::npos) << o.error;
        }
        try {
            (void)FormatContext::open_path(path);
            ADD_FAILURE() << "opened";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find("seek table beyond the end"), std::string::npos) << e.what();
        }
    }
}

// Before version 3930 the decoder takes a frame whole, sizing its buffers by the blocks the
// header gives the final frame: a file of a hundred bytes claiming hundreds of millions of
// blocks had it reserve gigabytes. No frame of a valid file is longer than the version's.
TEST(FormatContextApe, AFinalFrameLongerThanAnyFrameIsRefusedAndRealOnesOpen) {
    TempDir dir;
    // A header without options (32 bytes), a one-frame seek table, and the frame's bytes.
    auto file = [&](unsigned version, unsigned compression, std::uint32_t final_blocks) {
        return "MAC " + le16(version) + le16(compression) + le16(0) + le16(2) + le32(44100) + le32(0) + le32(0) +
               le32(1) + le32(final_blocks) + le32(36) + std::string(64, '\x55');
    };
    struct Case {
        const char* name;
        std::string bytes;
        bool refused;
    };
    const Case cases[] = {
        {"huge.ape", file(3900, 2000, 16'000'000), true},
        {"old-huge.ape", file(3800, 4000, 9'000'000), true},
        {"one-over.ape", file(3920, 2000, 73729), true},
        {"tagged-huge.ape",
         std::string("ID3\x03\0\0\0\0\0\x10", 10) + std::string(16, '\0') + file(3900, 2000, 16'000'000), true},
        {"full-frame.ape", file(3900, 2000, 73728), false},
        {"short-frame.ape", file(3800, 2000, 9216), false},
        {"extra-high.ape", file(3950, 4000, 294912), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(dir / c.name, c.bytes);
        const std::string path = (dir / c.name).string();
        for (const ContainerHint& hint : {ContainerHint{}, ContainerHint{.file_name = path}}) {
            const Opened o = open_and_decode(dir / c.name, hint);
            if (c.refused) {
                EXPECT_NE(o.error.find("final frame longer than a frame"), std::string::npos) << o.error;
            } else {
                EXPECT_EQ(o.container, "ape") << o.error;
            }
        }
    }
}

// A frame runs from its seek table entry to the next, and the demuxer reserves that much for
// the packet it reads while the file is probed: a second entry of a hundred-byte file that
// pointed gigabytes on had it reserve them.
TEST(FormatContextApe, AFrameLongerThanTheFileIsRefusedWhileCutAndWholeFilesOpen) {
    TempDir dir;
    // Two frames from `first` (the table's end), the second at `first` + `second_at`, and
    // `data` bytes of frames after the table.
    auto table = [&](std::uint32_t first, std::uint32_t second_at) { return le32(first) + le32(first + second_at); };
    auto newer = [&](std::uint32_t second_at, std::size_t data) {
        return "MAC " + le16(3990) + le16(0) + le32(52) + le32(24) + le32(8) + le32(0) +
               le32(static_cast<std::uint32_t>(data)) + le32(0) + le32(0) + std::string(16, '\0') + le16(2000) + le16(0) +
               le32(73728) + le32(1000) + le32(2) + le16(16) + le16(2) + le32(44100) + table(84, second_at) +
               std::string(data, '\x55');
    };
    // With a seek element count and a WAV header of 44 bytes, stored between the header and
    // the table or (flag 0x20) only to be made by the decoder.
    auto older = [&](std::uint32_t second_at, std::size_t data, bool wav_stored) {
        const std::string head = "MAC " + le16(3970) + le16(2000) + le16(wav_stored ? 0x10 : 0x30) + le16(2) +
                                 le32(44100) + le32(44) + le32(0) + le32(2) + le32(1000) + le32(2);
        return wav_stored ? head + std::string(44, '\0') + table(88, second_at) + std::string(data, '\x55')
                          : head + table(44, second_at) + std::string(data, '\x55');
    };
    struct Case {
        const char* name;
        std::string bytes;
        bool refused;
    };
    const Case cases[] = {
        {"far.ape", newer(1'800'000'000, 64), true},
        {"past-the-file.ape", newer(300, 64), true},
        {"old-far.ape", older(1'800'000'000, 64, false), true},
        {"old-far-after-wav.ape", older(1'800'000'000, 64, true), true},
        {"whole.ape", newer(32, 64), false},
        // The second frame's start lies past the cut, but the first frame is shorter than
        // what is there.
        {"cut.ape", newer(120, 64), false},
        {"old-whole.ape", older(32, 64, false), false},
        {"old-whole-after-wav.ape", older(32, 64, true), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(dir / c.name, c.bytes);
        const std::string path = (dir / c.name).string();
        for (const ContainerHint& hint : {ContainerHint{}, ContainerHint{.file_name = path}}) {
            std::string error;
            try {
                auto io = std::make_unique<IoContext>(std::make_unique<FileInput>(path), 8 * 1024);
                EXPECT_EQ(std::string(FormatContext::open_io(std::move(io), hint).format_name()), "ape");
            } catch (const std::exception& e) {
                error = e.what();
            }
            if (c.refused) {
                EXPECT_NE(error.find("frame longer than the file"), std::string::npos) << error;
            } else {
                EXPECT_EQ(error, "");
            }
        }
    }
}

// Where the header leaves the demuxer no length for a frame from the file (a first frame
// past the end, a WAV tail longer than the file), it reserves one from the counts instead:
// gigabytes again, while the file is probed.
TEST(FormatContextApe, AHeaderThatLeavesAFrameNoLengthFromTheFileIsRefused) {
    TempDir dir;
    struct Newer {
        std::uint32_t descriptor_length = 52, header_length = 24, tail = 0;
        std::uint32_t frame_blocks = 73728, final_blocks = 1000;
        std::uint32_t entries[2] = {84, 116};
    };
    auto newer = [&](const Newer& f) {
        return "MAC " + le16(3990) + le16(0) + le32(f.descriptor_length) + le32(f.header_length) + le32(8) + le32(0) + le32(64) +
               le32(0) + le32(f.tail) + std::string(16, '\0') + le16(2000) + le16(0) + le32(f.frame_blocks) +
               le32(f.final_blocks) + le32(2) + le16(16) + le16(2) + le32(44100) + le32(f.entries[0]) +
               le32(f.entries[1]) + std::string(64, '\x55');
    };
    // Version 3800, no options: a 32-byte header with the WAV header of 44 bytes after it.
    auto older = [&](std::uint32_t first_entry) {
        return "MAC " + le16(3800) + le16(2000) + le16(0) + le16(2) + le32(44100) + le32(44) + le32(0) + le32(2) +
               le32(1000) + std::string(44, '\0') + le32(first_entry) + le32(first_entry) + std::string(64, '\x55');
    };
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;  // empty: opens
    };
    const Case cases[] = {
        {"first-past-the-end.ape", newer({.entries = {0x55555555, 0x55555555}}), "frame beyond the end of the file"},
        {"comes-back.ape", newer({.entries = {0xa3000054, 0x25000074}}), "frame beyond the end of the file"},
        {"old-first-past-the-end.ape", older(0xcc0f05b8), "frame beyond the end of the file"},
        {"long-header.ape", newer({.header_length = 0x00f40018, .entries = {84, 0x760b9e74}}),
         "frame beyond the end of the file"},
        {"short-descriptor.ape", newer({.descriptor_length = 8, .entries = {84, 0x4c000074}}),
         "frame longer than the file"},
        {"long-tail.ape", newer({.tail = 0x52a849dd}), "WAV tail beyond the end"},
        {"huge-final.ape", newer({.final_blocks = 0x090003e8}), "final frame longer than a frame"},
        {"huge-frames.ape", newer({.frame_blocks = 0x40000000, .final_blocks = 0x40000000}),
         "frames of too many blocks"},
        {"plain.ape", newer({}), ""},
        {"insane.ape", newer({.frame_blocks = 1179648, .final_blocks = 1179648}), ""},
        {"old-plain.ape", older(120), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(dir / c.name, c.bytes);
        std::string error;
        try {
            (void)FormatContext::open_path((dir / c.name).string());
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (*c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        } else {
            EXPECT_EQ(error, "");
        }
    }
}

}  // namespace
}  // namespace mavelin::ffmpeg
