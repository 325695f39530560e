#include "audio/metadata.hpp"
#include "audio/peer_tracks.hpp"

#include <sys/stat.h>

#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include <gtest/gtest.h>

#include "audio/cover_art.hpp"
#include "core/base64.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace mavelin::audio {
namespace {

using test::make_with_ffmpeg;
using test::TempDir;
using test::ToneSpec;
using test::write_file;
using test::write_wav;

TEST(ParseGainDb, Texts) {
    struct {
        const char* in;
        std::optional<double> out;
    } cases[] = {{"-6.50 dB", -6.5}, {"+3.2 DB", 3.2}, {"0.988547", 0.988547}, {" -6.5 dBdb ", -6.5},
                 {"-7.1 dB", -7.1},  {"loud", std::nullopt}, {"", std::nullopt}, {"dB", std::nullopt},
                 {"1.5x", std::nullopt}, {"nan dB", std::nullopt}, {"-nan", std::nullopt},
                 {"inf dB", std::nullopt}, {"+inf dB", std::nullopt}, {"-inf dB", std::nullopt},
                 {"infinity", std::nullopt}, {"+1,2 dB", 1.2}, {"-7,52 dB", -7.52}, {"0,988547", 0.988547},
                 {"1,2,3", std::nullopt}, {"1.2,3", std::nullopt}, {",", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(parse_gain_db(c.in), c.out) << c.in;
}

TEST(Metadata, TaggedFlacGivesTagsPropertiesAndSize) {
    TempDir dir;
    ASSERT_TRUE(make_with_ffmpeg(dir / "t.flac", ToneSpec{.seconds = 2.0, .sample_rate = 48000},
                                 "-metadata title=Song -metadata artist=Band -metadata album=Record "
                                 "-metadata album_artist=Various -metadata composer=Writer -metadata genre=Jazz "
                                 "-metadata date=1999-05-01 -metadata track=3/12 -metadata disc=1/2 "
                                 "-metadata comment=Nice -metadata REPLAYGAIN_TRACK_GAIN='-6.50 dB' "
                                 "-metadata REPLAYGAIN_TRACK_PEAK=0.988547"));
    auto m = get_metadata((dir / "t.flac").string());
    ASSERT_TRUE(m.ok()) << m.error();
    const TrackMetadata& t = m.value();
    EXPECT_EQ(t.title, "Song");
    EXPECT_EQ(t.artist, "Band");
    EXPECT_EQ(t.album, "Record");
    EXPECT_EQ(t.album_artist, "Various");
    EXPECT_EQ(t.composer, "Writer");
    EXPECT_EQ(t.genre, "Jazz");
    EXPECT_EQ(t.comment, "Nice");
    EXPECT_EQ(t.year, 1999u);
    EXPECT_EQ(t.track_number, 3u);
    EXPECT_EQ(t.track_total, 12u);
    EXPECT_EQ(t.disc_number, 1u);
    EXPECT_EQ(t.disc_total, 2u);
    EXPECT_EQ(t.sample_rate, 48000u);
    EXPECT_EQ(t.channels, 2);
    ASSERT_TRUE(t.duration);
    EXPECT_NEAR(*t.duration, 2.0, 0.01);
    EXPECT_EQ(t.file_size, std::filesystem::file_size(dir / "t.flac"));
    ASSERT_TRUE(t.replaygain);
    EXPECT_EQ(t.replaygain->track_gain, -6.5);
    EXPECT_EQ(t.replaygain->track_peak, 0.988547);
    EXPECT_FALSE(t.replaygain->album_gain);
    EXPECT_TRUE(t.replaygain->from_tags);
}

TEST(Metadata, UntaggedFileIsTitledByItsName) {
    TempDir dir;
    ASSERT_TRUE(make_with_ffmpeg(dir / "a.b.flac", ToneSpec{.seconds = 0.3}, "-map_metadata -1"));
    ASSERT_TRUE(make_with_ffmpeg(dir / "Track One.mp3", ToneSpec{.seconds = 0.3}, "-map_metadata -1 -c:a libmp3lame"));
    auto flac = get_metadata((dir / "a.b.flac").string());
    ASSERT_TRUE(flac.ok()) << flac.error();
    EXPECT_EQ(flac.value().title, "a.b");
    EXPECT_FALSE(flac.value().replaygain);
    auto mp3 = get_metadata((dir / "Track One.mp3").string());
    ASSERT_TRUE(mp3.ok()) << mp3.error();
    EXPECT_EQ(mp3.value().title, "Track One");
    EXPECT_FALSE(mp3.value().artist);
    EXPECT_TRUE(mp3.value().bitrate);
}

// Taggers keep several artists or genres in one item: NUL-separated in an ID3v2.4 frame,
// repeated fields in a Vorbis comment, several strings in an MP4 atom. The player names
// the first value, as the library's row does; run together they named an artist or a
// genre that does not exist ("One Two"), and plays were counted under it.
TEST(Metadata, AnItemWithSeveralValuesGivesItsFirstValue) {
    TempDir dir;
    auto u8 = [](const char* s) { return TagLib::String(s, TagLib::String::UTF8); };
    auto list = [&](std::initializer_list<const char*> values) {
        TagLib::StringList l;
        for (const char* v : values) l.append(u8(v));
        return l;
    };
    ASSERT_TRUE(make_with_ffmpeg(dir / "v24.mp3", ToneSpec{.seconds = 0.3}, "-map_metadata -1 -c:a libmp3lame"));
    {
        TagLib::MPEG::File f((dir / "v24.mp3").c_str());
        auto* tag = f.ID3v2Tag(true);
        auto text = [&](const char* id, TagLib::StringList values) {
            auto* fr = new TagLib::ID3v2::TextIdentificationFrame(id, TagLib::String::UTF16);
            fr->setText(values);
            tag->addFrame(fr);
        };
        text("TIT2", list({"Sång"}));
        text("TPE1", list({"Ömer", "Two"}));
        text("TALB", list({"First", "Second"}));
        text("TCON", list({"Rock", "Pop"}));
        ASSERT_TRUE(f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v4));
    }
    ASSERT_TRUE(make_with_ffmpeg(dir / "t.ogg", ToneSpec{.seconds = 0.3}, "-map_metadata -1 -c:a libvorbis"));
    {
        TagLib::Ogg::Vorbis::File f((dir / "t.ogg").c_str());
        for (auto [key, value] : {std::pair{"title", "Sång"}, {"artist", "Ömer"}, {"ARTIST", "Two"},
                                  {"album", "First"}, {"ALBUM", "Second"}, {"genre", "Rock"}, {"GENRE", "Pop"}})
            f.tag()->addField(key, u8(value), false);
        ASSERT_TRUE(f.save());
    }
    ASSERT_TRUE(make_with_ffmpeg(dir / "t.m4a", ToneSpec{.seconds = 0.3}, "-map_metadata -1 -c:a aac"));
    {
        TagLib::MP4::File f((dir / "t.m4a").c_str());
        f.tag()->setItem("\251nam", TagLib::MP4::Item(list({"Sång"})));
        f.tag()->setItem("\251ART", TagLib::MP4::Item(list({"Ömer", "Two"})));
        f.tag()->setItem("\251alb", TagLib::MP4::Item(list({"First", "Second"})));
        f.tag()->setItem("\251gen", TagLib::MP4::Item(list({"Rock", "Pop"})));
        ASSERT_TRUE(f.save());
    }
    for (const char* name : {"v24.mp3", "t.ogg", "t.m4a"}) {
        SCOPED_TRACE(name);
        auto m = get_metadata((dir / name).string());
        ASSERT_TRUE(m.ok()) << m.error();
        EXPECT_EQ(m.value().title, "Sång");
        EXPECT_EQ(m.value().artist, "Ömer");
        EXPECT_EQ(m.value().album, "First");
        EXPECT_EQ(m.value().genre, "Rock");
    }
}

// The year the player shows and records plays under, from dates as taggers leave them in
// each format. A blank before the year made an ID3v2 date the year 200 (the tag reader's own
// year takes the first four characters), while the library row of the same file said 2003.
TEST(Metadata, TheYearOfADateAsTaggersWriteIt) {
    TempDir dir;
    ASSERT_TRUE(make_with_ffmpeg(dir / "plain.mp3", ToneSpec{.seconds = 0.3}, "-map_metadata -1 -c:a libmp3lame"));
    ASSERT_TRUE(make_with_ffmpeg(dir / "plain.ogg", ToneSpec{.seconds = 0.3}, "-map_metadata -1 -c:a libvorbis"));
    ASSERT_TRUE(make_with_ffmpeg(dir / "plain.m4a", ToneSpec{.seconds = 0.3}, "-map_metadata -1 -c:a aac"));
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {" 2003", 2003u}, {"  2003-05-17", 2003u}, {"2003 ", 2003u}, {"2003-05-17T12:00", 2003u},
        {"20030517", 2003u}, {"1999/2000", 1999u}, {"1899", 1899u}, {"2999", 2999u},
        // taggers' way of saying there is no year: the tag dialog showed "0" for it
        {"0000", std::nullopt}, {"0000-00-00", std::nullopt},
        // no year, as the library row reads it: the player took the first four digits
        {"19990", std::nullopt}, {"2003051", std::nullopt},
    };
    int i = 0;
    for (const auto& [date, year] : cases) {
        const std::string n = std::to_string(i++);
        const TagLib::String text(date, TagLib::String::UTF8);
        {
            std::filesystem::copy_file(dir / "plain.mp3", dir / ("d" + n + ".mp3"));
            TagLib::MPEG::File f((dir / ("d" + n + ".mp3")).c_str());
            auto* fr = new TagLib::ID3v2::TextIdentificationFrame("TDRC", TagLib::String::UTF8);
            fr->setText(text);
            f.ID3v2Tag(true)->addFrame(fr);
            ASSERT_TRUE(f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v4));
        }
        {
            std::filesystem::copy_file(dir / "plain.ogg", dir / ("d" + n + ".ogg"));
            TagLib::Ogg::Vorbis::File f((dir / ("d" + n + ".ogg")).c_str());
            f.tag()->addField("DATE", text);
            ASSERT_TRUE(f.save());
        }
        {
            std::filesystem::copy_file(dir / "plain.m4a", dir / ("d" + n + ".m4a"));
            TagLib::MP4::File f((dir / ("d" + n + ".m4a")).c_str());
            f.tag()->setItem("\251day", TagLib::MP4::Item(TagLib::StringList(text)));
            ASSERT_TRUE(f.save());
        }
        for (const char* ext : {".mp3", ".ogg", ".m4a"}) {
            SCOPED_TRACE(std::string("\"") + date + "\" in " + ext);
            auto m = get_metadata((dir / ("d" + n + ext)).string());
            ASSERT_TRUE(m.ok()) << m.error();
            EXPECT_EQ(m.value().year, year);
        }
    }
}

