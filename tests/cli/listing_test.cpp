// The statistics and library listings and the search, on stores built with their schema.
#include <fmt/format.h>

#include "cli_fixture.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "settings/db_dir.hpp"
#include "support/read_only_file.hpp"

namespace mavelin::cli::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

void exec(stats::StatsDatabase& db, const std::string& sql) {
    db.locked([&](sqlite::Connection& c) { c.exec(sql); });
}

library::LibraryTrack track(std::string path, std::optional<std::string> title, std::optional<std::string> artist,
                            std::optional<std::string> album, std::optional<int> number = {},
                            std::optional<int> year = {}) {
    library::LibraryTrack t;
    t.path = std::move(path);
    t.title = std::move(title);
    t.artist = std::move(artist);
    t.album = std::move(album);
    t.track_number = number;
    t.year = year;
    return t;
}

// A song heard here and from a paired device has two rows of one audio hash, which carry
// the same counters: the list names it once, under the file here.
TEST_F(CliTest, TopNamesASongHeardHereAndOnAPairedDeviceOnce) {
    {
        auto db = stats_store();
        exec(*db, "INSERT INTO track_stats (path, title, artist, play_count, audio_hash) VALUES "
                  "('peer://laptop/%2Fm%2Fsong.mp3', 'Song', 'Band', 6, 'abcdef0123456789_5000'), "
                  "('/m/song.mp3', 'Song', 'Band', 6, 'abcdef0123456789_5000'), "
                  "('/m/other.mp3', 'Other', 'Band', 2, NULL)");
    }
    auto r = run({"top"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines(r.out), (Lines{own_notice(), "  1.    6×  Band  —  Song", "  2.    2×  Band  —  Other"}));
}

TEST_F(CliTest, TopTakesItsCountByTheCountRule) {
    {
        auto db = stats_store();
        for (int i = 1; i <= 25; ++i)
            exec(*db, fmt::format("INSERT INTO track_stats (path, title, artist, play_count) VALUES "
                                  "('/t{0:02}', 'Title {0}', 'Artist', {0})",
                                  i));
        exec(*db, "INSERT INTO track_stats (path, play_count) VALUES ('/bare.mp3', 1000)");
    }
    struct Case {
        std::vector<std::string> args;
        std::size_t rows;
    } cases[] = {{{"top"}, 20},         {{"top", "+3"}, 3},   {{"top", "5"}, 5},           {{"top", "-1"}, 20},
                 {{"top", "x"}, 20},    {{"top", "+"}, 20},   {{"top", "4294967296"}, 20}, {{"top", "0"}, 0},
                 {{"top", " 3"}, 20},   {{"top", ""}, 20},    {{"top", "4294967295"}, 26}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? "'" + c.args[1] + "'" : "(none)");
        auto r = run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        auto l = lines(r.out);
        ASSERT_EQ(l.size(), c.rows + 1);
        EXPECT_EQ(l[0], own_notice());
        if (c.rows >= 2) {
            EXPECT_EQ(l[1], "  1. 1000×  ?  —  /bare.mp3");
            EXPECT_EQ(l[2], "  2.   25×  Artist  —  Title 25");
        }
    }
}

