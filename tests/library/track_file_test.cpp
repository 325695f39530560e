#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include <taglib/flacfile.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tpropertymap.h>

#include "audio/metadata.hpp"
#include "core/json.hpp"
#include "library/library_database.hpp"
#include "library/track_file.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
using namespace mavelin::library;
namespace fs = std::filesystem;

namespace {

// A FLAC file whose Vorbis comments are exactly `tags` (TagLib writes them as given).
fs::path flac_with_tags(const test::TempDir& dir, const std::string& name,
                        const std::map<std::string, std::string>& tags) {
    auto p = dir / name;
    if (!test::make_with_ffmpeg(p, {}, "-map_metadata -1")) throw std::runtime_error("ffmpeg failed");
    TagLib::FLAC::File f(p.c_str());
    TagLib::PropertyMap props;
    for (const auto& [k, v] : tags) props.insert(k, TagLib::StringList(TagLib::String(v, TagLib::String::UTF8)));
    f.setProperties(props);
    if (!f.save()) throw std::runtime_error("cannot save tags");
    return p;
}

std::string error_of(const std::string& path) {
    try {
        read_track_file(path);
    } catch (const TrackReadError& e) {
        return e.what();
    }
    return "no error";
}

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += static_cast<char>(c);
    return s;
}

// An ID3v2.4 tag holding one TIT2 frame with the given encoding byte and raw text.
std::string id3v24_title(int encoding, const std::string& raw) {
    std::string frame_body = std::string(1, static_cast<char>(encoding)) + raw;
    auto syncsafe = [](std::size_t n) {
        return bytes({int((n >> 21) & 0x7f), int((n >> 14) & 0x7f), int((n >> 7) & 0x7f), int(n & 0x7f)});
    };
    std::string frame = "TIT2" + syncsafe(frame_body.size()) + bytes({0, 0}) + frame_body;
    return "ID3" + bytes({4, 0, 0}) + syncsafe(frame.size()) + frame;
}

}  // namespace

TEST(TrackFile, TitleFromTheFileName) {
    std::pair<const char*, const char*> cases[] = {
        {"/m/track.final.mp3", "track.final"}, {"/m/song.mp3", "song"}, {"/m/noext", "noext"},
        {"/m/.hidden", ".hidden"},             {"/m/.hidden.mp3", ".hidden"}, {"/m/trailing.", "trailing"},
        {"/m.d/name", "name"},                 {"relative.flac", "relative"}, {"/m/a b (live).ogg", "a b (live)"},
    };
    for (auto [path, title] : cases) EXPECT_EQ(title_from_file_name(path), title) << path;
}

TEST(TrackFile, TrackAndDiscNumbers) {
    std::pair<const char*, std::optional<std::int32_t>> cases[] = {
        {"7", 7},       {"+7", 7},       {"07", 7},           {"0", 0},           {"7/12", std::nullopt},
        {"seven", std::nullopt},         {"", std::nullopt},  {"+", std::nullopt}, {"++7", std::nullopt},
        {"-1", std::nullopt},            {" 7", std::nullopt}, {"7 ", std::nullopt}, {"4294967296", std::nullopt},
        {"4294967295", -1},  // kept bit for bit in the signed member
        {"2147483648", std::numeric_limits<std::int32_t>::min()},
    };
    for (auto [text, value] : cases) EXPECT_EQ(parse_tag_number(text), value) << '"' << text << '"';
}