// An ID3 genre given by its number, alone or in brackets, or an ID3v1 genre byte, is named.
TEST(Metadata, NumberedGenresAreNamed) {
    TempDir dir;
    ASSERT_TRUE(make_with_ffmpeg(dir / "plain.mp3", ToneSpec{.seconds = 0.3}, "-map_metadata -1 -c:a libmp3lame"));
    for (const char* genre : {"17", "(17)"}) {
        SCOPED_TRACE(genre);
        const auto p = dir / "numbered.mp3";
        std::filesystem::copy_file(dir / "plain.mp3", p, std::filesystem::copy_options::overwrite_existing);
        {
            TagLib::MPEG::File f(p.c_str());
            auto* fr = new TagLib::ID3v2::TextIdentificationFrame("TCON", TagLib::String::Latin1);
            fr->setText(genre);
            f.ID3v2Tag(true)->addFrame(fr);
            ASSERT_TRUE(f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v3));
        }
        auto m = get_metadata(p.string());
        ASSERT_TRUE(m.ok()) << m.error();
        EXPECT_EQ(m.value().genre, "Rock");
    }
}

// An ID3v2 tag with only an encoder's name in front of a full ID3v1 tag, or a FLAC file's
// Vorbis comment with only the encoder beside an ID3v2 tag that has the fields: the tag
// with the fields names the track.
TEST(Metadata, AnEmptyPrimaryTagDoesNotHideTheTagThatHoldsTheFields) {
    TempDir dir;
    ASSERT_TRUE(make_with_ffmpeg(dir / "plain.mp3", ToneSpec{.seconds = 0.3}, "-map_metadata -1 -c:a libmp3lame"));
    const std::string id3v1 =
        test::id3v1_tag({.title = "Caf\xe9", .artist = "Artiste", .year = "1999", .track = 5, .genre = 17});
    write_file(dir / "v1.mp3", test::read_file(dir / "plain.mp3") + id3v1);

    ASSERT_TRUE(make_with_ffmpeg(dir / "plain.flac", ToneSpec{.seconds = 0.3}, ""));
    {
        std::filesystem::copy_file(dir / "plain.mp3", dir / "tagged.mp3");
        TagLib::MPEG::File f((dir / "tagged.mp3").c_str());
        f.ID3v2Tag(true)->setTitle("Vorne");
        f.ID3v2Tag(true)->setArtist("Wer");
        ASSERT_TRUE(f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v4));
    }
    const std::string mp3 = test::read_file(dir / "tagged.mp3");
    const std::size_t tag_size = 10 + ((std::size_t(mp3[6]) << 21) | (std::size_t(mp3[7]) << 14) |
                                       (std::size_t(mp3[8]) << 7) | std::size_t(mp3[9]));
    write_file(dir / "id3.flac", mp3.substr(0, tag_size) + test::read_file(dir / "plain.flac"));

    auto v1 = get_metadata((dir / "v1.mp3").string());
    ASSERT_TRUE(v1.ok()) << v1.error();
    EXPECT_EQ(v1.value().title, "Café");
    EXPECT_EQ(v1.value().artist, "Artiste");
    EXPECT_EQ(v1.value().genre, "Rock");
    EXPECT_EQ(v1.value().year, 1999u);
    EXPECT_EQ(v1.value().track_number, 5u);
    auto flac = get_metadata((dir / "id3.flac").string());
    ASSERT_TRUE(flac.ok()) << flac.error();
    EXPECT_EQ(flac.value().title, "Vorne");
    EXPECT_EQ(flac.value().artist, "Wer");
    EXPECT_EQ(flac.value().sample_rate, 44100u);
}