TEST_F(CliTest, RecentWritesUtcTimesAndAnEmptyColumnForUnreadableOnes) {
    {
        auto db = stats_store();
        exec(*db,
             "INSERT INTO track_stats (path, title, artist, play_count, last_played) VALUES "
             "('/a', 'A', 'X', 1, '2024-05-06T07:08:09.5+02:00'),"
             "('/b', 'B', NULL, 1, '2024-05-07T00:00:00+00:00'),"
             "('/c', NULL, 'Z', 1, 'not a time'),"
             "('/never', 'N', 'Y', 0, NULL)");
    }
    auto r = run({"recent"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto l = lines(r.out);
    ASSERT_EQ(l.size(), 4u) << r.out;
    EXPECT_EQ(l[0], own_notice());
    // The store orders by the stored text, which puts the unreadable one first here.
    EXPECT_EQ(l[1], "  Z  —  /c");
    EXPECT_EQ(l[2], "2024-05-07T00:00:00+00:00  ?  —  B");
    EXPECT_EQ(l[3], "2024-05-06T05:08:09.500+00:00  X  —  A");
}

// The statistics listings read a current store while another program holds it open (its
// last rows still in the write-ahead log) and leave the file as it was.
TEST_F(CliTest, StatisticsListingsSeeTheWritersRowsAndWriteNothing) {
    auto writer = stats_store();
    exec(*writer,
         "INSERT INTO track_stats (path, title, artist, play_count, total_play_time, last_played) VALUES "
         "('/a', 'A', 'X', 4, 7200, '2024-05-06T07:08:09+00:00'), ('/b', 'B', 'Y', 0, 0, NULL)");
    const auto file = own_folder() / "stats.db";
    ASSERT_GT(fs::file_size(own_folder() / "stats.db-wal"), 0u);
    const std::string before = mavelin::test::read_file(file);
    expect_listings({
        {{"stats"},
         {"Gesamt-Hörzeit:   2.0 Stunden", "Plays gesamt:     4",
          "Tracks:           0 (in Bibliothek), 1 (einzigartig gespielt)"}},
        {{"top", "1"}, {"  1.    4×  X  —  A"}},
        {{"recent"}, {"2024-05-06T07:08:09+00:00  X  —  A"}},
    });
    EXPECT_EQ(mavelin::test::read_file(file), before);
}

// A store of an older version is still brought up to date before it is listed: read as
// it stands, its missing columns would fail the listing. The copy of it as it was, which
// the desktop program's start would have taken before migrating it, is taken first: after
// the console's migration that start finds nothing left to copy.
TEST_F(CliTest, StatisticsListingsOfAnOlderStoreRunItsSetUpFirst) {
    const auto backup = own_folder() / ("stats.db.backup-v" + std::string(settings::kProgramVersion));
    for (const std::string command : {"top", "report"}) {
        SCOPED_TRACE(command);
        fs::remove_all(own_folder());
        fs::create_directories(own_folder());
        {
            auto c = sqlite::Connection::open((own_folder() / "stats.db").string(), {.pragmas = false});
            c.exec("CREATE TABLE track_stats (path TEXT PRIMARY KEY, title TEXT, artist TEXT, album TEXT, "
                   "play_count INTEGER DEFAULT 0, skip_count INTEGER DEFAULT 0, complete_count INTEGER DEFAULT 0, "
                   "total_play_time REAL DEFAULT 0.0, duration REAL DEFAULT 0.0, first_played TEXT, "
                   "last_played TEXT, rating INTEGER DEFAULT 0);"
                   "INSERT INTO track_stats (path, title, artist, play_count) VALUES ('/old', 'Alt', 'Band', 2);");
        }
        auto r = run({command});
        EXPECT_EQ(r.status, 0) << r.err;
        if (command == "top") {
            EXPECT_EQ(lines(r.out), (Lines{own_notice(), "[Mavelin v9] Pre-migration backup written: " + backup.string(),
                                           "  1.    2×  Band  —  Alt"}));
        }
        auto c = sqlite::Connection::open((own_folder() / "stats.db").string(), {.read_only = true});
        EXPECT_EQ(c.user_version(), 7);
        ASSERT_TRUE(fs::exists(backup));
        auto kept = sqlite::Connection::open(backup.string(), {.read_only = true});
        EXPECT_EQ(kept.user_version(), 0);
        EXPECT_EQ(kept.query_int("SELECT play_count FROM track_stats WHERE path = '/old'"), 2);
    }
}

class LibraryListing : public CliTest {
protected:
    void SetUp() override {
        auto db = library_store();
        std::vector<library::LibraryTrack> rows{
            track("/m/1.flac", "Eins", "Band", "Erstes", 1, 2001),
            track("/m/2.flac", "Zwei", "Band", "Erstes", 12),
            track("/m/3.flac", "Drei", "Band", "Zweites", std::nullopt, std::nullopt),
            track("/m/4.flac", std::nullopt, "Other", "Erstes", 3),
            track("/m/5.flac", "Lose", std::nullopt, "Ohne", 1, 1999),
            track("/m/6.flac", "Ganz lose", std::nullopt, std::nullopt),
        };
        ASSERT_EQ(db->insert_scanned_tracks(rows, "2026-01-01T00:00:00+00:00"), rows.size());
    }

    void expect_listing(const std::vector<std::string>& args, const Lines& body) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
        auto r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        Lines expected{own_notice()};
        expected.insert(expected.end(), body.begin(), body.end());
        EXPECT_EQ(lines(r.out), expected);
    }
    void expect_failure(const std::vector<std::string>& args, bool notice, const std::string& text) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
        auto r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, notice ? own_notice() + "\n" : "");
        EXPECT_EQ(r.err, "Fehler: " + text + "\n");
    }
};