TEST(TrackFile, YearOfADateText) {
    std::pair<const char*, std::optional<std::int32_t>> cases[] = {
        {"1999-05-01", 1999},
        {"2003", 2003},
        {"  1987-02", 1987},
        {"2001-02-03T04:05:06", 2001},
        {"2001-02-03T04:05:06.5+02:00", 2001},
        {"2001-02-03 04:05Z", 2001},
        {"2000-02-29", 2000},
        // what taggers write past the year does not cost the year
        {"2004-03-00", 2004},
        {"2001-00-00", 2001},
        {"2001/2002", 2001},
        {"1999/05/01", 1999},
        {"2001 ", 2001},
        {"2001-05-03T10", 2001},
        {"1999-13-01", 1999},
        {"2001-02-03T", 2001},
        {"99", std::nullopt},
        {"200", std::nullopt},
        {"19990", std::nullopt},
        // the compact form of a date, with and without its time
        {"20030517", 2003},
        {"20030517T120000", 2003},
        {"20031317", std::nullopt},
        {"2003051", std::nullopt},
        // the year 0 is how taggers say there is none
        {"0000", std::nullopt},
        {"0000-00-00", std::nullopt},
        {"20x1", std::nullopt},
        {"-2001", std::nullopt},
        {"not a date", std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
    };
    for (auto [text, value] : cases) EXPECT_EQ(year_of_date(text), value) << '"' << text << '"';
}

TEST(TrackFile, AFileWithoutTagsGetsItsNameAndProperties) {
    test::TempDir dir;
    auto p = dir / "track.final.wav";
    test::write_wav(p, {.seconds = 2.0, .sample_rate = 22050, .channels = 1});
    auto row = read_track_file(p.string());
    EXPECT_EQ(row.id, 0);
    EXPECT_EQ(row.path, p.string());
    EXPECT_EQ(row.title, "track.final");
    EXPECT_EQ(row.artist, std::nullopt);
    EXPECT_EQ(row.album, std::nullopt);
    EXPECT_EQ(row.year, std::nullopt);
    EXPECT_EQ(row.track_number, std::nullopt);
    EXPECT_NEAR(*row.duration, 2.0, 0.01);
    EXPECT_EQ(row.sample_rate, 22050u);
    EXPECT_EQ(row.channels, 1);
    EXPECT_NEAR(row.bitrate.value_or(0), 352, 1);  // 22050 * 16 bit, in kbit/s
    EXPECT_EQ(row.file_size, static_cast<std::int64_t>(fs::file_size(p)));
    EXPECT_EQ(row.date_added, row.date_modified);
    EXPECT_TRUE(row.date_added.ends_with("+00:00"));

    auto again = read_track_file(p.string());
    EXPECT_NE(again.date_added, row.date_added);
}

// A FLAC written through a pipe has no sample count in its header, an MP3 without a Xing
// header a length guessed from its first frame, which a variable rate belies, and one cut
// short a Xing header counting frames it never got: the rows have the length counted from
// the stream.
TEST(TrackFile, LengthsTheHeadersDoNotStateAreCountedFromTheStream) {
    test::TempDir dir;
    const auto files = test::write_misstated_length_files(dir.path());
    ASSERT_FALSE(files.empty());
    for (const auto& f : files) {
        SCOPED_TRACE(f.path.filename().string());
        auto row = read_track_file(f.path.string());
        EXPECT_NEAR(row.duration.value_or(0), f.seconds, 0.15);
        EXPECT_EQ(row.sample_rate, 44100u);
    }
}

TEST(TrackFile, TagsOfAFlacFile) {
    test::TempDir dir;
    struct Case {
        std::map<std::string, std::string> tags;
        LibraryTrack expect;  // only the tag members are compared
    };
    auto expect = [](std::optional<std::string> title, std::optional<std::int32_t> year,
                     std::optional<std::int32_t> track, std::optional<std::int32_t> disc) {
        LibraryTrack t;
        t.title = std::move(title);
        t.year = year;
        t.track_number = track;
        t.disc_number = disc;
        return t;
    };
    Case cases[] = {
        {{{"TITLE", "Song"}, {"DATE", "1999-05-01"}, {"TRACKNUMBER", "7"}, {"DISCNUMBER", "+2"}},
         expect("Song", 1999, 7, 2)},
        {{{"YEAR", "2003"}, {"TRACKNUMBER", "07"}}, expect("case1", 2003, 7, std::nullopt)},
        {{{"DATE", "someday"}, {"YEAR", "2003"}, {"TRACKNUMBER", "seven"}},
         expect("case2", std::nullopt, std::nullopt, std::nullopt)},
        {{{"TITLE", "Ünïcode ✓"}, {"TRACKNUMBER", "7/12"}, {"DISCNUMBER", "1/2"}},
         expect("Ünïcode ✓", std::nullopt, 7, 1)},
    };
    int i = 0;
    for (const auto& c : cases) {
        auto p = flac_with_tags(dir, "case" + std::to_string(i++) + ".flac", c.tags);
        auto row = read_track_file(p.string());
        EXPECT_EQ(row.title, c.expect.title) << p;
        EXPECT_EQ(row.year, c.expect.year) << p;
        EXPECT_EQ(row.track_number, c.expect.track_number) << p;
        EXPECT_EQ(row.disc_number, c.expect.disc_number) << p;
        EXPECT_EQ(row.sample_rate, 44100u);
        EXPECT_NEAR(row.duration.value_or(0), 1.0, 0.01);
    }

    auto p = flac_with_tags(dir, "full.FLAC",
                            {{"TITLE", "T"}, {"ARTIST", "Ar"}, {"ALBUM", "Al"}, {"ALBUMARTIST", "AA"}, {"GENRE", "G"}});
    auto row = read_track_file(p.string());
    EXPECT_EQ(row.artist, "Ar");
    EXPECT_EQ(row.album, "Al");
    EXPECT_EQ(row.album_artist, "AA");
    EXPECT_EQ(row.genre, "G");
}

TEST(TrackFile, AnEmptyTitleItemStaysEmpty) {
    test::TempDir dir;
    auto p = dir / "named.m4a";
    ASSERT_TRUE(test::make_with_ffmpeg(p, {}, "-c:a aac -map_metadata -1"));
    {
        TagLib::MP4::File f(p.c_str());
        f.tag()->setItem("\251nam", TagLib::MP4::Item(TagLib::StringList(TagLib::String(""))));
        f.tag()->setItem("\251ART", TagLib::MP4::Item(TagLib::StringList(TagLib::String("Who"))));
        ASSERT_TRUE(f.save());
    }
    auto row = read_track_file(p.string());
    EXPECT_EQ(row.title, "");
    EXPECT_EQ(row.artist, "Who");
    EXPECT_EQ(row.channels, 2);
}

TEST(TrackFile, TagsWrittenByFfmpegIntoAnMp3) {
    test::TempDir dir;
    auto p = dir / "tagged.mp3";
    ASSERT_TRUE(test::make_with_ffmpeg(
        p, {.seconds = 3.0},
        "-b:a 128k -metadata title=Tt -metadata artist=Aa -metadata album=Bb -metadata album_artist=Cc "
        "-metadata genre=Rock -metadata date=2004-06-01 -metadata track=3/12 -metadata disc=1/2"));
    auto row = read_track_file(p.string());
    EXPECT_EQ(row.title, "Tt");
    EXPECT_EQ(row.artist, "Aa");
    EXPECT_EQ(row.album, "Bb");
    EXPECT_EQ(row.album_artist, "Cc");
    EXPECT_EQ(row.genre, "Rock");
    EXPECT_EQ(row.year, 2004);
    EXPECT_EQ(row.track_number, 3);
    EXPECT_EQ(row.disc_number, 1);
    EXPECT_NEAR(row.bitrate.value_or(0), 128, 2);
    EXPECT_EQ(row.channels, 2);
    EXPECT_NEAR(row.duration.value_or(0), 3.0, 0.1);
}

TEST(TrackFile, BadInputGivesAClearErrorForThatFile) {
    test::TempDir dir;
    test::write_file(dir / "empty.mp3", "");
    test::write_file(dir / "empty.wav", "");
    test::write_file(dir / "garbage.flac", std::string(10000, 'z'));
    test::write_wav(dir / "noext");
    test::write_wav(dir / "sound.xyz");
    fs::create_directory(dir / "folder.mp3");
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {(dir / "missing.mp3").string(), "Failed to read file: No such file or directory (os error 2)"},
        {(dir / "noext").string(), "Failed to read file: unsupported file type"},
        {(dir / "sound.xyz").string(), "Failed to read file: unsupported file type"},
        {(dir / "empty.mp3").string(), "Failed to read file: the file is empty"},
        {(dir / "empty.wav").string(), "Failed to read file: the file is empty"},
        {(dir / "garbage.flac").string(), "Failed to read file: not a readable FLAC file"},
        {(dir / "folder.mp3").string(), "Failed to read file: not a regular file"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.path), c.error) << c.path;
}

