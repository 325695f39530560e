// The entry: help text, unrecognised words, exit status and the resolver notice.
#include "cli_fixture.hpp"
#include "settings/db_seed.hpp"
#include "settings/db_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace mavelin::cli::test {
namespace {

namespace fs = std::filesystem;

// Every entry beneath `root` with its type and mode, links not followed.
std::vector<std::string> entries_beneath(const fs::path& root) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto st = it->symlink_status();
        out.push_back(it->path().string() + " " + std::to_string(static_cast<int>(st.type())) + " " +
                      std::to_string(static_cast<unsigned>(st.permissions())));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The layout rules of the help text, checked on every line: commands in a 25-wide field
// after four blanks, options in a 23-wide field after 31 blanks, continuations at 29 and 54.
void expect_help(const Outcome& r) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto l = lines(r.out);
    ASSERT_EQ(l.size(), 23u);
    ASSERT_EQ(r.out.back(), '\n');
    EXPECT_EQ(l[0], "Mavelin CLI 4.0 — headless mode");
    EXPECT_EQ(l[1], "");
    EXPECT_EQ(l[3], "    top [N]                  Top-N Tracks (Default 20)");
    EXPECT_EQ(l[5], "    list artists [--limit N] Künstler listen");
    EXPECT_EQ(l[11], "    eval-recs [Optionen]     Misst die „Für Dich“-Empfehlungen offline (liest");
    EXPECT_EQ(l[12], std::string(29, ' ') + "nur eine Kopie der stats.db, ändert nichts):");
    EXPECT_EQ(l[13], std::string(31, ' ') + "--db <pfad>            andere stats.db (Default: die der App)");
    EXPECT_EQ(l[16], std::string(54, ' ') + "gehört; warm: nur Sterne versteckt");
    EXPECT_EQ(l[17], std::string(31, ' ') + "--gewichte standard|gelernt   (gelernt verfälscht: trainiert");
    EXPECT_EQ(l[20], "    help                     Diese Hilfe");
    EXPECT_EQ(l[21], "");
    EXPECT_EQ(l[22], "Gemeinsam genutzte Datenbank: identisch mit GUI (Linux: $XDG_CONFIG_HOME/com.mavelin.v9).");
    for (int i : {2, 3, 4, 6, 7, 8, 9, 10, 11, 20}) {
        SCOPED_TRACE(l[i]);
        EXPECT_EQ(l[i].substr(0, 4), "    ");
        EXPECT_NE(l[i][4], ' ');
        EXPECT_EQ(l[i][28], ' ');
        EXPECT_NE(l[i][29], ' ');
    }
    for (int i : {13, 14, 15, 19}) {
        SCOPED_TRACE(l[i]);
        EXPECT_EQ(l[i].find_first_not_of(' '), 31u);
        EXPECT_EQ(l[i][53], ' ');
        EXPECT_NE(l[i][54], ' ');
    }
}

TEST_F(CliTest, HelpWordsAndNoArgumentPrintTheHelpAndResolveNothing) {
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {}, {"help"}, {"-h"}, {"--help"}, {"help", "stats"}, {"--help", "--db"}}) {
        SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
        expect_help(run(args));
    }
    EXPECT_FALSE(fs::exists(own_folder()));
}

