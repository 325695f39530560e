#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/json.hpp"
#include "library/library_database.hpp"
#include "library/track_file.hpp"
#include "support/audio_fixtures.hpp"
#include "support/statements_run.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

using namespace mavelin;
using namespace mavelin::library;

namespace {

LibraryTrack row(std::string path, std::optional<std::string> artist = std::nullopt,
                 std::optional<std::string> album = std::nullopt, std::optional<std::string> title = std::nullopt) {
    LibraryTrack t;
    t.path = std::move(path);
    t.artist = std::move(artist);
    t.album = std::move(album);
    t.title = std::move(title);
    t.duration = 1.0;
    t.file_size = 100;
    return t;
}

struct Library {
    test::TempDir dir;
    std::string file = (dir / "library.db").string();
    LibraryDatabase db{file};

    void add(std::vector<LibraryTrack> rows) {
        ASSERT_EQ(db.insert_scanned_tracks(rows, "2026-01-01T00:00:00+00:00"), rows.size());
    }
    // A second connection on the same file, as another process or a test fixture has it.
    sqlite::Connection other() { return sqlite::Connection::open(file); }

    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const auto& t : db.get_all_tracks()) out.push_back(t.path);
        std::sort(out.begin(), out.end());
        return out;
    }
    void expect_index_consistent() {
        // With rank 1 the check also compares the index with the content table.
        EXPECT_NO_THROW(
            db.locked([](sqlite::Connection& c) {
                c.exec("INSERT INTO library_fts(library_fts, rank) VALUES ('integrity-check', 1)");
            }));
    }
    std::vector<std::int64_t> fts_ids(std::string_view match) {
        return db.locked([&](sqlite::Connection& c) {
            auto st = c.prepare("SELECT rowid FROM library_fts WHERE library_fts MATCH ?1 ORDER BY rowid");
            st.bind(1, match);
            std::vector<std::int64_t> ids;
            while (st.step()) ids.push_back(st.i64(0));
            return ids;
        });
    }
};

// Whether the thread sleeps in a timed wait, as SQLite's busy handler does between its
// attempts to take a lock.
bool sleeping(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    f >> nr;  // a running thread reads "running"
    return f && (nr == SYS_nanosleep || nr == SYS_clock_nanosleep);
}

std::string schema_of(sqlite::Connection& c) {
    std::string out;
    auto st = c.prepare("SELECT type, name, sql FROM sqlite_master ORDER BY name");
    while (st.step()) out += st.text(0) + " " + st.text(1) + " " + st.opt_text(2).value_or("") + "\n";
    return out;
}

}  // namespace

TEST(LibraryDatabase, OpeningCreatesTheFolderAndReopeningKeepsRowsAndSchema) {
    test::TempDir dir;
    auto folder = dir / "a" / "b";
    std::string before;
    {
        auto db = open_library_db(folder);
        ASSERT_TRUE(std::filesystem::is_regular_file(folder / "library.db"));
        std::vector<LibraryTrack> rows{row("/m/a.mp3", "A")};
        db->insert_scanned_tracks(rows, "2026-01-01T00:00:00+00:00");
        db->upsert_folder("/m");
        auto c = sqlite::Connection::open((folder / "library.db").string());
        before = schema_of(c);
        EXPECT_EQ(c.query_text("PRAGMA journal_mode"), "wal");
    }
    auto db = open_library_db(folder);
    EXPECT_EQ(db->get_all_tracks().size(), 1u);
    EXPECT_EQ(db->get_folders(), std::vector<std::string>{"/m"});
    auto c = sqlite::Connection::open((folder / "library.db").string());
    EXPECT_EQ(schema_of(c), before);
    for (auto name : {"library_tracks", "library_folders", "library_fts", "idx_artist", "idx_album", "idx_genre",
                      "idx_year", "library_fts_insert", "library_fts_delete", "library_fts_update"})
        EXPECT_NE(before.find(std::string(" ") + name + " "), std::string::npos) << name;
}

TEST(LibraryDatabase, AFileThatIsNotADatabaseFailsToOpen) {
    test::TempDir dir;
    test::write_file(dir / "library.db", std::string(4096, 'x'));
    try {
        open_library_db(dir.path());
        FAIL();
    } catch (const sqlite::Error& e) {
        EXPECT_NE(std::string(e.what()).find("not a database"), std::string::npos) << e.what();
    }
}

TEST(LibraryRecords, JsonMembersInDeclarationOrderWithNulls) {
    LibraryTrack t;
    t.path = "/m/a.mp3";
    t.duration = std::numeric_limits<double>::quiet_NaN();
    t.channels = 2;
    t.file_size = 5;
    t.date_added = "d1";
    t.date_modified = "d2";
    EXPECT_EQ(dump(json(t)),
              R"({"id":0,"path":"/m/a.mp3","title":null,"artist":null,"album":null,"album_artist":null,)"
              R"("genre":null,"year":null,"track_number":null,"disc_number":null,"duration":null,"bitrate":null,)"
              R"("sample_rate":null,"channels":2,"file_size":5,"date_added":"d1","date_modified":"d2"})");
    EXPECT_EQ(dump(json(Album{"X", std::nullopt, 1999, 3})), R"({"name":"X","artist":null,"year":1999,"track_count":3})");
    EXPECT_EQ(dump(json(Artist{"A", 3, 1})), R"({"name":"A","track_count":3,"album_count":1})");
}

TEST(LibraryRecords, PeerListsDecodeFromObjectsOrArrays) {
    auto albums = json::parse(R"([{"track_count":2,"name":"X","extra":1},["Y","B",2001,4]])").get<std::vector<Album>>();
    ASSERT_EQ(albums.size(), 2u);
    EXPECT_EQ(albums[0], (Album{"X", std::nullopt, std::nullopt, 2}));
    EXPECT_EQ(albums[1], (Album{"Y", "B", 2001, 4}));
    EXPECT_THROW(json::parse(R"([{"name":"A","track_count":1}])").get<std::vector<Artist>>(), nlohmann::json::exception);
    EXPECT_THROW(json::parse(R"([{"name":"A","track_count":"1","album_count":1}])").get<std::vector<Artist>>(),
                 nlohmann::json::exception);
}

// The full-text index must follow a path whose row is replaced; INSERT OR REPLACE alone
// removes the old row without its delete trigger and leaves a stale index entry.
// A store whose full-text index does not hold every row (one made before the index was,
// or whose index lost a row) or holds rows that are gone (written where a replaced row
// left its entry behind): the index is made again when the store opens, so that removing,
// replacing and renaming those rows work instead of failing with "database disk image is
// malformed" at the index's delete of a row it never held.
TEST(LibraryDatabase, AnIndexOutOfStepWithTheRowsIsMadeAgainOnOpening) {
    using Damage = void (*)(sqlite::Connection&);
    const std::pair<const char*, Damage> cases[] = {
        {"a row the index lost",
         [](sqlite::Connection& c) {
             c.exec("INSERT INTO library_fts(library_fts, rowid, title, artist, album, album_artist, genre) "
                    "SELECT 'delete', id, title, artist, album, album_artist, genre FROM library_tracks "
                    "WHERE path = '/m/b.mp3'");
         }},
        {"an index made after the rows",
         [](sqlite::Connection& c) {
             c.exec("DROP TABLE library_fts");
             c.exec("DROP TRIGGER library_fts_insert");
             c.exec("DROP TRIGGER library_fts_delete");
             c.exec("DROP TRIGGER library_fts_update");
         }},
        {"an entry of a row that is gone",
         [](sqlite::Connection& c) {
             c.exec("INSERT INTO library_fts(rowid, title, artist) VALUES (9999, 'Ghost', 'Nobody')");
         }},
    };
    for (const auto& [name, damage] : cases) {
        SCOPED_TRACE(name);
        test::TempDir dir;
        const auto file = (dir / "library.db").string();
        {
            LibraryDatabase db(file);
            std::vector<LibraryTrack> rows{row("/m/a.mp3", "A", "X", "One"), row("/m/b.mp3", "B", "X", "Two"),
                                           row("/m/c.mp3", "C", "Y", "Three")};
            ASSERT_EQ(db.insert_scanned_tracks(rows, "2026-01-01T00:00:00+00:00"), 3u);
            db.upsert_folder("/m");
            db.locked(damage);
        }
        LibraryDatabase db(file);
        EXPECT_NO_THROW(db.locked([](sqlite::Connection& c) {
            c.exec("INSERT INTO library_fts(library_fts, rank) VALUES ('integrity-check', 1)");
        }));
        std::vector<LibraryTrack> again{row("/m/b.mp3", "B2", "X", "Two")};
        EXPECT_EQ(db.insert_scanned_tracks(again, "2026-01-02T00:00:00+00:00"), 1u);
        EXPECT_NO_THROW(db.rename_path("/m/a.mp3", "/m/b.mp3"));
        EXPECT_NO_THROW(db.remove_folder("/m"));
        EXPECT_TRUE(db.get_all_tracks().empty());
    }
}

TEST(LibraryDatabase, TwoUpsertsOfOnePathKeepTheIndexConsistent) {
    Library lib;
    auto file = lib.dir / "song.wav";
    test::write_wav(file);
    auto first = lib.db.upsert_track(file.string());
    auto before = lib.db.get_all_tracks().at(0);
    auto second = lib.db.upsert_track(file.string());
    EXPECT_GT(second, first);

    auto tracks = lib.db.get_all_tracks();
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].id, second);
    EXPECT_EQ(tracks[0].date_added, before.date_added);
    EXPECT_NE(tracks[0].date_modified, before.date_modified);
    lib.expect_index_consistent();
    EXPECT_EQ(lib.fts_ids("song"), std::vector<std::int64_t>{second});

    // The scan's batch replaces in the same way.
    std::vector<LibraryTrack> again{row(file.string(), "Someone", std::nullopt, "song")};
    lib.add(again);
    lib.expect_index_consistent();
    EXPECT_EQ(lib.fts_ids("song").size(), 1u);
    EXPECT_EQ(lib.fts_ids("Someone").size(), 1u);
}

