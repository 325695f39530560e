// The one TagLib opener: the two ways of finding a format, access, and each failure.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <taglib/audioproperties.h>
#include <taglib/flacfile.h>
#include <taglib/tfile.h>
#include <taglib/wavfile.h>

#include "lib/taglib/taglib_file.hpp"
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