TEST(TrackFile, ContentIsNotSniffedTheExtensionDecides) {
    test::TempDir dir;
    auto p = dir / "really-a-wav.flac";
    test::write_wav(p);
    EXPECT_EQ(error_of(p.string()), "Failed to read file: not a readable FLAC file");
    auto upper = dir / "LOUD.WAV";
    test::write_wav(upper);
    EXPECT_NO_THROW(read_track_file(upper.string()));
}

TEST(TrackFile, OddCharactersInThePathAreReadAndStored) {
    test::TempDir dir;
    auto folder = dir / "it's a \"dir\" – 100%_ñ";
    fs::create_directory(folder);
    auto p = folder / "new\nline ✓ $(x) *.wav";
    test::write_wav(p);
    auto row = read_track_file(p.string());
    EXPECT_EQ(row.title, "new\nline ✓ $(x) *");
    LibraryDatabase db((dir / "library.db").string());
    db.upsert_track(p.string());
    EXPECT_EQ(db.has_track(p.string()), p.string());
    EXPECT_EQ(db.search_tracks("100%_ñ").size(), 1u);
}

// A tag whose bytes are not valid text must not put invalid UTF-8 into the store.
TEST(TrackFile, InvalidUtf8InATagIsNotStoredAsText) {
    test::TempDir dir;
    auto plain = dir / "plain.mp3";
    ASSERT_TRUE(test::make_with_ffmpeg(plain, {}, "-map_metadata -1 -write_id3v2 0 -write_xing 0"));
    std::string audio = test::read_file(plain);
    struct Case {
        int encoding;
        std::string raw;
    } cases[] = {
        {3, bytes({'A', 0xff, 0xfe, 'B'})},            // UTF-8 frame with bytes that are never UTF-8
        {3, bytes({0xc3})},                            // a truncated sequence
        {1, bytes({0xff, 0xfe, 0x00, 0xd8, 'x', 0})},  // UTF-16 with a lone high surrogate
    };
    LibraryDatabase db((dir / "library.db").string());
    int i = 0;
    for (const auto& c : cases) {
        auto p = dir / ("bad" + std::to_string(i++) + ".mp3");
        test::write_file(p, id3v24_title(c.encoding, c.raw) + audio);
        LibraryTrack row;
        ASSERT_NO_THROW(row = read_track_file(p.string())) << p;
        ASSERT_TRUE(row.title.has_value());
        EXPECT_EQ(dump(json(*row.title)), json(*row.title).dump(-1, ' ', false, json::error_handler_t::strict))
            << "title is not valid UTF-8 for " << p;
        EXPECT_NO_THROW(db.upsert_track(p.string()));
    }
    EXPECT_EQ(db.get_all_tracks().size(), 3u);
    db.locked([](sqlite::Connection& c) {
        c.exec("INSERT INTO library_fts(library_fts, rank) VALUES ('integrity-check', 1)");
    });

    // A Latin-1 frame is text and comes through converted.
    auto latin = dir / "latin.mp3";
    test::write_file(latin, id3v24_title(0, bytes({'C', 'a', 'f', 0xe9})) + audio);
    EXPECT_EQ(read_track_file(latin.string()).title, "Café");
}

