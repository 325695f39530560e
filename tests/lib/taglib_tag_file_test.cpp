// The tag layer's own types: what is written through a Tag comes back through a fresh open
// as the same text, and each format's pictures come out as their exact bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>

#include "lib/taglib/tag_file.hpp"
#include "lib/taglib/taglib_file.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
using taglib::Picture;
using taglib::PropertyMap;
using taglib::TagFile;
namespace fs = std::filesystem;

namespace {

// Bytes a picture reader could spoil: a NUL early on, bytes above 0x7F, a PNG signature.
const std::vector<std::uint8_t> kPng = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0xFF, 0x80, 0x7F, 0x00};
// Starts with FF D8 FF, the JPEG signature, which the covr case needs because it names no format
// for these bytes.
const std::vector<std::uint8_t> kJpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0xC3};

// The size is passed along, so the copy does not stop at the first NUL as one made from a plain C
// string would.
TagLib::ByteVector byte_vector(const std::vector<std::uint8_t>& b) {
    return TagLib::ByteVector(reinterpret_cast<const char*>(b.data()), static_cast<unsigned>(b.size()));
}

std::string first(const PropertyMap& props, const std::string& key) {
    auto it = props.find(key);
    return it == props.end() || it->second.empty() ? std::string("<none>") : it->second.front();
}

}  // namespace

// Sends the same values through five containers: ffmpeg makes the file, one TagFile writes the
// tag, and a second one reads it back.
TEST(TaglibTagFile, WrittenFieldsAndItemsReadBackAsTheSameText) {
    test::TempDir dir;
    const test::ToneSpec tone{.seconds = 1.0, .sample_rate = 48000, .channels = 2};
    const struct {
        const char* name;
        std::string args;
    } files[] = {
        {"a.mp3", "-b:a 64k -metadata composer=Bach"},
        {"a.flac", "-metadata composer=Bach"},
        {"a.ogg", "-c:a libvorbis -q:a 0 -metadata composer=Bach"},
        {"a.m4a", "-c:a aac -b:a 64k -metadata composer=Bach"},
        // No tag at all: the writable one is added.
        {"a.wav", "-fflags +bitexact -map_metadata -1"},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const fs::path p = dir / f.name;
        ASSERT_TRUE(test::make_with_ffmpeg(p, tone, f.args));
        {
            // The inner block ends the writer's life before the file is opened again for reading.
            TagFile file(p.string());
            auto tag = file.primary_tag_for_writing();
            ASSERT_TRUE(tag);
            tag->set_title("Lied über Ødegård 日本");
            tag->set_artist("Kapelle");
            tag->set_genre("Jazz");
            tag->set_year(1999);
            tag->set_track(7);
            tag->replace_property("ALBUMARTIST", {"Chöre"});
            ASSERT_TRUE(file.save_primary_tag());
        }
        // A new object has nothing left of the writer's memory, so the values below come from the
        // disk.
        const TagFile file(p.string());
        const auto tag = file.chosen_tag();
        ASSERT_TRUE(tag);
        const taglib::BasicFields b = tag->basic();
        EXPECT_EQ(b.title, "Lied über Ødegård 日本");
        EXPECT_EQ(b.artist, "Kapelle");
        // Album is the one field never set here, and it reads as an empty string.
        EXPECT_EQ(b.album, "");
        EXPECT_EQ(b.genre, "Jazz");
        EXPECT_EQ(b.year, 1999u);
        EXPECT_EQ(b.track, 7u);
        const PropertyMap props = tag->properties();
        EXPECT_EQ(first(props, "TITLE"), "Lied über Ødegård 日本");
        EXPECT_EQ(first(props, "ALBUMARTIST"), "Chöre");
        // Replacing one item keeps the others.
        if (std::string(f.name) != "a.wav") { EXPECT_EQ(first(props, "COMPOSER"), "Bach"); }

        const auto audio = file.audio_properties();
        ASSERT_TRUE(audio);
        EXPECT_EQ(audio->sample_rate, 48000);
        EXPECT_EQ(audio->channels, 2);
        // The margin leaves room for encoders that work in whole frames: an AAC frame of 1024
        // samples lasts about 21 ms at 48000 Hz.
        EXPECT_NEAR(audio->length_ms, 1000, 100);
    }
}

TEST(TaglibTagFile, ClearingFieldsAndReadingTheFileWideMap) {
    test::TempDir dir;
    const fs::path p = dir / "a.flac";
    ASSERT_TRUE(test::make_with_ffmpeg(p, {}, "-metadata title=Alt -metadata date=2001 -metadata track=3"));
    {
        TagFile file(p.string());
        auto tag = file.primary_tag_for_writing();
        ASSERT_TRUE(tag);
        // An empty title and track 0 mean removal: the map read below lacks both keys, where it
        // could have held "" or "0". The date is left alone and must survive.
        tag->set_title("");
        tag->set_track(0);
        ASSERT_TRUE(file.save_primary_tag());
    }
    const taglib::OpenFile opened(p.string(), taglib::Detection::extension, taglib::Access::read);
    const PropertyMap props = opened.properties();
    EXPECT_FALSE(props.contains("TITLE"));
    EXPECT_FALSE(props.contains("TRACKNUMBER"));
    EXPECT_EQ(first(props, "DATE"), "2001");
}