TEST(LibraryDatabase, UpsertOfAnUnreadableFileLeavesTheRow) {
    Library lib;
    auto file = lib.dir / "song.wav";
    test::write_wav(file);
    auto id = lib.db.upsert_track(file.string());
    test::write_file(file, "");
    EXPECT_THROW(lib.db.upsert_track(file.string()), TrackReadError);
    std::filesystem::remove(file);
    EXPECT_THROW(lib.db.upsert_track(file.string()), TrackReadError);
    ASSERT_EQ(lib.db.get_all_tracks().size(), 1u);
    EXPECT_EQ(lib.db.get_all_tracks()[0].id, id);
}

TEST(LibraryDatabase, BlankArtistsFoldIntoOneEntryPlacedLast) {
    Library lib;
    lib.add({row("/1", std::nullopt, "x"), row("/2", ""), row("/3", "  ", "y"), row("/4", " Abba", "g"),
             row("/5", "Abba", "h"), row("/6", "abba"), row("/7", "ABBA"), row("/8", "Zed"), row("/9", "beatles")});
    auto artists = lib.db.get_artists();
    ASSERT_EQ(artists.size(), 6u);
    // NOCASE order; the two spellings of abba tie, so their mutual order is not fixed.
    std::set<std::string> first_three{artists[0].name, artists[1].name, artists[2].name};
    EXPECT_EQ(first_three, (std::set<std::string>{"ABBA", "Abba", "abba"}));
    for (int i = 0; i < 3; ++i) {
        if (artists[i].name == "Abba") {
            EXPECT_EQ(artists[i], (Artist{"Abba", 2, 2}));
        }
    }
    EXPECT_EQ(artists[3].name, "beatles");
    EXPECT_EQ(artists[4].name, "Zed");
    EXPECT_EQ(artists[5], (Artist{"", 3, 2}));

    auto blank = lib.db.get_tracks_by_artist("");
    EXPECT_EQ(blank.size(), 3u);
    // The list's entry opens every track it counts, the spelling with a leading space too;
    // the other cases of the name are other entries.
    for (const char* name : {"Abba", " Abba "}) {
        auto abba = lib.db.get_tracks_by_artist(name);
        ASSERT_EQ(abba.size(), 2u) << name;
        EXPECT_EQ(abba[0].path, "/4");
        EXPECT_EQ(abba[1].path, "/5");
    }
    EXPECT_EQ(lib.db.get_tracks_by_artist("  ").size(), 3u);
}

TEST(LibraryDatabase, AlbumsAndTracksByAlbum) {
    Library lib;
    auto t = [](std::string p, std::optional<std::string> artist, std::optional<std::string> album,
                std::optional<int> year, std::optional<int> disc, std::optional<int> no) {
        auto r = row(std::move(p), std::move(artist), std::move(album));
        r.year = year;
        r.disc_number = disc;
        r.track_number = no;
        return r;
    };
    lib.add({t("/1", "B", "Shared", 2001, 1, 2), t("/2", "B", "Shared", 2001, 1, 1), t("/3", "A", "Shared", 1999, 1, 1),
             t("/4", std::nullopt, "Solo", std::nullopt, std::nullopt, 1), t("/5", "A", std::nullopt, 1990, 1, 1),
             t("/6", "B", "Shared", 2001, 2, 1)});
    auto albums = lib.db.get_albums();
    ASSERT_EQ(albums.size(), 3u);
    EXPECT_EQ(albums[0], (Album{"Solo", std::nullopt, std::nullopt, 1}));
    EXPECT_EQ(albums[1], (Album{"Shared", "A", 1999, 1}));
    EXPECT_EQ(albums[2], (Album{"Shared", "B", 2001, 3}));

    std::vector<std::string> paths;
    for (const auto& r : lib.db.get_tracks_by_album("Shared", std::string("B"))) paths.push_back(r.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/2", "/1", "/6"}));
    EXPECT_EQ(lib.db.get_tracks_by_album("Shared", std::nullopt).size(), 4u);
    EXPECT_EQ(lib.db.get_tracks_by_album("Solo", std::string("")).size(), 0u);
    EXPECT_EQ(lib.db.get_tracks_by_album("Solo", std::nullopt).size(), 1u);
}

// The album view plays an album in the store's order. Tracks that share their disc and
// track number (no numbers in their tags, as many rips have) came in the order the folder
// happened to list them, and one that was written again (a tag edit) went to the end; they
// follow their file names now, as a folder of numbered files is meant to be played.
TEST(LibraryDatabase, AnAlbumsTracksOfEqualNumbersFollowTheirFileNames) {
    Library lib;
    auto t = [](std::string p, std::optional<int> disc, std::optional<int> no) {
        auto r = row(std::move(p), "Nova", "Mix");
        r.disc_number = disc;
        r.track_number = no;
        return r;
    };
    lib.add({t("/mix/03 c.mp3", std::nullopt, std::nullopt), t("/mix/01 a.mp3", std::nullopt, std::nullopt),
             t("/mix/cd2/02 y.mp3", 2, std::nullopt), t("/mix/04 d.mp3", std::nullopt, std::nullopt),
             t("/mix/cd2/01 x.mp3", 2, std::nullopt), t("/mix/02 b.mp3", std::nullopt, std::nullopt)});
    lib.add({t("/mix/01 a.mp3", std::nullopt, std::nullopt)});  // written again: a row of its own
    const std::vector<std::string> want = {"/mix/01 a.mp3", "/mix/02 b.mp3",     "/mix/03 c.mp3",
                                           "/mix/04 d.mp3", "/mix/cd2/01 x.mp3", "/mix/cd2/02 y.mp3"};
    for (const auto& artist : {std::optional<std::string>("Nova"), std::optional<std::string>()}) {
        std::vector<std::string> paths;
        for (const auto& r : lib.db.get_tracks_by_album("Mix", artist)) paths.push_back(r.path);
        EXPECT_EQ(paths, want) << artist.value_or("(any artist)");
    }
}

// Files numbered without a leading zero ("1 Intro", "10 Outro") play by their numbers, as the
// library view lists them: by their bytes the tenth came second. A side of a record ("A2",
// "A10") alike.
TEST(LibraryDatabase, AnAlbumsUnpaddedFileNumbersPlayInTheirOrder) {
    Library lib;
    std::vector<LibraryTrack> rows;
    for (const char* p : {"/lp/10 j.mp3", "/lp/2 b.mp3", "/lp/1 a.mp3", "/lp/11 k.mp3", "/lp/9 i.mp3",
                          "/lp/B1 x.mp3", "/lp/A10 z.mp3", "/lp/A2 y.mp3", "/lp/side/B2 w.mp3"})
        rows.push_back(row(p, "Nova", "LP"));
    lib.add(rows);
    std::vector<std::string> paths;
    for (const auto& r : lib.db.get_tracks_by_album("LP", std::string("Nova"))) paths.push_back(r.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/lp/1 a.mp3", "/lp/2 b.mp3", "/lp/9 i.mp3", "/lp/10 j.mp3",
                                               "/lp/11 k.mp3", "/lp/A2 y.mp3", "/lp/A10 z.mp3", "/lp/B1 x.mp3",
                                               "/lp/side/B2 w.mp3"}));
}

// A set ripped into one folder per disc ("CD1", "Disc 2") often carries no disc number in
// its tags, and every disc's numbers start at 1 again: the album came as 1-1, 2-1, 1-2, 2-2.
// A disc tag where there is one still decides, and a folder whose name only begins like a
// disc's ("CDs", "Discography", "CD1a") is no disc.
TEST(LibraryDatabase, AnAlbumInOneFolderPerDiscPlaysDiscByDisc) {
    Library lib;
    auto t = [](std::string p, std::optional<int> disc, int no) {
        auto r = row(std::move(p), "Nova", "Box");
        r.disc_number = disc;
        r.track_number = no;
        return r;
    };
    lib.add({t("/box/CD2/01 d.flac", std::nullopt, 1), t("/box/CD1/02 b.flac", std::nullopt, 2),
             t("/box/Disc 3 - Live/01 f.flac", std::nullopt, 1), t("/box/CD2/02 e.flac", std::nullopt, 2),
             t("/box/CD1/01 a.flac", std::nullopt, 1), t("/box/CD1/03 c.flac", std::nullopt, 3),
             t("/box/disk4/01 g.flac", 4, 1), t("/box/CD1/04 tagged.flac", 1, 4)});
    const std::vector<std::string> want = {"/box/CD1/01 a.flac",         "/box/CD1/02 b.flac", "/box/CD1/03 c.flac",
                                           "/box/CD1/04 tagged.flac",    "/box/CD2/01 d.flac", "/box/CD2/02 e.flac",
                                           "/box/Disc 3 - Live/01 f.flac", "/box/disk4/01 g.flac"};
    for (const auto& artist : {std::optional<std::string>("Nova"), std::optional<std::string>()}) {
        std::vector<std::string> paths;
        for (const auto& r : lib.db.get_tracks_by_album("Box", artist)) paths.push_back(r.path);
        EXPECT_EQ(paths, want) << artist.value_or("(any artist)");
    }

    const std::pair<const char*, std::optional<int>> folders[] = {
        {"/a/CD1/x.mp3", 1},       {"/a/cd 2/x.mp3", 2},     {"/a/Disc_03/x.mp3", 3}, {"/a/DISK-12/x.mp3", 12},
        {"/a/CD2 (Bonus)/x.mp3", 2}, {"/a/Disc 1 - Hits/x.mp3", 1},
        {"/a/CDs/x.mp3", std::nullopt}, {"/a/Discography/x.mp3", std::nullopt}, {"/a/CD1a/x.mp3", std::nullopt},
        {"/a/CD/x.mp3", std::nullopt},  {"/CD1.mp3", std::nullopt},           {"x.mp3", std::nullopt},
        {"/a/Album CD1/x.mp3", std::nullopt},
        // the paths of a library on Windows
        {"C:\\Musik\\Box\\CD2\\01.flac", 2}, {"C:\\Musik\\Box\\CDs\\01.flac", std::nullopt},
        {"C:\\Musik/Box\\Disc 3/01.flac", 3}};
    for (const auto& [path, disc] : folders) EXPECT_EQ(disc_of_folder(path), disc) << path;
}