TEST_F(CliTest, UnrecognisedWordsFailWithOneLineAndResolveNothing) {
    for (std::string word : {"Help", "STATS", " stats", "stats ", "", "statistics", "-stats", "eval"}) {
        SCOPED_TRACE("'" + word + "'");
        auto r = run({word, "x"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Fehler: unbekannter Befehl '" + word + "'. Siehe 'mavelin-cli help'.\n");
    }
    EXPECT_FALSE(fs::exists(own_folder()));
}

// What the user typed comes back in the error line and the echoed store path: a line
// break or a terminal's escape sequence in it shows as one piece of one line.
TEST_F(CliTest, TypedTextInErrorsAndEchoesStaysOnOneLineWithoutItsControls) {
    const std::string odd = "a\nb\x1b[2Jc\rd";
    const std::string shown = "a\uFFFDb\uFFFD[2Jc\uFFFDd";

    auto r = run({odd});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Fehler: unbekannter Befehl '" + shown + "'. Siehe 'mavelin-cli help'.\n");

    r = run({"eval-recs", "--db", (dir / odd).string()});
    EXPECT_EQ(r.status, 1);
    ASSERT_FALSE(lines(r.out).empty()) << r.out;
    EXPECT_EQ(lines(r.out)[0], "Datenbank: " + (dir / shown).string() + " (nur gelesen, gemessen wird an Kopien)");
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("Fehler: " + (dir / shown).string() + ": ", 0), 0u) << r.err;
}

TEST_F(CliTest, DataDirVariableIsTheFirstLineAndItsStoreIsRead) {
    auto other = dir / "elsewhere";
    {
        auto db = stats::create_stats_database(other, stats::OpenStatsOptions{.start_maintenance = false});
        db->locked([](sqlite::Connection& c) {
            c.exec("INSERT INTO track_stats (path, play_count, total_play_time) VALUES ('/a', 3, 5400)");
        });
    }
    auto r = run({"stats"}, {{"MAVELIN_DATA_DIR", other.string()}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{
                                "[Mavelin v9] Using MAVELIN_DATA_DIR: " + other.string(),
                                "Gesamt-Hörzeit:   1.5 Stunden",
                                "Plays gesamt:     3",
                                "Tracks:           0 (in Bibliothek), 1 (einzigartig gespielt)",
                            }));
    EXPECT_FALSE(fs::exists(own_folder()));
}

// The user keeps the stores on a disk named in the redirect file; while it is not there (not
// mounted yet, a share that is down) the own folder has none of them: a timer's "stats" read
// zeros there and its report wrote an empty page beside them, both as a success.
TEST_F(CliTest, ARedirectToAFolderThatIsNotThereFailsTheCommands) {
    const auto chosen = dir / "share" / "mavelin";
    fs::create_directories(own_folder());
    mavelin::test::write_file(own_folder() / "db_path_override.txt", chosen.string() + "\n");
    fs::create_directories(dir / "tmp");
    const auto before = entries_beneath(dir.path());
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"stats"}, {"top"}, {"list", "artists"}, {"search", "x"}, {"report"}, {"eval-recs"}}) {
        SCOPED_TRACE(args[0]);
        auto r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(lines(r.out), std::vector<std::string>{});
        auto err = lines(r.err);
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err.back(), "Fehler: Der gewählte Datenordner " + chosen.string() + " ist nicht erreichbar");
        EXPECT_EQ(std::count_if(err.begin(), err.end(), [](const std::string& l) { return l.starts_with("Fehler"); }),
                  1);
    }
    EXPECT_EQ(entries_beneath(dir.path()), before);

    // Once it is there, its statistics are the ones read.
    {
        auto db = stats::create_stats_database(chosen, stats::OpenStatsOptions{.start_maintenance = false});
        db->locked([](sqlite::Connection& c) {
            c.exec("INSERT INTO track_stats (path, play_count, total_play_time) VALUES ('/a', 2, 3600)");
        });
    }
    auto r = run({"stats"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(lines(r.out).size(), 4u) << r.out;
    EXPECT_EQ(lines(r.out)[0], "[Mavelin v9] Using user-overridden database dir: " + chosen.string());
    EXPECT_EQ(lines(r.out)[2], "Plays gesamt:     2");
}

TEST_F(CliTest, StatsOnAnEmptyStoreShowsZeros) {
    stats_store();
    auto r = run({"stats"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{
                                own_notice(),
                                "Gesamt-Hörzeit:   0.0 Stunden",
                                "Plays gesamt:     0",
                                "Tracks:           0 (in Bibliothek), 0 (einzigartig gespielt)",
                            }));
}

// "stats" is the statistics' own listing: a library that does not open costs it the library's
// count, which the statistics' count of tracks then stands for, and nothing else.
TEST_F(CliTest, StatsIsListedWhenTheLibraryDoesNotOpen) {
    {
        auto db = stats_store();
        db->locked([](sqlite::Connection& c) {
            c.exec("INSERT INTO track_stats (path, title, play_count, total_play_time) VALUES "
                   "('/m/a.flac', 'a', 2, 5400), ('/m/b.flac', 'b', 0, 0)");
        });
    }
    mavelin::test::write_file(own_folder() / library::kLibraryFile, std::string(4096, 'x'));
    auto r = run({"stats"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{
                                own_notice(),
                                "Gesamt-Hörzeit:   1.5 Stunden",
                                "Plays gesamt:     2",
                                "Tracks:           2 (in Bibliothek), 1 (einzigartig gespielt)",
                            }));
    EXPECT_EQ(r.err.find("Fehler"), std::string::npos) << r.err;
}

// A folder the desktop program has not started on yet has no statistics: the first start
// then carries over an earlier installation's history or a backup's snapshot, and only
// when it finds no statistics there. A console command run before it must leave it so.
TEST_F(CliTest, CommandsOnAFolderWithoutStatisticsLeaveItForTheFirstStartToFill) {
    const auto earlier = dir / "config" / std::string(settings::kEarlierAppIds[0]);
    {
        auto db = stats::create_stats_database(earlier, stats::OpenStatsOptions{.start_maintenance = false});
        db->locked([](sqlite::Connection& c) {
            c.exec("INSERT INTO track_stats (path, title, artist, play_count) VALUES ('/m/a.flac', 'Alt', 'Band', 7)");
        });
    }
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"stats"}, {"top"}, {"recent"}, {"report"}}) {
        SCOPED_TRACE(args[0]);
        auto r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_FALSE(lines(r.out).empty());
        EXPECT_EQ(lines(r.out)[0], own_notice());
        EXPECT_FALSE(fs::exists(own_folder() / "stats.db"));
    }
    EXPECT_EQ(lines(run({"stats"}).out), (std::vector<std::string>{
                                              own_notice(),
                                              "Gesamt-Hörzeit:   0.0 Stunden",
                                              "Plays gesamt:     0",
                                              "Tracks:           0 (in Bibliothek), 0 (einzigartig gespielt)",
                                          }));
    EXPECT_TRUE(std::holds_alternative<settings::SeedSeeded>(
        settings::seed_from_previous_install(own_folder(), {dir / "config"})));
    EXPECT_EQ(lines(run({"top"}).out), (std::vector<std::string>{own_notice(), "  1.    7×  Band  —  Alt"}));
}