// Old files often carry their tags in an ID3v1 tag (Latin-1) behind an ID3v2 tag that a
// later program added with only its own frames (the encoder, a picture), and FLAC files
// tagged by MP3 tools carry them in an ID3v2 tag in front, beside a Vorbis comment that
// holds only the encoder. An ID3v2 tag or Vorbis comment without any field does not hide
// the tag that has them.
TEST(TrackFile, AnEmptyPrimaryTagDoesNotHideTheTagThatHoldsTheFields) {
    test::TempDir dir;
    auto plain = dir / "plain.mp3";
    // ffmpeg's ID3v2 tag then holds only the encoder's name.
    ASSERT_TRUE(test::make_with_ffmpeg(plain, {}, "-map_metadata -1 -write_xing 0"));
    const std::string id3v1 = test::id3v1_tag(
        {.title = bytes({'C', 'a', 'f', 0xe9}), .artist = "Artiste", .album = "Album", .year = "1999", .track = 5, .genre = 17});
    test::write_file(dir / "v1.mp3", test::read_file(plain) + id3v1);

    ASSERT_TRUE(test::make_with_ffmpeg(dir / "plain.flac", {}, ""));
    const std::string id3v2 = id3v24_title(3, "Vorne");
    test::write_file(dir / "id3.flac", id3v2 + test::read_file(dir / "plain.flac"));

    auto v1 = read_track_file((dir / "v1.mp3").string());
    EXPECT_EQ(v1.title, "Café");
    EXPECT_EQ(v1.artist, "Artiste");
    EXPECT_EQ(v1.album, "Album");
    EXPECT_EQ(v1.genre, "Rock");
    EXPECT_EQ(v1.year, 1999);
    EXPECT_EQ(v1.track_number, 5);
    EXPECT_EQ(read_track_file((dir / "id3.flac").string()).title, "Vorne");

    // A primary tag with a field still decides, even where another tag has more.
    auto both = dir / "both.mp3";
    ASSERT_TRUE(test::make_with_ffmpeg(both, {}, "-map_metadata -1 -write_xing 0 -metadata title=Neu"));
    test::write_file(both, test::read_file(both) + id3v1);
    auto row = read_track_file(both.string());
    EXPECT_EQ(row.title, "Neu");
    EXPECT_EQ(row.artist, std::nullopt);
}

// A WAV file's INFO list names no encoding: newer programs write UTF-8, Windows Explorer
// and older editors the Windows code page. Text that is not UTF-8 is read as windows-1252
// instead of being dropped, which left such a file with its name for a title and no artist.
TEST(TrackFile, InfoTextOfAWavFileInTheWindowsCodePage) {
    test::TempDir dir;
    test::write_wav(dir / "plain.wav", {.seconds = 0.3});
    const std::string wav = test::read_file(dir / "plain.wav");
    auto le32 = [](std::size_t n) { return bytes({int(n & 0xff), int((n >> 8) & 0xff), int((n >> 16) & 0xff), int(n >> 24)}); };
    auto with_info = [&](const std::string& title, const std::string& artist) {
        std::string info = "INFO";
        for (const auto& [id, text] : {std::pair{"INAM", title}, {"IART", artist}}) {
            std::string body = text + '\0';
            info += id + le32(body.size()) + body + (body.size() % 2 ? std::string(1, '\0') : "");
        }
        std::string file = wav + "LIST" + le32(info.size()) + info;
        return file.replace(4, 4, le32(file.size() - 8));
    };
    struct Case {
        std::string title, artist, want_title, want_artist;
    } cases[] = {
        {bytes({'C', 'a', 'f', 0xe9}), bytes({0xc4, 'r', 'z', 't', 'e'}), "Café", "Ärzte"},
        {bytes({'I', 't', 0x92, 's', ' ', 0x96, ' ', 0x80}), "x", "It’s – €", "x"},
        {"Café ✓", "Ärzte", "Café ✓", "Ärzte"},  // UTF-8 stays as it is
    };
    int i = 0;
    for (const auto& c : cases) {
        const auto p = dir / ("info" + std::to_string(i++) + ".wav");
        test::write_file(p, with_info(c.title, c.artist));
        SCOPED_TRACE(p.filename().string());
        const auto row = read_track_file(p.string());
        EXPECT_EQ(row.title, c.want_title);
        EXPECT_EQ(row.artist, c.want_artist);
        const auto m = audio::get_metadata(p.string());
        ASSERT_TRUE(m.ok()) << m.error();
        EXPECT_EQ(m.value().title, c.want_title);
        EXPECT_EQ(m.value().artist, c.want_artist);
    }
}

