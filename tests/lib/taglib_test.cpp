// The one TagLib opener: the two ways of finding a format, access, and each failure.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/apetag.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tfile.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>
#include <taglib/wavfile.h>

#include "lib/taglib/read_stream.hpp"
#include "lib/taglib/search_bound.hpp"
#include "lib/taglib/taglib_file.hpp"
#include "lib/taglib/write_stream.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
using mavelin::taglib::Access;
using mavelin::taglib::Detection;
using mavelin::taglib::OpenFile;
using TagError = mavelin::taglib::Error;
namespace fs = std::filesystem;

TEST(TaglibOpenFile, ContentOrExtensionDecideTheFormat) {
    test::TempDir dir;
    test::write_wav(dir / "tone.wav");
    fs::copy_file(dir / "tone.wav", dir / "misnamed.flac");
    fs::copy_file(dir / "tone.wav", dir / "TONE.WAV");

    // The extension alone, letter case ignored.
    OpenFile upper((dir / "TONE.WAV").string(), Detection::extension, Access::read);
    EXPECT_NE(dynamic_cast<TagLib::RIFF::WAV::File*>(&upper.file()), nullptr);
    ASSERT_NE(upper.file().audioProperties(), nullptr);
    EXPECT_GT(upper.file().audioProperties()->lengthInMilliseconds(), 0);

    // A WAV named .flac: taken at its name it does not parse; by content it is a WAV.
    try {
        OpenFile by_name((dir / "misnamed.flac").string(), Detection::extension, Access::read);
        ADD_FAILURE() << "a WAV read as FLAC";
    } catch (const TagError& e) {
        EXPECT_EQ(e.kind(), TagError::Kind::unreadable);
    }
    OpenFile by_content((dir / "misnamed.flac").string(), Detection::content_then_extension, Access::read);
    EXPECT_NE(dynamic_cast<TagLib::RIFF::WAV::File*>(&by_content.file()), nullptr);
}

TEST(TaglibOpenFile, ReadOnlyOrWritable) {
    test::TempDir dir;
    test::write_wav(dir / "tone.wav");
    EXPECT_TRUE(OpenFile((dir / "tone.wav").string(), Detection::extension, Access::read).file().readOnly());
    EXPECT_FALSE(OpenFile((dir / "tone.wav").string(), Detection::extension, Access::read_write).file().readOnly());
}

TEST(TaglibOpenFile, Failures) {
    test::TempDir dir;
    test::write_file(dir / "empty.wav", "");
    test::write_file(dir / "noise.mp4", std::string(4096, '\x5a'));
    test::write_file(dir / "noise.xyz", std::string(4096, '\x5a'));
    fs::create_directories(dir / "folder.mp3");
    struct Case {
        const char* name;
        fs::path path;
        Detection detection;
        TagError::Kind kind;
        int system_errno = 0;
    };
    const Case cases[] = {
        {"missing", dir / "gone.mp3", Detection::extension, TagError::Kind::cannot_open, ENOENT},
        {"a directory", dir / "folder.mp3", Detection::content_then_extension, TagError::Kind::cannot_open, EISDIR},
        {"empty", dir / "empty.wav", Detection::extension, TagError::Kind::empty},
        {"unknown extension", dir / "noise.xyz", Detection::extension, TagError::Kind::unknown_format},
        {"unknown by content and extension", dir / "noise.xyz", Detection::content_then_extension,
         TagError::Kind::unknown_format},
        {"known extension, no such content", dir / "noise.mp4", Detection::extension, TagError::Kind::unreadable},
        // No signature to go by: the extension was a guess, not a format that failed.
        {"guessed extension, no such content", dir / "noise.mp4", Detection::content_then_extension,
         TagError::Kind::unknown_format},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            OpenFile f(c.path.string(), c.detection, Access::read);
            ADD_FAILURE() << "opened";
        } catch (const TagError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            EXPECT_EQ(e.system_errno(), c.system_errno);
        }
    }
}