TEST_F(LibraryListing, ListsArtistsAlbumsAndTracks) {
    expect_listing({"list", "artists"}, {"   3  Band  (2 Alben)", "   1  Other  (1 Album)", "   2    (1 Album)"});
    expect_listing({"list", "artists", "--limit", "+1"}, {"   3  Band  (2 Alben)"});
    expect_listing({"list", "artists", "--limit", "0"}, {});
    expect_listing({"list", "artists", "--limit", "zwei"},
                   {"   3  Band  (2 Alben)", "   1  Other  (1 Album)", "   2    (1 Album)"});
    expect_listing({"list", "artists", "--limit"},
                   {"   3  Band  (2 Alben)", "   1  Other  (1 Album)", "   2    (1 Album)"});
    expect_listing({"list", "albums", "Band"}, {"Erstes (2001)", "Zweites"});
    expect_listing({"list", "albums", ""}, {"Ohne (1999)"});
    expect_listing({"list", "tracks", "Erstes"}, {" 1. Eins  (Band)", " 3. /m/4.flac  (Other)", "12. Zwei  (Band)"});
    expect_listing({"list", "tracks", "Erstes", "--artist", "Band"}, {" 1. Eins  (Band)", "12. Zwei  (Band)"});
    expect_listing({"list", "tracks", "Zweites", "--artist"}, {"Drei  (Band)"});
    expect_listing({"list", "tracks", "Ohne"}, {" 1. Lose  (?)"});
}

// A compilation is listed under its album artist and under each of its track artists, and
// "list tracks" with either as its artist finds that artist's tracks of it.
TEST_F(CliTest, ListTracksOfAnArtistCreditsTrackAndAlbumArtists) {
    {
        auto db = library_store();
        std::vector<library::LibraryTrack> rows{
            track("/c/1.flac", "Song A", "Band", "Hits", 1), track("/c/2.flac", "Song B", "Other", "Hits", 2),
            track("/b/1.flac", "Own", "Band", "Solo", 1), track("/b/2.flac", "Guest", "Band feat. X", "Solo", 2),
            track("/n/1.flac", "Nameless", std::nullopt, "Hits", 3)};
        for (int i : {0, 1}) rows[i].album_artist = "Various";
        rows[3].album_artist = "Band";
        ASSERT_EQ(db->insert_scanned_tracks(rows, "2026-01-01T00:00:00+00:00"), rows.size());
    }
    expect_listings({
        {{"list", "albums", "Band"}, {"Hits", "Solo"}},
        {{"list", "tracks", "Hits", "--artist", "Band"}, {" 1. Song A  (Band)"}},
        {{"list", "tracks", "Hits", "--artist", "Various"}, {" 1. Song A  (Band)", " 2. Song B  (Other)"}},
        {{"list", "tracks", "Hits", "--artist", ""}, {" 3. Nameless  (?)"}},
        {{"list", "tracks", "Solo", "--artist", "Band"}, {" 1. Own  (Band)", " 2. Guest  (Band feat. X)"}},
        {{"list", "tracks", "Solo", "--artist", "Band feat. X"}, {" 2. Guest  (Band feat. X)"}},
        {{"list", "tracks", "Hits", "--artist", "Nobody"}, {}},
    });
}