// An ID3v1 tag names no encoding either; Windows programs wrote theirs in the code page, whose
// quotes, dashes and euro sign ISO-8859-1 reads as invisible control characters.
TEST(TrackFile, Id3v1TextInTheWindowsCodePage) {
    test::TempDir dir;
    auto plain = dir / "plain.mp3";
    ASSERT_TRUE(test::make_with_ffmpeg(plain, {}, "-map_metadata -1 -write_xing 0"));
    struct Case {
        std::string title, want;
    } cases[] = {
        {bytes({'D', 'o', 'n', 0x92, 't', ' ', 0x96, ' ', 0x80, '5'}), "Don’t – €5"},
        {bytes({'C', 'a', 'f', 0xe9, ' ', ' '}), "Café"},
        {"Café ✓", "Café ✓"},  // UTF-8 stays as it is
    };
    int i = 0;
    for (const auto& c : cases) {
        const auto p = dir / ("v1-" + std::to_string(i++) + ".mp3");
        test::write_file(p, test::read_file(plain) + test::id3v1_tag({.title = c.title, .year = "1999", .track = 1}));
        SCOPED_TRACE(p.filename().string());
        EXPECT_EQ(read_track_file(p.string()).title, c.want);
        const auto m = audio::get_metadata(p.string());
        ASSERT_TRUE(m.ok()) << m.error();
        EXPECT_EQ(m.value().title, c.want);
    }
}

// Vorbis comments have no fixed name for the album artist: several taggers write
// "ALBUM ARTIST" where others write "ALBUMARTIST". Read as no album artist, a compilation
// so tagged fell apart into one album per track artist in the library, the server and the
// statistics.
TEST(TrackFile, AlbumArtistUnderEachNameTaggersWrite) {
    test::TempDir dir;
    struct Case {
        std::map<std::string, std::string> tags;
        std::optional<std::string> want;
    } cases[] = {
        {{{"ARTIST", "Nova"}, {"ALBUM", "Hits"}, {"ALBUM ARTIST", "Various Artists"}}, "Various Artists"},
        {{{"ARTIST", "Nova"}, {"ALBUMARTIST", "Picard"}, {"ALBUM ARTIST", "Other"}}, "Picard"},
        {{{"ARTIST", "Nova"}, {"ALBUMARTIST", "Only"}}, "Only"},
        {{{"ARTIST", "Nova"}}, std::nullopt},
    };
    int i = 0;
    for (const auto& c : cases) {
        const auto p = flac_with_tags(dir, "aa" + std::to_string(i++) + ".flac", c.tags);
        SCOPED_TRACE(p.filename().string());
        EXPECT_EQ(read_track_file(p.string()).album_artist, c.want);
        const auto m = audio::get_metadata(p.string());
        ASSERT_TRUE(m.ok()) << m.error();
        EXPECT_EQ(m.value().album_artist, c.want);
    }
    // written in lower case, as by ffmpeg
    const auto lower = dir / "lower.flac";
    ASSERT_TRUE(test::make_with_ffmpeg(lower, {}, "-map_metadata -1 -metadata 'album artist=Various Artists'"));
    EXPECT_EQ(read_track_file(lower.string()).album_artist, "Various Artists");
    // ffmpeg names it "ALBUM_ARTIST" in the APE tag of the WavPack files it writes, where
    // ffprobe reads it back as the album artist
    const auto wv = dir / "ffmpeg.wv";
    ASSERT_TRUE(test::make_with_ffmpeg(wv, {}, "-c:a wavpack -metadata album_artist='Various Artists'"));
    EXPECT_EQ(read_track_file(wv.string()).album_artist, "Various Artists");
    const auto m = audio::get_metadata(wv.string());
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m.value().album_artist, "Various Artists");
}