// A disc tag of 0 or below (another tagger's "0", a hand edit) names no disc: a set ripped
// one folder per disc whose tags all say disc 0 plays disc by disc as one without them,
// not the first track of each disc, then the second.
TEST(LibraryDatabase, ADiscNumberOfZeroOrBelowGivesWayToTheFoldersDisc) {
    for (const int odd : {0, -1}) {
        SCOPED_TRACE(odd);
        Library lib;
        auto t = [&](std::string p, int no) {
            auto r = row(std::move(p), "Nova", "Box");
            r.disc_number = odd;
            r.track_number = no;
            return r;
        };
        lib.add({t("/box/CD2/01 c.flac", 1), t("/box/CD1/02 b.flac", 2), t("/box/CD2/02 d.flac", 2),
                 t("/box/CD1/01 a.flac", 1)});
        std::vector<std::string> paths;
        for (const auto& r : lib.db.get_tracks_by_album("Box", std::nullopt)) paths.push_back(r.path);
        EXPECT_EQ(paths, (std::vector<std::string>{"/box/CD1/01 a.flac", "/box/CD1/02 b.flac", "/box/CD2/01 c.flac",
                                                   "/box/CD2/02 d.flac"}));
        EXPECT_EQ(album_disc(lib.db.get_track("/box/CD2/01 c.flac").value()), 2);
        EXPECT_EQ(album_disc(row("/box/Live/01.flac")), std::nullopt);
    }
}

// Rows scanned before a date of "0000" was read as no year still hold the year 0: one such
// track must not date its whole album 0 and sort it before every other album of its artist.
TEST(LibraryDatabase, AStoredYearOfZeroDoesNotDateItsAlbum) {
    Library lib;
    auto t = [](std::string p, std::string album, std::optional<int> year) {
        auto r = row(std::move(p), std::string("Ana"), std::move(album));
        r.year = year;
        return r;
    };
    lib.add({t("/1", "Later", 2010), t("/2", "Later", 0), t("/3", "Earlier", 2003), t("/4", "Undated", 0)});
    EXPECT_EQ(lib.db.get_albums(), (std::vector<Album>{Album{"Undated", "Ana", std::nullopt, 1},
                                                       Album{"Earlier", "Ana", 2003, 1},
                                                       Album{"Later", "Ana", 2010, 2}}));
}

// A year another program or a hand edit left on one track of an album: the album keeps the
// year of its other tracks and stays in the list, its figures as they were.
TEST(LibraryDatabase, AnOddYearOfOneTrackNeitherDatesNorHidesItsAlbum) {
    for (const char* odd : {"1999.5", "-1", "-2000", "'nineteen'", "x'07d0'"}) {
        SCOPED_TRACE(odd);
        Library lib;
        auto t = [](std::string p, std::string album, std::optional<int> year) {
            auto r = row(std::move(p), std::string("Ana"), std::move(album));
            r.year = year;
            return r;
        };
        lib.add({t("/1", "Later", 2010), t("/2", "Later", 2010), t("/3", "Earlier", 2003), t("/4", "Odd", std::nullopt)});
        lib.other().exec(fmt::format("UPDATE library_tracks SET year = {} WHERE path IN ('/2', '/4')", odd));
        EXPECT_EQ(lib.db.get_albums(), (std::vector<Album>{Album{"Odd", "Ana", std::nullopt, 1},
                                                           Album{"Earlier", "Ana", 2003, 1},
                                                           Album{"Later", "Ana", 2010, 2}}));
    }
}

TEST(LibraryDatabase, ACompilationIsOneAlbumOfItsAlbumArtist) {
    Library lib;
    std::vector<LibraryTrack> rows;
    for (const char* artist : {"Ana", "Ben", "Cleo", "Dana", "Eli"}) {
        auto r = row(std::string("/va/") + artist + ".mp3", artist, "Sommerhits 2020");
        r.album_artist = "Various Artists";
        r.year = 2020;
        rows.push_back(r);
    }
    auto blank = row("/b/x.mp3", "Ana", "Solo");
    blank.album_artist = "  ";  // a blank album artist is none
    rows.push_back(blank);
    lib.add(rows);
    EXPECT_EQ(lib.db.get_albums(), (std::vector<Album>{Album{"Solo", "Ana", std::nullopt, 1},
                                                       Album{"Sommerhits 2020", "Various Artists", 2020, 5}}));
    EXPECT_EQ(lib.db.get_tracks_by_album("Sommerhits 2020", std::string("Various Artists")).size(), 5u);
    EXPECT_EQ(lib.db.get_tracks_by_album("Sommerhits 2020", std::string("Ben")).size(), 0u);
    EXPECT_EQ(lib.db.get_tracks_by_album("Solo", std::string("Ana")).size(), 1u);

    // The album artist is listed beside the track artists, with the compilation's tracks.
    EXPECT_EQ(lib.db.get_artists(), (std::vector<Artist>{Artist{"Ana", 2, 2}, Artist{"Ben", 1, 1}, Artist{"Cleo", 1, 1},
                                                         Artist{"Dana", 1, 1}, Artist{"Eli", 1, 1},
                                                         Artist{"Various Artists", 5, 1}}));
    EXPECT_EQ(lib.db.get_tracks_by_artist("Various Artists").size(), 5u);
    EXPECT_EQ(lib.db.get_tracks_by_artist("Ana").size(), 2u);
}

TEST(LibraryDatabase, AnAlbumArtistWhoIsAlsoTheTrackArtistCountsOnce) {
    Library lib;
    auto own = row("/o/1.mp3", "Ana", "Own");
    own.album_artist = "Ana";
    auto spaced = row("/o/2.mp3", "Ana", "Own");
    spaced.album_artist = " Ana ";
    lib.add({own, spaced});
    EXPECT_EQ(lib.db.get_artists(), (std::vector<Artist>{Artist{"Ana", 2, 1}}));
    EXPECT_EQ(lib.db.get_tracks_by_artist("Ana").size(), 2u);
}

// The artists are counted outside SQL; the statement they were once counted with is the
// measure, over every kind of name a tag can hold: missing, blank, padded, the album
// artist the same as the track artist or another, case and non-ASCII variants, no album.
TEST(LibraryDatabase, ArtistCountsMatchTheCreditsCountedInSql) {
    Library lib;
    const std::vector<std::optional<std::string>> names = {std::nullopt, "", "  ", "Ana", " Ana ", "ana", "ANA",
                                                           "Ärzte", "ärzte", "Various Artists", "Zoë", "b"};
    const std::vector<std::optional<std::string>> albums = {std::nullopt, "X", "x", "Y", " X"};
    std::vector<LibraryTrack> rows;
    for (std::size_t i = 0; i < 600; ++i) {
        auto r = row("/p/" + std::to_string(i) + ".mp3", names[i % names.size()], albums[(i / 3) % albums.size()]);
        r.album_artist = names[(i * 7 / 5) % names.size()];
        rows.push_back(r);
    }
    lib.add(rows);
    auto sql = lib.db.locked([](sqlite::Connection& c) {
        auto st = c.prepare(
            "WITH credit(a, id, album) AS ("
            "SELECT COALESCE(NULLIF(TRIM(artist), ''), ''), id, album FROM library_tracks UNION "
            "SELECT TRIM(album_artist), id, album FROM library_tracks WHERE TRIM(album_artist) != '') "
            "SELECT a, COUNT(*), COUNT(DISTINCT album) FROM credit GROUP BY a ORDER BY a = '', a COLLATE NOCASE, a");
        std::vector<Artist> out;
        while (st.step()) out.push_back(Artist{st.text(0), st.i32(1), st.i32(2)});
        return out;
    });
    ASSERT_GT(sql.size(), 8u);
    EXPECT_EQ(lib.db.get_artists(), sql);
}

namespace {

// How the album list's grouping reads the store.
std::string album_list_plan(LibraryDatabase& db) {
    return db.locked([](sqlite::Connection& c) {
        auto st = c.prepare("EXPLAIN QUERY PLAN SELECT album, " + std::string(kAlbumArtist) +
                            " AS album_by, MIN(year), COUNT(*) FROM library_tracks WHERE album IS NOT NULL "
                            "GROUP BY album, album_by");
        std::string out;
        while (st.step()) out += st.text(3) + "\n";
        return out;
    });
}

}  // namespace