// Reading goes through a stream of our own; every format must come out as TagLib's own
// file stream reads it, tags at the start and at the end of the file alike.
TEST(TaglibOpenFile, ReadingSeesWhatTagLibsOwnStreamSees) {
    test::TempDir dir;
    const std::string tags = "-metadata title=\"Lied über\" -metadata artist=Kapelle -metadata album=Platte "
                             "-metadata album_artist=Alle -metadata date=1999-05-01 -metadata track=7/12 "
                             "-metadata genre=Jazz";
    const struct {
        const char* name;
        std::string args;
    } files[] = {
        {"id3.mp3", "-b:a 64k -id3v2_version 3 " + tags},
        {"end-tags.mp3", "-b:a 64k"},  // its tags are put at the end below
        {"tags.flac", tags},
        {"tags.ogg", "-c:a libvorbis -q:a 0 " + tags},
        {"tags.opus", "-c:a libopus -b:a 32k " + tags},
        {"tags.m4a", "-c:a aac -b:a 64k " + tags},
        {"tags.wav", tags},
    };
    const test::ToneSpec tone{.seconds = 1.5, .sample_rate = 48000, .channels = 2};
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const fs::path p = dir / f.name;
        ASSERT_TRUE(test::make_with_ffmpeg(p, tone, f.args));
        if (p.filename() == "end-tags.mp3") {
            // An APE tag and an ID3v1 tag, both found by seeking from the end.
            TagLib::MPEG::File mp3(p.c_str());
            mp3.APETag(true)->setTitle("Am Ende");
            mp3.APETag(true)->setArtist("Kapelle");
            mp3.ID3v1Tag(true)->setAlbum("Platte");
            ASSERT_TRUE(mp3.save(TagLib::MPEG::File::APE | TagLib::MPEG::File::ID3v1, TagLib::File::StripOthers));
        }
        TagLib::FileRef theirs(p.c_str(), true, TagLib::AudioProperties::Average);
        ASSERT_FALSE(theirs.isNull());
        OpenFile ours(p.string(), Detection::extension, Access::read);
        EXPECT_EQ(ours.file().properties().toString().to8Bit(true), theirs.file()->properties().toString().to8Bit(true));
        EXPECT_FALSE(ours.file().properties().isEmpty());
        const auto* a = ours.file().audioProperties();
        const auto* b = theirs.audioProperties();
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(a->lengthInMilliseconds(), b->lengthInMilliseconds());
        EXPECT_EQ(a->bitrate(), b->bitrate());
        EXPECT_EQ(a->sampleRate(), b->sampleRate());
        EXPECT_EQ(a->channels(), b->channels());
        EXPECT_EQ(ours.size(), fs::file_size(p));
    }
}

// An MPEG stream without a frame count has a length of its size over its first frame's
// bit rate. That is exact at a constant rate, and the caller counts the stream (reading
// the whole file) only where the frames' rates differ: a constant-rate file taken for a
// variable one makes every scan of an old collection several times slower, a variable
// one taken for constant keeps a length easily half or twice the real one.
TEST(TaglibOpenFile, TheLengthOfAnMpegStreamRestsOnWhatItsFramesTell) {
    using Basis = taglib::AudioProperties::LengthBasis;
    test::TempDir dir;
    const struct {
        const char* name;
        std::string args;
        Basis basis;
    } files[] = {
        {"cbr.mp3", "-c:a libmp3lame -b:a 128k -write_xing 0", Basis::headers},
        {"cbr-22k.mp3", "-c:a libmp3lame -b:a 32k -ar 22050 -write_xing 0", Basis::headers},
        {"cbr.mp2", "-c:a mp2 -b:a 192k", Basis::headers},
        {"cbr-info.mp3", "-c:a libmp3lame -b:a 128k", Basis::headers},
        {"vbr.mp3", "-c:a libmp3lame -q:a 4 -write_xing 0", Basis::first_frame},
        {"vbr-xing.mp3", "-c:a libmp3lame -q:a 4", Basis::headers},
    };
    const test::ToneSpec tone{.seconds = 10};
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const fs::path p = dir / f.name;
        ASSERT_TRUE(test::make_with_ffmpeg(p, tone, f.args));
        const auto audio = OpenFile(p.string(), Detection::content_then_extension, Access::read).audio_properties();
        ASSERT_TRUE(audio);
        EXPECT_EQ(audio->length_basis, f.basis);
        if (f.basis == Basis::headers) {
            EXPECT_NEAR(audio->length_ms, 10000, 100);
        }
    }
}