TEST(Metadata, ReplayGainComesFromThePrimaryTagFirst) {
    TempDir dir;
    ASSERT_TRUE(make_with_ffmpeg(dir / "album.mp3", ToneSpec{.seconds = 0.3},
                                 "-c:a libmp3lame -metadata REPLAYGAIN_ALBUM_GAIN='-7.1 dB'"));
    auto rg = read_replaygain_tags((dir / "album.mp3").string());
    ASSERT_TRUE(rg);
    EXPECT_EQ(rg->album_gain, -7.1);
    EXPECT_FALSE(rg->track_gain);
    EXPECT_FALSE(rg->track_peak);
    EXPECT_FALSE(rg->album_peak);
    EXPECT_TRUE(rg->from_tags);

    ASSERT_TRUE(make_with_ffmpeg(dir / "peaks.flac", ToneSpec{.seconds = 0.3},
                                 "-metadata REPLAYGAIN_TRACK_PEAK=0.9 -metadata REPLAYGAIN_ALBUM_GAIN=loud"));
    EXPECT_FALSE(read_replaygain_tags((dir / "peaks.flac").string()));

    // MP3Gain keeps an MP3's gains in an APE tag behind the ID3v2 tag that names the track:
    // they count, all four from that tag, unless the primary tag has a gain of its own.
    ASSERT_TRUE(make_with_ffmpeg(dir / "second.mp3", ToneSpec{.seconds = 0.3}, "-c:a libmp3lame -metadata title=X"));
    {
        TagLib::MPEG::File f((dir / "second.mp3").c_str());
        f.APETag(true)->addValue("REPLAYGAIN_TRACK_GAIN", "-3.25 dB");
        f.APETag(true)->addValue("REPLAYGAIN_TRACK_PEAK", "0.812");
        f.APETag(true)->addValue("MP3GAIN_MINMAX", "093,210");
        ASSERT_TRUE(f.save(TagLib::MPEG::File::ID3v2 | TagLib::MPEG::File::APE, TagLib::File::StripNone));
    }
    auto m = get_metadata((dir / "second.mp3").string());
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m.value().title, "X");
    ASSERT_TRUE(m.value().replaygain);
    EXPECT_EQ(m.value().replaygain->track_gain, -3.25);
    EXPECT_EQ(m.value().replaygain->track_peak, 0.812);
    EXPECT_FALSE(m.value().replaygain->album_gain);
    ASSERT_TRUE(read_replaygain_tags((dir / "second.mp3").string()));
    EXPECT_EQ(read_replaygain_tags((dir / "second.mp3").string())->track_gain, -3.25);

    ASSERT_TRUE(make_with_ffmpeg(dir / "both.mp3", ToneSpec{.seconds = 0.3},
                                 "-c:a libmp3lame -metadata REPLAYGAIN_ALBUM_GAIN='-7.1 dB'"));
    {
        TagLib::MPEG::File f((dir / "both.mp3").c_str());
        f.APETag(true)->addValue("REPLAYGAIN_TRACK_GAIN", "-3 dB");
        ASSERT_TRUE(f.save(TagLib::MPEG::File::ID3v2 | TagLib::MPEG::File::APE, TagLib::File::StripNone));
    }
    const auto both = read_replaygain_tags((dir / "both.mp3").string());
    ASSERT_TRUE(both);
    EXPECT_EQ(both->album_gain, -7.1);
    EXPECT_FALSE(both->track_gain);
}

TEST(Metadata, ReplayGainOfFormatsThatKeepItInTheirOwnItems) {
    TempDir dir;
    // WMA: ASF attributes under the plain names, in the letter case the tagger wrote.
    ASSERT_TRUE(make_with_ffmpeg(dir / "t.wma", ToneSpec{.seconds = 0.5},
                                 "-c:a wmav2 -metadata replaygain_track_gain='-7.5 dB' "
                                 "-metadata REPLAYGAIN_TRACK_PEAK=0.95 -metadata replaygain_album_gain='-6 dB'"));
    auto m = get_metadata((dir / "t.wma").string());
    ASSERT_TRUE(m.ok()) << m.error();
    ASSERT_TRUE(m.value().replaygain);
    EXPECT_EQ(m.value().replaygain->track_gain, -7.5);
    EXPECT_EQ(m.value().replaygain->track_peak, 0.95);
    EXPECT_EQ(m.value().replaygain->album_gain, -6.0);
    EXPECT_FALSE(m.value().replaygain->album_peak);

    // MP4: freeform atoms.
    ASSERT_TRUE(make_with_ffmpeg(dir / "t.m4a", ToneSpec{.seconds = 0.5}, "-c:a aac"));
    {
        TagLib::MP4::File f((dir / "t.m4a").c_str());
        f.tag()->setItem("----:com.apple.iTunes:replaygain_track_gain", TagLib::MP4::Item(TagLib::StringList("-3.25 dB")));
        ASSERT_TRUE(f.save());
    }
    auto rg = read_replaygain_tags((dir / "t.m4a").string());
    ASSERT_TRUE(rg);
    EXPECT_EQ(rg->track_gain, -3.25);
}

// Opus spells its gains R128_TRACK_GAIN and R128_ALBUM_GAIN: 1/256 dB toward -23 LUFS,
// which is ReplayGain's -18 LUFS less 5 dB. Other formats' R128 items are nobody's gains.
TEST(Metadata, ReplayGainOfOpusComesFromItsR128Items) {
    struct Case {
        const char* file;
        const char* tags;
        std::optional<double> track, album;
    };
    const Case cases[] = {
        {"r128.opus", "-metadata R128_TRACK_GAIN=-2560 -metadata R128_ALBUM_GAIN=+512", -5.0, 7.0},
        {"album.opus", "-metadata R128_ALBUM_GAIN=0", std::nullopt, 5.0},
        {"both.opus", "-metadata REPLAYGAIN_TRACK_GAIN='-3 dB' -metadata R128_TRACK_GAIN=-2560", -3.0, std::nullopt},
        {"bad.opus", "-metadata R128_TRACK_GAIN=-5.5 -metadata R128_ALBUM_GAIN=40000", std::nullopt, std::nullopt},
        {"r128.ogg", "-c:a libvorbis -metadata R128_TRACK_GAIN=-2560", std::nullopt, std::nullopt},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const std::string codec = std::string_view(c.file).ends_with(".opus") ? "-c:a libopus " : "";
        ASSERT_TRUE(make_with_ffmpeg(dir / c.file, ToneSpec{.seconds = 0.3, .sample_rate = 48000}, codec + c.tags))
            << c.file;
        const auto rg = read_replaygain_tags((dir / c.file).string());
        if (!c.track && !c.album) {
            EXPECT_FALSE(rg) << c.file;
            continue;
        }
        ASSERT_TRUE(rg) << c.file;
        EXPECT_EQ(rg->track_gain, c.track) << c.file;
        EXPECT_EQ(rg->album_gain, c.album) << c.file;
        EXPECT_FALSE(rg->track_peak) << c.file;
    }
}

TEST(Metadata, QuilletFallbackAndErrors) {
    TempDir dir;
    // TagLib has no reader for raw AC-3; quillet has.
    ASSERT_TRUE(make_with_ffmpeg(dir / "x.ac3", ToneSpec{.seconds = 1.0}, "-c:a ac3 -metadata title=Dolby"));
    auto ac3 = get_metadata((dir / "x.ac3").string());
    ASSERT_TRUE(ac3.ok()) << ac3.error();
    EXPECT_FALSE(ac3.value().replaygain);
    EXPECT_EQ(ac3.value().file_size, std::filesystem::file_size(dir / "x.ac3"));
    EXPECT_EQ(ac3.value().sample_rate, 44100u);

    auto missing = get_metadata((dir / "none.mp3").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().rfind("Failed to open file: ", 0), 0u) << missing.error();
    write_file(dir / "noise.flac", std::string(5000, '\x5a'));
    auto noise = get_metadata((dir / "noise.flac").string());
    ASSERT_FALSE(noise.ok());
    EXPECT_TRUE(noise.error().rfind("Failed to open file: ", 0) == 0 || noise.error().rfind("Failed to read file: ", 0) == 0)
        << noise.error();
    write_file(dir / "empty.mp3", "");
    EXPECT_FALSE(get_metadata((dir / "empty.mp3").string()).ok());
}

// A track the tag reader has no reader for but the player plays shows its folder's cover;
// with none there, and for a name that is no file, the reader's error stands.
TEST(CoverArt, FolderCoverOfATrackTheTagReaderCannotRead) {
    TempDir dir;
    ASSERT_TRUE(make_with_ffmpeg(dir / "x.ac3", ToneSpec{.seconds = 0.3}, "-c:a ac3"));
    auto bare = find_cover_art((dir / "x.ac3").string());
    ASSERT_FALSE(bare.ok());
    EXPECT_EQ(bare.error().rfind("Failed to ", 0), 0u) << bare.error();

    write_file(dir / "folder.jpg", "folder picture");
    auto art = find_cover_art((dir / "x.ac3").string());
    ASSERT_TRUE(art.ok()) << art.error();
    ASSERT_TRUE(art.value());
    EXPECT_EQ(base64_decode(art.value()->data), "folder picture");
    EXPECT_EQ(art.value()->mime_type, "image/jpeg");

    std::filesystem::create_symlink("/dev/zero", dir / "zero.mp3");
    for (const char* name : {"gone.mp3", "zero.mp3"}) {
        SCOPED_TRACE(name);
        auto none = find_cover_art((dir / name).string());
        ASSERT_FALSE(none.ok());
        EXPECT_EQ(none.error().rfind("Failed to open file: ", 0), 0u) << none.error();
    }
}