// The album list reads its groups off an index of the album and its artist term: over every
// kind of name and year a tag can hold it answers as the same statement without the index,
// its order of artists, years and albums, ties and missing years included.
TEST(LibraryDatabase, AlbumsReadThroughTheirIndexAnswerAsWithoutIt) {
    Library lib;
    const std::vector<std::optional<std::string>> names = {std::nullopt, "", "  ", "Ana", " Ana ", "ana",
                                                           "Ärzte", "Various Artists", "b"};
    const std::vector<std::optional<std::string>> albums = {std::nullopt, "X", "x", "Y", " X", "Ö"};
    const std::vector<std::optional<std::int32_t>> years = {std::nullopt, 1999, 2001, 1999, 0};
    std::vector<LibraryTrack> rows;
    for (std::size_t i = 0; i < 500; ++i) {
        auto r = row("/p/" + std::to_string(i) + ".mp3", names[i % names.size()], albums[(i / 4) % albums.size()]);
        r.album_artist = names[(i * 7 / 5) % names.size()];
        r.year = years[(i / 3) % years.size()];
        rows.push_back(r);
    }
    lib.add(rows);
    const std::string plan = album_list_plan(lib.db);
    EXPECT_NE(plan.find("COVERING INDEX idx_album_group"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;

    const auto indexed = lib.db.get_albums();
    lib.db.locked([](sqlite::Connection& c) { c.exec("DROP INDEX idx_album_group"); });
    const auto plain = lib.db.get_albums();
    ASSERT_GT(plain.size(), 20u);
    EXPECT_EQ(indexed, plain);
}

// Tags of one album often spell its artist with a stray blank on some tracks ("Nova " beside
// "Nova"), which the artist list and the statistics count as one artist: the album list
// showed the album twice under the same name, each half with some of its tracks. A store
// whose album index was made for the untrimmed term gets it made anew, so the list still
// reads its groups off the index.
TEST(LibraryDatabase, AnArtistSpeltWithAStrayBlankNamesOneAlbum) {
    Library lib;
    lib.add({row("/m/1.mp3", "Nova", "Blue"), row("/m/2.mp3", "Nova ", "Blue"), row("/m/3.mp3", " Nova", "Blue"),
             row("/m/4.mp3", "Cleo", "Blue")});
    const std::vector<Album> want = {Album{"Blue", "Cleo", std::nullopt, 1}, Album{"Blue", "Nova", std::nullopt, 3}};
    EXPECT_EQ(lib.db.get_albums(), want);
    for (const auto& artist : {std::string("Nova"), std::string("Nova ")})
        EXPECT_EQ(lib.db.get_tracks_by_album("Blue", artist).size(), 3u) << "'" << artist << "'";
    EXPECT_EQ(lib.db.get_artists().size(), 2u);

    lib.db.locked([](sqlite::Connection& c) {
        c.exec("DROP INDEX idx_album_group");
        c.exec("CREATE INDEX idx_album_group ON library_tracks(album, COALESCE(NULLIF(TRIM(album_artist), ''), "
               "artist), year, album_artist, artist)");
    });
    LibraryDatabase again{lib.file};
    EXPECT_EQ(again.get_albums(), want);
    const std::string plan = album_list_plan(again);
    EXPECT_NE(plan.find("COVERING INDEX idx_album_group"), std::string::npos) << plan;
}

// The console opens the library for reading alone when its store is current; a store that
// lacks a table or an index of this build (one made by an earlier build) is opened in full
// first, which makes what is missing, so that the console's reads find it too.
TEST(LibraryDatabase, AStoreLackingAnIndexIsCompletedWhenOpenedForReading) {
    const std::vector<std::pair<std::string, std::string>> spoils = {
        {"idx_album_group", "DROP INDEX idx_album_group"},
        {"library_folders", "DROP TABLE library_folders"},
    };
    for (const auto& [name, spoil] : spoils) {
        SCOPED_TRACE(name);
        Library lib;
        lib.add({row("/m/1.mp3", "A", "X")});
        lib.other().exec(spoil);
        const auto reader = open_library_db_for_reading(lib.dir.path());
        const auto present = reader->locked([&](sqlite::Connection& c) {
            return c.query_int(fmt::format("SELECT count(*) FROM sqlite_master WHERE name = '{}'", name)).value_or(0);
        });
        EXPECT_EQ(present, 1);
        EXPECT_NO_THROW(EXPECT_TRUE(reader->get_folders().empty()));
        EXPECT_EQ(reader->get_tracks_by_artist("A").size(), 1u);
    }
}

TEST(LibraryDatabase, SearchUsesTheQueryAsALikePatternAndStopsAtAHundred) {
    Library lib;
    std::vector<LibraryTrack> rows{row("/m/x1.mp3", "A", "B", "50 Ways"), row("/m/x2.mp3", "A", "B", "5 Ways"),
                                   row("/m/abc.mp3", "A", "B", "t"), row("/m/Song.mp3")};
    for (int i = 0; i < 150; ++i) rows.push_back(row("/bulk/" + std::to_string(i) + ".mp3", "Bulk"));
    lib.add(rows);
    auto titles = [](const std::vector<LibraryTrack>& v) {
        std::set<std::string> s;
        for (const auto& t : v) s.insert(t.path);
        return s;
    };
    auto fifty = titles(lib.db.search_tracks("50%"));
    EXPECT_TRUE(fifty.count("/m/x1.mp3"));
    EXPECT_FALSE(fifty.count("/m/x2.mp3"));
    EXPECT_EQ(titles(lib.db.search_tracks("a_c")), (std::set<std::string>{"/m/abc.mp3"}));
    EXPECT_EQ(titles(lib.db.search_tracks("song")), (std::set<std::string>{"/m/Song.mp3"}));
    EXPECT_TRUE(lib.db.search_tracks("nothing like it").empty());
    EXPECT_EQ(lib.db.search_tracks("bulk").size(), 100u);
    EXPECT_EQ(lib.db.search_tracks("").size(), 100u);
}

// The library view finds the words of a search anywhere in a track's texts and in any
// order; so do the console, Subsonic clients and paired devices, through the store.
TEST(LibraryDatabase, SearchFindsEachWordInAnyOrder) {
    Library lib;
    std::string long_title;
    for (int i = 0; i < 40; ++i) long_title += fmt::format("w{} ", i);
    lib.add({row("/m/Queen/1.flac", "Queen", "A Night at the Opera", "Bohemian Rhapsody"),
             row("/m/2.flac", "Queen", "Jazz", "Don't Stop Me Now"), row("/m/3.flac", "Bohemian Betty", "Dust"),
             row("/m/4.flac", "Die \u00c4rzte", "Die Bestie"), row("/m/5.flac", "x", "y", long_title)});
    auto paths = [&](std::string_view q) {
        std::set<std::string> s;
        for (const auto& t : lib.db.search_tracks(q)) s.insert(t.path);
        return s;
    };
    using Set = std::set<std::string>;
    std::string many_words, every_word;
    for (int i = 0; i < 2000; ++i) many_words += fmt::format("v{} ", i);
    for (int i = 0; i < 40; ++i) every_word += fmt::format(" w{}", i);  // a few dozen words, all held
    const std::pair<std::string, Set> cases[] = {
        {"queen bohemian", {"/m/Queen/1.flac"}},
        {"  rhapsody\tQUEEN\u00a0opera ", {"/m/Queen/1.flac"}},  // any white space between
        {"bohemian", {"/m/Queen/1.flac", "/m/3.flac"}},
        {"queen queen", {"/m/Queen/1.flac", "/m/2.flac"}},
        {"queen dust", {}},
        {"\u00e4rzte bestie", {"/m/4.flac"}},
        {"bo_emian q%n", {"/m/Queen/1.flac"}},  // each word keeps its wildcards
        {"   ", {"/m/Queen/1.flac", "/m/2.flac", "/m/3.flac", "/m/4.flac", "/m/5.flac"}},
        {every_word, {"/m/5.flac"}},
        {many_words, {}},
    };
    for (const auto& [query, expected] : cases) EXPECT_EQ(paths(query), expected) << query.substr(0, 40);
}

// Subsonic clients and the console list a search's songs as they come: a double album
// found by its name came as 1-1, 2-1, 1-2, 2-2. Pages asked one after another keep that order.
TEST(LibraryDatabase, SearchHitsOfADoubleAlbumComeDiscByDisc) {
    Library lib;
    auto t = [](std::string p, int disc, int no) {
        auto r = row(std::move(p), "Floyd", "The Wall");
        r.disc_number = disc;
        r.track_number = no;
        return r;
    };
    lib.add({t("/w/2-01.flac", 2, 1), t("/w/1-02.flac", 1, 2), t("/w/2-02.flac", 2, 2), t("/w/1-01.flac", 1, 1)});
    const std::vector<std::string> want = {"/w/1-01.flac", "/w/1-02.flac", "/w/2-01.flac", "/w/2-02.flac"};
    std::vector<std::string> paths;
    for (const auto& r : lib.db.search_tracks("wall")) paths.push_back(r.path);
    EXPECT_EQ(paths, want);
    paths.clear();
    for (std::int64_t at = 0; at < 4; at += 3)
        for (const auto& r : lib.db.search_tracks("wall", 3, at)) paths.push_back(r.path);
    EXPECT_EQ(paths, want);
}

// A letter with an accent is one character typed, but a tag or a file name copied from
// another system may hold it as the base letter and a combining mark: the search finds
// either spelling by either spelling typed.
TEST(LibraryDatabase, SearchFindsAnAccentedLetterWrittenComposedOrDecomposed) {
    Library lib;
    const std::string composed = "Bj\u00f6rk";          // ö as one character
    const std::string decomposed = "Bjo\u0308rk";       // o and a combining diaeresis
    lib.add({row("/m/a.flac", composed, "Post", "Army of Me"), row("/m/b.flac", decomposed, "Debut", "Human"),
             row("/m/Caf\u00e9/c.flac"), row("/m/Cafe\u0301/d.flac"), row("/m/x.flac", "Bjork", "Plain", "Other")});
    auto paths = [&](std::string_view q) {
        std::set<std::string> s;
        for (const auto& t : lib.db.search_tracks(q)) s.insert(t.path);
        return s;
    };
    const std::set<std::string> both{"/m/a.flac", "/m/b.flac"};
    EXPECT_EQ(paths(composed), both);
    EXPECT_EQ(paths(decomposed), both);
    EXPECT_EQ(paths("bj\u00f6"), both);
    EXPECT_EQ(paths("Caf\u00e9/"), (std::set<std::string>{"/m/Caf\u00e9/c.flac", "/m/Cafe\u0301/d.flac"}));
    EXPECT_EQ(paths("Cafe\u0301/"), (std::set<std::string>{"/m/Caf\u00e9/c.flac", "/m/Cafe\u0301/d.flac"}));
    // The base letter alone is not the accented one.
    EXPECT_EQ(paths("Bjork"), (std::set<std::string>{"/m/x.flac"}));
}

// The program's views find "Die Ärzte" for "ärzte" typed; so does the search of the store,
// which the console, the Subsonic clients and the paired devices search through.
TEST(LibraryDatabase, SearchIgnoresTheCaseOfLettersOutsideAscii) {
    Library lib;
    lib.add({row("/m/1.flac", "Die \u00c4rzte", "Die Bestie", "Schrei nach Liebe"),
             row("/m/2.flac", "A\u0308RZTE", "Live"),  // Ä as A and a combining diaeresis
             row("/m/3.flac", "Someone", "\u00c9T\u00c9"), row("/m/\u00d6lhafen/4.flac"),
             row("/m/5.flac", "Arzte", "Plain"), row("/m/6.flac", "\u00c4xzte"),
             row("/m/7.flac", "Tarkan", "\u0130stanbul"), row("/m/8.flac", "\u039f\u0394\u039f\u03a3\u0391")});
    auto paths = [&](std::string_view q) {
        std::set<std::string> s;
        for (const auto& t : lib.db.search_tracks(q)) s.insert(t.path);
        return s;
    };
    using Set = std::set<std::string>;
    const Set arzte{"/m/1.flac", "/m/2.flac"};
    const std::pair<std::string, Set> cases[] = {
        {"\u00e4rzte", arzte},
        {"\u00c4RZTE", arzte},
        {"a\u0308rzte", arzte},
        {"die \u00e4", {"/m/1.flac"}},
        {"\u00e9t\u00e9", {"/m/3.flac"}},
        {"/\u00f6lhafen/", {"/m/\u00d6lhafen/4.flac"}},
        {"\u00e4_zte", {"/m/1.flac", "/m/2.flac", "/m/6.flac"}},  // its own wildcards still count
        {"\u0130stanbul", {"/m/7.flac"}},                       // typed as stored, whatever its case folds to
        {"\u039f\u0394\u039f\u03a3", {"/m/8.flac"}},                   // a part of a word ending in a sigma
        {"\u03bf\u03b4\u03bf\u03c2", {"/m/8.flac"}},                   // and in a final sigma
        {"\u00e4%liebe", {}},
        {"\u00e4rzten", {}},
        {"arzte", {"/m/5.flac"}},  // the base letter is not the accented one
    };
    for (const auto& [query, expected] : cases) EXPECT_EQ(paths(query), expected) << query;
}

// The capitals of ß are SS: a tag in capitals spells "Straße" STRASSE, and a keyboard
// without ß types it ss. Either spelling finds both.
TEST(LibraryDatabase, SearchTakesSharpSForDoubleS) {
    Library lib;
    lib.add({row("/m/1.flac", "Stra\u00dfe", "Weit"), row("/m/2.flac", "STRASSE", "Weit"),
             row("/m/3.flac", "STRA\u1e9eE", "Weit"), row("/m/4.flac", "Strase"), row("/m/Gro\u00df/5.flac")});
    auto paths = [&](std::string_view q) {
        std::set<std::string> s;
        for (const auto& t : lib.db.search_tracks(q)) s.insert(t.path);
        return s;
    };
    using Set = std::set<std::string>;
    const Set strasse{"/m/1.flac", "/m/2.flac", "/m/3.flac"};
    const std::pair<std::string, Set> cases[] = {
        {"stra\u00dfe", strasse}, {"strasse", strasse}, {"STRA\u1e9eE", strasse}, {"a\u00df", strasse},
        {"gross/", {"/m/Gro\u00df/5.flac"}},  {"stra%e", {"/m/1.flac", "/m/2.flac", "/m/3.flac", "/m/4.flac"}},
        {"ssen", {}},                          {"\u00dfew", {}},  // the end of one text and the start of the next are no word
    };
    for (const auto& [query, expected] : cases) EXPECT_EQ(paths(query), expected) << query;
}

// MusicBrainz writes the typographic apostrophe ("Don’t"), a phone keyboard types it and
// a German keyboard types the acute accent for one, where most users and files write the
// typewriter's: a Subsonic client on a phone found none of the songs the desktop lists.
TEST(LibraryDatabase, SearchTakesEveryApostropheForTheTypewritersOne) {
    Library lib;
    lib.add({row("/m/1.flac", "Queen", "Jazz", "Don\u2019t Stop Me Now"), row("/m/2.flac", "Queen", "Live", "Don't Stop Me Now"),
             row("/m/3.flac", "Sin\u00e9ad O\u02bcConnor", "Live"), row("/m/Rock \u2018n\u2019 Roll/4.flac"),
             row("/m/5.flac", "Donat", "Dont"), row("/m/6.flac", "Elvis", "Rock 'n' Roll")});
    auto paths = [&](std::string_view q) {
        std::set<std::string> s;
        for (const auto& t : lib.db.search_tracks(q)) s.insert(t.path);
        return s;
    };
    using Set = std::set<std::string>;
    const Set dont{"/m/1.flac", "/m/2.flac"};
    const Set rock{"/m/Rock \u2018n\u2019 Roll/4.flac", "/m/6.flac"};
    const std::pair<std::string, Set> cases[] = {
        {"don't stop", dont}, {"DON\u2019T", dont},        {"don\u00b4t", dont},  {"don\u02bct", dont},
        {"o'connor", {"/m/3.flac"}}, {"rock 'n' roll", rock}, {"rock \u2019n\u2019", rock},
        {"don_t", {"/m/1.flac", "/m/2.flac", "/m/5.flac"}},  // its own wildcards still count
        {"don''t", {}},
    };
    for (const auto& [query, expected] : cases) EXPECT_EQ(paths(query), expected) << query;
}

TEST(LibraryDatabase, StatsOfAnEmptyAndOfAFilledLibrary) {
    Library lib;
    LibraryStats zeros{{"track_count", 0}, {"artist_count", 0}, {"album_count", 0}, {"total_duration", 0},
                       {"total_size", 0}};
    EXPECT_EQ(lib.db.get_stats(), zeros);
    auto a = row("/1", "A", "X");
    a.duration = 1.25;
    auto b = row("/2", "", "X");
    b.duration = 1.25;
    auto c = row("/3");
    c.duration = std::nullopt;
    lib.add({a, b, c});
    LibraryStats expected{{"track_count", 3}, {"artist_count", 2}, {"album_count", 1}, {"total_duration", 3},
                          {"total_size", 300}};
    EXPECT_EQ(lib.db.get_stats(), expected);

    // A length that is not finite (a row another writer left) counts as none, as its
    // track's record shows it: the total stays what the other lengths give.
    for (const double odd : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(odd);
        auto d = row("/4");
        d.duration = odd;
        lib.add({d});
        expected["track_count"] = 4;
        expected["total_size"] = 400;
        EXPECT_EQ(lib.db.get_stats(), expected);
        EXPECT_EQ(json(lib.db.get_track("/4").value())["duration"].dump(), "null");
    }
}

// Sizes and lengths another program or a hand edit left in the store: the totals hold what
// the other tracks give, each odd row adding nothing, and the figures still come.
TEST(LibraryDatabase, StatsLeaveOutASizeOrLengthOfAnotherKindOrBelowNothing) {
    struct Case {
        const char* what;
        const char* set;  // on two of the four rows
        std::int64_t duration;
        std::int64_t size;
    };
    const Case cases[] = {
        {"a size with a fraction", "file_size = 4096.5", 4, 200},
        {"a size as words", "file_size = 'four megabytes'", 4, 200},
        {"a size as bytes", "file_size = x'0102'", 4, 200},
        {"a size below nothing", "file_size = -5000", 4, 200},
        // beyond what a sum of integers holds: the total stops at the largest it answers
        {"sizes beyond any sum", "file_size = 9000000000000000000", 4, 9'200'000'000'000'000'000},
        {"a length below nothing", "duration = -86400", 2, 400},
        {"a length as words", "duration = 'three minutes'", 2, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Library lib;
        lib.add({row("/1", "A", "X"), row("/2", "A", "X"), row("/odd-1", "A", "X"), row("/odd-2", "A", "X")});
        lib.other().exec(fmt::format("UPDATE library_tracks SET {} WHERE path LIKE '/odd-%'", c.set));
        const LibraryStats expected{{"track_count", 4},
                                    {"artist_count", 1},
                                    {"album_count", 1},
                                    {"total_duration", c.duration},
                                    {"total_size", c.size}};
        EXPECT_NO_THROW(EXPECT_EQ(lib.db.get_stats(), expected));
    }
}

TEST(LibraryDatabase, RowsThatDoNotFitTheirRecordAreLeftOutOfLists) {
    Library lib;
    lib.add({row("/good", "A", "X"), row("/bad-year", "A", "X"), row("/bad-channels", "A", "X"),
             row("/blob-artist", "B", "Y"), row("/blob-album-artist", "A", "Y"), row("/blob-album", "A", "Z")});
    auto c = lib.other();
    c.exec("UPDATE library_tracks SET year = 'nineteen' WHERE path = '/bad-year'");
    c.exec("UPDATE library_tracks SET channels = 300 WHERE path = '/bad-channels'");
    // Names stored as blobs, as a script writing bytes into the file leaves them.
    c.exec("UPDATE library_tracks SET artist = CAST('B' AS BLOB) WHERE path = '/blob-artist'");
    c.exec("UPDATE library_tracks SET album_artist = CAST('C' AS BLOB) WHERE path = '/blob-album-artist'");
    c.exec("UPDATE library_tracks SET album = CAST('Z' AS BLOB) WHERE path = '/blob-album'");
    auto tracks = lib.db.get_all_tracks();
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].path, "/good");
    EXPECT_EQ(lib.db.search_tracks("bad").size(), 0u);
    EXPECT_EQ(lib.db.get_tracks_by_artist("A").size(), 1u);
    // The artist list reads only the names: the rows whose names are texts are counted.
    EXPECT_EQ(lib.db.get_artists(), (std::vector<Artist>{{"A", 3, 1}}));
}

// A search paged as Subsonic clients page it (songCount, songOffset) gives full pages
// around a match that is left out: a client takes the first short page for the last one,
// and the matches after it were never found. Every fitting match comes once.
TEST(LibraryDatabase, SearchPagesAreFullAroundAMatchThatIsLeftOut) {
    Library lib;
    std::vector<LibraryTrack> rows;
    for (int i = 0; i < 12; ++i) rows.push_back(row("/m/" + std::to_string(10 + i) + ".flac", "A", "Match"));
    rows.push_back(row("/m/other.flac", "B", "Nothing"));
    lib.add(rows);
    lib.other().exec("UPDATE library_tracks SET year = 'nineteen' WHERE path IN ('/m/11.flac', '/m/16.flac')");
    std::vector<std::string> whole;
    for (const auto& t : lib.db.search_tracks("match", 100, 0)) whole.push_back(t.path);
    ASSERT_EQ(whole.size(), 10u);
    for (const std::int64_t size : {1, 3, 5, 9, 10, 11}) {
        SCOPED_TRACE(size);
        std::vector<std::string> joined;
        for (std::int64_t offset = 0;; offset += size) {
            const auto page = lib.db.search_tracks("match", size, offset);
            for (const auto& t : page) joined.push_back(t.path);
            if (static_cast<std::int64_t>(page.size()) < size) break;
        }
        EXPECT_EQ(joined, whole);
    }
}

// A rescan reads a touched file again (its tags as they were) and writes its row anew,
// under a new id. A client paging through the library or a search meanwhile (a Subsonic
// client syncing for offline use) must still get every track once: among tracks that share
// artist, album and track number (untagged rips) the rewritten one keeps its place.
TEST(LibraryDatabase, PagesReadAcrossARewriteOfARowWithTheSameTagsGiveEveryTrackOnce) {
    const std::vector<std::pair<const char*, std::function<std::vector<LibraryTrack>(LibraryDatabase&, std::int64_t)>>>
        listings = {
            {"library", [](LibraryDatabase& db, std::int64_t offset) { return db.get_tracks_page(offset, 3); }},
            {"search", [](LibraryDatabase& db, std::int64_t offset) { return db.search_tracks("rip", 3, offset); }},
        };
    for (const auto& [name, page] : listings) {
        SCOPED_TRACE(name);
        Library lib;
        std::vector<LibraryTrack> rows;
        for (int i = 0; i < 7; ++i) rows.push_back(row("/rip/" + std::to_string(i) + ".flac"));
        lib.add(rows);
        std::vector<std::string> seen;
        for (std::int64_t offset = 0;; offset += 3) {
            const auto got = page(lib.db, offset);
            for (const auto& t : got) seen.push_back(t.path);
            if (offset == 0) {
                ASSERT_FALSE(got.empty());
                const auto before = lib.db.get_track(got[0].path)->id;
                std::vector<LibraryTrack> again{row(got[0].path)};
                lib.add(again);
                ASSERT_NE(lib.db.get_track(got[0].path)->id, before);
            }
            if (got.size() < 3) break;
        }
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, lib.paths());
    }
}