TEST(TaglibReadStream, PositionsAndReadsAsAFileStreamDoes) {
    test::TempDir dir;
    test::write_file(dir / "ten", "0123456789");
    auto open_ten = [&] {
        const int fd = ::open((dir / "ten").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        return taglib::ReadStream(fd, (dir / "ten").string(), 10);
    };
    auto text = [](const TagLib::ByteVector& v) { return std::string(v.data(), v.size()); };
    using P = TagLib::IOStream::Position;
    auto s = open_ten();
    EXPECT_TRUE(s.isOpen());
    EXPECT_TRUE(s.readOnly());
    EXPECT_EQ(s.length(), 10);
    EXPECT_EQ(text(s.readBlock(4)), "0123");
    EXPECT_EQ(s.tell(), 4);
    s.seek(-2, P::Current);
    EXPECT_EQ(text(s.readBlock(3)), "234");
    s.seek(-1, P::Beginning);  // refused: the position stays
    EXPECT_EQ(s.tell(), 5);
    s.seek(-3, P::End);
    EXPECT_EQ(text(s.readBlock(100)), "789");  // up to the end
    EXPECT_EQ(s.tell(), 10);
    EXPECT_EQ(s.readBlock(5).size(), 0u);
    s.seek(20);
    EXPECT_EQ(s.tell(), 20);
    EXPECT_EQ(s.readBlock(1).size(), 0u);
    EXPECT_EQ(s.readBlock(0).size(), 0u);

    // A file that shrank after the open reads what is left and no more.
    auto shrunk = open_ten();
    fs::resize_file(dir / "ten", 6);
    shrunk.seek(4);
    EXPECT_EQ(text(shrunk.readBlock(6)), "45");
    EXPECT_EQ(shrunk.tell(), 6);
}

// The stream a save writes through edits a file as TagLib's own stream does (the two run
// the same steps on copies of one file), over moves larger than its chunk too; a write the
// system refuses is kept as the stream's error.
TEST(TaglibWriteStream, EditsAsAFileStreamDoesAndKeepsTheFirstError) {
    test::TempDir dir;
    std::string start(3 << 20, '\0');
    for (std::size_t i = 0; i < start.size(); ++i) start[i] = static_cast<char>('a' + i % 23);
    auto text = [](const TagLib::ByteVector& v) { return std::string(v.data(), v.size()); };
    auto block = [](std::size_t n, char c) { return TagLib::ByteVector(static_cast<unsigned int>(n), c); };
    using Step = std::function<void(TagLib::IOStream&)>;
    const std::vector<std::pair<const char*, Step>> steps{
        {"insert growing", [&](TagLib::IOStream& s) { s.insert(block(5000, 'X'), 100, 10); }},
        {"insert shrinking", [&](TagLib::IOStream& s) { s.insert(block(3, 'Y'), 50, 4000); }},
        {"insert in place", [&](TagLib::IOStream& s) { s.insert(block(7, 'Z'), 0, 7); }},
        {"insert at the end", [&](TagLib::IOStream& s) { s.insert(block(9, 'E'), s.length(), 0); }},
        {"remove", [&](TagLib::IOStream& s) { s.removeBlock(10, 1500000); }},
        {"write past the end",
         [&](TagLib::IOStream& s) {
             s.seek(-2, TagLib::IOStream::End);
             s.writeBlock(block(6, 'W'));
         }},
        {"truncate", [&](TagLib::IOStream& s) { s.truncate(s.length() - 100); }},
    };
    const fs::path ours_path = dir / "ours", theirs_path = dir / "theirs";
    test::write_file(ours_path, start);
    test::write_file(theirs_path, start);
    {
        const int fd = ::open(ours_path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        taglib::WriteStream ours(fd, ours_path.string(), start.size());
        TagLib::FileStream theirs(theirs_path.c_str());
        EXPECT_FALSE(ours.readOnly());
        // Small reads near the edits, the first of them where a read just before the edit
        // was: what a read brought ahead of an edit is not what the file holds after it.
        auto small_reads = [&](TagLib::IOStream& s) {
            std::string got;
            for (const long at : {40L, 96L, 0L, s.length() - 8}) {
                s.seek(at);
                got += text(s.readBlock(16)) + "|";
            }
            return got;
        };
        for (const auto& [name, step] : steps) {
            SCOPED_TRACE(name);
            for (TagLib::IOStream* s : {static_cast<TagLib::IOStream*>(&ours), static_cast<TagLib::IOStream*>(&theirs)}) {
                s->seek(40);
                (void)s->readBlock(16);
            }
            step(ours);
            step(theirs);
            EXPECT_EQ(ours.length(), theirs.length());
            EXPECT_EQ(small_reads(ours), small_reads(theirs));
            ours.seek(0);
            theirs.seek(0);
            EXPECT_TRUE(text(ours.readBlock(8 << 20)) == text(theirs.readBlock(8 << 20)));
            EXPECT_EQ(ours.error(), 0);
        }
    }
    EXPECT_TRUE(test::read_file(ours_path) == test::read_file(theirs_path));

    // A descriptor that takes no writes: the error stays, and nothing is written after it.
    const int fd = ::open(ours_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string before = test::read_file(ours_path);
    taglib::WriteStream refused(fd, ours_path.string(), before.size());
    refused.insert(block(10, 'R'), 0, 0);
    EXPECT_EQ(refused.error(), EBADF);
    refused.truncate(1);
    EXPECT_EQ(refused.error(), EBADF);
    EXPECT_TRUE(test::read_file(ours_path) == before);
}

struct StepProbe : TagLib::File {
    static unsigned int step() { return bufferSize(); }
};

// TagLib searches in steps of one buffer; only such steps are charged, and only for the
// bytes between the head and the tail: whole tags and pictures are read wherever they are.
TEST(TaglibSearchBound, SearchStepsInTheMiddleShareOneBudget) {
    test::TempDir dir;
    const auto path = dir / "big";
    test::write_file(path, "");
    fs::resize_file(path, 1 << 20);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(taglib::kSearchStep, StepProbe::step()) << "TagLib searches in steps of another size";
    const unsigned long step = taglib::kSearchStep;
    taglib::SearchBoundStream s(std::make_unique<taglib::ReadStream>(fd, path.string(), 1 << 20),
                                {.head = 4 * step, .tail = 4 * step, .middle = 3 * step});
    using P = TagLib::IOStream::Position;

    s.seek(0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(s.readBlock(step).size(), step) << "head step " << i;
    s.seek(-4 * static_cast<long>(step), P::End);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(s.readBlock(step).size(), step) << "tail step " << i;

    s.seek(100 * step);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s.readBlock(step).size(), step) << "middle step " << i;
    EXPECT_EQ(s.middle_left(), 0u);
    EXPECT_EQ(s.readBlock(step).size(), 0u) << "the budget is spent: the search ends here";
    EXPECT_EQ(s.readBlock(4).size(), 0u);
    // What is spent stays spent, but the head, the tail and whole reads are still served.
    s.seek(200 * step);
    EXPECT_EQ(s.readBlock(64 * step).size(), 64 * step);
    s.seek(0);
    EXPECT_EQ(s.readBlock(step).size(), step);
    s.seek(-10, P::End);
    EXPECT_EQ(s.readBlock(step).size(), 10u);
}