// Each format keeps its pictures its own way; all come out as type, MIME type and bytes.
TEST(TaglibTagFile, PicturesOfEachFormat) {
    test::TempDir dir;
    struct Case {
        const char* name;
        std::string args;
        // A plain function pointer, so the lambdas below can capture nothing; they reach kPng and
        // kJpeg because those live at namespace scope. They return void, as ASSERT_TRUE requires.
        void (*embed)(const fs::path&);
        // In the order the reader must return them. The type is the ID3v2 picture number: 3 is a
        // front cover, 4 a back cover, 0 other.
        std::vector<Picture> want;
    };
    const Case cases[] = {
        {"id3.mp3", "-b:a 64k",
         [](const fs::path& p) {
             TagLib::MPEG::File f(p.c_str());
             using Frame = TagLib::ID3v2::AttachedPictureFrame;
             // The back cover goes in first, so the expected 4 then 3 shows that the pictures keep
             // their stored order and are not sorted by type.
             for (auto [type, bytes, mime] : {std::tuple{Frame::BackCover, &kPng, "image/png"},
                                              std::tuple{Frame::FrontCover, &kJpeg, "image/jpeg"}}) {
                 // addFrame takes ownership of the frame, so it is allocated with new and not
                 // deleted here.
                 auto* fr = new Frame;
                 fr->setType(type);
                 fr->setMimeType(mime);
                 fr->setPicture(byte_vector(*bytes));
                 f.ID3v2Tag(true)->addFrame(fr);
             }
             ASSERT_TRUE(f.save(TagLib::MPEG::File::ID3v2));
         },
         {{4, "image/png", kPng}, {3, "image/jpeg", kJpeg}}},
        {"blocks.flac", "",
         [](const fs::path& p) {
             TagLib::FLAC::File f(p.c_str());
             // Owned by the file once addPicture has it; deleting it here would free it twice.
             auto* pic = new TagLib::FLAC::Picture;
             pic->setType(TagLib::FLAC::Picture::FrontCover);
             pic->setMimeType("image/png");
             pic->setData(byte_vector(kPng));
             f.addPicture(pic);
             ASSERT_TRUE(f.save());
         },
         {{3, "image/png", kPng}}},
        {"covr.m4a", "-c:a aac -b:a 64k",
         [](const fs::path& p) {
             TagLib::MP4::File f(p.c_str());
             // A covr entry holds a format and bytes but no picture type, hence the 0 in both
             // expected pictures.
             TagLib::MP4::CoverArtList covers;
             covers.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::PNG, byte_vector(kPng)));
             // No format named: the bytes tell.
             covers.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::Unknown, byte_vector(kJpeg)));
             f.tag()->setItem("covr", TagLib::MP4::Item(covers));
             ASSERT_TRUE(f.save());
         },
         {{0, "image/png", kPng}, {0, "image/jpeg", kJpeg}}},
        {"ape.mp3", "-b:a 64k",
         [](const fs::path& p) {
             TagLib::MPEG::File f(p.c_str());
             // A file name and a NUL before the picture.
             TagLib::ByteVector value("front.jpg");
             // The vector made from the literal ends at "front.jpg" without its NUL, so the
             // separator is added by hand.
             value.append('\0');
             value.append(byte_vector(kJpeg));
             // The value names no MIME type and no picture type: the expected 3 can come only from
             // the item's key, and image/jpeg only from the name or the bytes.
             f.APETag(true)->setData("Cover Art (Front)", value);
             // StripOthers drops ID3 tags that ffmpeg may have written, leaving the APE tag as the
             // only place to find a picture.
             ASSERT_TRUE(f.save(TagLib::MPEG::File::APE, TagLib::File::StripOthers));
         },
         {{3, "image/jpeg", kJpeg}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir / c.name;
        // Dropping the metadata comes last in the arguments, after the case's codec options. The
        // file must exist before embed opens it.
        ASSERT_TRUE(test::make_with_ffmpeg(p, {}, c.args + " -map_metadata -1"));
        c.embed(p);
        const TagFile file(p.string());
        std::vector<Picture> got;
        // The first tag with pictures wins and later ones are not merged in. If none has one, got
        // stays empty and the size check fails.
        for (const auto& tag : file.tags_for_pictures()) {
            got = tag.pictures();
            if (!got.empty()) break;
        }
        // Stops the test on a mismatch, since the loop below indexes want by the size of got.
        ASSERT_EQ(got.size(), c.want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].type, c.want[i].type);
            EXPECT_EQ(got[i].mime_type, c.want[i].mime_type);
            EXPECT_EQ(got[i].data, c.want[i].data);
        }
    }
}

TEST(TaglibTagFile, Mp4AtomsByTheirOwnNames) {
    test::TempDir dir;
    const fs::path p = dir / "gain.m4a";
    ASSERT_TRUE(test::make_with_ffmpeg(p, {}, "-c:a aac -b:a 64k -map_metadata -1"));
    {
        TagLib::MP4::File f(p.c_str());
        // The whole name, prefix and colons included, is the key; the lookup below must find the
        // value under exactly this spelling.
        f.tag()->setItem("----:com.apple.iTunes:replaygain_track_gain",
                         TagLib::MP4::Item(TagLib::StringList(TagLib::String("-6.50 dB"))));
        ASSERT_TRUE(f.save());
    }
    const TagFile file(p.string());
    const auto tag = file.chosen_tag();
    ASSERT_TRUE(tag);
    EXPECT_EQ(first(tag->mp4_atoms(), "----:com.apple.iTunes:replaygain_track_gain"), "-6.50 dB");

    const fs::path mp3 = dir / "plain.mp3";
    // The title makes sure there is a tag to choose, so the empty atom map below comes from the
    // format and not from a file without tags.
    ASSERT_TRUE(test::make_with_ffmpeg(mp3, {}, "-b:a 64k -metadata title=T"));
    const TagFile other(mp3.string());
    ASSERT_TRUE(other.chosen_tag());
    EXPECT_TRUE(other.chosen_tag()->mp4_atoms().empty());
}