// An album's year is its earliest among its tracks, as the library's album list gives it:
// a stored 0 or one below it (an older version's rows, another program's) is none, and the
// track that comes first does not decide it.
TEST_F(CliTest, ListAlbumsNamesTheEarliestYearAnyTrackCarries) {
    {
        auto db = library_store();
        std::vector<library::LibraryTrack> rows{
            track("/a/1.flac", "Eins", "Band", "Alt", 1, 0),     track("/a/2.flac", "Zwei", "Band", "Alt", 2, 2005),
            track("/a/3.flac", "Drei", "Band", "Alt", 3, 2003),  track("/b/1.flac", "Vier", "Band", "Neu", 1, -1),
            track("/c/1.flac", "Fünf", "Band", "Ohne", 1, 0)};
        ASSERT_EQ(db->insert_scanned_tracks(rows, "2026-01-01T00:00:00+00:00"), rows.size());
    }
    expect_listings({{{"list", "albums", "Band"}, {"Alt (2003)", "Neu", "Ohne"}}});
}

// Files copied from a Mac spell an accented album name decomposed, the others composed: the
// album is listed once, and "list tracks" with its artist finds it however it is typed.
TEST_F(CliTest, AnAlbumSpeltInTwoUnicodeFormsIsOneAlbum) {
    const std::string composed = "Homog\u00e9nic", decomposed = "Homoge\u0301nic";
    {
        auto db = library_store();
        std::vector<library::LibraryTrack> rows{track("/a/1.flac", "Hunter", "Bj\u00f6rk", composed, 1),
                                                track("/b/2.flac", "J\u00f3ga", "Bjo\u0308rk", decomposed, 2)};
        ASSERT_EQ(db->insert_scanned_tracks(rows, "2026-01-01T00:00:00+00:00"), rows.size());
    }
    const Lines both{" 1. Hunter  (Bj\u00f6rk)", " 2. J\u00f3ga  (Bjo\u0308rk)"};
    expect_listings({
        {{"list", "albums", "Bj\u00f6rk"}, {composed}},
        {{"list", "albums", "Bjo\u0308rk"}, {composed}},
        {{"list", "tracks", composed, "--artist", "Bj\u00f6rk"}, both},
        {{"list", "tracks", decomposed, "--artist", "Bjo\u0308rk"}, both},
        {{"list", "tracks", decomposed}, both},
    });
}

// The listings only read: stores that cannot be written list all the same.
TEST_F(LibraryListing, StoresThatCannotBeWrittenStillList) {
    stats_store();  // closed again at once, its log folded in
    ASSERT_FALSE(fs::exists(own_folder() / "library.db-wal"));
    ASSERT_FALSE(fs::exists(own_folder() / "stats.db-wal"));
    mavelin::test::ReadOnlyFile library(own_folder() / "library.db");
    mavelin::test::ReadOnlyFile stats(own_folder() / "stats.db");
    if (!library.read_only() || !stats.read_only())
        GTEST_SKIP() << "this file system lets the process write a read-only file";
    expect_listing({"list", "artists", "--limit", "1"}, {"   3  Band  (2 Alben)"});
    expect_listing({"search", "Ganz", "lose"}, {"?  —  Ganz lose  (—)"});
    expect_listing({"stats"}, {"Gesamt-Hörzeit:   0.0 Stunden", "Plays gesamt:     0",
                               "Tracks:           6 (in Bibliothek), 0 (einzigartig gespielt)"});
}