// Many rippers and stores mark a sampler with the compilation flag alone (iTunes' "cpil",
// ID3's TCMP, COMPILATION=1 in Vorbis comments) and give each track only its own artist.
// Without an album artist such an album fell apart into one album per track artist.
TEST(TrackFile, ACompilationFlagWithoutAlbumArtistIsOneAlbum) {
    test::TempDir dir;
    struct Case {
        std::map<std::string, std::string> tags;
        std::optional<std::string> want;
    } cases[] = {
        {{{"ARTIST", "Nova"}, {"ALBUM", "Hits"}, {"COMPILATION", "1"}}, "Various Artists"},
        {{{"ARTIST", "Nova"}, {"ALBUM", "Hits"}, {"COMPILATION", " true"}}, "Various Artists"},
        {{{"ARTIST", "Nova"}, {"ALBUM", "Hits"}, {"COMPILATION", "1"}, {"ALBUMARTIST", "DJ Mix"}}, "DJ Mix"},
        {{{"ARTIST", "Nova"}, {"ALBUM", "Hits"}, {"COMPILATION", "0"}}, std::nullopt},
        {{{"ARTIST", "Nova"}, {"ALBUM", "Hits"}, {"COMPILATION", "no"}}, std::nullopt},
    };
    int i = 0;
    for (const auto& c : cases) {
        const auto p = flac_with_tags(dir, "cpl" + std::to_string(i++) + ".flac", c.tags);
        SCOPED_TRACE(p.filename().string());
        EXPECT_EQ(read_track_file(p.string()).album_artist, c.want);
        const auto m = audio::get_metadata(p.string());
        ASSERT_TRUE(m.ok()) << m.error();
        EXPECT_EQ(m.value().album_artist, c.want);
    }

    // The same sampler as an iTunes purchase and as an MP3 rip: three artists, one album.
    LibraryDatabase db((dir / "library.db").string());
    const char* artists[] = {"Nova", "Orbit", "Pulse"};
    for (int n = 0; n < 3; ++n) {
        const auto m4a = dir / ("s" + std::to_string(n) + ".m4a");
        ASSERT_TRUE(test::make_with_ffmpeg(m4a, {}, "-c:a aac -map_metadata -1"));
        {
            TagLib::MP4::File f(m4a.c_str());
            f.tag()->setItem("\251ART", TagLib::MP4::Item(TagLib::StringList(TagLib::String(artists[n]))));
            f.tag()->setItem("\251alb", TagLib::MP4::Item(TagLib::StringList(TagLib::String("Sampler"))));
            f.tag()->setItem("cpil", TagLib::MP4::Item(true));
            ASSERT_TRUE(f.save());
        }
        const auto mp3 = dir / ("r" + std::to_string(n) + ".mp3");
        ASSERT_TRUE(test::make_with_ffmpeg(mp3, {}, "-map_metadata -1"));
        {
            TagLib::MPEG::File f(mp3.c_str());
            auto* tag = f.ID3v2Tag(true);
            tag->setArtist(artists[n]);
            tag->setAlbum("Rip");
            auto* flag = new TagLib::ID3v2::TextIdentificationFrame("TCMP", TagLib::String::UTF8);
            flag->setText("1");
            tag->addFrame(flag);
            ASSERT_TRUE(f.save(TagLib::MPEG::File::ID3v2));
        }
        db.upsert_track(m4a.string());
        db.upsert_track(mp3.string());
    }
    const auto albums = db.get_albums();
    ASSERT_EQ(albums.size(), 2u);
    for (const auto& a : albums) {
        SCOPED_TRACE(a.name);
        EXPECT_EQ(a.artist, "Various Artists");
        EXPECT_EQ(a.track_count, 3);
        EXPECT_EQ(db.get_tracks_by_album(a.name, a.artist).size(), 3u);
    }
    // Each track stays its own artist's too.
    EXPECT_EQ(db.get_tracks_by_artist("Orbit").size(), 2u);
}

// Without an album artist, an album is filed under its tracks' artist; the one track that
// credits a guest in its artist tag ("Nova feat. Orbit") made an album of its own beside the
// artist's album, in the library, the statistics and the servers.
TEST(TrackFile, AGuestCreditedInTheArtistKeepsTheTrackOnItsArtistsAlbum) {
    test::TempDir dir;
    struct Case {
        const char* artist;
        std::optional<std::string> album_artist;  // tagged
        std::optional<std::string> want;
    } cases[] = {
        {"Nova feat. Orbit", std::nullopt, "Nova"},
        {"Nova ft. Orbit & Pulse", std::nullopt, "Nova"},
        {"Nova (featuring Orbit)", std::nullopt, "Nova"},
        {"Nova Feat Orbit", std::nullopt, "Nova"},
        {"Nova feat. Orbit", std::string("Various Artists"), "Various Artists"},
        {"Nova feat. Orbit", std::string(" "), "Nova"},
        // no guest credit: a band's name of its own, or nothing before the marker
        {"Little Feat", std::nullopt, std::nullopt},
        {"Daft Punk", std::nullopt, std::nullopt},
        {"Simon & Garfunkel", std::nullopt, std::nullopt},
        {"feat. Orbit", std::nullopt, std::nullopt},
    };
    int i = 0;
    for (const auto& c : cases) {
        std::map<std::string, std::string> tags{{"ARTIST", c.artist}, {"ALBUM", "Hits"}};
        if (c.album_artist) tags["ALBUMARTIST"] = *c.album_artist;
        const auto p = flac_with_tags(dir, "guest" + std::to_string(i++) + ".flac", tags);
        SCOPED_TRACE(c.artist);
        const auto row = read_track_file(p.string());
        EXPECT_EQ(row.artist, c.artist);
        EXPECT_EQ(row.album_artist, c.want);
        const auto m = audio::get_metadata(p.string());
        ASSERT_TRUE(m.ok()) << m.error();
        EXPECT_EQ(m.value().album_artist, c.want);
    }

    // Types the decoding library reads take the same album artist.
    struct Decoded {
        const char* name;
        const char* metadata;
        const char* want;
    } decoded[] = {
        {"guest.mka", "-metadata 'artist=Nova feat. Orbit'", "Nova"},
        {"sampler.mka", "-metadata artist=Nova -metadata compilation=1", "Various Artists"},
    };
    for (const auto& d : decoded) {
        SCOPED_TRACE(d.name);
        const auto p = dir / d.name;
        ASSERT_TRUE(test::make_with_ffmpeg(p, {}, std::string("-c:a flac -map_metadata -1 ") + d.metadata));
        EXPECT_EQ(read_track_file(p.string()).album_artist, d.want);
        const auto m = audio::get_metadata(p.string());
        ASSERT_TRUE(m.ok()) << m.error();
        EXPECT_EQ(m.value().album_artist, d.want);
    }

    LibraryDatabase db((dir / "library.db").string());
    for (const char* artist : {"Nova", "Nova", "Nova feat. Orbit"}) {
        const auto p = flac_with_tags(dir, "album" + std::to_string(i++) + ".flac", {{"ARTIST", artist}, {"ALBUM", "Dawn"}});
        db.upsert_track(p.string());
    }
    const auto albums = db.get_albums();
    ASSERT_EQ(albums.size(), 1u);
    EXPECT_EQ(albums[0].artist, "Nova");
    EXPECT_EQ(albums[0].track_count, 3);
    EXPECT_EQ(db.get_tracks_by_album("Dawn", std::string("Nova")).size(), 3u);
    // The guest's track is still its own entry of the artist list, and one of Nova's tracks.
    EXPECT_EQ(db.get_tracks_by_artist("Nova feat. Orbit").size(), 1u);
    EXPECT_EQ(db.get_tracks_by_artist("Nova").size(), 3u);
}