// An empty file where the statistics belong (a creation cut short, a file touched by hand)
// holds no history: the commands read it as none and leave it and its folder as they are,
// with no log, no backup and no schema written into it.
TEST_F(CliTest, AnEmptyStatisticsFileReadsAsNoHistoryAndStaysUntouched) {
    fs::create_directories(own_folder());
    mavelin::test::write_file(own_folder() / "stats.db", "");
    const auto before = entries_beneath(own_folder());
    expect_listings({
        {{"stats"},
         {"Gesamt-Hörzeit:   0.0 Stunden", "Plays gesamt:     0",
          "Tracks:           0 (in Bibliothek), 0 (einzigartig gespielt)"}},
        {{"top"}, {}},
        {{"recent"}, {}},
    });
    EXPECT_EQ(entries_beneath(own_folder()), before);
    auto report = run({"report"});
    EXPECT_EQ(report.status, 0) << report.err;
    for (const auto& entry : entries_beneath(own_folder()))
        EXPECT_TRUE(entry.find("/stats.db") == std::string::npos || entry == before[0]) << entry;
    EXPECT_EQ(fs::file_size(own_folder() / "stats.db"), 0u);
}

// Another program's SQLite file under the statistics' name is not ours to set up: every
// command that reads the statistics fails naming it, and the file and its folder stay as
// they were. A store of ours from before the id was written (no id, our tables) still opens.
TEST_F(CliTest, AnotherProgramsDatabaseUnderTheStatisticsNameStaysUnchanged) {
    const auto file = own_folder() / "stats.db";
    struct Case {
        const char* name;
        const char* sql;
    };
    for (const Case& c : {
             Case{"another id", "PRAGMA application_id = 1234; CREATE TABLE track_stats (path TEXT PRIMARY KEY)"},
             Case{"tables not ours", "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); "
                                     "INSERT INTO notes (body) VALUES ('kept')"},
         }) {
        SCOPED_TRACE(c.name);
        fs::remove_all(own_folder());
        fs::create_directories(own_folder());
        sqlite::Connection::open(file.string(), {.pragmas = false}).exec(c.sql);
        const auto bytes = mavelin::test::read_file(file);
        const auto before = entries_beneath(own_folder());
        const std::string refusal =
            "Fehler: " + file.string() + " ist keine Statistik dieses Programms und bleibt unverändert\n";
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"stats"}, {"top"}, {"recent"}, {"report"}}) {
            SCOPED_TRACE(args[0]);
            auto r = run(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(lines(r.out), std::vector<std::string>{own_notice()});
            EXPECT_EQ(r.err, refusal);
        }
        EXPECT_TRUE(mavelin::test::read_file(file) == bytes) << "the file was changed";
        EXPECT_EQ(entries_beneath(own_folder()), before);
    }

    fs::remove_all(own_folder());
    fs::create_directories(own_folder());
    sqlite::Connection::open(file.string(), {.pragmas = false})
        .exec("CREATE TABLE track_stats (path TEXT PRIMARY KEY, title TEXT, artist TEXT, album TEXT, "
              "play_count INTEGER DEFAULT 0, skip_count INTEGER DEFAULT 0, complete_count INTEGER DEFAULT 0, "
              "total_play_time REAL DEFAULT 0.0, duration REAL DEFAULT 0.0, first_played TEXT, last_played TEXT, "
              "rating INTEGER DEFAULT 0); "
              "CREATE TABLE play_sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL, "
              "started_at TEXT NOT NULL, ended_at TEXT, played_duration REAL DEFAULT 0.0, "
              "was_skipped INTEGER DEFAULT 0, was_completed INTEGER DEFAULT 0, play_hour INTEGER, "
              "play_weekday INTEGER, source TEXT, volume REAL, eq_preset TEXT); "
              "INSERT INTO track_stats (path, title, artist, play_count) VALUES ('/m/a.flac', 'Alt', 'Band', 3)");
    auto older = run({"top"});
    EXPECT_EQ(older.status, 0) << older.err;
    // Migrated as the desktop program's start would, after the copy of it as it was.
    const auto listed = lines(older.out);
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.back(), "  1.    3×  Band  —  Alt");
    EXPECT_TRUE(fs::exists(own_folder() / ("stats.db.backup-v" + std::string(settings::kProgramVersion))));
}