TEST(LibraryDatabase, HasTrackIsExactAndTheNocaseFormIgnoresAsciiCase) {
    Library lib;
    lib.add({row("/Music/Á.mp3")});
    EXPECT_EQ(lib.db.has_track("/Music/Á.mp3"), std::optional<std::string>("/Music/Á.mp3"));
    EXPECT_EQ(lib.db.has_track("/music/Á.mp3"), std::nullopt);
    EXPECT_TRUE(lib.db.has_track_nocase("/MUSIC/Á.MP3"));
    EXPECT_FALSE(lib.db.has_track_nocase("/music/á.mp3"));  // only ASCII letters fold
}

TEST(LibraryDatabase, RemoveFolderTakesOnlyTracksBelowIt) {
    struct Case {
        std::string folder;
        std::vector<std::string> stored;
        std::vector<std::string> remaining;
    } cases[] = {
        {"C:\\Music\\",
         {"C:\\Music\\a.mp3", "C:\\Music\\b\\c.flac", "c:\\music\\b\\c.flac", "C:\\Music2\\d.mp3"},
         // Names compare with case here, so the lower-case path is another folder.
         {"C:\\Music2\\d.mp3", "c:\\music\\b\\c.flac"}},
        {"/data/my_music", {"/data/my_music/a.mp3", "/data/myXmusic/a.mp3", "/data/my_music2/b.mp3"},
         {"/data/myXmusic/a.mp3", "/data/my_music2/b.mp3"}},
        {"/data/100%/", {"/data/100%/a.mp3", "/data/100x/a.mp3", "/data/100%/sub/b.mp3"}, {"/data/100x/a.mp3"}},
        {"/Data/Music", {"/Data/Music/a.mp3", "/data/music/b.mp3", "/DATA/MUSIC/c.mp3", "/Data/Musical/d.mp3"},
         {"/DATA/MUSIC/c.mp3", "/Data/Musical/d.mp3", "/data/music/b.mp3"}},
        // In a path written with slashes a backslash is a character of a name (a folder
        // named AC\DC), not a separator.
        {"/data/AC\\DC/", {"/data/AC\\DC/a.mp3", "/data/AC\\DC/cd1/b.mp3", "/data/AC\\DCx/c.mp3"},
         {"/data/AC\\DCx/c.mp3"}},
    };
    for (const auto& c : cases) {
        Library lib;
        std::vector<LibraryTrack> rows;
        for (const auto& p : c.stored) rows.push_back(row(p));
        lib.add(rows);
        lib.db.remove_folder(c.folder);
        auto expected = c.remaining;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(lib.paths(), expected) << c.folder;
        lib.expect_index_consistent();
    }
}