// ".ogg" and ".oga" name the Ogg container, not the codec: voice messages and web downloads
// are Opus in an ".ogg", and FLAC or Speex come in Ogg too. Each read as Vorbis alone, such
// files were left out of the library while the player played them.
TEST(TrackFile, EveryOggCodecUnderTheOggExtensions) {
    test::TempDir dir;
    struct Case {
        const char* name;
        const char* codec;
        int sample_rate;
        int channels;
    } cases[] = {
        {"opus.ogg", "libopus", 48000, 2}, {"flac.ogg", "flac", 44100, 2},   {"speex.ogg", "libspeex", 16000, 1},
        {"vorbis.ogg", "libvorbis", 44100, 2}, {"opus.oga", "libopus", 48000, 2}, {"vorbis.oga", "libvorbis", 44100, 2},
        {"flac.oga", "flac", 44100, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = dir / c.name;
        ASSERT_TRUE(test::make_with_ffmpeg(p, {.sample_rate = c.sample_rate, .channels = c.channels},
                                           std::string("-map_metadata -1 -c:a ") + c.codec + " -metadata title=Named"));
        LibraryTrack row;
        ASSERT_NO_THROW(row = read_track_file(p.string()));
        EXPECT_EQ(row.title, "Named");
        EXPECT_EQ(row.sample_rate, static_cast<std::uint32_t>(c.sample_rate));
        EXPECT_EQ(row.channels, c.channels);
        EXPECT_NEAR(row.duration.value_or(0), 1.0, 0.05);
    }
    // Bytes that are no Ogg stream at all are still refused as the extension's type.
    test::write_file(dir / "noise.ogg", std::string(5000, 'z'));
    EXPECT_EQ(error_of((dir / "noise.ogg").string()), "Failed to read file: not a readable OGG file");
}

// Of the types a folder scan takes in by default, TagLib has no reader for Matroska, WebM or
// ALAC under a name of its own, and finds no audio in an ADTS AAC stream: such files (audio
// downloads, rips) were left out of the library while the player played them. The decoding
// library reads them; a file of another unknown type is still refused.
TEST(TrackFile, TypesTagLibCannotReadComeFromTheDecoder) {
    test::TempDir dir;
    struct Case {
        const char* name;
        const char* args;
        int sample_rate;
        std::optional<std::string> title, artist;
        std::optional<std::int32_t> year, track;
    } cases[] = {
        {"rip.mka", "-c:a libvorbis -metadata title=Mka -metadata artist=Ar -metadata date=2004-02-01 -metadata track=3/9",
         44100, "Mka", "Ar", 2004, 3},
        {"download.webm", "-c:a libopus -metadata title=Webm", 48000, "Webm", std::nullopt, std::nullopt, std::nullopt},
        {"lossless.alac", "-c:a alac -f ipod -metadata title=Alac -metadata artist=Ar", 44100, "Alac", "Ar",
         std::nullopt, std::nullopt},
        {"stream.aac", "-c:a aac -f adts", 44100, "stream", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = dir / c.name;
        ASSERT_TRUE(test::make_with_ffmpeg(p, {.sample_rate = c.sample_rate}, std::string("-map_metadata -1 ") + c.args));
        LibraryTrack row;
        ASSERT_NO_THROW(row = read_track_file(p.string()));
        EXPECT_EQ(row.id, 0);
        EXPECT_EQ(row.path, p.string());
        EXPECT_EQ(row.title, c.title);
        EXPECT_EQ(row.artist, c.artist);
        EXPECT_EQ(row.year, c.year);
        EXPECT_EQ(row.track_number, c.track);
        EXPECT_NEAR(row.duration.value_or(0), 1.0, 0.1);
        EXPECT_EQ(row.sample_rate, static_cast<std::uint32_t>(c.sample_rate));
        EXPECT_EQ(row.channels, 2);
        EXPECT_EQ(row.file_size, static_cast<std::int64_t>(fs::file_size(p)));
        EXPECT_FALSE(row.date_added.empty());
    }
    test::write_file(dir / "notes.webm", std::string(5000, 'z'));
    test::write_file(dir / "notes.aac", std::string(5000, 'z'));
    EXPECT_EQ(error_of((dir / "notes.webm").string()), "Failed to read file: unsupported file type");
    EXPECT_EQ(error_of((dir / "notes.aac").string()), "Failed to read file: not a readable AAC file");
    // An audio file under a name of no known type stays refused, though the decoder would read it.
    ASSERT_TRUE(test::make_with_ffmpeg(dir / "sound.mkv", {}, "-c:a libvorbis -f matroska"));
    EXPECT_EQ(error_of((dir / "sound.mkv").string()), "Failed to read file: unsupported file type");
}

// Dates as taggers leave them: TagLib joins an ID3v2.3 TYER with its TDAT, and a TDAT of
// "0000" made "2001-00-00"; release databases give "2004-03-00" where the day is unknown;
// a reissue is dated "1995/2011". Read as strict dates they gave no year, so the album sat
// under no year in the library, its list and the statistics.
TEST(TrackFile, TheYearOfDatesAsTaggersWriteThem) {
    test::TempDir dir;
    auto plain = dir / "plain.mp3";
    ASSERT_TRUE(test::make_with_ffmpeg(plain, {}, "-map_metadata -1 -write_id3v2 0 -write_xing 0"));
    struct Case {
        std::vector<std::pair<const char*, const char*>> frames;  // ID3v2.3 text frames
        std::optional<std::int32_t> year;
    } cases[] = {
        {{{"TYER", "2001"}, {"TDAT", "0000"}}, 2001},
        {{{"TYER", "2001"}, {"TDAT", "0305"}}, 2001},
        {{{"TYER", "2004-03-00"}}, 2004},
        {{{"TYER", "1995/2011"}}, 1995},
        {{{"TYER", "someday"}}, std::nullopt},
    };
    int i = 0;
    for (const auto& c : cases) {
        const auto p = dir / ("year" + std::to_string(i++) + ".mp3");
        fs::copy_file(plain, p);
        {
            TagLib::MPEG::File f(p.c_str());
            auto* tag = f.ID3v2Tag(true);
            tag->setTitle("Song");
            for (const auto& [id, text] : c.frames) {
                auto* frame = new TagLib::ID3v2::TextIdentificationFrame(id, TagLib::String::Latin1);
                frame->setText(text);
                tag->addFrame(frame);
            }
            ASSERT_TRUE(f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v3));
        }
        SCOPED_TRACE(p.filename().string());
        EXPECT_EQ(read_track_file(p.string()).year, c.year);
    }
    const auto flac = flac_with_tags(dir, "vorbis.flac", {{"DATE", "2004-03-00"}, {"YEAR", "1990"}});
    EXPECT_EQ(read_track_file(flac.string()).year, 2004);
}

// One album as real files carry it: the tracks tagged by different programs, one with the
// compact date, one with "0000" for a year nobody knew. The album is dated by the year its
// tracks name, not year 0 (which put it before all of the artist's others), and the
// decoder's reading of a Matroska rip takes "0000" the same way.
TEST(TrackFile, AnAlbumOfMixedDateFormsKeepsItsYear) {
    test::TempDir dir;
    const char* dates[] = {"2003-05-17T12:00", "20030517", " 2003 ", "0000"};
    LibraryDatabase db((dir / "library.db").string());
    int i = 0;
    for (const char* date : dates) {
        const auto p = flac_with_tags(dir, "t" + std::to_string(i++) + ".flac",
                                      {{"ALBUM", "Mixed"}, {"ARTIST", "Ana"}, {"DATE", date}});
        db.upsert_track(p.string());
    }
    const auto albums = db.get_albums();
    ASSERT_EQ(albums.size(), 1u);
    EXPECT_EQ(albums[0], (Album{"Mixed", "Ana", 2003, 4}));
    std::vector<std::optional<std::int32_t>> years;
    for (const auto& t : db.get_all_tracks()) years.push_back(t.year);
    std::sort(years.begin(), years.end());
    EXPECT_EQ(years, (std::vector<std::optional<std::int32_t>>{std::nullopt, 2003, 2003, 2003}));

    const auto rip = dir / "rip.mka";
    ASSERT_TRUE(test::make_with_ffmpeg(rip, {}, "-map_metadata -1 -c:a libvorbis -metadata date=0000"));
    EXPECT_EQ(read_track_file(rip.string()).year, std::nullopt);
}