// A statistics name that is a link to nothing (a disk not mounted) gets no new store where it
// points: the commands that read the statistics fail naming the link and its target.
TEST_F(CliTest, AStatisticsLinkToNothingMakesNothingWhereItPoints) {
    const auto target = dir / "mnt" / "stats.db";
    fs::create_directories(target.parent_path());
    fs::create_directories(own_folder());
    fs::create_symlink(target, own_folder() / "stats.db");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"stats"}, {"top"}}) {
        SCOPED_TRACE(args[0]);
        auto r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Fehler: " + (own_folder() / "stats.db").string() + " verweist auf " + target.string() +
                             ", das es nicht gibt, und bleibt unverändert\n");
    }
    EXPECT_TRUE(fs::is_empty(target.parent_path()));
    EXPECT_TRUE(fs::is_symlink(own_folder() / "stats.db"));
}

// A pipe under the statistics' name is no store: the commands fail at once naming it,
// instead of waiting for a writer to the pipe that never comes, and leave it as it was.
TEST_F(CliTest, AStatisticsNameThatIsAPipeIsRefusedAtOnce) {
    const auto file = own_folder() / "stats.db";
    fs::create_directories(own_folder());
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"stats"}, {"top"}, {"report"}}) {
        SCOPED_TRACE(args[0]);
        auto r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Fehler: " + file.string() + " ist keine Datei und bleibt unverändert\n");
    }
    EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::fifo);
    EXPECT_EQ(entries_beneath(own_folder()).size(), 1u);
}