// An AAC stream in ADTS frames (a podcast, a radio recording), with or without an ID3 tag
// in front, has a frame sync that TagLib takes for MPEG audio and then finds no frame of:
// the quillet library measures it. With a length of 0 its plays never counted as complete
// and were never scrobbled.
TEST(Metadata, AStreamTheTagReaderMeasuresNoAudioInIsMeasuredByQuillet) {
    TempDir dir;
    ASSERT_TRUE(make_with_ffmpeg(dir / "plain.aac", ToneSpec{.seconds = 3.0}, "-c:a aac -f adts"));
    ASSERT_TRUE(make_with_ffmpeg(dir / "tag.mp3", ToneSpec{.seconds = 0.1},
                                 "-c:a libmp3lame -metadata title=Folge -metadata artist=Sender"));
    const std::string mp3 = test::read_file(dir / "tag.mp3");
    const std::size_t tag_size = 10 + ((std::size_t(mp3[6]) << 21) | (std::size_t(mp3[7]) << 14) |
                                       (std::size_t(mp3[8]) << 7) | std::size_t(mp3[9]));
    write_file(dir / "tagged.aac", mp3.substr(0, tag_size) + test::read_file(dir / "plain.aac"));
    for (const char* name : {"plain.aac", "tagged.aac"}) {
        SCOPED_TRACE(name);
        auto m = get_metadata((dir / name).string());
        ASSERT_TRUE(m.ok()) << m.error();
        ASSERT_TRUE(m.value().duration);
        EXPECT_NEAR(*m.value().duration, 3.0, 0.1);
        EXPECT_EQ(m.value().sample_rate, 44100u);
        EXPECT_EQ(m.value().channels, 2);
        EXPECT_EQ(m.value().file_size, std::filesystem::file_size(dir / name));
    }
    auto tagged = get_metadata((dir / "tagged.aac").string());
    EXPECT_EQ(tagged.value().title, "Folge");
    EXPECT_EQ(tagged.value().artist, "Sender");
    EXPECT_EQ(get_metadata((dir / "plain.aac").string()).value().title, "plain");
}

// Lengths the headers do not state truly: an encoder writing to a pipe cannot go back to
// put the sample count into a FLAC header, an MP3 without a Xing header is measured by its
// first frame's bit rate, which a variable rate belies (a quiet intro encoded at the lowest
// rate makes the track seem far longer), and the Xing header of a download cut short
// counts the frames it never got. Each would leave every play of the track short of
// complete in the history; such lengths are counted from the stream.
TEST(Metadata, LengthsTheHeadersDoNotStateAreCountedFromTheStream) {
    TempDir dir;
    const auto files = test::write_misstated_length_files(dir.path());
    ASSERT_FALSE(files.empty());
    for (const auto& f : files) {
        SCOPED_TRACE(f.path.filename().string());
        auto m = get_metadata(f.path.string());
        ASSERT_TRUE(m.ok()) << m.error();
        ASSERT_TRUE(m.value().duration);
        EXPECT_NEAR(*m.value().duration, f.seconds, 0.15);
        EXPECT_EQ(m.value().sample_rate, 44100u);
    }
}

TEST(Metadata, MisnamedFileIsReadAsWhatItIs) {
    TempDir dir;
    ASSERT_TRUE(make_with_ffmpeg(dir / "a.mp3", ToneSpec{.seconds = 0.5}, "-c:a libmp3lame -metadata title=Real"));
    std::filesystem::rename(dir / "a.mp3", dir / "a.flac");
    auto m = get_metadata((dir / "a.flac").string());
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m.value().title, "Real");
}

TEST(Metadata, PeerPathsNeverTouchTheFileSystem) {
    auto m = get_metadata("peer://device/Music/Some Song.flac");
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m.value().path, "peer://device/Music/Some Song.flac");
    EXPECT_EQ(m.value().title, "Some Song");
    EXPECT_FALSE(m.value().file_size);
    auto art = find_cover_art("peer://device/x.mp3");
    ASSERT_FALSE(art.ok());
    EXPECT_EQ(art.error(), "Geräte-Verbindungen sind nicht bereit");
}

// A paired device's track plays at the ReplayGain values its device read from the file.
TEST(Metadata, ReplayGainOfAPeerTrackIsThatOfItsRecord) {
    struct Client final : PeerTrackClient {
        mavelin::Result<std::unique_ptr<PeerTrackStream>> open_track(std::string_view) override {
            return mavelin::fail("not here");
        }
        TrackMetadata track_metadata(std::string_view path) override {
            TrackMetadata m = peer_placeholder_metadata(path);
            m.replaygain = ReplayGainInfo{.track_gain = -4.5, .track_peak = 0.9, .from_tags = true};
            return m;
        }
        mavelin::Result<std::optional<AlbumArt>> fetch_cover(std::string_view) override { return std::nullopt; }
    };
    set_peer_track_client(std::make_shared<Client>());
    const auto rg = read_replaygain_tags("peer://device/Music/Loud.flac");
    set_peer_track_client(nullptr);
    ASSERT_TRUE(rg);
    EXPECT_EQ(rg->track_gain, -4.5);
    EXPECT_EQ(rg->track_peak, 0.9);
}

TEST(CoverArt, FrontCoverOfTheTagIsPreferred) {
    TempDir dir;
    ASSERT_TRUE(make_with_ffmpeg(dir / "p.mp3", ToneSpec{.seconds = 0.3}, "-c:a libmp3lame"));
    {
        TagLib::MPEG::File f((dir / "p.mp3").c_str());
        auto* tag = f.ID3v2Tag(true);
        auto add = [&](TagLib::ID3v2::AttachedPictureFrame::Type type, const char* bytes, const char* mime) {
            auto* fr = new TagLib::ID3v2::AttachedPictureFrame;
            fr->setType(type);
            fr->setMimeType(mime);
            fr->setPicture(TagLib::ByteVector(bytes));
            tag->addFrame(fr);
        };
        add(TagLib::ID3v2::AttachedPictureFrame::BackCover, "back", "image/png");
        add(TagLib::ID3v2::AttachedPictureFrame::FrontCover, "front", "");
        ASSERT_TRUE(f.save());
    }
    write_file(dir / "cover.jpg", "folder picture");
    auto art = find_cover_art((dir / "p.mp3").string());
    ASSERT_TRUE(art.ok()) << art.error();
    ASSERT_TRUE(art.value());
    EXPECT_EQ(art.value()->data, "ZnJvbnQ=");  // "front"
    EXPECT_EQ(art.value()->mime_type, "image/jpeg");
}

// An ID3 picture frame of the type "-->" holds the address of a picture, not one: taken as
// the cover, its text went out as a JPEG and hid the picture the tag really holds.
TEST(CoverArt, PictureFrameThatLinksToAnImageHoldsNone) {
    TempDir dir;
    ASSERT_TRUE(make_with_ffmpeg(dir / "l.mp3", ToneSpec{.seconds = 0.3}, "-c:a libmp3lame"));
    auto link = [&](bool with_picture) {
        TagLib::MPEG::File f((dir / "l.mp3").c_str());
        auto* tag = f.ID3v2Tag(true);
        tag->removeFrames("APIC");
        auto* fr = new TagLib::ID3v2::AttachedPictureFrame;
        fr->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
        fr->setMimeType("-->");
        fr->setPicture(TagLib::ByteVector("http://example.invalid/front.jpg"));
        tag->addFrame(fr);
        if (with_picture) {
            auto* pic = new TagLib::ID3v2::AttachedPictureFrame;
            pic->setType(TagLib::ID3v2::AttachedPictureFrame::Other);
            pic->setMimeType("image/png");
            pic->setPicture(TagLib::ByteVector("\x89PNG\r\n\x1a\n....", 12));
            tag->addFrame(pic);
        }
        ASSERT_TRUE(f.save());
    };
    link(true);
    auto art = find_cover_art((dir / "l.mp3").string());
    ASSERT_TRUE(art.ok()) << art.error();
    ASSERT_TRUE(art.value());
    EXPECT_EQ(art.value()->mime_type, "image/png");
    EXPECT_EQ(base64_decode(art.value()->data), std::string("\x89PNG\r\n\x1a\n....", 12));

    // With the link alone, the folder's picture is the cover.
    link(false);
    write_file(dir / "folder.jpg", "folder picture");
    art = find_cover_art((dir / "l.mp3").string());
    ASSERT_TRUE(art.ok()) << art.error();
    ASSERT_TRUE(art.value());
    EXPECT_EQ(base64_decode(art.value()->data), "folder picture");
}