// Two listed folders, one inside the other: a track stays in the library while a folder of
// the list still holds it, whichever of the two is removed. The same folder written with a
// trailing separator is no other folder.
TEST(LibraryDatabase, RemoveFolderKeepsTheTracksOfAnotherListedFolder) {
    const std::vector<std::string> stored{"/m/a.mp3", "/m/sub/b.mp3", "/m/sub/deep/c.mp3", "/m/subway/d.mp3",
                                          "/other/e.mp3"};
    struct Case {
        std::vector<std::string> listed;
        std::string removed;
        std::vector<std::string> folders_left;
        std::vector<std::string> remaining;
    } cases[] = {
        {{"/m", "/m/sub", "/other"}, "/m", {"/m/sub", "/other"}, {"/m/sub/b.mp3", "/m/sub/deep/c.mp3", "/other/e.mp3"}},
        {{"/m", "/m/sub/", "/other"}, "/m", {"/m/sub/", "/other"}, {"/m/sub/b.mp3", "/m/sub/deep/c.mp3", "/other/e.mp3"}},
        {{"/m", "/m/sub"}, "/m/sub", {"/m"}, stored},
        {{"/m", "/m/sub/deep"}, "/m/", {"/m", "/m/sub/deep"}, {"/m/sub/deep/c.mp3", "/other/e.mp3"}},
        {{"/m", "/m/sub"}, "/m/sub/deep", {"/m", "/m/sub"}, stored},
    };
    for (const auto& c : cases) {
        Library lib;
        std::vector<LibraryTrack> rows;
        for (const auto& p : stored) rows.push_back(row(p));
        lib.add(rows);
        for (const auto& f : c.listed) lib.db.upsert_folder(f);
        lib.db.remove_folder(c.removed);
        auto folders = lib.db.get_folders();
        std::sort(folders.begin(), folders.end());
        EXPECT_EQ(folders, c.folders_left) << c.removed;
        auto expected = c.remaining;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(lib.paths(), expected) << c.removed;
        lib.expect_index_consistent();
    }
}

TEST(LibraryDatabase, RemoveFolderDeletesTheFolderRowOnlyWhenStoredExactly) {
    Library lib;
    lib.db.upsert_folder("C:\\Music\\");
    lib.db.upsert_folder("/srv/music");
    lib.db.remove_folder("C:\\Music");
    lib.db.remove_folder("/srv/music/");
    auto folders = lib.db.get_folders();
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (std::vector<std::string>{"/srv/music", "C:\\Music\\"}));
    lib.db.remove_folder("C:\\Music\\");
    EXPECT_EQ(lib.db.get_folders(), std::vector<std::string>{"/srv/music"});
}

TEST(LibraryDatabase, UpsertFolderReplacesTheRow) {
    Library lib;
    lib.db.upsert_folder("/m");
    lib.db.upsert_folder("/m");
    EXPECT_EQ(lib.db.get_folders(), std::vector<std::string>{"/m"});
    auto c = lib.other();
    EXPECT_EQ(c.query_int("SELECT id FROM library_folders"), 2);
}