// A folder with statistics but no library yet: the report counts an empty library, as
// "stats" does, and makes no library file beside the page it writes.
TEST_F(CliTest, ReportWithoutALibraryCreatesNone) {
    {
        auto db = stats_store();
        db->locked([](sqlite::Connection& c) {
            c.exec("INSERT INTO track_stats (path, title, play_count) VALUES ('/m/a.flac', 'a', 1)");
        });
    }
    auto r = run({"report"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& entry : entries_beneath(own_folder()))
        EXPECT_EQ(entry.find("library.db"), std::string::npos) << entry;
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 3u) << r.out;
    const std::string prefix = "\u2705 Report geschrieben: ";
    ASSERT_EQ(out[2].rfind(prefix, 0), 0u) << out[2];
    const std::string page = mavelin::test::read_file(out[2].substr(prefix.size()));
    EXPECT_NE(page.find("0 Tracks in der Bibliothek"), std::string::npos);
}

TEST_F(CliTest, AStoreThatCannotOpenFailsAfterTheNotice) {
    fs::create_directories(own_folder() / "stats.db");  // a folder where the file belongs
    auto r = run({"top"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.out), std::vector<std::string>{own_notice()});
    auto err = lines(r.err);
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_EQ(err[0].rfind("Fehler: Failed to create stats database: ", 0), 0u) << err[0];
}

// A data folder that cannot be made (here beneath a file; a drive that is not mounted and
// a folder without write access are the same) is no folder waiting for its first start:
// zeros would pass for the user's statistics, a report for a page of them, and the library's
// listings printed nothing, with status 0, as if the library were empty. The line before the
// failure names the cause, which the store's failure alone does not.
TEST_F(CliTest, ADataFolderThatCannotBeMadeFailsAtTheStores) {
    mavelin::test::write_file(dir / "file", "x");
    const auto unusable = dir / "file" / "data";
    const std::string stats_failure = "Fehler: Failed to create stats database: ";
    const struct {
        std::vector<std::string> args;
        std::string failure;
    } cases[] = {{{"stats"}, stats_failure},        {{"top"}, stats_failure},
                 {{"recent"}, stats_failure},       {{"report"}, stats_failure},
                 {{"list", "artists"}, "Fehler: "}, {{"list", "albums", "A"}, "Fehler: "},
                 {{"list", "tracks", "B"}, "Fehler: "}, {{"search", "x"}, "Fehler: "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        auto r = run(c.args, {{"MAVELIN_DATA_DIR", unusable.string()}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(lines(r.out), std::vector<std::string>{"[Mavelin v9] Using MAVELIN_DATA_DIR: " + unusable.string()});
        auto err = lines(r.err);
        ASSERT_EQ(err.size(), 2u) << r.err;
        EXPECT_EQ(err[0].rfind("[Mavelin v9] The data folder " + unusable.string() + " cannot be created: Not a directory",
                               0),
                  0u)
            << err[0];
        EXPECT_EQ(err[1].rfind(c.failure, 0), 0u) << err[1];
    }
    EXPECT_EQ(mavelin::test::read_file(dir / "file"), "x");
}

TEST_F(CliTest, OutputThatCannotBeWrittenIsAFailure) {
    {
        auto db = stats_store();
        db->locked([](sqlite::Connection& c) {
            c.exec("INSERT INTO track_stats (path, title, play_count, total_play_time) VALUES ('/a', 'A', 3, 60)");
        });
    }
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"top"}, {"stats"}, {"help"}}) {
        SCOPED_TRACE(args[0]);
        auto vars = env();
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", kProgram};
        argv.insert(argv.end(), args.begin(), args.end());
        mavelin::test::ChildProcess p(argv, vars);
        EXPECT_EQ(p.wait(30000), 1);
        auto err = lines(p.err());
        ASSERT_EQ(err.size(), 1u) << p.err();
        EXPECT_EQ(err[0].rfind("Fehler: Ausgabe nicht geschrieben: ", 0), 0u) << err[0];
        EXPECT_NE(err[0].find("(os error 28)"), std::string::npos) << err[0];
    }
    // The same commands on a working output still succeed.
    EXPECT_EQ(run({"top"}).status, 0);
}