// Taggers write the picture's type as "PNG", "jpg" or worse; what goes out as a MIME type
// (a Content-Type header, a data address, the cached file's extension) is an image type,
// and a text that is none gives way to what the bytes show.
TEST(CoverArt, PictureTypeThatIsNoImageTypeIsTakenFromItsBytes) {
    const std::string png("\x89PNG\r\n\x1a\n....", 12);
    const std::string jpeg("\xFF\xD8\xFF\xE0 jfif", 8);
    const std::string webp("RIFF\x10\0\0\0WEBPVP8 ", 16);
    struct Case {
        const char* mime;
        std::string bytes;
        const char* expected;
    };
    const Case cases[] = {
        {"image/png", png, "image/png"},
        {"image/jpg", jpeg, "image/jpg"},
        {"IMAGE/JPEG", jpeg, "IMAGE/JPEG"},
        {"image/webp", webp, "image/webp"},
        {"PNG", png, "image/png"},
        {"jpg", jpeg, "image/jpeg"},
        {"WEBP", webp, "image/webp"},
        {"image/", png, "image/png"},
        {"image/jpeg\r\nSet-Cookie: session=stolen", jpeg, "image/jpeg"},
        {"image/png; name=a.png", png, "image/png"},
        {"text/html", "<script>alert(1)</script>", "image/jpeg"},
    };
    TempDir dir;
    ASSERT_TRUE(make_with_ffmpeg(dir / "plain.mp3", ToneSpec{.seconds = 0.3}, "-c:a libmp3lame"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mime);
        const auto track = dir / "p.mp3";
        std::filesystem::copy_file(dir / "plain.mp3", track, std::filesystem::copy_options::overwrite_existing);
        {
            TagLib::MPEG::File f(track.c_str());
            auto* fr = new TagLib::ID3v2::AttachedPictureFrame;
            fr->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
            fr->setMimeType(c.mime);
            fr->setPicture(TagLib::ByteVector(c.bytes.data(), static_cast<unsigned>(c.bytes.size())));
            f.ID3v2Tag(true)->addFrame(fr);
            ASSERT_TRUE(f.save());
        }
        auto art = find_cover_art(track.string());
        ASSERT_TRUE(art.ok()) << art.error();
        ASSERT_TRUE(art.value());
        EXPECT_EQ(art.value()->mime_type, c.expected);
        EXPECT_EQ(base64_decode(art.value()->data), c.bytes);
    }

    // The older Vorbis comment COVERART names no type: the reader gives it as "image/".
    ASSERT_TRUE(make_with_ffmpeg(dir / "c.ogg", ToneSpec{.seconds = 0.3}, "-c:a libvorbis"));
    {
        TagLib::Ogg::Vorbis::File f((dir / "c.ogg").c_str());
        const std::span bytes(reinterpret_cast<const unsigned char*>(png.data()), png.size());
        f.tag()->addField("COVERART", base64_encode(bytes));
        ASSERT_TRUE(f.save());
    }
    auto art = find_cover_art((dir / "c.ogg").string());
    ASSERT_TRUE(art.ok()) << art.error();
    ASSERT_TRUE(art.value());
    EXPECT_EQ(art.value()->mime_type, "image/png");
}

TEST(CoverArt, FolderImagesInTheirOrder) {
    TempDir dir;
    write_wav(dir / "t.wav", ToneSpec{.seconds = 0.1});
    auto none = find_cover_art((dir / "t.wav").string());
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_FALSE(none.value());

    write_file(dir / "Cover.jpg", "x");
    write_file(dir / "folder.png", "ab");
    auto art = find_cover_art((dir / "t.wav").string());
    ASSERT_TRUE(art.ok());
    ASSERT_TRUE(art.value());
    EXPECT_EQ(art.value()->mime_type, "image/png");
    EXPECT_EQ(art.value()->data, "YWI=");

    // A cover that exists but cannot be read gives no art, and later names are not tried.
    std::filesystem::create_directory(dir / "cover.jpg");
    auto unreadable = find_cover_art((dir / "t.wav").string());
    ASSERT_TRUE(unreadable.ok());
    EXPECT_FALSE(unreadable.value());

    auto missing = find_cover_art((dir / "gone.mp3").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().rfind("Failed to open file: ", 0), 0u);
}

// A picture of no bytes (a download that failed, a tagger that wrote the frame only) is
// no cover: it would be served and cached as one, and hide the real one beside it.
TEST(CoverArt, PicturesAndFilesOfNoBytesAreNoCovers) {
    TempDir dir;
    ASSERT_TRUE(make_with_ffmpeg(dir / "p.mp3", ToneSpec{.seconds = 0.3}, "-c:a libmp3lame"));
    {
        TagLib::MPEG::File f((dir / "p.mp3").c_str());
        auto* fr = new TagLib::ID3v2::AttachedPictureFrame;
        fr->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
        fr->setMimeType("image/jpeg");
        f.ID3v2Tag(true)->addFrame(fr);
        ASSERT_TRUE(f.save());
    }
    write_wav(dir / "t.wav", ToneSpec{.seconds = 0.1});
    write_file(dir / "cover.jpg", "");
    write_file(dir / "COVER.PNG", "");
    for (const char* track : {"p.mp3", "t.wav"}) {
        auto none = find_cover_art((dir / track).string());
        ASSERT_TRUE(none.ok()) << none.error();
        EXPECT_FALSE(none.value()) << track;
    }
    write_file(dir / "folder.jpg", "folder picture");
    for (const char* track : {"p.mp3", "t.wav"}) {
        auto art = find_cover_art((dir / track).string());
        ASSERT_TRUE(art.ok()) << art.error();
        ASSERT_TRUE(art.value()) << track;
        EXPECT_EQ(base64_decode(art.value()->data), "folder picture") << track;
    }
}

// A FLAC file's pictures are metadata blocks of their own; a file may hold them without
// any comment block.
TEST(CoverArt, FlacPictureBlocksWithoutACommentBlock) {
    TempDir dir;
    ASSERT_TRUE(make_with_ffmpeg(dir / "made.flac", ToneSpec{.seconds = 0.3}, ""));
    const std::string made = test::read_file(dir / "made.flac");
    auto be = [](std::size_t v, int bytes) {
        std::string out;
        for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
        return out;
    };
    // fLaC, the stream information block, then a front-cover picture block as the last one.
    const std::string png("\x89PNG\r\n\x1a\n....", 12);
    const std::string picture = be(3, 4) + be(9, 4) + "image/png" + be(0, 4) + be(16, 4) + be(16, 4) + be(24, 4) +
                                be(0, 4) + be(png.size(), 4) + png;
    std::size_t at = 4;
    for (bool last = false; !last;) {
        last = (static_cast<unsigned char>(made[at]) & 0x80) != 0;
        auto byte = [&](std::size_t i) { return std::size_t{static_cast<unsigned char>(made[at + i])}; };
        at += 4 + (byte(1) << 16 | byte(2) << 8 | byte(3));
    }
    const std::size_t info = 4 + 4 + 34;
    std::string flac = "fLaC" + std::string(1, '\0') + made.substr(5, info - 5) + static_cast<char>(0x86) +
                       be(picture.size(), 3) + picture + made.substr(at);
    write_file(dir / "t.flac", flac);
    write_file(dir / "cover.jpg", "folder picture");
    auto art = find_cover_art((dir / "t.flac").string());
    ASSERT_TRUE(art.ok()) << art.error();
    ASSERT_TRUE(art.value());
    EXPECT_EQ(art.value()->mime_type, "image/png");
    EXPECT_EQ(base64_decode(art.value()->data), png);
}