TEST(LibraryDatabase, RenameMovesTheRowAndKeepsItsId) {
    Library lib;
    lib.add({row("/m/old.mp3", "A", "X", "old title"), row("/m/taken.mp3", "B"), row("/m/OLD.mp3", "C"),
             row("/m/Taken.mp3", "D")});
    auto id_of = [&](std::string_view p) {
        for (const auto& t : lib.db.get_all_tracks())
            if (t.path == p) return t.id;
        return std::int64_t{-1};
    };
    auto old_id = id_of("/m/old.mp3");
    lib.db.rename_path("/m/old.mp3", "/m/taken.mp3");
    EXPECT_EQ(lib.paths(), (std::vector<std::string>{"/m/OLD.mp3", "/m/Taken.mp3", "/m/taken.mp3"}));
    EXPECT_EQ(id_of("/m/taken.mp3"), old_id);
    EXPECT_EQ(lib.db.get_tracks_by_artist("A").at(0).path, "/m/taken.mp3");
    lib.expect_index_consistent();

    // Onto itself: nothing changes; from a path without a row: only a row under the target goes.
    lib.db.rename_path("/m/taken.mp3", "/m/taken.mp3");
    EXPECT_EQ(id_of("/m/taken.mp3"), old_id);
    lib.db.rename_path("/m/none.mp3", "/m/Taken.mp3");
    EXPECT_EQ(lib.paths(), (std::vector<std::string>{"/m/OLD.mp3", "/m/taken.mp3"}));
}

// A rename that knows the file's version before and after it, on a row another writer
// marked with a fraction or a text: the row moves, unmarked (its file is read again by the
// next scan), instead of the rename failing and the row staying under a path now gone.
TEST(LibraryDatabase, RenameMovesARowWhoseMarkIsOfAnotherKind) {
    for (const char* odd : {"scan_size = 12.5, scan_mtime_ns = 7", "scan_size = 5, scan_mtime_ns = 'now'"}) {
        SCOPED_TRACE(odd);
        Library lib;
        lib.add({row("/m/a.mp3", "A")});
        lib.other().exec(fmt::format("UPDATE library_tracks SET {} WHERE path = '/m/a.mp3'", odd));
        EXPECT_NO_THROW(lib.db.rename_path("/m/a.mp3", "/m/b.mp3", std::nullopt,
                                           std::pair{FileMark{5, 7}, FileMark{5, 8}}));
        EXPECT_EQ(lib.paths(), std::vector<std::string>{"/m/b.mp3"});
        for (const auto& f : lib.db.files_below("/m/")) EXPECT_EQ(f.mark, std::nullopt);
    }
}

// A failure midway through a multi-statement write must leave the earlier statements undone.
TEST(LibraryDatabase, RenameAndRemoveFolderRollBackOnAFailureMidway) {
    Library lib;
    lib.add({row("/m/a.mp3", "A"), row("/m/b.mp3", "B")});
    lib.db.upsert_folder("/m");
    auto c = lib.other();
    c.exec("CREATE TRIGGER fail_update BEFORE UPDATE ON library_tracks BEGIN SELECT RAISE(ABORT, 'injected'); END");
    c.exec("CREATE TRIGGER fail_delete BEFORE DELETE ON library_tracks WHEN old.path = '/m/b.mp3' "
           "BEGIN SELECT RAISE(ABORT, 'injected'); END");

    // Step one would delete b; the update then fails.
    EXPECT_THROW(lib.db.rename_path("/m/a.mp3", "/m/x.mp3"), sqlite::Error);
    c.exec("DROP TRIGGER fail_delete");
    try {
        lib.db.rename_path("/m/a.mp3", "/m/b.mp3");
        FAIL();
    } catch (const sqlite::Error& e) {
        EXPECT_NE(std::string(e.what()).find("injected"), std::string::npos);
    }
    EXPECT_EQ(lib.paths(), (std::vector<std::string>{"/m/a.mp3", "/m/b.mp3"}));
    EXPECT_EQ(lib.db.get_tracks_by_artist("B").size(), 1u);

    c.exec("DROP TRIGGER fail_update");
    c.exec("CREATE TRIGGER fail_delete BEFORE DELETE ON library_tracks BEGIN SELECT RAISE(ABORT, 'injected'); END");
    EXPECT_THROW(lib.db.remove_folder("/m"), sqlite::Error);
    EXPECT_EQ(lib.db.get_folders(), std::vector<std::string>{"/m"});
    EXPECT_EQ(lib.paths().size(), 2u);
    lib.expect_index_consistent();

    // The handle is not poisoned by an SQLite failure.
    c.exec("DROP TRIGGER fail_delete");
    lib.db.rename_path("/m/a.mp3", "/m/b.mp3");
    EXPECT_EQ(lib.paths(), std::vector<std::string>{"/m/b.mp3"});
}

// Another process writing library.db (the console program, a user's sqlite3 shell) holds
// its write lock for a moment: every write of the store waits for it within the busy
// timeout. The writes that read before they write (the folder list, a row's earlier
// date_added) failed at once with "database is locked": an added or rescanned folder was
// refused while the other writer was about to let go.
TEST(LibraryDatabase, WritesWaitForAnotherProcessesWriteLock) {
    if (!std::ifstream("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/syscall"))
        GTEST_SKIP() << "a thread's system call cannot be seen here";
    std::vector<ScannedFile> scanned;
    std::vector<LibraryTrack> rows;
    for (int i = 0; i < 100; ++i) {
        rows.push_back(row("/m/s" + std::to_string(i) + ".mp3", "S"));
        scanned.push_back({rows.back(), {1, i}, false});
    }
    const auto same_file = [&](const std::string& path) -> std::optional<FileMark> {
        for (const auto& f : scanned)
            if (f.row.path == path) return f.mark;
        return std::nullopt;
    };
    const std::vector<std::pair<std::string, std::function<void(Library&)>>> writes{
        {"upsert_folder", [](Library& lib) { lib.db.upsert_folder("/n"); }},
        {"remove_folder", [](Library& lib) { lib.db.remove_folder("/m"); }},
        {"rename_path", [](Library& lib) { lib.db.rename_path("/m/a.mp3", "/m/b.mp3"); }},
        {"upsert_track",
         [](Library& lib) {
             test::write_wav(lib.dir / "t.wav");
             lib.db.upsert_track((lib.dir / "t.wav").string());
         }},
        {"insert_scanned_tracks",
         [&](Library& lib) { EXPECT_EQ(lib.db.insert_scanned_tracks(rows, "2026-01-02T00:00:00+00:00"), rows.size()); }},
        {"write_folder_scan",
         [&](Library& lib) {
             EXPECT_EQ(lib.db.write_folder_scan(scanned, "2026-01-02T00:00:00+00:00", "/m", {}, same_file),
                       scanned.size());
         }},
    };
    for (const auto& [name, write] : writes) {
        SCOPED_TRACE(name);
        Library lib;
        lib.add({row("/m/a.mp3", "A")});
        lib.db.upsert_folder("/m");
        auto other = lib.other();
        other.exec("BEGIN IMMEDIATE");
        other.exec("INSERT INTO library_folders (path, last_scanned) VALUES ('/other', 'x')");
        std::atomic<pid_t> tid{0};
        std::atomic<bool> done{false};
        std::string error;
        std::thread writer([&] {
            tid = static_cast<pid_t>(::syscall(SYS_gettid));
            try {
                write(lib);
            } catch (const std::exception& e) {
                error = e.what();
            }
            done = true;
        });
        // The writer is in SQLite's busy wait once it sleeps between its attempts.
        EXPECT_TRUE(test::wait_until([&] { return done || (tid && sleeping(tid)); }));
        other.exec("COMMIT");
        writer.join();
        EXPECT_EQ(error, "");
        EXPECT_EQ(lib.db.get_folders().size(), name == "remove_folder" ? 1u : name == "upsert_folder" ? 3u : 2u);
    }
}

TEST(LibraryDatabase, AScanRowThatFailsIsLeftOutAndTheRestAreWritten) {
    Library lib;
    auto c = lib.other();
    c.exec("CREATE TRIGGER no_bad BEFORE INSERT ON library_tracks WHEN new.path = '/bad' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    std::vector<LibraryTrack> rows{row("/a", "A"), row("/bad", "A"), row("/b", "A"), row("/a", "A2")};
    EXPECT_EQ(lib.db.insert_scanned_tracks(rows, "2026-01-02T00:00:00+00:00"), 3u);
    EXPECT_EQ(lib.paths(), (std::vector<std::string>{"/a", "/b"}));
    auto tracks = lib.db.get_tracks_by_artist("A2");
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].date_added, "2026-01-02T00:00:00+00:00");
    lib.expect_index_consistent();
}