// A reader that has read what it wanted ("| head -1") and gone is no failure of the
// command, also where SIGPIPE comes ignored (a service, a runner, a script's trap): the
// listing ends there, without a word and with success. The listing is many times a pipe's
// buffer, so the reader is gone before the last of it is written.
TEST_F(CliTest, AReaderThatStopsEarlyEndsTheListingQuietly) {
    {
        auto db = stats_store();
        db->write([](sqlite::Connection& c) {
            auto st = c.prepare("INSERT INTO track_stats (path, title, artist, play_count, total_play_time) "
                                "VALUES (?1, ?2, 'Band', ?3, 60)");
            for (int i = 0; i < 5000; ++i) {
                st.reset();
                st.bind_all("/m/" + std::to_string(i) + ".flac", "Titel " + std::to_string(i) + std::string(100, 'x'),
                            5000 - i);
                st.run();
            }
        });
    }
    for (const char* signals : {"trap '' PIPE", "trap - PIPE"}) {
        SCOPED_TRACE(signals);
        std::vector<std::string> argv{
            "/bin/sh", "-c",
            std::string(signals) + "; { \"$0\" \"$@\"; echo \"status $?\" >&2; } | head -n 2", kProgram, "top",
            "5000"};
        mavelin::test::ChildProcess p(argv, env());
        EXPECT_EQ(p.wait(60000), 0);
        EXPECT_EQ(lines(p.out()), (std::vector<std::string>{
                                      own_notice(), "  1. 5000×  Band  —  Titel 0" + std::string(100, 'x')}));
        // Killed by the signal where it is not ignored (128 + 13), as any program in a pipe.
        EXPECT_EQ(lines(p.err()),
                  std::vector<std::string>{std::string_view(signals) == "trap '' PIPE" ? "status 0" : "status 141"});
    }
}

// Without a home the folder lies in the shared temporary folder, where any local user can
// make it first: such a folder, or one others may write into, is refused before anything
// in it is read or made, also its redirect file.
TEST_F(CliTest, AFolderInTheTemporaryFolderIsUsedOnlyWhenItIsThisUsersAlone) {
    const std::map<std::string, std::string> homeless{{"HOME", ""}, {"XDG_CONFIG_HOME", ""}};
    const auto shared = dir / "tmp" / "com.mavelin.v9";
    const auto elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);

    auto made = run({"stats"}, homeless);
    EXPECT_EQ(made.status, 0) << made.err;
    ASSERT_FALSE(lines(made.out).empty());
    EXPECT_EQ(lines(made.out)[0], "[Mavelin v9] Using own database dir: " + shared.string());
    struct stat st {};
    ASSERT_EQ(::lstat(shared.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::remove_all(shared);

    struct Case {
        const char* name;
        std::function<void()> make;
        std::string refusal;
    };
    const std::vector<Case> cases{
        {"writable by others",
         [&] {
             fs::create_directories(shared);
             mavelin::test::write_file(shared / "db_path_override.txt", elsewhere.string());
             fs::permissions(shared, fs::perms::all);
         },
         "Fehler: Ordner " + shared.string() + " ist auch für andere Benutzer beschreibbar"},
        {"a link", [&] { fs::create_directory_symlink(elsewhere, shared); },
         "Fehler: Ordner " + shared.string() + " ist ein Verweis, kein Ordner"},
        {"another user's",
         [&] {
             fs::create_directories(shared);
             fs::permissions(shared, fs::perms::owner_all);
             ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
         },
         "Fehler: Ordner " + shared.string() + " gehört nicht diesem Benutzer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string_view(c.name) == "another user's" && ::geteuid() != 0) continue;  // only root gives away
        fs::remove_all(shared);
        c.make();
        const auto before = entries_beneath(dir.path());
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"stats"}, {"list", "artists"}, {"report"}}) {
            SCOPED_TRACE(args[0]);
            auto r = run(args, homeless);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(lines(r.out), std::vector<std::string>{});
            auto err = lines(r.err);
            ASSERT_EQ(err.size(), 1u) << r.err;
            EXPECT_EQ(err[0].rfind(c.refusal + "; ", 0), 0u) << err[0];
        }
        EXPECT_EQ(entries_beneath(dir.path()), before);
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
    // The variable names a folder of the user's choosing: the temporary one is not looked at.
    auto chosen = run({"stats"}, {{"HOME", ""}, {"XDG_CONFIG_HOME", ""}, {"MAVELIN_DATA_DIR", elsewhere.string()}});
    EXPECT_EQ(chosen.status, 0) << chosen.err;
}

}  // namespace
}  // namespace mavelin::cli::test