// A FLAC picture, in its own block or in a Vorbis comment, whose type is "-->" holds the
// address of a picture, not one: taken as the cover, the address went out as a JPEG and hid
// the picture the file really holds, or its folder's.
TEST(CoverArt, FlacAndVorbisPicturesThatLinkToAnImageHoldNone) {
    const std::string png("\x89PNG\r\n\x1a\n....", 12);
    auto picture = [](const char* mime, TagLib::FLAC::Picture::Type type, std::string_view bytes) {
        auto* p = new TagLib::FLAC::Picture;
        p->setMimeType(mime);
        p->setType(type);
        p->setData(TagLib::ByteVector(bytes.data(), static_cast<unsigned>(bytes.size())));
        return p;
    };
    const auto link = [&] { return picture("-->", TagLib::FLAC::Picture::FrontCover, "http://example.invalid/f.jpg"); };
    const auto real = [&] { return picture("image/png", TagLib::FLAC::Picture::Other, png); };
    struct Case {
        const char* file;
        const char* codec;
        bool with_picture;
    };
    const Case cases[] = {
        {"b.flac", "", true}, {"b.flac", "", false}, {"c.ogg", "-c:a libvorbis", true}, {"c.ogg", "-c:a libvorbis", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.with_picture ? " with a picture" : " with the link alone"));
        TempDir dir;
        const auto track = dir / c.file;
        ASSERT_TRUE(make_with_ffmpeg(track, ToneSpec{.seconds = 0.3}, c.codec));
        if (std::string_view(c.file).ends_with(".flac")) {
            TagLib::FLAC::File f(track.c_str());
            f.addPicture(link());
            if (c.with_picture) f.addPicture(real());
            ASSERT_TRUE(f.save());
        } else {
            TagLib::Ogg::Vorbis::File f(track.c_str());
            f.tag()->addPicture(link());
            if (c.with_picture) f.tag()->addPicture(real());
            ASSERT_TRUE(f.save());
        }
        write_file(dir / "folder.jpg", "folder picture");
        auto art = find_cover_art(track.string());
        ASSERT_TRUE(art.ok()) << art.error();
        ASSERT_TRUE(art.value());
        EXPECT_EQ(base64_decode(art.value()->data), c.with_picture ? png : "folder picture");
        EXPECT_EQ(art.value()->mime_type, c.with_picture ? "image/png" : "image/jpeg");
    }
}

// Folders copied from Windows or written by rippers and cameras spell the cover's name in
// any letter case, which the system there does not tell apart; the listed spellings still
// come first.
TEST(CoverArt, FolderImageNamedInAnotherLetterCase) {
    struct Case {
        std::vector<std::string> files;
        std::optional<std::string> picked;  // the file whose bytes are answered
        const char* mime;
    };
    const Case cases[] = {
        {{"COVER.JPG"}, "COVER.JPG", "image/jpeg"},
        {{"Cover.PNG"}, "Cover.PNG", "image/png"},
        {{"FOLDER.jpg"}, "FOLDER.jpg", "image/jpeg"},
        {{"Front.PNG", "ALBUM.JPG"}, "Front.PNG", "image/png"},
        {{"COVER.JPG", "folder.png"}, "folder.png", "image/png"},
        {{"cover.jpeg", "AlbumArtSmall.jpg"}, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_wav(dir / "t.wav", ToneSpec{.seconds = 0.1});
        for (const auto& f : c.files) write_file(dir / f, f);
        auto art = find_cover_art((dir / "t.wav").string());
        ASSERT_TRUE(art.ok()) << art.error();
        if (!c.picked) {
            EXPECT_FALSE(art.value()) << c.files.front();
            continue;
        }
        ASSERT_TRUE(art.value()) << *c.picked;
        EXPECT_EQ(art.value()->data, base64_encode(std::span(reinterpret_cast<const unsigned char*>(c.picked->data()),
                                                             c.picked->size())))
            << *c.picked;
        EXPECT_EQ(art.value()->mime_type, c.mime) << *c.picked;
    }
}

TEST(CoverArt, PngExtensionAndBase64) {
    EXPECT_TRUE(is_png_extension("PnG"));
    EXPECT_TRUE(is_png_extension("png"));
    EXPECT_FALSE(is_png_extension("apng"));
    EXPECT_FALSE(is_png_extension("pn"));
    auto b64 = [](std::string_view s) {
        return base64_encode(std::span(reinterpret_cast<const unsigned char*>(s.data()), s.size()));
    };
    EXPECT_EQ(b64(""), "");
    EXPECT_EQ(b64("f"), "Zg==");
    EXPECT_EQ(b64("fo"), "Zm8=");
    EXPECT_EQ(b64("foo"), "Zm9v");
    EXPECT_EQ(b64("\xfb\xff"), "+/8=");
}

}  // namespace
}  // namespace mavelin::audio

#include "audio/audio_source.hpp"
#include "support/test_app.hpp"

namespace mavelin::audio {
namespace {

TEST(MetadataCommand, AnswersTheRecordOrTheErrorText) {
    TempDir dir;
    write_wav(dir / "x.y.wav", ToneSpec{.seconds = 0.2});
    test::TestApp app;
    auto ok = test::invoke(app, "get_metadata", json{{"path", (dir / "x.y.wav").string()}});
    ASSERT_TRUE(ok.ok) << ok.text;
    json v = ok.value();
    EXPECT_EQ(v["title"], "x.y");
    EXPECT_EQ(v.size(), 19u);
    EXPECT_EQ(v.begin().key(), "path");
    auto bad = test::invoke(app, "get_metadata", json{{"path", (dir / "none.wav").string()}});
    ASSERT_FALSE(bad.ok);
    EXPECT_EQ(bad.error().rfind("Failed to open file: ", 0), 0u) << bad.error();
}

// Devices read without end and a FIFO's open waits for a writer: behind a media name, each
// is refused at once by every reader of media, tags, lyrics and covers.
TEST(MetadataCommand, DevicesAndPipesAreNoMediaFiles) {
    TempDir dir;
    std::filesystem::create_symlink("/dev/zero", dir / "zero.mp3");
    std::filesystem::create_symlink("/dev/urandom", dir / "random.flac");
    ASSERT_EQ(::mkfifo((dir / "pipe.mp3").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir / "zero.lrc");
    ASSERT_EQ(::mkfifo((dir / "pipe.lrc").c_str(), 0600), 0);
    test::TestApp app;
    for (const char* name : {"zero.mp3", "random.flac", "pipe.mp3"}) {
        const auto path = (dir / name).string();
        SCOPED_TRACE(name);
        auto meta = test::invoke(app, "get_metadata", json{{"path", path}});
        EXPECT_EQ(meta.error(), "Failed to open file: not a regular file");
        EXPECT_EQ(test::invoke(app, "get_album_art", json{{"path", path}}).error(),
                  "Failed to open file: not a regular file");
        EXPECT_EQ(test::invoke(app, "get_lyrics", json{{"path", path}}).error(), "No lyrics found in tags");
        auto source = open_audio_source(path);
        ASSERT_FALSE(source.ok());
        EXPECT_NE(source.error().find("not a regular file"), std::string::npos) << source.error();
    }
    for (const char* name : {"zero.lrc", "pipe.lrc"})
        EXPECT_EQ(test::invoke(app, "get_lyrics_from_lrc", json{{"path", (dir / name).string()}}).error(),
                  "No .lrc file found")
            << name;

    // A FIFO in the place of the folder's cover gives no art.
    std::filesystem::create_directories(dir / "album");
    write_wav(dir / "album" / "t.wav", ToneSpec{.seconds = 0.1});
    ASSERT_EQ(::mkfifo((dir / "album" / "cover.jpg").c_str(), 0600), 0);
    auto art = find_cover_art((dir / "album" / "t.wav").string());
    ASSERT_TRUE(art.ok()) << art.error();
    EXPECT_FALSE(art.value());
}

}  // namespace
}  // namespace mavelin::audio

namespace mavelin::audio {
namespace {

TEST(Metadata, FlacBehindALargeId3TagIsStillReadAsFlac) {
    TempDir dir;
    ASSERT_TRUE(make_with_ffmpeg(dir / "a.flac", ToneSpec{.seconds = 0.3}, "-metadata title=Inner"));
    // An ID3v2.4 tag of 8000 bytes (padding) in front of the FLAC stream.
    std::string tag = std::string("ID3\x04\x00\x00", 6);
    std::uint32_t size = 8000;
    tag += static_cast<char>((size >> 21) & 0x7f);
    tag += static_cast<char>((size >> 14) & 0x7f);
    tag += static_cast<char>((size >> 7) & 0x7f);
    tag += static_cast<char>(size & 0x7f);
    tag += std::string(size, '\0');
    write_file(dir / "b.flac", tag + test::read_file(dir / "a.flac"));
    auto m = get_metadata((dir / "b.flac").string());
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m.value().title, "Inner");
    EXPECT_EQ(m.value().sample_rate, 44100u);
}

}  // namespace
}  // namespace mavelin::audio

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "settings/settings_database.hpp"