// Hundreds of rows go to the store in one statement, or several at a time once a row is
// refused: either way every row lands with its own values and mark, in the files' order,
// a refused row is the only one left out, an unchanged file between read ones keeps its
// row, and a path read twice ends with its later values.
TEST(LibraryDatabase, ALargeScanWritesEveryRowInOrderAndLeavesOutOnlyTheRefusedOne) {
    for (const bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "a row refused" : "every row taken");
        Library lib;
        ASSERT_EQ(lib.db.write_folder_scan(std::vector<ScannedFile>{{row("/m/000", "Old"), {1, 1}, false},
                                                                    {row("/m/u", "Kept"), {7, 70}, false}},
                                           "2026-01-01T00:00:00+00:00"),
                  2u);
        auto c = lib.other();
        if (refuse)
            c.exec("CREATE TRIGGER no_bad BEFORE INSERT ON library_tracks WHEN new.path = '/m/100' "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END");
        std::vector<ScannedFile> files;
        for (int i = 0; i < 200; ++i) {
            char path[16];
            std::snprintf(path, sizeof path, "/m/%03d", i == 199 ? 1 : i);
            if (i == 70) {
                files.push_back({row("/m/u"), {7, 70}, true});
                continue;
            }
            auto r = row(path, i == 199 ? "Again" : "Artist" + std::to_string(i));
            r.year = 1900 + i;
            files.push_back({r, {i, 10 * i}, false});
        }
        EXPECT_EQ(lib.db.write_folder_scan(files, "2026-01-03T00:00:00+00:00", "/m"), refuse ? 199u : 200u);

        auto tracks = lib.db.get_all_tracks();
        std::sort(tracks.begin(), tracks.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
        std::vector<std::string> by_id;
        for (const auto& t : tracks) by_id.push_back(t.path);
        std::vector<std::string> expected{"/m/u"};
        for (int i = 0; i < 199; ++i) {
            char path[16];
            std::snprintf(path, sizeof path, "/m/%03d", i);
            if (i != 1 && i != 70 && !(refuse && i == 100)) expected.push_back(path);
        }
        expected.push_back("/m/001");
        EXPECT_EQ(by_id, expected);

        for (const auto& t : tracks) {
            if (t.path == "/m/u") {
                EXPECT_EQ(t.artist, "Kept");
                EXPECT_EQ(t.date_modified, "2026-01-03T00:00:00+00:00");
                continue;
            }
            const int i = std::stoi(t.path.substr(3));
            EXPECT_EQ(t.artist, i == 1 ? "Again" : "Artist" + std::to_string(i)) << t.path;
            EXPECT_EQ(t.year, 1900 + (i == 1 ? 199 : i)) << t.path;
            EXPECT_EQ(t.date_added, i == 0 ? "2026-01-01T00:00:00+00:00" : "2026-01-03T00:00:00+00:00") << t.path;
            EXPECT_EQ(t.date_modified, "2026-01-03T00:00:00+00:00") << t.path;
        }
        std::map<std::string, FileMark> marks;
        for (const auto& f : lib.db.files_below("/m/"))
            if (f.mark) marks.emplace(f.path, *f.mark);
        EXPECT_EQ(marks.at("/m/000"), (FileMark{0, 0}));
        EXPECT_EQ(marks.at("/m/150"), (FileMark{150, 1500}));
        EXPECT_EQ(marks.at("/m/001"), (FileMark{199, 1990}));
        EXPECT_EQ(marks.at("/m/u"), (FileMark{7, 70}));
        EXPECT_EQ(marks.contains("/m/100"), !refuse);
        lib.expect_index_consistent();
        EXPECT_TRUE(lib.fts_ids("Old").empty());
        EXPECT_EQ(lib.fts_ids("Again").size(), 1u);
        EXPECT_EQ(lib.fts_ids("Artist150").size(), 1u);
        EXPECT_EQ(lib.db.get_folders(), std::vector<std::string>{"/m"});
        // The write leaves the log's checkpoint to its caller, but the next write of the
        // connection checkpoints as before.
        lib.db.locked([](sqlite::Connection& own) { EXPECT_EQ(own.autocheckpoint(), 1000); });
    }
}

// A part of hundreds of files asks for their versions on several threads at once: each
// file is judged by its own answer all the same. Gone, or changed with a row of its path
// in the store (written by what changed it), it is left out; changed without a row, or
// unchanged, it is written.
TEST(LibraryDatabase, AScanPartLeavesOutExactlyTheFilesGoneOrRewrittenSinceTheirRead) {
    Library lib;
    auto path_of = [](int i) { return "/m/" + std::to_string(i); };
    std::vector<LibraryTrack> saved;
    for (int i = 1; i < 300; i += 4) saved.push_back(row(path_of(i), "Saved"));
    lib.add(saved);
    std::vector<ScannedFile> files;
    for (int i = 0; i < 300; ++i) files.push_back({row(path_of(i), "Read"), {i, i}, false});
    std::atomic<int> asked{0};
    const ScanFileNow now = [&](const std::string& path) -> std::optional<FileMark> {
        ++asked;
        const int i = std::stoi(path.substr(3));
        switch (i % 4) {
            case 0: return std::nullopt;        // gone
            case 1: return FileMark{i, i + 1};  // changed, its row written meanwhile
            case 2: return FileMark{i + 1, i};  // changed, no row
            default: return FileMark{i, i};     // as read
        }
    };
    EXPECT_EQ(lib.db.write_folder_scan(files, "2026-01-03T00:00:00+00:00", "/m", {}, now), 150u);
    EXPECT_EQ(asked, 300);
    std::map<std::string, std::optional<std::string>> artists;
    for (const auto& t : lib.db.get_all_tracks()) artists[t.path] = t.artist;
    EXPECT_EQ(artists.size(), 225u);
    for (int i = 0; i < 300; ++i) {
        const auto it = artists.find(path_of(i));
        if (i % 4 == 0) {
            EXPECT_EQ(it, artists.end()) << i;
        } else {
            ASSERT_NE(it, artists.end()) << i;
            EXPECT_EQ(it->second, i % 4 == 1 ? "Saved" : "Read") << i;
        }
    }
    lib.expect_index_consistent();
}

TEST(LibraryDatabase, APoisonedLockFailsEveryOperationButTheLookups) {
    Library lib;
    lib.add({row("/a", "A")});
    EXPECT_THROW(lib.db.locked([](sqlite::Connection&) -> int { throw std::logic_error("crash"); }), std::logic_error);
    ASSERT_TRUE(lib.db.poisoned());
    auto expect_poisoned = [](auto&& op) {
        try {
            op();
            ADD_FAILURE() << "no error";
        } catch (const sqlite::Error& e) {
            EXPECT_STREQ(e.what(), "Database lock poisoned");
            EXPECT_EQ(e.code(), 1);
        }
    };
    expect_poisoned([&] { lib.db.get_artists(); });
    expect_poisoned([&] { lib.db.get_stats(); });
    expect_poisoned([&] { lib.db.rename_path("/a", "/b"); });
    expect_poisoned([&] { lib.db.upsert_folder("/m"); });
    EXPECT_EQ(lib.db.has_track("/a"), std::nullopt);
    EXPECT_FALSE(lib.db.has_track_nocase("/a"));
}

// Files copied over from a Mac hold accented names decomposed (e and a combining accent),
// beside files tagged here with the same names composed: the artist list showed each such
// artist twice, spelt alike, each entry with half of the tracks.
TEST(LibraryDatabase, AnArtistInBothUnicodeFormsIsOneEntryThatOpensAllItsTracks) {
    struct Case {
        std::string composed, decomposed;
    };
    const std::vector<Case> names = {{"Beyonc\u00e9", "Beyonce\u0301"},
                                     {"Sigur R\u00f3s", "Sigur Ro\u0301s"},
                                     {"Mot\u00f6rhead", "Moto\u0308rhead"}};
    Library lib;
    std::vector<LibraryTrack> rows;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& n = names[i];
        const std::string base = "/m/" + std::to_string(i);
        rows.push_back(row(base + "a.flac", n.composed, "Caf\u00e9"));
        rows.push_back(row(base + "b.flac", " " + n.decomposed, "Cafe\u0301"));
        // A compilation track whose album artist is the name in the other form credits it once.
        auto c = row(base + "c.flac", "Guest", "Mix");
        c.album_artist = n.decomposed;
        rows.push_back(c);
    }
    lib.add(rows);

    std::map<std::string, Artist> listed;
    for (const auto& a : lib.db.get_artists()) listed.emplace(a.name, a);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& n = names[i];
        EXPECT_FALSE(listed.contains(n.decomposed)) << n.composed;
        ASSERT_TRUE(listed.contains(n.composed)) << n.composed;
        EXPECT_EQ(listed.at(n.composed), (Artist{n.composed, 3, 2})) << n.composed;
        const std::string base = "/m/" + std::to_string(i);
        for (const auto& asked : {n.composed, n.decomposed}) {
            std::set<std::string> paths;
            for (const auto& t : lib.db.get_tracks_by_artist(asked)) paths.insert(t.path);
            EXPECT_EQ(paths, (std::set<std::string>{base + "a.flac", base + "b.flac", base + "c.flac"})) << asked;
        }
    }
}

// An album retagged in part on a Mac holds its name, or its artist's, decomposed on some
// tracks: the album list showed it twice under one name, each entry opening its half.
TEST(LibraryDatabase, AnAlbumInBothUnicodeFormsIsOneEntryThatOpensAllItsTracks) {
    Library lib;
    auto t = [](std::string p, std::string artist, std::string album, int year) {
        auto r = row(std::move(p), std::move(artist), std::move(album));
        r.year = year;
        return r;
    };
    lib.add({t("/m/1.flac", "Bj\u00f6rk", "Caf\u00e9", 2001), t("/m/2.flac", "Bjo\u0308rk", "Cafe\u0301", 1999),
             t("/m/3.flac", "Bj\u00f6rk", "Cafe\u0301", 2001), t("/m/4.flac", "Nova", "Caf\u00e9", 2005),
             t("/m/5.flac", "Bj\u00f6rk", "Other", 2003)});
    EXPECT_EQ(lib.db.get_albums(),
              (std::vector<Album>{{"Caf\u00e9", "Bj\u00f6rk", 1999, 3}, {"Other", "Bj\u00f6rk", 2003, 1},
                                  {"Caf\u00e9", "Nova", 2005, 1}}));
    for (const std::string album : {"Caf\u00e9", "Cafe\u0301"})
        for (const std::string artist : {"Bj\u00f6rk", "Bjo\u0308rk"}) {
            std::set<std::string> paths;
            for (const auto& r : lib.db.get_tracks_by_album(album, artist)) paths.insert(r.path);
            EXPECT_EQ(paths, (std::set<std::string>{"/m/1.flac", "/m/2.flac", "/m/3.flac"})) << album << " " << artist;
        }
}