// A data folder that takes no new file (a file system snapshot, a read-only medium or
// mount, another user's folder) gives the stores no room for the index of their logs,
// which a reading connection of a file in WAL mode needs; closed cleanly, they have no log
// there, and each file alone is the whole store.
TEST_F(LibraryListing, AFolderThatTakesNoNewFileStillLists) {
    {
        auto db = stats_store();
        db->locked([](sqlite::Connection& c) {
            c.exec("INSERT INTO track_stats (path, title, artist, play_count, total_play_time, last_played) VALUES "
                   "('/m/1.flac', 'Eins', 'Band', 4, 7200, '2026-03-01T10:00:00+00:00')");
        });
    }
    for (const char* side : {"stats.db-wal", "stats.db-shm", "library.db-wal", "library.db-shm"})
        ASSERT_FALSE(fs::exists(own_folder() / side)) << side;
    std::vector<std::string> before;
    for (const auto& e : fs::directory_iterator(own_folder())) before.push_back(e.path().filename().string());
    std::sort(before.begin(), before.end());
    {
        mavelin::test::ReadOnlyFile folder(own_folder());
        if (!folder.read_only()) GTEST_SKIP() << "this file system lets the process add files to a read-only folder";
        expect_listing({"top"}, {"  1.    4×  Band  —  Eins"});
        expect_listing({"recent"}, {"2026-03-01T10:00:00+00:00  Band  —  Eins"});
        expect_listing({"stats"}, {"Gesamt-Hörzeit:   2.0 Stunden", "Plays gesamt:     4",
                                   "Tracks:           6 (in Bibliothek), 1 (einzigartig gespielt)"});
        expect_listing({"list", "artists", "--limit", "1"}, {"   3  Band  (2 Alben)"});
        expect_listing({"search", "Ganz", "lose"}, {"?  —  Ganz lose  (—)"});
    }
    std::vector<std::string> after;
    for (const auto& e : fs::directory_iterator(own_folder())) after.push_back(e.path().filename().string());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
}

TEST_F(LibraryListing, ArgumentErrorsAndWhetherTheFolderWasResolvedFirst) {
    expect_failure({"list"}, false, "list braucht 'artists' | 'albums' | 'tracks'");
    expect_failure({"list", "Artists"}, true, "unbekannter list-Typ: Artists");
    expect_failure({"list", "albums"}, true, "list albums <artist>");
    expect_failure({"list", "tracks"}, true, "list tracks <album>");
    expect_failure({"search"}, false, "search <query>");
    expect_failure({"search", ""}, false, "search <query>");
}

TEST_F(LibraryListing, SearchJoinsItsWordsAndShowsPlaceholders) {
    expect_listing({"search", "lose"}, {"?  —  Ganz lose  (—)", "?  —  Lose  (Ohne)"});
    expect_listing({"search", "Ganz", "lose"}, {"?  —  Ganz lose  (—)"});
    expect_listing({"search", "4.flac"}, {"Other  —  ?  (Erstes)"});
    expect_listing({"search", "nichts"}, {});
}

// Tags and file names are outside text: a line break must not split a row, and an escape
// sequence must not reach the terminal as a command.
TEST_F(CliTest, ControlCharactersInStoredTextsShowAsReplacements) {
    const std::string evil_title = "Evil\x1b]0;pwned\x07\nFake line", evil_artist = "Band\r\xC2\x9B" "2J\x7F";
    const std::string title_shown = "Evil\uFFFD]0;pwned\uFFFD\uFFFDFake line", artist_shown = "Band\uFFFD\uFFFD2J\uFFFD";
    {
        auto db = stats_store();
        db->locked([&](sqlite::Connection& c) {
            auto st = c.prepare(
                "INSERT INTO track_stats (path, title, artist, play_count, last_played) "
                "VALUES ('/m/a.mp3', ?1, ?2, 3, '2026-03-01T10:00:00+00:00'), "
                "('/m/\xFF\n.mp3', NULL, NULL, 1, '2026-02-01T10:00:00+00:00')");
            st.bind(1, evil_title).bind(2, evil_artist);
            st.run();
        });
        auto lib = library_store();
        std::vector<library::LibraryTrack> rows{track("/m/a.mp3", evil_title, evil_artist, "Album\x1b[8m", 1)};
        lib->insert_scanned_tracks(rows, "2026-01-01T00:00:00+00:00");
    }
    expect_listings({
        {{"top"}, {"  1.    3×  " + artist_shown + "  —  " + title_shown, "  2.    1×  ?  —  /m/\uFFFD\uFFFD.mp3"}},
        {{"recent"},
         {"2026-03-01T10:00:00+00:00  " + artist_shown + "  —  " + title_shown,
          "2026-02-01T10:00:00+00:00  ?  —  /m/\uFFFD\uFFFD.mp3"}},
        {{"list", "artists"}, {"   1  " + artist_shown + "  (1 Album)"}},
        {{"list", "albums", evil_artist}, {"Album\uFFFD[8m"}},
        {{"list", "tracks", "Album\x1b[8m"}, {" 1. " + title_shown + "  (" + artist_shown + ")"}},
        {{"search", "Evil"}, {artist_shown + "  —  " + title_shown + "  (Album\uFFFD[8m)"}},
    });
}