namespace mavelin::audio {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSparseSize = 4ull << 30;
// Far beyond what a bounded read takes under the sanitizers, far below an unbounded one.
constexpr auto kDeadline = std::chrono::seconds(240);

// `head`, a hole up to `kSparseSize - tail.size()`, then `tail`: no block of the hole is
// ever written.
void write_sparse(const fs::path& p, const std::string& head, const std::string& tail = {}) {
    write_file(p, head);
    fs::resize_file(p, kSparseSize - tail.size());
    if (!tail.empty()) {
        std::ofstream out(p, std::ios::binary | std::ios::app);
        out << tail;
    }
}

TEST(MetadataCommand, SparseFilesOfGigabytesAreAnsweredAndTheirEndsStillRead) {
    TempDir dir;
    const auto folder = dir / "big";
    fs::create_directories(folder);
    for (const char* name : {"hole.mp3", "hole.flac", "hole.ogg", "hole.m4a", "hole.wav", "hole.ape"})
        write_sparse(folder / name, "");
    ASSERT_TRUE(make_with_ffmpeg(dir / "head.mp3", ToneSpec{.seconds = 0.5}, "-id3v2_version 3 -metadata title=Head"));
    write_sparse(folder / "head.mp3", test::read_file(dir / "head.mp3"));
    write_sparse(folder / "tail.mp3", "", test::id3v1_tag({.title = "Tail"}));

    std::vector<std::pair<std::string, std::future<Result<TrackMetadata>>>> reads;
    for (const auto& e : fs::directory_iterator(folder)) {
        const auto path = e.path().string();
        reads.emplace_back(e.path().filename().string(), std::async(std::launch::async, [path] { return get_metadata(path); }));
    }
    std::map<std::string, Result<TrackMetadata>> answers;
    for (auto& [name, read] : reads) {
        ASSERT_EQ(read.wait_for(kDeadline), std::future_status::ready) << name << " is still being read";
        answers.emplace(name, read.get());
    }
    ASSERT_TRUE(answers.at("head.mp3").ok()) << answers.at("head.mp3").error();
    EXPECT_EQ(answers.at("head.mp3").value().title, "Head");
    ASSERT_TRUE(answers.at("tail.mp3").ok()) << answers.at("tail.mp3").error();
    EXPECT_EQ(answers.at("tail.mp3").value().title, "Tail");

    // The folder's scan reads each of them the same bounded way.
    test::TestApp app;
    app.state().manage(std::make_shared<settings::SettingsDatabase>(settings::SettingsDatabase::open(dir / "db")));
    testing::internal::CaptureStderr();
    auto scan = std::async(std::launch::async, [&] {
        return test::invoke(app, "scan_folder", json{{"path", folder.string()}}, 1000 * 60 * 5);
    });
    ASSERT_EQ(scan.wait_for(kDeadline), std::future_status::ready);
    testing::internal::GetCapturedStderr();
    auto listed = scan.get();
    ASSERT_TRUE(listed.ok) << listed.text;
    // Answered in time; of the holes only the one with real audio at its head is a track.
    ASSERT_EQ(listed.value().size(), 1u) << listed.text;
    EXPECT_EQ(listed.value()[0].value("path", ""), (folder / "head.mp3").string()) << listed.text;
}

// The bytes this process has read so far, by any means of reading.
std::uint64_t bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// However large a file of zeros is, what is read of it to learn that it holds no audio
// stays within a few megabytes: the search for tags and the probe for streams both stop.
TEST(Metadata, AFileOfZerosIsReadOnlyAsFarAsTheProbesGo) {
    TempDir dir;
    for (const char* name : {"hole.flac", "hole.mp3", "hole.ogg", "hole.m4a", "hole.wav", "hole.ape", "hole.opus"}) {
        SCOPED_TRACE(name);
        write_sparse(dir / name, "");
        const auto before = bytes_read_so_far();
        (void)get_metadata((dir / name).string());
        EXPECT_LT(bytes_read_so_far() - before, 64u << 20);
        fs::remove(dir / name);
    }
}

// A WAV header as recorders write one for more than 4 GiB of samples: RF64, whose "ds64"
// chunk holds the 64-bit sizes, or RIFF with its sizes left at their largest value.
std::string wav_past_4gib_header(bool rf64, std::uint64_t file_size, std::uint16_t channels, std::uint32_t rate,
                                 std::uint16_t bits) {
    std::string h;
    auto le = [&](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) h.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const std::uint16_t block = static_cast<std::uint16_t>(channels * bits / 8);
    const std::uint64_t header = rf64 ? 80 : 44;
    h += rf64 ? "RF64" : "RIFF";
    le(0xFFFFFFFF, 4);
    h += "WAVE";
    if (rf64) {
        h += "ds64";
        le(28, 4);
        le(file_size - 8, 8);
        le(file_size - header, 8);
        le((file_size - header) / block, 8);
        le(0, 4);
    }
    h += "fmt ";
    le(16, 4);
    le(1, 2);
    le(channels, 2);
    le(rate, 4);
    le(std::uint64_t{rate} * block, 4);
    le(block, 2);
    le(bits, 2);
    h += "data";
    le(0xFFFFFFFF, 4);
    return h;
}

// A concert recorded at 24 bit and 192 kHz passes 4 GiB after an hour: its length is that
// of the samples it holds, not of the 4 GiB its 32-bit sizes reach; and it is worked out,
// not read through.
// Ogg files joined one after another (a live set cut into songs and glued back, a stream
// recorded across its songs) keep every part's own headers: each part's length counts from
// its own start, at its own rate. The headers at the end give only the last part's, and
// the first part's tags are the file's.
TEST(Metadata, AChainedOggIsAsLongAsAllItsPartsAndNamedByTheFirst) {
    TempDir dir;
    struct Case {
        const char* ext;
        const char* codec;
        int second_rate;
    };
    for (const Case c : {Case{"ogg", "libvorbis", 22050}, Case{"opus", "libopus", 48000}}) {
        SCOPED_TRACE(c.ext);
        const auto first = dir / (std::string("first.") + c.ext);
        const auto second = dir / (std::string("second.") + c.ext);
        ASSERT_TRUE(make_with_ffmpeg(first, ToneSpec{.seconds = 3.0, .sample_rate = 48000},
                                     std::string("-c:a ") + c.codec + " -metadata title=Opening"));
        ASSERT_TRUE(make_with_ffmpeg(second,
                                     ToneSpec{.seconds = 2.0, .frequency = 880, .sample_rate = c.second_rate,
                                              .channels = 1},
                                     std::string("-c:a ") + c.codec + " -metadata title=Encore"));
        const auto chained = dir / (std::string("chained.") + c.ext);
        write_file(chained, test::read_file(first) + test::read_file(second));
        auto m = get_metadata(chained.string());
        ASSERT_TRUE(m.ok()) << m.error();
        ASSERT_TRUE(m.value().duration);
        EXPECT_NEAR(*m.value().duration, 5.0, 0.1);
        EXPECT_EQ(m.value().title, "Opening");
        EXPECT_EQ(m.value().sample_rate, 48000u);
        // One part alone keeps the length its headers state.
        auto one = get_metadata(first.string());
        ASSERT_TRUE(one.ok()) << one.error();
        EXPECT_NEAR(one.value().duration.value_or(0), 3.0, 0.05);
    }
}

// A FLAC download cut short keeps the stream info of the whole: its sample count states the
// full length, while the frames stop far earlier.
TEST(Metadata, AFlacCutShortIsAsLongAsTheFramesItHolds) {
    TempDir dir;
    const auto whole = dir / "whole.flac";
    // Noise: every second takes its share of the bytes, so a cut at 40 % is one at 4 s.
    ASSERT_EQ(test::run_shell("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                              "anoisesrc=d=10:r=44100:a=0.3 -ac 2 -metadata title=Whole " +
                              whole.string()),
              0);
    const std::string bytes = test::read_file(whole);
    write_file(dir / "cut.flac", bytes.substr(0, bytes.size() * 4 / 10));
    auto m = get_metadata((dir / "cut.flac").string());
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_NEAR(m.value().duration.value_or(0), 4.0, 0.3);
    EXPECT_EQ(m.value().title, "Whole");
    auto full = get_metadata(whole.string());
    ASSERT_TRUE(full.ok()) << full.error();
    EXPECT_NEAR(full.value().duration.value_or(0), 10.0, 0.01);
}

// MP3s joined with cat (an audio book's chapters, a podcast with its intro) keep the first
// one's Xing header, which counts that one's frames alone; the next one's tag sits between
// the frames, and its frames may differ in rate and channels. The first file's tag names
// the whole.
TEST(Metadata, JoinedMp3sAreAsLongAsAllTheirFrames) {
    TempDir dir;
    ASSERT_TRUE(make_with_ffmpeg(dir / "first.mp3", ToneSpec{.seconds = 3.0, .sample_rate = 44100},
                                 "-b:a 128k -metadata title=Opening"));
    ASSERT_TRUE(make_with_ffmpeg(dir / "second.mp3",
                                 ToneSpec{.seconds = 2.0, .frequency = 880, .sample_rate = 22050, .channels = 1},
                                 "-b:a 64k -metadata title=Encore"));
    write_file(dir / "joined.mp3", test::read_file(dir / "first.mp3") + test::read_file(dir / "second.mp3"));
    auto m = get_metadata((dir / "joined.mp3").string());
    ASSERT_TRUE(m.ok()) << m.error();
    ASSERT_TRUE(m.value().duration);
    EXPECT_NEAR(*m.value().duration, 5.0, 0.15);
    EXPECT_EQ(m.value().title, "Opening");
    EXPECT_EQ(m.value().sample_rate, 44100u);
}

TEST(Metadata, AWavOfMoreThan4GiBIsAsLongAsTheSamplesItHolds) {
    TempDir dir;
    constexpr std::uint64_t kSize = 5ull << 30;
    struct Case {
        const char* name;
        bool rf64;
        std::uint16_t channels;
        std::uint32_t rate;
        std::uint16_t bits;
    };
    for (const Case c : {Case{"rf64.wav", true, 2, 192000, 24}, Case{"riff.wav", false, 2, 192000, 24},
                         Case{"cd.wav", false, 2, 44100, 16}}) {
        SCOPED_TRACE(c.name);
        const auto p = dir / c.name;
        write_file(p, wav_past_4gib_header(c.rf64, kSize, c.channels, c.rate, c.bits));
        fs::resize_file(p, kSize);
        const double expected =
            static_cast<double>(kSize - (c.rf64 ? 80 : 44)) / (static_cast<double>(c.rate) * c.channels * c.bits / 8);
        const auto before = bytes_read_so_far();
        auto m = get_metadata(p.string());
        EXPECT_LT(bytes_read_so_far() - before, 64u << 20);
        ASSERT_TRUE(m.ok()) << m.error();
        ASSERT_TRUE(m.value().duration);
        EXPECT_NEAR(*m.value().duration, expected, 0.01);
        fs::remove(p);
    }
}

// An AAC stream in MP4 carries its channels and rate in its decoder's configuration; the
// sample entry's fields are a template that common encoders leave at 2 channels, and at 0
// for a rate above 65535 Hz. A mono audiobook is no stereo track, a 96 kHz file has a rate,
// for the player. The library's scan keeps the tag reader's values: asking the decoder of
// every such file would cost the first scan several times its reading of the tags.
TEST(Metadata, AnAacTrackInMp4HasTheChannelsAndRateItsStreamHolds) {
    test::TempDir dir;
    struct Case {
        const char* name;
        int rate;
        int channels;
    };
    for (const Case c : {Case{"book.m4b", 22050, 1}, Case{"hires.m4a", 96000, 2}, Case{"surround.m4a", 48000, 6}}) {
        SCOPED_TRACE(c.name);
        const auto p = dir / c.name;
        ASSERT_TRUE(test::make_with_ffmpeg(p, {.seconds = 1.0, .sample_rate = c.rate, .channels = c.channels},
                                           "-c:a aac -ar " + std::to_string(c.rate)));
        auto m = get_metadata(p.string());
        ASSERT_TRUE(m.ok()) << m.error();
        EXPECT_EQ(m.value().channels, c.channels);
        EXPECT_EQ(m.value().sample_rate, static_cast<std::uint32_t>(c.rate));
    }
}

// Recorders and broadcast masters write RF64 (or BW64) from the first second, not only past
// 4 GiB: such a file of a few seconds is timed and measured by its sound, not listed at 0.
TEST(Metadata, AnRf64WavUnder4GiBHasItsLengthRateAndChannels) {
    TempDir dir;
    constexpr std::uint32_t kRate = 44100;
    const std::string pcm(std::size_t{kRate} * 3 * 4, '\x10');  // 3 s of 16-bit stereo
    for (const char* id : {"RF64", "BW64"}) {
        SCOPED_TRACE(id);
        std::string head = wav_past_4gib_header(true, 80 + pcm.size(), 2, kRate, 16);
        head.replace(0, 4, id);
        const auto p = dir / (std::string(id) + ".wav");
        write_file(p, head + pcm);
        auto m = get_metadata(p.string());
        ASSERT_TRUE(m.ok()) << m.error();
        EXPECT_NEAR(m.value().duration.value_or(0), 3.0, 0.01);
        EXPECT_EQ(m.value().sample_rate, kRate);
        EXPECT_EQ(m.value().channels, 2u);
        EXPECT_EQ(m.value().bitrate, 1411u);
    }
}

// How many descriptors of this process are open on `path`.
int descriptors_on(const fs::path& path) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(e.path(), link_ec) == path) ++n;
    }
    return n;
}

TEST(Metadata, CallsForAFileBeingReadWaitForThatReadsAnswer) {
    TempDir dir;
    const auto path = fs::canonical(dir.path()) / "hole.mp3";
    write_sparse(path, "");

    std::atomic<bool> done{false};
    std::atomic<int> most{0};
    std::thread watcher([&] {
        while (!done) {
            const int n = descriptors_on(path);
            if (n > most) most = n;
        }
    });
    std::vector<std::future<Result<TrackMetadata>>> calls;
    for (int i = 0; i < 12; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return get_metadata(path.string()); }));
    std::vector<Result<TrackMetadata>> answers;
    for (auto& c : calls) {
        if (c.wait_for(kDeadline) != std::future_status::ready) break;
        answers.push_back(c.get());
    }
    done = true;
    watcher.join();
    ASSERT_EQ(answers.size(), calls.size()) << "a call is still being answered";
    EXPECT_LE(most.load(), 1) << "reads of one file ran side by side";
    for (const auto& a : answers) {
        ASSERT_EQ(a.ok(), answers.front().ok());
        if (!a.ok()) { EXPECT_EQ(a.error(), answers.front().error()); }
    }
}

}  // namespace
}  // namespace mavelin::audio

