// The LRC reader, the local sources (side file, tags of real files) and the online
// service's record reading.
#include <fstream>

#include <gtest/gtest.h>

#include "lyrics/lrclib.hpp"
#include "lyrics/lyrics.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace mavelin::lyrics {
namespace {

using test::TempDir;

std::string lines_text(const std::optional<std::vector<LyricLine>>& lines) {
    if (!lines) return "none";
    return dump(json(*lines));
}

TEST(ParseLrc, Table) {
    struct Case {
        const char* text;
        const char* lines;  // JSON of the lines, or "none"
    };
    const Case cases[] = {
        {"[00:12.34]Hello", R"([{"time":12.34,"text":"Hello"}])"},
        {"[01:02]Hi", R"([{"time":62.0,"text":"Hi"}])"},
        // A fraction of one digit is tenths, as the editors that write it mean it.
        {"[00:12.5]x\n[00:13.05]y\n[00:14.050]z", R"([{"time":12.5,"text":"x"},{"time":13.05,"text":"y"},{"time":14.05,"text":"z"}])"},
        {"[00:12.50]x\n[00:13.500]y", R"([{"time":12.5,"text":"x"},{"time":13.5,"text":"y"}])"},
        {"[00:12.345]x", R"([{"time":12.345,"text":"x"}])"},
        // A repeated line carries all its times in front: one timed line for each.
        {"[00:01.00][00:05.00]Chorus", R"([{"time":1.0,"text":"Chorus"},{"time":5.0,"text":"Chorus"}])"},
        {"[00:30.00][00:10.00][00:20]Ref\n[00:15.00]Vers",
         R"([{"time":10.0,"text":"Ref"},{"time":15.0,"text":"Vers"},{"time":20.0,"text":"Ref"},{"time":30.0,"text":"Ref"}])"},
        {"[00:01.00][00:02.00]", R"([{"time":1.0,"text":""},{"time":2.0,"text":""}])"},
        {"[00:01.00]Hallo [00:05.00]Welt", R"([{"time":1.0,"text":"Hallo [00:05.00]Welt"}])"},
        {"[00:01.00][ar:X]", R"([{"time":1.0,"text":"[ar:X]"}])"},
        {"Intro [00:07.00] more", R"([{"time":7.0,"text":"Intro"}])"},
        {"[00:03.00]", R"([{"time":3.0,"text":""}])"},
        {"[00:03.00]   padded  ", R"([{"time":3.0,"text":"padded"}])"},
        {"[ar:Someone]\n[ti:T]\n[al:A]\n[by:B]\n[length:03:45]\n[00:02.00]a", R"([{"time":2.0,"text":"a"}])"},
        {"[1:02:03]x", "none"},
        // What the export writes from the 100th minute on reads back.
        {"[99:59.99]a\n[100:00.00]b\n[612:03.5]c", R"([{"time":5999.99,"text":"a"},{"time":6000.0,"text":"b"},{"time":36723.5,"text":"c"}])"},
        {"[1000:00]four minute digits", "none"},
        {"[00:99]seconds are not limited", R"([{"time":99.0,"text":"seconds are not limited"}])"},
        {"[9:05]one minute digit", R"([{"time":545.0,"text":"one minute digit"}])"},
        {"[00:09.00]b\r\n[00:01.00]a\r\n[00:09.00]c", R"([{"time":1.0,"text":"a"},{"time":9.0,"text":"b"},{"time":9.0,"text":"c"}])"},
        {"  [00:04.00]x  \n\n   \n", R"([{"time":4.0,"text":"x"}])"},
        {"no tag at all\n[section]", "none"},
        {"", "none"},
        {"[00:01.1234]four fraction digits", "none"},
        {"[０0:01]full-width digit", "none"},
        {"[Ar:X]\n[00:01]ok", R"([{"time":1.0,"text":"ok"}])"},
        // Karaoke files time each word as well; those times are no words of the line.
        {"[00:12.00]<00:12.00>Hello <00:12.80>world<00:13.50>\n[00:14.00] <00:14.00> <00:14.5>",
         R"([{"time":12.0,"text":"Hello world"},{"time":14.0,"text":""}])"},
        {"[00:01.00]a <b> <1:2> x<y", R"([{"time":1.0,"text":"a <b> <1:2> x<y"}])"},
    };
    for (const auto& c : cases) EXPECT_EQ(lines_text(parse_lrc(c.text)), c.lines) << c.text;
}

// A side file's offset corrects the times of all its lines (a positive one shows them
// sooner), wherever the header stands; one that is no number of milliseconds changes nothing.
TEST(ParseLrc, OffsetMovesEveryLine) {
    struct Case {
        const char* text;
        const char* lines;
    };
    const Case cases[] = {
        {"[ar:Someone]\n[offset:+500]\n[00:02.00]a\n[00:12.34]b", R"([{"time":1.5,"text":"a"},{"time":11.84,"text":"b"}])"},
        {"[offset:-250]\r\n[00:02.00]a", R"([{"time":2.25,"text":"a"}])"},
        {"[00:02.00]a\n[offset:1000]", R"([{"time":1.0,"text":"a"}])"},
        {"[offset: +500 ]\n[00:02.00]a", R"([{"time":1.5,"text":"a"}])"},
        // A line earlier than the correction starts the track.
        {"[offset:+3000]\n[00:01.00]a\n[00:04.00]b", R"([{"time":0.0,"text":"a"},{"time":1.0,"text":"b"}])"},
        {"[offset:0]\n[00:02.00]a", R"([{"time":2.0,"text":"a"}])"},
        {"[offset:]\n[00:02.00]a", R"([{"time":2.0,"text":"a"}])"},
        {"[offset:fast]\n[00:02.00]a", R"([{"time":2.0,"text":"a"}])"},
        {"[offset:+5x]\n[00:02.00]a", R"([{"time":2.0,"text":"a"}])"},
        {"[offset:99999999999999999999999]\n[00:02.00]a", R"([{"time":2.0,"text":"a"}])"},
        {"[offset:+500]", "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(lines_text(parse_lrc(c.text)), c.lines) << c.text;
}

// A line's repeated times copy its text once each; a file of thousands of tags before a
// long text must not make that text thousands of times over.
TEST(ParseLrc, RepeatedTimesCopyTheTextBoundedly) {
    std::string line;
    for (int i = 0; i < 20000; ++i) line += "[00:01]";
    line += std::string(200 * 1024, 'x');
    auto lines = parse_lrc(line);
    ASSERT_TRUE(lines);
    std::size_t bytes = 0;
    for (const auto& l : *lines) bytes += l.text.size();
    EXPECT_GE(lines->size(), 2u);
    EXPECT_LE(bytes, 64 * 1024 + 5 * line.size());
    EXPECT_EQ(lines->front().text.size(), 200u * 1024);
}

TEST(LrclibRecord, SyncedThenPlainThenNothing) {
    struct Case {
        const char* record;
        const char* result;  // JSON of the result, or "none"
    };
    const Case cases[] = {
        {R"({"syncedLyrics":"[00:01.00]a","plainLyrics":"a"})",
         R"({"synced":true,"lines":[{"time":1.0,"text":"a"}],"plain":null})"},
        {R"({"syncedLyrics":"","plainLyrics":"words"})", R"({"synced":false,"lines":null,"plain":"words"})"},
        {R"({"syncedLyrics":"no tags","plainLyrics":"words"})", R"({"synced":false,"lines":null,"plain":"words"})"},
        {R"({"syncedLyrics":null,"plainLyrics":""})", "none"},
        {R"({"syncedLyrics":" ","plainLyrics":"\n \n"})", "none"},
        {R"({"syncedLyrics":5,"plainLyrics":["x"]})", "none"},
        {R"([{"plainLyrics":"in an array"}])", "none"},
        {R"("text")", "none"},
    };
    for (const auto& c : cases) {
        auto r = lyrics_from_lrclib_json(json::parse(c.record));
        EXPECT_EQ(r ? dump(json(*r)) : "none", c.result) << c.record;
    }
}

TEST(LrclibRecord, SearchHitClosestDurationFirstOnTie) {
    const json hits = json::parse(R"([{"duration":230},{"duration":240.9},{"x":1},{"duration":"235"}])");
    EXPECT_EQ(choose_search_hit(hits, 235), 0u);         // 230 and 240 (cut) are 5 off: first wins
    EXPECT_EQ(choose_search_hit(hits, 241), 1u);
    EXPECT_EQ(choose_search_hit(hits, 1), 2u);           // missing duration counts as 0
    EXPECT_EQ(choose_search_hit(hits, std::nullopt), 0u);
    EXPECT_EQ(choose_search_hit(json::parse(R"([{"duration":180},{"duration":240},{"duration":243}])"), 241), 1u);
    EXPECT_EQ(choose_search_hit(json::parse(R"([{"duration":-1e300},{"duration":1e300}])"), 5), 0u);
    EXPECT_EQ(choose_search_hit(json::array(), 5), std::nullopt);
    EXPECT_EQ(choose_search_hit(json::object(), 5), std::nullopt);
}

void write_file(const std::filesystem::path& p, std::string_view content) {
    std::ofstream(p, std::ios::binary) << content;
}

TEST(LrcSidecar, OnlyReadableLrcFilesOfBoundedSize) {
    TempDir dir;
    auto p = [&](const char* name) { return dir.path() / name; };
    write_file(p("timed.lrc"), "[ar:X]\n[00:02.00]b\n[00:01.00]a\n");
    write_file(p("plain.LRC"), "Just words\n[Chorus]\n");
    write_file(p("empty.lrc"), "");
    write_file(p("blank.lrc"), "\xEF\xBB\xBF \r\n\t\n");
    write_file(p("notes.txt"), "[00:01.00]a secret elsewhere");
    write_file(p("big.lrc"), std::string(kMaxSidecarBytes + 1, 'a'));
    write_file(p("limit.lrc"), std::string(kMaxSidecarBytes, 'a'));
    std::filesystem::create_directory(p("folder.lrc"));

    auto timed = read_lrc_sidecar(p("timed.lrc"));
    ASSERT_TRUE(timed);
    EXPECT_EQ(dump(json(*timed)), R"({"synced":true,"lines":[{"time":1.0,"text":"a"},{"time":2.0,"text":"b"}],"plain":null})");
    auto plain = read_lrc_sidecar(p("plain.LRC"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(dump(json(*plain)), R"({"synced":false,"lines":null,"plain":"Just words\n[Chorus]\n"})");
    EXPECT_EQ(read_lrc_sidecar(p("limit.lrc"))->plain->size(), kMaxSidecarBytes);
    for (const char* none : {"empty.lrc", "blank.lrc", "notes.txt", "big.lrc", "folder.lrc", "missing.lrc"})
        EXPECT_FALSE(read_lrc_sidecar(p(none))) << none;
}

// Editors on Windows start their UTF-8 files with a byte-order mark; it is no part of the

// Taggers on Windows write "Song.LRC" beside "Song.flac", and the system there finds it under
// "Song.lrc", the name the panel asks for. An exact spelling still comes first; among other
// spellings the first by name, passing over what is no file.
TEST(LrcSidecar, FoundUnderAnotherLetterCase) {
    struct Case {
        std::vector<std::string> files;
        std::vector<std::string> folders;
        std::optional<std::string> read;  // the file whose words are answered for "Song.lrc"
    };
    const Case cases[] = {
        {{"Song.LRC"}, {}, "Song.LRC"},
        {{"SONG.lrc"}, {}, "SONG.lrc"},
        {{"Song.LRC", "Song.lrc"}, {}, "Song.lrc"},
        {{"song.Lrc", "SONG.LRC"}, {}, "SONG.LRC"},
        {{"song.lrc"}, {"SONG.LRC"}, "song.lrc"},
        {{"Song.flac.LRC", "Other.LRC", "Song.LRC.txt"}, {}, std::nullopt},
        {{}, {"Song.LRC"}, std::nullopt},
    };
    for (const Case& c : cases) {
        TempDir dir;
        for (const auto& f : c.files) write_file(dir.path() / f, "[00:01.00]" + f + "\n");
        for (const auto& f : c.folders) std::filesystem::create_directory(dir.path() / f);
        const auto r = read_lrc_sidecar(dir.path() / "Song.lrc");
        const std::string label = c.files.empty() ? c.folders.front() : c.files.front();
        if (!c.read) {
            EXPECT_FALSE(r) << label;
            continue;
        }
        ASSERT_TRUE(r && r->lines && r->lines->size() == 1) << label;
        EXPECT_EQ(r->lines->front().text, *c.read) << label;
    }
}
// first line, which would otherwise lose its words to the invisible mark before the tag.
TEST(LrcSidecar, AByteOrderMarkIsNoText) {
    TempDir dir;
    write_file(dir.path() / "bom.lrc", "\xEF\xBB\xBF[00:01.00]First\r\n[00:02.00]Second\r\n");
    write_file(dir.path() / "header.lrc", "\xEF\xBB\xBF[ti:Song]\n[00:03.00]Only");
    write_file(dir.path() / "plain.lrc", "\xEF\xBB\xBFJust words");
    write_file(dir.path() / "mark.lrc", "\xEF\xBB\xBF");
    auto text = [&](const char* name) {
        auto r = read_lrc_sidecar(dir.path() / name);
        return r ? dump(json(*r)) : std::string("none");
    };
    EXPECT_EQ(text("bom.lrc"), R"({"synced":true,"lines":[{"time":1.0,"text":"First"},{"time":2.0,"text":"Second"}],"plain":null})");
    EXPECT_EQ(text("header.lrc"), R"({"synced":true,"lines":[{"time":3.0,"text":"Only"}],"plain":null})");
    EXPECT_EQ(text("plain.lrc"), R"({"synced":false,"lines":null,"plain":"Just words"})");
    EXPECT_EQ(text("mark.lrc"), "none");
}

// The files LRC editors and lyrics sites hand out on Windows: "Unicode" (UTF-16 either way
// round, behind its mark) or the code page. Each was "no .lrc file" though it lay there.
TEST(LrcSidecar, WindowsEncodingsAreRead) {
    TempDir dir;
    auto utf16 = [](std::u16string_view text, bool little) {
        std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
        for (char16_t c : text) {
            const char hi = char(c >> 8), lo = char(c & 0xFF);
            out += little ? std::string{lo, hi} : std::string{hi, lo};
        }
        return out;
    };
    write_file(dir.path() / "le.lrc", utf16(u"[ti:Lied]\r\n[00:02.00]Zwei\r\n[00:01.00]Grüße", true));
    write_file(dir.path() / "be.lrc", utf16(u"[00:01.50]Ça va", false));
    write_file(dir.path() / "cp1252.lrc", "[00:01.00]Gr\xfc\xdf" "e\r\n[00:02.00]Don\x92t \x96 stop\r\n");
    write_file(dir.path() / "cp1252-plain.lrc", "Gr\xfc\xdf" "e");
    // One line a tool added in its code page leaves the UTF-8 of the others alone.
    write_file(dir.path() / "mixed.lrc", "[00:01.00]Grüße\n[00:02.00]Gr\xfc\xdf" "e\n");
    // Lyrics sites in China and Japan served theirs in the national code page: read as
    // windows-1252 they would be a screen of accented letters.
    write_file(dir.path() / "gbk.lrc",
               "[00:01.00]\xCE\xD2\xB0\xAE\xC4\xE3\xA3\xAC\xBE\xCD\xCF\xF1\xC0\xCF\xCA\xF3\xB0\xAE\xB4\xF3\xC3\xD7\n"
               "[00:03.00]\xB2\xBB\xB9\xDC\xD3\xD0\xB6\xE0\xC9\xD9\xB7\xE7\xD3\xEA\n");
    write_file(dir.path() / "sjis.lrc",
               "[00:01.00]\x96\xE9\x8B\xF3\x82\xCC\x8C\xFC\x82\xB1\x82\xA4\x82\xC9\x82\xCD\n"
               "[00:03.00]\x82\xE0\x82\xA4\x96\xBE\x93\xFA\x82\xAA\x91\xD2\x82\xC1\x82\xC4\x82\xA2\x82\xE9\n");
    auto text = [&](const char* name) {
        auto r = read_lrc_sidecar(dir.path() / name);
        return r ? dump(json(*r)) : std::string("none");
    };
    EXPECT_EQ(text("gbk.lrc"),
              R"({"synced":true,"lines":[{"time":1.0,"text":"我爱你，就像老鼠爱大米"},{"time":3.0,"text":"不管有多少风雨"}],"plain":null})");
    EXPECT_EQ(text("sjis.lrc"),
              R"({"synced":true,"lines":[{"time":1.0,"text":"夜空の向こうには"},{"time":3.0,"text":"もう明日が待っている"}],"plain":null})");
    EXPECT_EQ(text("le.lrc"), R"({"synced":true,"lines":[{"time":1.0,"text":"Grüße"},{"time":2.0,"text":"Zwei"}],"plain":null})");
    EXPECT_EQ(text("be.lrc"), R"({"synced":true,"lines":[{"time":1.5,"text":"Ça va"}],"plain":null})");
    EXPECT_EQ(text("cp1252.lrc"),
              R"({"synced":true,"lines":[{"time":1.0,"text":"Grüße"},{"time":2.0,"text":"Don’t – stop"}],"plain":null})");
    EXPECT_EQ(text("cp1252-plain.lrc"), R"({"synced":false,"lines":null,"plain":"Grüße"})");
    EXPECT_EQ(text("mixed.lrc"), R"({"synced":true,"lines":[{"time":1.0,"text":"Grüße"},{"time":2.0,"text":"Grüße"}],"plain":null})");
}

// iTunes keeps an M4A's lyrics with a CR alone between the lines, as programs of older Macs
// wrote their side files: read at line feeds only, timed lyrics were one line holding all
// the others' tags, and plain ones ran together on screen.
TEST(TagLyrics, LinesBrokenByCrAloneAreLines) {
    TempDir dir;
    const auto m4a = dir.path() / "itunes.m4a";
    ASSERT_TRUE(test::make_with_ffmpeg(m4a, {.seconds = 0.2}, "-c:a aac"));
    auto set_lyrics = [&](const char* text) {
        return test::run_shell("/usr/bin/python3 -c \"import sys; from mutagen.mp4 import MP4; f=MP4(sys.argv[1]); "
                               "f['\\xa9lyr']=[sys.argv[2].encode().decode('unicode_escape')]; f.save()\" " +
                               m4a.string() + " '" + text + "'");
    };
    ASSERT_EQ(set_lyrics("First line\\rSecond line\\r\\rAfter a gap"), 0);
    EXPECT_EQ(dump(json(*lyrics_from_tags(m4a.string()))),
              R"({"synced":false,"lines":null,"plain":"First line\nSecond line\n\nAfter a gap"})");
    ASSERT_EQ(set_lyrics("[00:02.00]Zwei\\r[00:01.00]Eins\\r\\n[00:03.00]Drei"), 0);
    EXPECT_EQ(dump(json(*lyrics_from_tags(m4a.string()))),
              R"({"synced":true,"lines":[{"time":1.0,"text":"Eins"},{"time":2.0,"text":"Zwei"},{"time":3.0,"text":"Drei"}],"plain":null})");

    write_file(dir.path() / "mac.lrc", "[00:01.00]Eins\r[00:02.00]Zwei\r");
    write_file(dir.path() / "mac-plain.lrc", "Eins\rZwei\r\nDrei");
    EXPECT_EQ(dump(json(*read_lrc_sidecar(dir.path() / "mac.lrc"))),
              R"({"synced":true,"lines":[{"time":1.0,"text":"Eins"},{"time":2.0,"text":"Zwei"}],"plain":null})");
    EXPECT_EQ(read_lrc_sidecar(dir.path() / "mac-plain.lrc")->plain, "Eins\nZwei\nDrei");
}

// ID3v2 frames that declare ISO-8859-1 hold what Windows programs typed in their code page:
// the apostrophes and dashes of lyrics were invisible control characters. Real ISO-8859-1
// stays as it is, and so does UTF-8 a tagger put there.
TEST(TagLyrics, Id3v2Latin1FramesInTheWindowsCodePage) {
    TempDir dir;
    struct Case {
        const char* lyrics;  // Python text of the frame; each character is one byte of it
        const char* shown;
    };
    const Case cases[] = {
        {"Don\\x92t \\x96 stop", "Don’t – stop"},
        {"Gr\\xfc\\xdfe", "Grüße"},
        {"Gr\\xc3\\xbc\\xc3\\x9fe", "Grüße"},
    };
    for (const auto& c : cases) {
        const auto mp3 = dir.path() / "latin1.mp3";
        ASSERT_TRUE(test::make_with_ffmpeg(mp3, {.seconds = 0.2}));
        ASSERT_EQ(test::run_shell(std::string("/usr/bin/python3 -c \"import sys; from mutagen.id3 import ID3, USLT; t=ID3(sys.argv[1]); "
                                              "t.add(USLT(encoding=0, lang='eng', desc='', text='") +
                                  c.lyrics + "')); t.save(sys.argv[1], v2_version=3)\" " + mp3.string()),
                  0);
        auto r = lyrics_from_tags(mp3.string());
        ASSERT_TRUE(r) << c.lyrics;
        EXPECT_EQ(r->plain, c.shown) << c.lyrics;
    }
}

TEST(TagLyrics, FlacCommentAndMp3UsltFromRealFiles) {
    TempDir dir;
    const auto flac = dir.path() / "synced.flac";
    ASSERT_TRUE(test::make_with_ffmpeg(flac, {.seconds = 0.2}, "-metadata LYRICS='[00:01.50]Eins\n[00:00.50]Null'"));
    auto r = lyrics_from_tags(flac.string());
    ASSERT_TRUE(r);
    EXPECT_EQ(dump(json(*r)),
              R"({"synced":true,"lines":[{"time":0.5,"text":"Null"},{"time":1.5,"text":"Eins"}],"plain":null})");

    // Pasted with the byte-order mark of the file it came from.
    const auto marked = dir.path() / "marked.flac";
    ASSERT_TRUE(test::make_with_ffmpeg(marked, {.seconds = 0.2}, "-metadata LYRICS='\xEF\xBB\xBF[00:01.00]Hello\n[00:02.00]World'"));
    EXPECT_EQ(dump(json(*lyrics_from_tags(marked.string()))),
              R"({"synced":true,"lines":[{"time":1.0,"text":"Hello"},{"time":2.0,"text":"World"}],"plain":null})");

    const auto heading = dir.path() / "heading.flac";
    ASSERT_TRUE(test::make_with_ffmpeg(heading, {.seconds = 0.2}, "-metadata LYRICS='[Refrain]\nLa la'"));
    EXPECT_EQ(lyrics_from_tags(heading.string())->plain, "[Refrain]\nLa la");

    const auto mp3 = dir.path() / "uslt.mp3";
    ASSERT_TRUE(test::make_with_ffmpeg(mp3, {.seconds = 0.2}));
    ASSERT_EQ(test::run_shell("/usr/bin/python3 -c \"import sys; from mutagen.id3 import ID3, USLT; t=ID3(sys.argv[1]); "
                              "t.add(USLT(encoding=3, lang='deu', desc='', text='Erste Zeile\\nZweite')); t.save()\" " +
                              mp3.string()),
              0);
    EXPECT_EQ(dump(json(*lyrics_from_tags(mp3.string()))),
              R"({"synced":false,"lines":null,"plain":"Erste Zeile\nZweite"})");

    // A line break a tagger left behind is no lyrics: the words under the next key are.
    const auto leftover = dir.path() / "leftover.flac";
    ASSERT_TRUE(test::make_with_ffmpeg(leftover, {.seconds = 0.2},
                                       "-metadata LYRICS=' \n' -metadata UNSYNCEDLYRICS='Real words'"));
    EXPECT_EQ(lyrics_from_tags(leftover.string())->plain, "Real words");
    const auto only_blank = dir.path() / "blank.flac";
    ASSERT_TRUE(test::make_with_ffmpeg(only_blank, {.seconds = 0.2}, "-metadata LYRICS=' \n'"));
    EXPECT_FALSE(lyrics_from_tags(only_blank.string()));

    const auto bare = dir.path() / "bare.flac";
    ASSERT_TRUE(test::make_with_ffmpeg(bare, {.seconds = 0.2}, "-metadata TITLE=x"));
    EXPECT_FALSE(lyrics_from_tags(bare.string()));
    write_file(dir.path() / "broken.mp3", "not audio at all");
    EXPECT_FALSE(lyrics_from_tags((dir.path() / "broken.mp3").string()));
    EXPECT_FALSE(lyrics_from_tags((dir.path() / "missing.flac").string()));
}

}  // namespace
}  // namespace mavelin::lyrics