TEST_F(CliTest, SearchShowsAtMostFiftyRows) {
    {
        auto db = library_store();
        std::vector<library::LibraryTrack> rows;
        for (int i = 0; i < 80; ++i)
            rows.push_back(track(fmt::format("/hit/{:02}.mp3", i), fmt::format("Hit {:02}", i), "A", "B", i + 1));
        db->insert_scanned_tracks(rows, "2026-01-01T00:00:00+00:00");
    }
    auto r = run({"search", "Hit"});
    EXPECT_EQ(r.status, 0);
    auto l = lines(r.out);
    ASSERT_EQ(l.size(), 51u);
    EXPECT_EQ(l[1], "A  —  Hit 00  (B)");
    EXPECT_EQ(l[50], "A  —  Hit 49  (B)");
}

// A folder the desktop program has not filled a library into yet lists as an empty
// library, and the listings make no library file there.
TEST_F(CliTest, ListingsWithoutALibraryCreateNone) {
    fs::create_directories(own_folder());
    expect_listings({
        {{"list", "artists"}, {}},
        {{"list", "albums", "x"}, {}},
        {{"list", "tracks", "x"}, {}},
        {{"search", "x"}, {}},
    });
    EXPECT_TRUE(fs::is_empty(own_folder()));
}

// Another program's database under the library's name is only read: the listings, the
// search and the report's counts fail to read it or go without it, and write nothing
// into it.
TEST_F(CliTest, AnotherProgramsDatabaseUnderTheLibrarysNameStaysUnchanged) {
    fs::create_directories(own_folder());
    const auto file = own_folder() / "library.db";
    {
        auto conn = sqlite::Connection::open(file.string(), {.pragmas = false});
        conn.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)");
        conn.exec("INSERT INTO notes (body) VALUES ('kept')");
    }
    const auto bytes = mavelin::test::read_file(file);
    const std::string refusal = "Fehler: " + file.string() + " ist keine Bibliothek dieses Programms und bleibt unverändert";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"list", "artists"}, {"list", "albums", "x"}, {"list", "tracks", "x"}, {"search", "x"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        auto r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(lines(r.out), Lines{own_notice()});
        EXPECT_EQ(r.err, refusal + "\n");
    }
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"stats"}, {"report"}}) {
        SCOPED_TRACE(args[0]);
        EXPECT_EQ(run(args).status, 0);
    }
    EXPECT_EQ(mavelin::test::read_file(file), bytes);
    EXPECT_FALSE(fs::exists(own_folder() / "library.db-wal"));
}

