// The offline evaluation: its arithmetic in-process, the command as a child program.
#include <fmt/format.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "cli_fixture.hpp"
#include "recommendation_evaluation.hpp"
#include "support/private_network.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace mavelin::cli::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

TEST(EvaluationPieces, SeedFortyTwoDealsTheFavouritesIntoTheDocumentedFolds) {
    auto shuffled = shuffled_favourites({"a", "b", "c", "d", "e"}, 42);
    EXPECT_EQ(shuffled, (Lines{"e", "b", "d", "c", "a"}));
    EXPECT_EQ(fold_members(shuffled, 2, 0), (Lines{"e", "d", "a"}));
    EXPECT_EQ(fold_members(shuffled, 2, 1), (Lines{"b", "c"}));
    EXPECT_EQ(shuffled_favourites({"a", "b", "c", "d", "e"}, 0), shuffled_favourites({"a", "b", "c", "d", "e"}, 1));
    EXPECT_EQ(shuffled_favourites({"a"}, 42), Lines{"a"});
}

TEST(EvaluationPieces, MeasuresCountUnrankedHiddenFavouritesAsZero) {
    const std::vector<std::uint64_t> ks{1, 2, 10};
    auto r = random_recall_expectation(4, std::vector<std::uint64_t>{10});
    EXPECT_DOUBLE_EQ(r.recall_at_k[0], 1.0);
    EXPECT_NEAR(r.mrr, 0.5208333333, 1e-9);
    auto zero = random_recall_expectation(0, ks);
    EXPECT_EQ(zero.recall_at_k, (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(zero.mrr, 0.0);

    // Hidden "h1" at rank 2, "h2" never ranked: the mean over both, not the first hit's.
    auto m = fold_recall_and_mrr(Lines{"x", "h1", "y"}, {"h1", "h2"}, ks);
    EXPECT_EQ(m.recall_at_k, (std::vector<double>{0.0, 0.5, 0.5}));
    EXPECT_DOUBLE_EQ(m.mrr, 0.25);
    auto none = fold_recall_and_mrr(Lines{"x"}, {}, ks);
    EXPECT_EQ(none.mrr, 0.0);

    EvalReport empty;
    auto mean = mean_over_folds(empty, Ranking::Random, 3);
    EXPECT_EQ(mean.recall_at_k, (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(mean.mrr, 0.0);
}

TEST(EvaluationPieces, APartOfTheFavouritesReadsBetweenOneAndNinetyNinePercent) {
    const std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> cases[] = {
        {0, 0, 0},     {0, 40, 0},  {40, 40, 100}, {999, 1000, 99}, {1, 1000, 1},
        {1, 3, 33},    {2, 3, 67},  {1, 200, 1},   {199, 200, 99},  {5, 1000, 1},
    };
    for (const auto& [part, whole, shown] : cases) EXPECT_EQ(whole_percent(part, whole), shown) << part << "/" << whole;
}

// A working folder this run did not create (planted by someone else, or a link) is
// refused and left alone.
TEST(EvaluationPieces, RefusesAWorkingFolderItDidNotCreate) {
    mavelin::test::TempDir dir;
    mavelin::test::EnvGuard tmp("TMPDIR", dir.str().c_str());
    const fs::path work = dir / ("mavelin-eval-" + std::to_string(::getpid()));
    const fs::path target = dir / "target";
    fs::create_directories(target);
    for (bool as_link : {false, true}) {
        SCOPED_TRACE(as_link ? "link" : "folder");
        fs::remove_all(work);
        if (as_link)
            fs::create_directory_symlink(target, work);
        else
            fs::create_directories(work);
        auto r = run_recommendation_evaluation(dir / "stats.db", EvalOptions{});
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(work.string()), std::string::npos) << r.error();
        EXPECT_TRUE(fs::exists(work));
        EXPECT_TRUE(fs::exists(target));
    }
}

class EvalCommand : public CliTest {
protected:
    void make_store(const std::vector<std::pair<std::string, int>>& favourite_plays) {
        auto db = stats_store();
        db->locked([&](sqlite::Connection& c) {
            for (const auto& [path, plays] : favourite_plays)
                c.exec(fmt::format("INSERT INTO track_stats (path, play_count, rating) VALUES ('{}', {}, 5)", path,
                                   plays));
            c.exec("INSERT INTO track_stats (path, play_count, rating) VALUES ('/x', 10, 3), ('/y', 5, 0), "
                   "('/z', 1, 0)");
        });
    }
    fs::path db_file() const { return own_folder() / "stats.db"; }
    bool working_folder_left() const {
        for (const auto& e : fs::directory_iterator(dir / "tmp"))
            if (e.path().filename().string().rfind("mavelin-eval-", 0) == 0) return true;
        return false;
    }
};

// A source whose opening by another process waits while this test holds a write lease on
// it: the run stays at its first copy, its working folder made, until the lease is let go
// (or the system breaks it, after /proc/sys/fs/lease-break-time). The lease's holder is
// told of the waiting opening by SIGIO, which would end the test program.
class HeldSource {
public:
    explicit HeldSource(const fs::path& file) {
        mavelin::test::write_file(file, "");
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGIO, &ignore, &old_);
        fd_ = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        held_ = fd_ >= 0 && ::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0;
    }
    ~HeldSource() {
        if (fd_ >= 0) ::close(fd_);
        ::sigaction(SIGIO, &old_, nullptr);
    }
    bool held() const noexcept { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
    struct sigaction old_ {};
};

TEST_F(EvalCommand, OptionErrorsComeBeforeAnyOutput) {
    struct Case {
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        {{"--mode", "Kalt"}, "--mode: 'kalt' oder 'warm', nicht 'Kalt'"},
        {{"--folds", "x"}, "--folds: Zahl erwartet"},
        {{"--seed", "-1"}, "--seed: Zahl erwartet"},
        {{"--seed", "18446744073709551616"}, "--seed: Zahl erwartet"},
        {{"--folds"}, "--folds braucht einen Wert"},
        {{"--db", "/x", "--weights"}, "--weights braucht einen Wert"},
        {{"--weights", "Standard"}, "--gewichte: 'standard' oder 'gelernt', nicht 'Standard'"},
        {{"--folds", "+3", "--fold", "3"}, "unbekannte Option '--fold'"},
        {{"-h"}, "unbekannte Option '-h'"},
        {{"--mode", "--folds"}, "--mode: 'kalt' oder 'warm', nicht '--folds'"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"eval-recs"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
        auto r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Fehler: " + c.text + "\n");
    }
    EXPECT_FALSE(fs::exists(own_folder()));
}

TEST_F(EvalCommand, TooFewFavouritesFailAndLeaveNoWorkingFolder) {
    make_store({{"/a", 1}, {"/b", 2}, {"/c", 3}});
    auto r = run({"eval-recs"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.out), (Lines{own_notice(),
                                   "Datenbank: " + db_file().string() + " (nur gelesen, gemessen wird an Kopien)",
                                   "Modus: kalt (versteckte Titel wie nie gehört) · 5 Durchgänge · Gewichte: Standard "
                                   "· Seed 42",
                                   ""}));
    EXPECT_EQ(r.err, "Fehler: Zu wenige Lieblingstitel (4★/5★): 3 — mindestens 5 nötig.\n");
    EXPECT_FALSE(working_folder_left());

    r = run({"eval-recs", "--db", (dir / "missing.db").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Fehler: " + (dir / "missing.db").string() + ": ", 0), 0u) << r.err;
    EXPECT_FALSE(working_folder_left());
}

// The data folder given for the store (or an unset variable, an empty value) is told apart
// from a failing disk and from an empty store, and a store cut short (a copy that stopped
// part-way) is called damaged, not a copy in the temporary folder that would not open.
TEST_F(EvalCommand, ADbThatNamesAFolderOrNothingSaysSo) {
    make_store({{"/a", 1}, {"/b", 2}, {"/c", 3}, {"/d", 4}, {"/e", 20}});
    stats_store()->locked([](sqlite::Connection& c) { c.exec("PRAGMA wal_checkpoint(TRUNCATE)"); });
    const fs::path cut = dir / "stats-cut.db";
    mavelin::test::write_file(cut, mavelin::test::read_file(db_file()).substr(0, 8192));
    struct Case {
        std::string db;
        std::string err;
    } cases[] = {
        {own_folder().string(), own_folder().string() + ": Is a directory (os error 21)"},
        {"", ": No such file or directory (os error 2)"},
        {cut.string(), "Kopie anlegen: database disk image is malformed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.db);
        auto r = run({"eval-recs", "--db", c.db});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Fehler: " + c.err + "\n");
        EXPECT_EQ(lines(r.out).size(), 3u) << r.out;
        EXPECT_FALSE(working_folder_left());
    }
}

TEST_F(EvalCommand, BaselinesOverTwoFoldsInBothModesAndTheSourceStaysUnchanged) {
    make_store({{"/a", 1}, {"/b", 2}, {"/c", 3}, {"/d", 4}, {"/e", 20}});
    const std::string before = mavelin::test::read_file(db_file());
    struct Case {
        std::vector<std::string> options;
        std::string mode_line;
        std::string most_played;
    } cases[] = {
        {{"--folds", "0"},
         "Modus: kalt (versteckte Titel wie nie gehört) · 0 Durchgänge · Gewichte: Standard · Seed 42",
         "Meistgespielt zuerst        100.0%      100.0%      100.0%   0.2153"},
        {{"--folds", "1"},
         "Modus: kalt (versteckte Titel wie nie gehört) · 1 Durchgang · Gewichte: Standard · Seed 42",
         "Meistgespielt zuerst        100.0%      100.0%      100.0%   0.2153"},
        {{"--mode", "warm", "--folds", "2", "--weights", "learned", "--seed", "42"},
         "Modus: warm (nur Sterne versteckt) · 2 Durchgänge · Gewichte: gelernt (verfälscht nach oben!) · Seed 42",
         "Meistgespielt zuerst        100.0%      100.0%      100.0%   0.3875"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode_line);
        std::vector<std::string> args{"eval-recs", "--db", db_file().string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        auto l = lines(r.out);
        ASSERT_EQ(l.size(), 15u) << r.out;
        EXPECT_EQ(l[0], "Datenbank: " + db_file().string() + " (nur gelesen, gemessen wird an Kopien)");
        EXPECT_EQ(l[1], c.mode_line);
        EXPECT_EQ(l[2], "");
        EXPECT_EQ(l[3], "5 Lieblingstitel (4★/5★) · 8 Titel in der Statistik · 0 mit Audio-Merkmalen");
        EXPECT_EQ(l[4], "");
        EXPECT_EQ(l[5], std::string(23, ' ') + "Recall@10   Recall@50   Recall@200    MRR");
        EXPECT_EQ(l[6].substr(0, 23), "Empfehlungen           ");
        EXPECT_EQ(l[6].size(), l[7].size());
        EXPECT_EQ(l[7], c.most_played);
        EXPECT_EQ(l[8], "Zufall (Erwartung)          100.0%      100.0%      100.0%   0.4325");
        EXPECT_EQ(l[9], "");
        EXPECT_EQ(l[10].rfind("Von 5 versteckten Lieblingstiteln lieferte die Engine ", 0), 0u) << l[10];
        EXPECT_EQ(l[11], "Der Rest fällt aus ihrem Kandidatenpool (Top-2000 nach Wiedergaben, ohne Audio-Merkmale "
                         "nicht sichtbar).");
        EXPECT_EQ(l[12], "");
        EXPECT_EQ(l[14], "Die Engine ist nur dann gut, wenn sie deutlich über „Zufall“ und „Meistgespielt“ liegt.");
        EXPECT_FALSE(working_folder_left());
    }
    EXPECT_EQ(mavelin::test::read_file(db_file()), before);
}

// Rows an upgrade or another player left with a NULL rating or play count, or a rating on a
// scale of its own, are tracks of the statistics all the same: unrated, unplayed, or a
// favourite at the top of the scale. One of them failed the run, or was left out of the
// counts and of the most-played baseline.
TEST_F(EvalCommand, RowsWithANullRatingOrPlayCountAreMeasuredAsUnratedOrUnplayed) {
    make_store({{"/a", 1}, {"/b", 2}, {"/c", 3}, {"/d", 4}});
    stats_store()->locked([](sqlite::Connection& c) {
        c.exec("INSERT INTO track_stats (path, play_count, rating) VALUES ('/n', 7, NULL), ('/u', NULL, 5), "
               "('/t', 6, 300)");
    });
    auto r = run({"eval-recs", "--db", db_file().string(), "--folds", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto l = lines(r.out);
    ASSERT_GT(l.size(), 3u) << r.out;
    EXPECT_EQ(l[3], "6 Lieblingstitel (4★/5★) · 10 Titel in der Statistik · 0 mit Audio-Merkmalen");
}

// A temporary folder in memory with room for the store's copy and one fold's (not for a
// fold's copy each of several folds at once) still measures every fold; one without room
// for a fold's copy says that the disk is full, not that it failed.
TEST_F(EvalCommand, ATemporaryFolderInMemoryOfLimitedSize) {
    MAVELIN_IN_PRIVATE_NETWORK();
    make_store({{"/a", 1}, {"/b", 2}, {"/c", 3}, {"/d", 4}, {"/e", 20}, {"/f", 5}});
    stats_store()->locked([](sqlite::Connection& c) {
        for (int i = 0; i < 8; ++i)
            c.exec("INSERT INTO metadata_changes (ts, op, path, old_value) VALUES (0, 'edit', '/a', "
                   "hex(randomblob(262144)))");
    });
    sqlite::Connection::open(db_file().string(), {.pragmas = false}).exec("PRAGMA wal_checkpoint(TRUNCATE); VACUUM");
    const auto store = fs::file_size(db_file());
    const fs::path tmp = dir / "tmp";
    fs::create_directories(tmp);
    struct Case {
        std::uintmax_t room_in_halves;  // of the store's size
        int status;
        std::string err;
    } cases[] = {
        {7, 0, ""},
        {3, 1, "Fehler: Kopie anlegen: No space left on device (os error 28)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.room_in_halves);
        ASSERT_EQ(::mount("tmpfs", tmp.c_str(), "tmpfs", 0, fmt::format("size={}", store * c.room_in_halves / 2).c_str()),
                  0)
            << std::strerror(errno);
        auto r = run({"eval-recs", "--db", db_file().string(), "--folds", "3"});
        const bool left = working_folder_left();
        ASSERT_EQ(::umount(tmp.c_str()), 0) << std::strerror(errno);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
        auto l = lines(r.out);
        if (c.status == 0) {
            ASSERT_GE(l.size(), 11u) << r.out;
            EXPECT_EQ(l[10].rfind("Von 6 versteckten Lieblingstiteln", 0), 0u) << l[10];
        }
        EXPECT_FALSE(left);
    }
}

// The desktop program may hold the store open meanwhile, with recent changes still in its
// write-ahead log: the evaluation measures them all the same.
TEST_F(EvalCommand, MeasuresAStoreThatIsOpenElsewhere) {
    auto db = stats_store();
    db->locked([&](sqlite::Connection& c) {
        for (const char* path : {"/a", "/b", "/c", "/d", "/e"})
            c.exec(fmt::format("INSERT INTO track_stats (path, play_count, rating) VALUES ('{}', 3, 4)", path));
    });
    ASSERT_TRUE(fs::exists(own_folder() / "stats.db-wal"));
    auto r = run({"eval-recs", "--folds", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto l = lines(r.out);
    ASSERT_GE(l.size(), 5u) << r.out;
    EXPECT_EQ(l[4], "5 Lieblingstitel (4★/5★) · 5 Titel in der Statistik · 0 mit Audio-Merkmalen");
    EXPECT_FALSE(working_folder_left());
}

// A hiding that fails part-way, after earlier statements changed the fold's copy, ends the
// run with the store's text and leaves nothing behind; the warm mode never reaches that
// statement.
TEST_F(EvalCommand, AFailedHidingEndsTheRunAndLeavesNoWorkingFolder) {
    make_store({{"/a", 1}, {"/b", 2}, {"/c", 3}, {"/d", 4}, {"/e", 20}});
    stats_store()->locked([&](sqlite::Connection& c) {
        for (const char* path : {"/a", "/b", "/c", "/d", "/e"})
            c.exec(fmt::format("INSERT INTO playback_events (path, event_type, event_time, track_position) "
                               "VALUES ('{}', 'pause', '2026-01-01T00:00:00+00:00', 1.0)",
                               path));
        c.exec("CREATE TRIGGER keep_events BEFORE DELETE ON playback_events BEGIN SELECT RAISE(ABORT, "
               "'Ereignisse gesperrt'); END");
    });
    const std::string before = mavelin::test::read_file(db_file());
    struct Case {
        std::string mode;
        int status;
        std::string err;
    } cases[] = {{"kalt", 1, "Fehler: Ereignisse gesperrt\n"}, {"warm", 0, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        auto r = run({"eval-recs", "--db", db_file().string(), "--folds", "2", "--mode", c.mode});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        if (c.status != 0) {
            EXPECT_EQ(lines(r.out).size(), 3u) << r.out;
        }
        EXPECT_FALSE(working_folder_left());
    }
    EXPECT_EQ(mavelin::test::read_file(db_file()), before);
}

// Ctrl+C, a kill or a closing terminal part-way through a run removes the copies of the
// listening data it made; the run still ends by that signal, so a script sees it was cut
// off. The source here is held, which holds the run at its first copy.
TEST_F(EvalCommand, AStopSignalDuringTheRunLeavesNoWorkingFolder) {
    const fs::path source = dir / "stats-held.db";
    HeldSource held(source);
    ASSERT_TRUE(held.held()) << std::strerror(errno);
    fs::create_directories(dir / "tmp");
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        std::vector<std::string> argv{kProgram, "eval-recs", "--db", source.string()};
        mavelin::test::ChildProcess p(argv, env());
        ASSERT_TRUE(p.read_line());  // "Datenbank: …"
        ASSERT_TRUE(p.read_line());  // "Modus: …"
        ASSERT_TRUE(mavelin::test::wait_until([&] { return working_folder_left(); }));
        p.signal(sig);
        EXPECT_EQ(p.wait(20000), 128 + sig);
        EXPECT_FALSE(working_folder_left());
    }
    // A run its caller has ignore Ctrl+C (a background job) keeps ignoring it.
    std::vector<std::string> argv{"/bin/sh", "-c", "trap '' INT; exec \"$0\" \"$@\"", kProgram, "eval-recs", "--db",
                                  source.string()};
    mavelin::test::ChildProcess p(argv, env());
    ASSERT_TRUE(p.read_line());
    ASSERT_TRUE(mavelin::test::wait_until([&] { return working_folder_left(); }));
    p.signal(SIGINT);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(20000), 128 + SIGTERM);
    EXPECT_FALSE(working_folder_left());
}

// A run killed outright cannot take its folder (copies of the whole store) along; the next
// run does, and leaves the folder of a number a running process holds.
TEST_F(EvalCommand, TheNextRunTakesAwayTheFolderOfOneKilledOutright) {
    const fs::path source = dir / "stats-held.db";
    HeldSource held(source);
    ASSERT_TRUE(held.held()) << std::strerror(errno);
    fs::create_directories(dir / "tmp");
    const fs::path running = dir / "tmp" / "mavelin-eval-1";
    fs::create_directories(running);
    std::vector<std::string> argv{kProgram, "eval-recs", "--db", source.string()};
    fs::path killed;
    {
        mavelin::test::ChildProcess p(argv, env());
        killed = dir / "tmp" / ("mavelin-eval-" + std::to_string(p.pid()));
        ASSERT_TRUE(mavelin::test::wait_until([&] { return fs::exists(killed); }));
        p.signal(SIGKILL);
        EXPECT_EQ(p.wait(20000), 128 + SIGKILL);
    }
    ASSERT_TRUE(fs::exists(killed));
    mavelin::test::ChildProcess next(argv, env());
    const fs::path own = dir / "tmp" / ("mavelin-eval-" + std::to_string(next.pid()));
    ASSERT_TRUE(mavelin::test::wait_until([&] { return fs::exists(own); }));
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_TRUE(fs::exists(running));
    next.signal(SIGTERM);
    EXPECT_EQ(next.wait(20000), 128 + SIGTERM);
}

// A pipe, a device or a socket named as the store is refused at once, as the other commands
// refuse one under the store's own name, instead of a run that waits for good for a writer.
TEST_F(EvalCommand, ADbThatIsAPipeIsRefusedAtOnce) {
    const fs::path source = dir / "stats-pipe.db";
    ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
    fs::create_directories(dir / "tmp");
    std::vector<std::string> argv{kProgram, "eval-recs", "--db", source.string()};
    mavelin::test::ChildProcess p(argv, env());
    ASSERT_EQ(p.wait(20000), 1);
    auto r = run({"eval-recs", "--db", source.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Fehler: " + source.string() + " ist keine Datei und bleibt unverändert\n");
    EXPECT_EQ(lines(r.out).size(), 3u) << r.out;
    EXPECT_FALSE(working_folder_left());
    EXPECT_EQ(fs::symlink_status(source).type(), fs::file_type::fifo);
}

}  // namespace
}  // namespace mavelin::cli::test
