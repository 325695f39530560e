#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "playlists/playlist_files.hpp"
#include "stats/stand_in_build.hpp"
#include "stats/stats_fixture.hpp"
#include "support/user_locale.hpp"

using namespace mavelin;
namespace fs = std::filesystem;

namespace {

struct Playlists : stats::test::StoreApp {
    std::int64_t count(const std::string& sql) {
        return db->locked([&](sqlite::Connection& c) { return c.query_int(sql).value_or(-1); });
    }
    json parse(const std::string& name, const std::string& content) {
        test::write_file(dir / name, content);
        auto r = test::invoke(app, "parse_playlist_file", json{{"path", (dir / name).string()}});
        EXPECT_TRUE(r.ok) << r.text;
        return r.value();
    }
};

json track(const std::string& path, std::optional<std::string> title, std::optional<double> duration) {
    json t = {{"path", path}, {"title", nullptr}, {"duration", nullptr}};
    if (title) t["title"] = *title;
    if (duration) t["duration"] = *duration;
    return t;
}

}  // namespace

TEST(PlaylistFiles, PlsLinesAndPairs) {
    Playlists p;
    auto pls = (p.dir / "Mix.v1.pls").string();
    json tracks = json::array({track("/m/a.mp3", "Song A", 215.7), track("/m/b.flac", std::nullopt, std::nullopt),
                               track("/m/c.mp3", "two\r\nlines", -3.9), track("/m/a.mp3", "", std::nullopt)});
    ASSERT_TRUE(test::invoke(p.app, "save_playlist_pls", json{{"path", pls}, {"tracks", tracks}}).ok);
    EXPECT_EQ(test::read_file(pls),
              "[playlist]\nFile1=/m/a.mp3\nTitle1=Song A\nLength1=215\nFile2=/m/b.flac\nTitle2=Unknown Title\n"
              "File3=/m/c.mp3\nTitle3=two  lines\nLength3=-3\nFile4=/m/a.mp3\nTitle4=\nNumberOfEntries=4\nVersion=2\n");
    EXPECT_EQ(p.count("SELECT COUNT(*) FROM playlist_co_occurrence WHERE playlist_id = 'Mix.v1'"), 4);
    EXPECT_EQ(p.count("SELECT COUNT(*) FROM playlist_co_occurrence WHERE path_a = '/m/a.mp3' AND path_b = '/m/a.mp3'"),
              1);
    EXPECT_EQ(p.count("SELECT COUNT(*) FROM playlist_co_occurrence WHERE path_a > path_b"), 0);
    ASSERT_TRUE(test::invoke(p.app, "save_playlist_pls", json{{"path", pls}, {"tracks", tracks}}).ok);
    EXPECT_EQ(p.count("SELECT MIN(count) FROM playlist_co_occurrence"), 2);

    EXPECT_EQ(playlists::whole_seconds(std::nan("")), 0);
    EXPECT_EQ(playlists::whole_seconds(1e30), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(playlists::whole_seconds(-1e30), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(playlists::playlist_name("/x/.hidden"), ".hidden");
    EXPECT_EQ(playlists::playlist_name("/"), "default");

    // An empty playlist: three lines, no pairs.
    auto empty = (p.dir / "empty.pls").string();
    ASSERT_TRUE(test::invoke(p.app, "save_playlist_pls", json{{"path", empty}, {"tracks", json::array()}}).ok);
    EXPECT_EQ(test::read_file(empty), "[playlist]\nNumberOfEntries=0\nVersion=2\n");
}

// Playlists saved beside the background build of the query structures (a stand-in on a
// second connection) have their pairs recorded before the build's next step: unannounced, a
// save polled for the lock, often until the busy time-out, and its pairs were dropped.
TEST(PlaylistFiles, PairsOfSavesBesideTheBackgroundBuildGoBeforeItsNextStep) {
    Playlists p;
    const json tracks = json::array({track("/m/a.mp3", "A", 1.0), track("/m/b.mp3", "B", 1.0)});
    stats::test::StandInBuild build(*p.db, p.dir.path());
    for (int i = 0; i < 6; ++i) {
        build.expect_within_a_few_steps("save " + std::to_string(i), [&] {
            EXPECT_TRUE(test::invoke(p.app, "save_playlist_pls",
                                     json{{"path", (p.dir / "Mix.pls").string()}, {"tracks", tracks}}).ok);
        });
    }
    build.stop();
    EXPECT_EQ(p.count("SELECT count FROM playlist_co_occurrence WHERE playlist_id = 'Mix'"), 6);
}

TEST(PlaylistFiles, OnlyTheFirstHundredArePairedAndBadPathsWriteNothing) {
    Playlists p;
    json tracks = json::array();
    for (int i = 0; i < 150; ++i) tracks.push_back(track("/m/" + std::to_string(1000 + i) + ".mp3", "t", 1.0));
    auto pls = (p.dir / "long.pls").string();
    ASSERT_TRUE(test::invoke(p.app, "save_playlist_pls", json{{"path", pls}, {"tracks", tracks}}).ok);
    EXPECT_NE(test::read_file(pls).find("File150=/m/1149.mp3\n"), std::string::npos);
    EXPECT_EQ(p.count("SELECT COUNT(*) FROM playlist_co_occurrence"), 4950);
    EXPECT_EQ(p.count("SELECT COUNT(*) FROM playlist_co_occurrence WHERE path_b >= '/m/1100.mp3'"), 0);

    auto bad = (p.dir / "bad.pls").string();
    auto r = test::invoke(p.app, "save_playlist_pls",
                          json{{"path", bad}, {"tracks", {track("/m/a\nFile9=/etc/passwd", "t", 1.0)}}});
    EXPECT_EQ(r.error(), "Failed to write file entry: line break in path: /m/a\nFile9=/etc/passwd");
    EXPECT_FALSE(fs::exists(bad));
    EXPECT_EQ(test::invoke(p.app, "save_playlist_pls", json{{"path", (p.dir / "no/x.pls").string()}, {"tracks", tracks}})
                  .error(),
              "Failed to create playlist file: No such file or directory (os error 2)");
    EXPECT_EQ(test::invoke(p.app, "save_playlist_pls", json{{"path", pls}}).error(),
              "invalid args `tracks` for command `save_playlist_pls`: command save_playlist_pls missing required key "
              "tracks");
}

TEST(PlaylistFiles, ParsingM3uAndPls) {
    Playlists p;
    const std::string d = p.dir.str();
    EXPECT_EQ(p.parse("mix.m3u", "\xEF\xBB\xBF#EXTM3U\n#EXTINF:1,x\nsong.mp3\r\n  sub/b.mp3  \n\n/abs/c.mp3\n"
                                 "http://radio/x\nC:\\Music\\d.mp3\n\\\\server\\e.mp3\n"),
              json::array({d + "/song.mp3", d + "/sub/b.mp3", "/abs/c.mp3", "http://radio/x", "C:\\Music\\d.mp3",
                           "\\\\server\\e.mp3"}));
    EXPECT_EQ(p.parse("latin.m3u8", "caf\xE9.mp3\n"), json::array({d + "/caf\xC3\xA9.mp3"}));
    EXPECT_EQ(p.parse("list.PLS", "[playlist]\nFile2=b.mp3\nfile10=x.mp3\nFILE1=a.mp3\nFile9=y.mp3\nFile3=\n"
                                  "File1 = late.mp3\nFilex\nTitle1=t\nNumberOfEntries=9\nfile+4=f.mp3\n"),
              json::array({d + "/a.mp3", d + "/b.mp3", d + "/", d + "/f.mp3", d + "/y.mp3", d + "/x.mp3",
                           d + "/late.mp3"}));

    auto missing = test::invoke(p.app, "parse_playlist_file", json{{"path", d + "/none.m3u"}});
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    // Only playlists are read: not any text's lines, not a device or a FIFO under a playlist's name.
    for (const char* name : {"secret.key", "notes.txt", "NOTES.TXT"}) {
        test::write_file(p.dir / name, "line\n");
        EXPECT_EQ(test::invoke(p.app, "parse_playlist_file", json{{"path", d + "/" + name}}).error(),
                  "Keine Playlist-Datei: " + d + "/" + name);
    }
    fs::create_symlink("/dev/zero", p.dir / "zero.m3u");
    ASSERT_EQ(::mkfifo((p.dir / "pipe.pls").c_str(), 0600), 0);
    for (const char* name : {"zero.m3u", "pipe.pls"})
        EXPECT_EQ(test::invoke(p.app, "parse_playlist_file", json{{"path", d + "/" + name}}).error(), "not a regular file")
            << name;
}

TEST(PlaylistFiles, LocalFileUrisBecomePaths) {
    struct Case {
        const char* entry;
        const char* want;
    };
    for (const Case& c : {
             Case{"file:///music/Gamma/Third/04%20Song%20Four.m4a", "/music/Gamma/Third/04 Song Four.m4a"},
             Case{"file://localhost/music/a%C3%A9.mp3", "/music/a\xC3\xA9.mp3"},
             Case{"FILE://LocalHost/x.mp3", "/x.mp3"},
             Case{"file:/music/b.mp3", "/music/b.mp3"},
             Case{"file:///music/100%25%20sure.mp3", "/music/100% sure.mp3"},
             // Not a file of this machine, or not a path: left as written.
             Case{"file://server/share/c.mp3", "file://server/share/c.mp3"},
             Case{"file:///a%00b.mp3", "file:///a%00b.mp3"},
             Case{"file:relative.mp3", "/pl/file:relative.mp3"},
         })
        EXPECT_EQ(playlists::resolve_playlist_entry("/pl", c.entry), c.want) << c.entry;

    Playlists p;
    EXPECT_EQ(p.parse("uris.m3u8", "#EXTM3U\nfile:///music/Gamma/Third/04%20Song%20Four.m4a\n"),
              json::array({"/music/Gamma/Third/04 Song Four.m4a"}));
    EXPECT_EQ(p.parse("uris.pls", "[playlist]\nFile1=file://localhost/music/a%20b.flac\n"),
              json::array({"/music/a b.flac"}));
}

// Under a Turkish locale the C library lower-cases 'I' to itself (its small letter is the
// dotless one), so "FILE1=" and "FILE:" written in capitals must not depend on it.
TEST(PlaylistFiles, CapitalEntriesReadUnderATurkishLocale) {
    Playlists p;
    const std::string d = p.dir.str();
    test::UserLocale turkish("tr_TR");
    if (!turkish.available()) GTEST_SKIP() << "no Turkish locale can be built here";
    EXPECT_EQ(p.parse("caps.pls", "[PLAYLIST]\nFILE1=a.mp3\nFILE2=FILE:///music/b.mp3\n"),
              json::array({d + "/a.mp3", "/music/b.mp3"}));
}

// Playlists kept in a folder of their own name their tracks as "../Artist/Album/…": the
// entry must come back as the path the library and the statistics know the file by, or the
// imported track shows no rating and its plays start a second history.
TEST(PlaylistFiles, RelativeEntriesComeBackAsThePlainPathOfTheFile) {
    struct Case {
        const char* entry;
        const char* want;
    };
    for (const Case& c : {
             Case{"../Music/Alpha/01 Intro.mp3", "/d/Music/Alpha/01 Intro.mp3"},
             Case{"./02 Two.flac", "/d/Lists/02 Two.flac"},
             Case{"sub/../03 Three.mp3", "/d/Lists/03 Three.mp3"},
             Case{"sub//04 Four.mp3", "/d/Lists/sub/04 Four.mp3"},
             Case{"../../../up.mp3", "/up.mp3"},
             Case{"..", "/d/"},
             Case{"", "/d/Lists/"},
         })
        EXPECT_EQ(playlists::resolve_playlist_entry("/d/Lists", c.entry), c.want) << c.entry;

    Playlists p;
    const auto song = p.dir / "Music" / "Gamma" / "04 Song Four.m4a";
    fs::create_directories(song.parent_path());
    test::write_file(song, "x");
    fs::create_directories(p.dir / "Lists");
    for (const char* name : {"Lists/mix.m3u8", "Lists/mix.pls"}) {
        const std::string text = std::string(name).ends_with("pls") ? "[playlist]\nFile1=../Music/Gamma/04 Song Four.m4a\n"
                                                                     : "#EXTM3U\n../Music/Gamma/04 Song Four.m4a\n";
        EXPECT_EQ(p.parse(name, text), json::array({song.string()})) << name;
    }
}

// A playlist written by a Windows program in its ANSI code page: the bytes 0x80–0x9F are
// the curly apostrophe, the dashes and the like of song names, not control characters.
TEST(PlaylistFiles, WindowsCodePagePlaylistsNameTheirFiles) {
    Playlists p;
    const std::string d = p.dir.str();
    for (const char* name : {"Don\xE2\x80\x99t Stop.mp3", "A \xE2\x80\x93 B.flac", "caf\xC3\xA9 \xE2\x82\xAC.mp3"})
        test::write_file(p.dir / name, "x");
    const json want = json::array({d + "/Don\xE2\x80\x99t Stop.mp3", d + "/A \xE2\x80\x93 B.flac",
                                   d + "/caf\xC3\xA9 \xE2\x82\xAC.mp3"});
    EXPECT_EQ(p.parse("ansi.m3u", "#EXTM3U\r\n#EXTINF:200,X - Don\x92t Stop\r\nDon\x92t Stop.mp3\r\n"
                                  "A \x96 B.flac\r\ncaf\xE9 \x80.mp3\r\n"),
              want);
    EXPECT_EQ(p.parse("ansi.pls", "[playlist]\r\nFile1=Don\x92t Stop.mp3\r\nFile2=A \x96 B.flac\r\n"
                                  "File3=caf\xE9 \x80.mp3\r\n"),
              want);
    for (const auto& path : want) EXPECT_TRUE(fs::exists(path.get<std::string>())) << path;
}

// A playlist written on Windows separates the folders of a relative entry with backslashes
// (a stick moved between machines); on this system a backslash is a letter of a name, so
// such an entry is read with slashes when only that form names a file.
TEST(PlaylistFiles, WindowsSeparatorsInRelativeEntries) {
    Playlists p;
    const std::string d = p.dir.str();
    for (const char* rel : {"Music/Alpha/01 Intro.mp3", "Lists/AC\\DC.mp3", "Music/Beta/02 Two.flac"})
        fs::create_directories((p.dir / rel).parent_path()), test::write_file(p.dir / rel, "x");
    fs::create_directories(p.dir / "Lists");
    EXPECT_EQ(p.parse("Lists/win.m3u", "#EXTM3U\r\n..\\Music\\Alpha\\01 Intro.mp3\r\nAC\\DC.mp3\r\n"
                                       "..\\Music/Beta\\02 Two.flac\r\n..\\Music\\Gone\\03.mp3\r\n"
                                       "\\Lists\\AC\\DC.mp3\r\n"),
              json::array({d + "/Music/Alpha/01 Intro.mp3", d + "/Lists/AC\\DC.mp3", d + "/Music/Beta/02 Two.flac",
                           d + "/Lists/..\\Music\\Gone\\03.mp3", d + "/Lists/\\Lists\\AC\\DC.mp3"}));
    EXPECT_EQ(p.parse("Lists/win.pls", "[playlist]\r\nFile1=..\\Music\\Alpha\\01 Intro.mp3\r\n"),
              json::array({d + "/Music/Alpha/01 Intro.mp3"}));
}

// Playlists exported on a Mac by older players end their lines with a carriage return
// alone; read as one line, such a file starts with "#EXTM3U" and lists nothing.
TEST(PlaylistFiles, LinesEndedByACarriageReturnAloneAreLines) {
    Playlists p;
    const std::string d = p.dir.str();
    EXPECT_EQ(p.parse("mac.m3u", "#EXTM3U\r#EXTINF:215,A - One\r/music/a.mp3\r#EXTINF:-1,B\rb.mp3\r"),
              json::array({"/music/a.mp3", d + "/b.mp3"}));
    EXPECT_EQ(p.parse("mac.pls", "[playlist]\rFile2=b.mp3\rFile1=/music/a.mp3\rNumberOfEntries=2\rVersion=2"),
              json::array({"/music/a.mp3", d + "/b.mp3"}));
    // Mixed ends, as after an edit on another system.
    EXPECT_EQ(p.parse("mixed.pls", "[playlist]\r\nFile1=a.mp3\rFile2=b.mp3\nFile3=c.mp3\r\n"),
              json::array({d + "/a.mp3", d + "/b.mp3", d + "/c.mp3"}));
}

// Windows editors save "Unicode" as UTF-16 behind its byte-order mark, and so does a list of
// files redirected into a playlist in the Windows shell; read byte by byte, every other
// character of such a file is a NUL and no entry names a file.
TEST(PlaylistFiles, Utf16PlaylistsNameTheirFiles) {
    Playlists p;
    const std::string d = p.dir.str();
    auto utf16 = [](std::u16string_view text, bool big_endian) {
        std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
        for (char16_t u : text) {
            const char hi = char(u >> 8), lo = char(u & 0xFF);
            out += big_endian ? hi : lo;
            out += big_endian ? lo : hi;
        }
        return out;
    };
    const std::u16string m3u = u"#EXTM3U\r\n#EXTINF:287,Bj\u00f6rk - J\u00f3ga\r\nBj\u00f6rk \u2013 J\u00f3ga.mp3\r\n"
                               u"\U0001F3B5 Intro.flac\r\n";
    const json want = json::array({d + "/Bj\xC3\xB6rk \xE2\x80\x93 J\xC3\xB3ga.mp3", d + "/\xF0\x9F\x8E\xB5 Intro.flac"});
    EXPECT_EQ(p.parse("notepad.m3u", utf16(m3u, false)), want);
    EXPECT_EQ(p.parse("big.m3u8", utf16(m3u, true)), want);
    EXPECT_EQ(p.parse("wide.pls", utf16(u"[playlist]\r\nFile2=\U0001F3B5 Intro.flac\r\n"
                                        u"File1=Bj\u00f6rk \u2013 J\u00f3ga.mp3\r\n", false)),
              want);
}

// Playlists joined into one ("copy /b a.m3u+b.m3u", "cat *.m3u8") carry the byte-order mark
// of each but the first before the first line of its part, where it named no file.
TEST(PlaylistFiles, JoinedPlaylistsKeepTheFirstEntryOfEachPart) {
    Playlists p;
    const std::string d = p.dir.str();
    const std::string bom = "\xEF\xBB\xBF";
    const json want = json::array({d + "/a.mp3", d + "/b.mp3", d + "/c.mp3"});
    EXPECT_EQ(p.parse("joined.m3u8", bom + "#EXTM3U\r\na.mp3\r\n" + bom + "b.mp3\r\n" + bom + "#EXTM3U\r\nc.mp3\r\n"), want);
    // Windows "Unicode": each part's mark reads as U+FEFF.
    auto unicode = [](std::string_view ascii) {
        std::string out = "\xFF\xFE";
        for (char c : ascii) out += c, out += '\0';
        return out;
    };
    EXPECT_EQ(p.parse("joined.m3u", unicode("a.mp3\r\n") + unicode("b.mp3\r\n") + unicode("#EXTM3U\r\nc.mp3")), want);
}

// The web view names the file, and a PLS line is a shell assignment: "Title1=$(…)" in a
// start-up script would run its command. Only a playlist's name is written to, as for the
// M3U and lyrics files the page composes.
TEST(PlaylistFiles, PlsIsWrittenOnlyUnderAPlaylistName) {
    Playlists p;
    const json tracks = json::array({track("/m/a.mp3", "$(touch /tmp/owned)", 1.0), track("/m/b.mp3", "b", 1.0)});
    auto save = [&](const std::string& path) {
        return test::invoke(p.app, "save_playlist_pls", json{{"path", path}, {"tracks", tracks}});
    };
    EXPECT_TRUE(save((p.dir / "Mix.PLS").string()).ok);
    for (const std::string& refused :
         {(p.dir / ".bashrc").string(), (p.dir / "run.sh").string(), (p.dir / "mix.m3u").string(),
          (p.dir / "pls").string()}) {
        EXPECT_EQ(save(refused).error(),
                  "Ungültiges Exportziel: „" + refused + "“ — bitte einen Ordner bzw. eine Datei auswählen.")
            << refused;
        EXPECT_FALSE(fs::exists(refused)) << refused;
    }
    EXPECT_EQ(p.count("SELECT COUNT(*) FROM playlist_co_occurrence"), 1);
}

// A UTF-8 playlist with entries added in a Windows code page (by an older editor or tool):
// each line is read in its own encoding, so one such line does not turn the names of all
// the others into mojibake.
TEST(PlaylistFiles, EachLineIsReadInItsOwnEncoding) {
    Playlists p;
    const std::string d = p.dir.str();
    const json want = json::array({d + "/Bj\xC3\xB6rk \xE2\x80\x93 J\xC3\xB3ga.mp3", d + "/caf\xC3\xA9.mp3",
                                   d + "/\xE2\x80\x9CQuoted\xE2\x80\x9D.flac"});
    EXPECT_EQ(p.parse("mixed.m3u8", "#EXTM3U\nBj\xC3\xB6rk \xE2\x80\x93 J\xC3\xB3ga.mp3\ncaf\xE9.mp3\n"
                                    "\xE2\x80\x9CQuoted\xE2\x80\x9D.flac\n"),
              want);
    EXPECT_EQ(p.parse("mixed.pls", "[playlist]\r\nFile1=Bj\xC3\xB6rk \xE2\x80\x93 J\xC3\xB3ga.mp3\r\n"
                                   "File2=caf\xE9.mp3\r\nFile3=\x93Quoted\x94.flac\r\n"),
              want);
}

// A playlist a Chinese Windows wrote in its code page: read as the Western one, every name
// was accented letters and named no file.
TEST(PlaylistFiles, AnEastAsianCodePageIsReadAsSuch) {
    Playlists p;
    const std::string d = p.dir.str();
    EXPECT_EQ(p.parse("gbk.m3u", "#EXTM3U\n\xD6\xDC\xBD\xDC\xC2\xD7 - \xC7\xE7\xCC\xEC.mp3\n\xCD\xF5\xB7\xC6 - \xBA\xEC\xB6\xB9.mp3\n"
                                 "\xB5\xCB\xC0\xF6\xBE\xFD - \xD4\xC2\xC1\xC1\xB4\xFA\xB1\xED\xCE\xD2\xB5\xC4\xD0\xC4.mp3\n"),
              json::array({d + "/周杰伦 - 晴天.mp3", d + "/王菲 - 红豆.mp3", d + "/邓丽君 - 月亮代表我的心.mp3"}));
}

// A folder of playlists linked in from elsewhere ("~/Playlists" pointing to a stick or a
// share): there ".." leads to the folder beside the link's target, as every other program
// opening "../Music/x.mp3" finds it; read only as text it named a file that is not there.
TEST(PlaylistFiles, RelativeEntriesLeadOutOfALinkedFolderWhereItPoints) {
    Playlists p;
    const auto song = p.dir / "stick" / "Music" / "Alpha" / "01 Intro.mp3";
    fs::create_directories(song.parent_path());
    fs::create_directories(p.dir / "stick" / "Lists");
    test::write_file(song, "x");
    fs::create_directory_symlink(p.dir / "stick" / "Lists", p.dir / "Playlists");
    const std::string real = (fs::canonical(song.parent_path()) / song.filename()).string();
    EXPECT_EQ(p.parse("Playlists/mix.m3u", "#EXTM3U\n../Music/Alpha/01 Intro.mp3\n..\\Music\\Alpha\\01 Intro.mp3\n"
                                           "../Music/Gone.mp3\n"),
              json::array({real, real, p.dir.str() + "/Music/Gone.mp3"}));
    EXPECT_EQ(p.parse("Playlists/mix.pls", "[playlist]\nFile1=../Music/Alpha/01 Intro.mp3\n"), json::array({real}));
}

// Windows players write the tracks of a stick's playlist as "E:\Music\…" or "\Music\…".
// Here the stick is a folder holding the playlist's, so such an entry names the file below
// that folder when one is there, and stays as written when none is.
TEST(PlaylistFiles, WindowsDrivePathsNameTheFilesOfTheStickTheyAreOn) {
    Playlists p;
    const std::string d = p.dir.str();
    const auto song = p.dir / "stick" / "Music" / "Alpha" / "01 Intro.mp3";
    fs::create_directories(song.parent_path());
    fs::create_directories(p.dir / "stick" / "Lists");
    test::write_file(song, "x");
    test::write_file(p.dir / "stick" / "Lists" / "top.mp3", "x");
    EXPECT_EQ(p.parse("stick/Lists/win.m3u", "#EXTM3U\r\nE:\\Music\\Alpha\\01 Intro.mp3\r\ne:/Music/Alpha/01 Intro.mp3\r\n"
                                             "\\Music\\Alpha\\01 Intro.mp3\r\nF:\\Lists\\top.mp3\r\nF:\\top.mp3\r\n"
                                             "C:\\Users\\Bob\\Music\\Gone.mp3\r\n\\Music\\Gone.mp3\r\n"),
              json::array({song.string(), song.string(), song.string(), d + "/stick/Lists/top.mp3",
                           d + "/stick/Lists/top.mp3", "C:\\Users\\Bob\\Music\\Gone.mp3",
                           d + "/stick/Lists/\\Music\\Gone.mp3"}));
    EXPECT_EQ(p.parse("stick/Lists/win.pls", "[playlist]\r\nFile1=E:\\Music\\Alpha\\01 Intro.mp3\r\n"),
              json::array({song.string()}));
    // The same tracks as file URIs, as a player on Windows writes them.
    EXPECT_EQ(p.parse("stick/Lists/uris.m3u8", "#EXTM3U\r\nfile:///E:/Music/Alpha/01%20Intro.mp3\r\n"
                                               "file://localhost/F:/Lists/top.mp3\r\nfile:///C:/Users/Bob/Gone.mp3\r\n"),
              json::array({song.string(), d + "/stick/Lists/top.mp3", "/C:/Users/Bob/Gone.mp3"}));
}

// Windows does not tell capitals from small letters, and playlists written there often
// spell a folder or file otherwise than the disk ("..\music\ALPHA\01 intro.MP3"): each such
// entry names the one file that matches it ignoring case. A name as written still wins,
// and a name two files match ignoring case, or none, names nothing.
TEST(PlaylistFiles, WindowsPlaylistsNameTheirFilesWhateverTheirCapitals) {
    Playlists p;
    const std::string d = p.dir.str();
    for (const char* rel : {"stick/Music/Alpha/01 Intro.mp3", "stick/Music/Beta/two.flac", "stick/Music/Beta/Two.flac",
                            "stick/Music/Beta/TWO.flac", "stick/Music/Gamma/x.mp3", "stick/Music/Gamma/X.mp3"})
        fs::create_directories((p.dir / rel).parent_path()), test::write_file(p.dir / rel, "x");
    fs::create_directories(p.dir / "stick" / "Lists");
    const std::string intro = d + "/stick/Music/Alpha/01 Intro.mp3";
    EXPECT_EQ(p.parse("stick/Lists/win.m3u", "#EXTM3U\r\n..\\music\\ALPHA\\01 intro.MP3\r\n../MUSIC/alpha/01 INTRO.mp3\r\n"
                                             "E:\\MUSIC\\Alpha\\01 intro.mp3\r\n\\music\\alpha\\01 Intro.mp3\r\n"
                                             "..\\Music\\Beta\\Two.flac\r\n..\\Music\\Beta\\tWo.flac\r\n"
                                             "..\\Music\\Gamma\\x.MP3\r\n..\\Music\\Delta\\01 intro.mp3\r\n"),
              json::array({intro, intro, intro, intro, d + "/stick/Music/Beta/Two.flac",
                           d + "/stick/Lists/..\\Music\\Beta\\tWo.flac", d + "/stick/Lists/..\\Music\\Gamma\\x.MP3",
                           d + "/stick/Lists/..\\Music\\Delta\\01 intro.mp3"}));
    EXPECT_EQ(p.parse("stick/Lists/win.pls", "[playlist]\r\nFile1=..\\MUSIC\\alpha\\01 INTRO.MP3\r\n"), json::array({intro}));
}

// Windows tells no capitals from small letters beyond ASCII either: "..\die ärzte\…" found
// "Die Ärzte" there, and a list of German, Nordic or Greek names imported only the ASCII ones.
TEST(PlaylistFiles, WindowsPlaylistsNameTheirFilesWhateverTheCapitalsOfTheirAccentedLetters) {
    Playlists p;
    const std::string d = p.dir.str();
    for (const char* rel : {"Music/Die \xC3\x84rzte/01 Schrei.mp3", "Music/Bj\xC3\xB6rk/\xC3\x98kt.mp3",
                            "Music/\xCE\x91\xCE\xBB\xCF\x86\xCE\xB1/x.mp3",  // Αλφα
                            "Music/Twin/\xC3\xA9t\xC3\xA9.mp3", "Music/Twin/\xC3\x89T\xC3\x89.mp3"})
        fs::create_directories((p.dir / rel).parent_path()), test::write_file(p.dir / rel, "x");
    fs::create_directories(p.dir / "Lists");
    EXPECT_EQ(p.parse("Lists/win.m3u", "#EXTM3U\r\n..\\MUSIC\\DIE \xC3\x84RZTE\\01 schrei.mp3\r\n"
                                       "..\\music\\die \xC3\xA4rzte\\01 Schrei.mp3\r\n"
                                       "E:\\Music\\BJ\xC3\x96RK\\\xC3\xB8kt.mp3\r\n"
                                       "../Music/\xCE\x91\xCE\x9B\xCE\xA6\xCE\x91/X.mp3\r\n"  // ΑΛΦΑ
                                       "..\\Music\\Twin\\\xC3\x89t\xC3\xA9.mp3\r\n"),
              json::array({d + "/Music/Die \xC3\x84rzte/01 Schrei.mp3", d + "/Music/Die \xC3\x84rzte/01 Schrei.mp3",
                           d + "/Music/Bj\xC3\xB6rk/\xC3\x98kt.mp3", d + "/Music/\xCE\x91\xCE\xBB\xCF\x86\xCE\xB1/x.mp3",
                           // Two files match; which one was meant is not known.
                           d + "/Lists/..\\Music\\Twin\\\xC3\x89t\xC3\xA9.mp3"}));
}

// A Mac writes "é" as "e" and a combining accent; the same names copied to another disk are
// often written composed, and the playlist brought along then named none of its tracks.
TEST(PlaylistFiles, PlaylistsFromAMacNameTheirFilesWhicheverWayTheAccentsAreWritten) {
    Playlists p;
    const std::string d = p.dir.str();
    const std::string composed = "Beyonc\xC3\xA9";     // é
    const std::string decomposed = "Beyonce\xCC\x81";  // e + U+0301
    for (const std::string& rel : {"Music/" + composed + "/D\xC3\xA9j\xC3\xA0 vu.mp3", std::string("Music/Ro\xCC\x88yksopp/x.mp3")})
        fs::create_directories((p.dir / rel).parent_path()), test::write_file(p.dir / rel, "x");
    fs::create_directories(p.dir / "Lists");
    EXPECT_EQ(p.parse("Lists/mac.m3u8", "#EXTM3U\n../Music/" + decomposed + "/De\xCC\x81ja\xCC\x80 vu.mp3\n"
                                        "../Music/R\xC3\xB6yksopp/x.mp3\n"),
              json::array({d + "/Music/" + composed + "/D\xC3\xA9j\xC3\xA0 vu.mp3", d + "/Music/Ro\xCC\x88yksopp/x.mp3"}));
}

// Tools that join a folder and a name write absolute entries as "/Music//Album/01.mp3" or
// "/Lists/../Music/01.mp3": kept so, the imported track was a second one beside the
// library's, with no rating and a history of its own. A ".." out of a linked folder leads
// where the system opens it, so there the entry stays as written.
TEST(PlaylistFiles, AbsoluteEntriesComeBackAsThePlainPathOfTheFile) {
    Playlists p;
    const std::string d = p.dir.str();
    const auto song = p.dir / "Music" / "Alpha" / "01 Intro.mp3";
    fs::create_directories(song.parent_path());
    fs::create_directories(p.dir / "Lists");
    fs::create_directories(p.dir / "elsewhere" / "Music" / "Alpha");
    test::write_file(song, "x");
    test::write_file(p.dir / "elsewhere" / "Music" / "Alpha" / "01 Intro.mp3", "y");
    fs::create_directory_symlink(p.dir / "elsewhere" / "Lists", p.dir / "Linked");
    fs::create_directories(p.dir / "elsewhere" / "Lists");
    const std::string plain = song.string();
    struct Case {
        std::string entry;
        std::string want;
    };
    for (const Case& c : {
             Case{d + "/Music//Alpha/01 Intro.mp3", plain},
             Case{d + "/Music/./Alpha/01 Intro.mp3", plain},
             Case{d + "/Lists/../Music/Alpha/01 Intro.mp3", plain},
             Case{d + "/Gone/../Music/Alpha/01 Intro.mp3", plain},
             Case{"file://" + d + "/Lists/../Music/Alpha/01%20Intro.mp3", plain},
             // The system opens the file beside the link's target.
             Case{d + "/Linked/../Music/Alpha/01 Intro.mp3", d + "/Linked/../Music/Alpha/01 Intro.mp3"},
             // Names nothing either way: as written.
             Case{d + "/Music//Gone.mp3", d + "/Music//Gone.mp3"},
         })
        EXPECT_EQ(playlists::resolve_playlist_entry(d + "/Lists", c.entry), c.want) << c.entry;
    EXPECT_EQ(p.parse("Lists/joined.m3u", "#EXTM3U\n" + d + "/Music//Alpha/01 Intro.mp3\n"), json::array({plain}));
    EXPECT_EQ(p.parse("Lists/joined.pls", "[playlist]\nFile1=" + d + "/Lists/../Music/Alpha/01 Intro.mp3\n"),
              json::array({plain}));
}

// Players write the tracks below a playlist's folder as relative URLs, their blanks and
// accents escaped; read as names, none of them named a file and the import came back
// empty. A "%" that is a letter of the name is still read as written.
TEST(PlaylistFiles, RelativeUrlEntriesNameTheirFiles) {
    Playlists p;
    const std::string d = p.dir.str();
    for (const char* rel : {"Music/A B/01 Caf\xC3\xA9.mp3", "Music/100% Pure.mp3", "Music/100%25 x.mp3", "Lists/x y.flac"})
        fs::create_directories((p.dir / rel).parent_path()), test::write_file(p.dir / rel, "x");
    const json want = json::array({d + "/Music/A B/01 Caf\xC3\xA9.mp3", d + "/Music/100% Pure.mp3",
                                   d + "/Music/100%25 x.mp3", d + "/Lists/x y.flac", d + "/Lists/Gone%20Song.mp3"});
    EXPECT_EQ(p.parse("Lists/rel.m3u8", "#EXTM3U\n../Music/A%20B/01%20Caf%C3%A9.mp3\n../Music/100% Pure.mp3\n"
                                        "../Music/100%25 x.mp3\nx%20y.flac\nGone%20Song.mp3\n"),
              want);
    EXPECT_EQ(p.parse("Lists/rel.pls", "[playlist]\nFile1=../Music/A%20B/01%20Caf%C3%A9.mp3\nFile2=../Music/100% Pure.mp3\n"
                                       "File3=../Music/100%25 x.mp3\nFile4=x%20y.flac\nFile5=Gone%20Song.mp3\n"),
              want);
}

// A player on a Mac writes its relative URLs with the accents decomposed
// ("Ro%CC%88yksopp"), and one on Windows in whatever capitals the user typed; copied here,
// the names are composed or capitalised otherwise, and such entries named nothing.
TEST(PlaylistFiles, RelativeUrlEntriesNameTheirFilesWhateverTheirCapitalsAndAccents) {
    Playlists p;
    const std::string d = p.dir.str();
    const std::string song = d + "/Music/R\xC3\xB6yksopp/Melody AM/01 So Easy.mp3";
    fs::create_directories(fs::path(song).parent_path());
    fs::create_directories(p.dir / "Lists");
    test::write_file(song, "x");
    EXPECT_EQ(p.parse("Lists/mac.m3u8", "#EXTM3U\n../Music/Ro%CC%88yksopp/Melody%20AM/01%20So%20Easy.mp3\n"
                                        "../music/r%C3%B6yksopp/melody%20am/01%20so%20easy.mp3\n"
                                        "../Music/Ro%CC%88yksopp/Gone%20Song.mp3\n"),
              json::array({song, song, d + "/Music/Ro%CC%88yksopp/Gone%20Song.mp3"}));
}

// A portable player or a phone writes the tracks of its card from the card's root
// ("/Music/Artist/01.mp3"); here the card is mounted somewhere above the playlist, and
// read as written every such entry named nothing. A path that names a file here as written
// still names that file.
TEST(PlaylistFiles, PathsFromTheRootOfAPlayersCardNameItsFiles) {
    Playlists p;
    const std::string d = p.dir.str();
    const auto song = p.dir / "card" / "Music" / "Alpha" / "01 Intro.mp3";
    fs::create_directories(song.parent_path());
    fs::create_directories(p.dir / "card" / "Playlists");
    test::write_file(song, "x");
    test::write_file(p.dir / "here.mp3", "x");
    const json want = json::array({song.string(), song.string(), song.string(), d + "/here.mp3", "/Music/Gone.mp3"});
    const std::string entries = "/Music/Alpha/01 Intro.mp3\n/music/ALPHA/01 intro.mp3\nfile:///Music/Alpha/01%20Intro.mp3\n" +
                                d + "/here.mp3\n/Music/Gone.mp3\n";
    EXPECT_EQ(p.parse("card/Playlists/fav.m3u8", "#EXTM3U\n" + entries), want);
    EXPECT_EQ(p.parse("card/Playlists/fav.pls", "[playlist]\nFile1=/Music/Alpha/01 Intro.mp3\n"), json::array({song.string()}));
}

// A Windows player writes the tracks of a playlist on a network share as paths of that
// share ("\\nas\music\…", or as a URI "file://nas/music/…"); here the share is mounted as
// a folder, and read as written no entry named a file. A share's path naming nothing
// below the mount stays as written.
TEST(PlaylistFiles, NetworkSharePathsNameTheFilesOfTheMountedShare) {
    Playlists p;
    const std::string d = p.dir.str();
    const auto song = p.dir / "mnt" / "music" / "Alpha" / "01 Intro.mp3";
    fs::create_directories(song.parent_path());
    fs::create_directories(p.dir / "mnt" / "music" / "Playlists");
    test::write_file(song, "x");
    EXPECT_EQ(p.parse("mnt/music/Playlists/nas.m3u8",
                      "#EXTM3U\r\n\\\\NAS\\music\\Alpha\\01 Intro.mp3\r\n\\\\nas\\Music\\alpha\\01 INTRO.mp3\r\n"
                      "file://nas/music/Alpha/01%20Intro.mp3\r\n\\\\nas\\music\\Alpha\\Gone.mp3\r\n"
                      "file://nas/music/Gone.mp3\r\n\\\\nas\\music\r\n"),
              json::array({song.string(), song.string(), song.string(), "\\\\nas\\music\\Alpha\\Gone.mp3",
                           "file://nas/music/Gone.mp3", "\\\\nas\\music"}));
    EXPECT_EQ(p.parse("mnt/music/Playlists/nas.pls", "[playlist]\r\nFile1=\\\\nas\\music\\Alpha\\01 Intro.mp3\r\n"),
              json::array({song.string()}));
}

// Programs on Windows that write paths with slashes name a share's file "//nas/music/…", and
// as a URI "file:////nas/music/…" or "file://///nas/music/…"; read as local paths they named
// nothing. A local path written with a doubled slash ("file:///" joined to "/home/…") stays
// the local file it names.
TEST(PlaylistFiles, SharePathsWrittenWithSlashesNameTheFilesOfTheMountedShare) {
    Playlists p;
    const auto song = p.dir / "mnt" / "music" / "Alpha" / "01 Intro.mp3";
    fs::create_directories(song.parent_path());
    fs::create_directories(p.dir / "mnt" / "music" / "Playlists");
    test::write_file(song, "x");
    EXPECT_EQ(p.parse("mnt/music/Playlists/qt.m3u8",
                      "#EXTM3U\r\n//nas/music/Alpha/01 Intro.mp3\r\nfile:////nas/music/Alpha/01%20Intro.mp3\r\n"
                      "file://///nas/Music/alpha/01%20Intro.mp3\r\n/" + song.string() + "\r\nfile:///" + song.string() +
                      "\r\n//nas/music/Alpha/Gone.mp3\r\n"),
              json::array({song.string(), song.string(), song.string(), song.string(), song.string(),
                           "//nas/music/Alpha/Gone.mp3"}));
}

// A collection moved over from Windows, a Mac or another machine keeps its playlists, whose
// tracks are paths of the old machine ("C:\Users\Bob\Music\Artist\…", "/Users/bob/Music/
// Artist/…"): the folder that held the music there is one here too, and every entry named
// nothing. A file's name alone is not taken for the file: it names many files of a
// collection.
TEST(PlaylistFiles, PlaylistsOfACollectionMovedFromAnotherMachineNameItsFiles) {
    Playlists p;
    const std::string d = p.dir.str();
    const auto song = p.dir / "home" / "Music" / "Alpha" / "Best Of" / "01 Intro.mp3";
    fs::create_directories(song.parent_path());
    fs::create_directories(p.dir / "home" / "Music" / "Playlists");
    fs::create_directories(p.dir / "home" / "Lists");
    test::write_file(song, "x");
    test::write_file(p.dir / "home" / "Lists" / "02 Two.mp3", "x");
    const json want = json::array({song.string(), song.string(), song.string(), "C:\\Users\\Bob\\Desktop\\02 Two.mp3",
                                   "D:\\Music\\Alpha\\Gone.mp3", song.string(), song.string(),
                                   "/Users/bob/Desktop/02 Two.mp3"});
    const std::string entries = "C:\\Users\\Bob\\Music\\Alpha\\Best Of\\01 Intro.mp3\r\n"
                                "c:\\users\\bob\\music\\alpha\\best of\\01 INTRO.mp3\r\n"
                                "file:///C:/Users/Bob/Music/Alpha/Best%20Of/01%20Intro.mp3\r\n"
                                "C:\\Users\\Bob\\Desktop\\02 Two.mp3\r\nD:\\Music\\Alpha\\Gone.mp3\r\n"
                                // The same from a Mac, and from another Linux machine.
                                "/Users/bob/Music/Alpha/Best Of/01 Intro.mp3\r\n"
                                "file:///home/alice/Music/Alpha/Best%20Of/01%20Intro.mp3\r\n"
                                "/Users/bob/Desktop/02 Two.mp3\r\n";
    EXPECT_EQ(p.parse("home/Music/Playlists/old.m3u", "#EXTM3U\r\n" + entries), want);
    EXPECT_EQ(p.parse("home/Lists/old.m3u8", "#EXTM3U\r\n" + entries), want);
    EXPECT_EQ(p.parse("home/Lists/old.pls", "[playlist]\r\nFile1=C:\\Users\\Bob\\Music\\Alpha\\Best Of\\01 Intro.mp3\r\n"),
              json::array({song.string()}));
}

// Download pages and renames leave a PLS under ".m3u" and an M3U under ".pls"; players read
// them by their first line, and read by the other kind's rules they listed nothing or
// their header lines as tracks.
TEST(PlaylistFiles, APlaylistIsReadByItsFirstLineWhateverItsName) {
    Playlists p;
    const std::string d = p.dir.str();
    const json want = json::array({d + "/a.mp3", d + "/b.mp3"});
    EXPECT_EQ(p.parse("pls.m3u", "\xEF\xBB\xBF\r\n  [Playlist]\r\nFile2=b.mp3\r\nFile1=a.mp3\r\nNumberOfEntries=2\r\n"), want);
    EXPECT_EQ(p.parse("pls.m3u8", "[playlist]\nFile1=a.mp3\nTitle1=A\nFile2=b.mp3\n"), want);
    EXPECT_EQ(p.parse("m3u.pls", "#EXTM3U\n#EXTINF:1,A\na.mp3\nb.mp3\n"), want);
    EXPECT_EQ(p.parse("m3u.PLS", "#extm3u\r\na.mp3\r\nb.mp3\r\n"), want);
    // Without either header the name decides.
    EXPECT_EQ(p.parse("plain.m3u", "a.mp3\nFile1=x.mp3\n"), json::array({d + "/a.mp3", d + "/File1=x.mp3"}));
    EXPECT_EQ(p.parse("plain.pls", "a.mp3\nFile1=b.mp3\n"), json::array({d + "/b.mp3"}));
}