// A store whose schema is current but whose rows are still to be rewritten (the paired
// devices' times of an earlier version, with their own offsets): a listing reads it as it
// stands and copies nothing, the report, which opens it as the desktop program does and so
// rewrites them, copies it first.
TEST_F(CliTest, AStoreWhoseRowsAreStillToBeRewrittenIsCopiedOnlyBeforeTheRewrite) {
    const auto backup = own_folder() / ("stats.db.backup-v" + std::string(settings::kProgramVersion));
    const auto file = own_folder() / "stats.db";
    const std::string kStarted = "SELECT started_at FROM play_sessions";
    for (const std::string command : {"stats", "report"}) {
        SCOPED_TRACE(command);
        fs::remove_all(own_folder());
        {
            auto db = stats_store();
            exec(*db,
                 "INSERT INTO track_stats (path, title, artist, play_count) VALUES ('/m/a.flac', 'Eins', 'Band', 1);"
                 "INSERT INTO play_sessions (path, started_at, ended_at) VALUES "
                 "('/m/a.flac', '2024-05-31T01:30:00+02:00', '2024-05-31T01:33:00+02:00');"
                 "PRAGMA user_version = 6");
        }
        const auto bytes = mavelin::test::read_file(file);
        auto r = run({command}, {}, 120000);
        EXPECT_EQ(r.status, 0) << r.err;
        auto store = sqlite::Connection::open(file.string(), {.read_only = true});
        if (command == "stats") {
            EXPECT_FALSE(fs::exists(backup));
            EXPECT_EQ(mavelin::test::read_file(file), bytes);
            EXPECT_EQ(store.user_version(), 6);
            continue;
        }
        EXPECT_EQ(store.user_version(), 7);
        EXPECT_EQ(store.query_text(kStarted), "2024-05-30T23:30:00+00:00");
        ASSERT_TRUE(fs::exists(backup)) << r.out << r.err;
        auto kept = sqlite::Connection::open(backup.string(), {.read_only = true});
        EXPECT_EQ(kept.user_version(), 6);
        EXPECT_EQ(kept.query_text(kStarted), "2024-05-31T01:30:00+02:00");
    }
}

// While the desktop program runs, its start leaves the indexes of the two large tables to
// its background build, which writes for seconds at a time. A listing then reads the store
// as it stands: it neither builds those indexes itself (nor copies the whole store first as
// if it were to migrate it), nor fails on the running program's write.
TEST_F(CliTest, ListingsReadAStoreWhoseLargeIndexesTheRunningProgramStillBuilds) {
    {
        auto db = stats::create_stats_database(own_folder(), {.start_maintenance = false,
                                                             .build_query_structures = false,
                                                             .defer_to_background = true});
        exec(*db, "INSERT INTO track_stats (path, title, artist, play_count, total_play_time) VALUES "
                  "('/m/a.flac', 'Eins', 'Band', 3, 600), ('/m/b.flac', 'Zwei', 'Band', 1, 200)");
    }
    const auto file = stats::stats_db_file(own_folder()).string();
    const auto large_indexes = [&] {
        auto conn = sqlite::Connection::open(file, {.read_only = true});
        return conn.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                              "('idx_play_count', 'idx_sessions_started', 'idx_track_stats_fp', 'idx_audio_hash')")
            .value_or(-1);
    };
    ASSERT_EQ(large_indexes(), 0);
    // The running program's write, as one step of its build holds it.
    auto writer = sqlite::Connection::open(file);
    writer.exec("BEGIN IMMEDIATE");
    writer.exec("UPDATE track_stats SET skip_count = 1 WHERE path = '/m/b.flac'");
    expect_listings({
        {{"top"}, {"  1.    3×  Band  —  Eins", "  2.    1×  Band  —  Zwei"}},
        {{"stats"},
         {"Gesamt-Hörzeit:   0.2 Stunden", "Plays gesamt:     4", "Tracks:           0 (in Bibliothek), 2 (einzigartig gespielt)"}},
    });
    writer.exec("COMMIT");
    EXPECT_EQ(large_indexes(), 0);
    EXPECT_FALSE(fs::exists(own_folder() / ("stats.db.backup-v" + std::string(settings::kProgramVersion))));
}

}  // namespace
}  // namespace mavelin::cli::test
