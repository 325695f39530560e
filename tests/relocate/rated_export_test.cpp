#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <pthread.h>

#include <algorithm>
#include <thread>
#include <map>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "library/library_database.hpp"
#include "relocate/rated_export.hpp"
#include "stats/audio_hash.hpp"
#include "stats/stats_fixture.hpp"
#include "support/child_process.hpp"
#include "support/test_app.hpp"
#include "support/wait_until.hpp"

using namespace mavelin;
using namespace mavelin::stats::test;
namespace fs = std::filesystem;

namespace {

struct Export : StoreApp {
    std::shared_ptr<library::LibraryDatabase> library = library::open_library_db(dir / "lib");
    Export() { app.state().manage(library); }
    std::string file(const std::string& rel, const std::string& content) {
        auto p = dir / "music" / rel;
        fs::create_directories(p.parent_path());
        mavelin::test::write_file(p, content);
        return p.string();
    }
    mavelin::test::Answer run(json args) {
        if (!args.contains("targetFolder")) args["targetFolder"] = (dir / "stick").string();
        return mavelin::test::invoke(app, "export_rated_tracks_to_folder", args);
    }
};

std::string audio_bytes(char fill) { return std::string(8192, fill); }

}  // namespace

TEST(RatedExport, CopiesOnceAndARerunCopiesNothing) {
    Export e;
    auto a = e.file("A/01 Intro.mp3", audio_bytes('a'));
    auto b = e.file("B/01 Intro.mp3", audio_bytes('b'));   // another recording, same name
    auto copy = e.file("C/01 Intro.mp3", audio_bytes('a'));  // a copy of a
    auto s = e.file("song.flac", audio_bytes('s'));
    add_track(*e.db, a, 1, 5, ", last_played", ", '2024-01-01T00:00:00+00:00'");
    add_track(*e.db, copy, 1, 5, ", last_played", ", '2025-01-01T00:00:00+00:00'");
    add_track(*e.db, b, 1, 3);
    add_track(*e.db, s, 2, 3);
    add_track(*e.db, "http://radio/stream", 1, 5);
    add_track(*e.db, "/gone/x.mp3", 1, 4, ", title, artist", ", 'T', 'Ar'");
    add_track(*e.db, "/gone/y.mp3", 1, 4, ", title", ", 'T'");

    auto r = e.run({{"organizeByRating", false}});
    ASSERT_TRUE(r.ok) << r.text;
    auto v = r.value();
    EXPECT_EQ(v.dump(),
              json({{"total", 3}, {"newly_copied", 3}, {"pre_existing", 0}, {"relinked", 0},
                    {"missing", {"Ar — T", "/gone/y.mp3"}}, {"missing_count", 2}, {"suggested", 0}})
                  .dump());
    auto stick = e.dir / "stick";
    // The copy played last stands for its recording; the other recording gets a free name.
    EXPECT_TRUE(fs::exists(stick / "01 Intro.mp3"));
    EXPECT_TRUE(fs::exists(stick / "01 Intro (2).mp3"));
    EXPECT_TRUE(mavelin::test::read_file(stick / "01 Intro.mp3") == audio_bytes('a'));
    EXPECT_TRUE(mavelin::test::read_file(stick / "01 Intro (2).mp3") == audio_bytes('b'));

    // The other copy is played later now: the names stay, and a rerun copies nothing.
    exec(*e.db, "UPDATE track_stats SET last_played = '2026-01-01T00:00:00+00:00' WHERE path = " +
                    sqlite::quote_literal(a));
    auto again = e.run({{"organizeByRating", false}}).value();
    EXPECT_EQ(again["total"], 3);
    EXPECT_EQ(again["newly_copied"], 0);
    EXPECT_EQ(again["pre_existing"], 3);
}

TEST(RatedExport, RatingFoldersExactRatingAndErrors) {
    Export e;
    auto s = e.file("song.flac", audio_bytes('s'));
    auto t = e.file("other.mp3", audio_bytes('t'));
    add_track(*e.db, s, 1, 3);
    add_track(*e.db, t, 1, 5);
    auto r = e.run({{"organizeByRating", true}, {"exactRating", 3}}).value();
    EXPECT_EQ(r["total"], 1);
    EXPECT_TRUE(fs::exists(e.dir / "stick" / "3 Sterne" / "song.flac"));
    EXPECT_FALSE(fs::exists(e.dir / "stick" / "5 Sterne"));

    EXPECT_EQ(e.run({{"organizeByRating", true}, {"exactRating", 2}}).error(), "Keine bewerteten Tracks gefunden.");
    EXPECT_EQ(e.run({{"organizeByRating", true}, {"targetFolder", "stick"}}).error(),
              "Ungültiges Exportziel: „stick“ — bitte einen Ordner bzw. eine Datei auswählen.");
    EXPECT_EQ(e.run({{"organizeByRating", true}, {"exactRating", 256}}).error().rfind("invalid args `exactRating`", 0),
              0u);
    mavelin::test::write_file(e.dir / "afile", "x");
    EXPECT_EQ(e.run({{"organizeByRating", false}, {"targetFolder", (e.dir / "afile").string()}}).error().rfind(
                  "Failed to create folder: ", 0),
              0u);
}

namespace {

// Writes past `bytes` fail with EFBIG for as long as it lives, as on a stick that is full.
struct FileSizeLimit {
    rlimit before{};
    void (*old_handler)(int) = nullptr;
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &before);
        old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lower = before;
        lower.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lower), 0);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, old_handler);
    }
};

}  // namespace

// A copy cut short must not stay under the destination name: the next export takes any
// file there for one it copied, and the stick would keep the broken half for good.
TEST(RatedExport, ACopyThatFailsHalfwayLeavesNoFileBehind) {
    Export e;
    const std::string big(3u << 20, 'm');
    auto song = e.file("song.flac", big);
    add_track(*e.db, song, 1, 5);
    const auto dest = e.dir / "stick" / "song.flac";
    {
        FileSizeLimit full(1u << 20);
        auto r = e.run({{"organizeByRating", false}});
        EXPECT_EQ(r.error().rfind("Failed to copy " + song + ": ", 0), 0u) << r.text;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest)));

    auto again = e.run({{"organizeByRating", false}});
    ASSERT_TRUE(again.ok) << again.text;
    EXPECT_EQ(again.value()["newly_copied"], 1);
    EXPECT_TRUE(mavelin::test::read_file(dest) == big);
}

// The program killed in the middle of a copy (here by the size limit's own signal, as a
// crash or a pulled plug would end it) must not leave the half under the track's name
// either: no later export could tell it from a whole copy.
TEST(RatedExport, AnExportKilledMidCopyLeavesTheNameFreeForTheNextOne) {
    Export e;
    const std::string big(3u << 20, 'k');
    auto song = e.file("song.flac", big);
    add_track(*e.db, song, 1, 5);
    const auto stick = e.dir / "stick";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_DFL);
        rlimit lower{};
        ::getrlimit(RLIMIT_FSIZE, &lower);
        lower.rlim_cur = 1u << 20;
        ::setrlimit(RLIMIT_FSIZE, &lower);
        (void)relocate::export_rated_tracks(*e.db, *e.library, e.app, e.dir / "program-data", stick.string(),
                                            std::nullopt, false);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    EXPECT_FALSE(fs::exists(fs::symlink_status(stick / "song.flac")));

    auto again = e.run({{"organizeByRating", false}});
    ASSERT_TRUE(again.ok) << again.text;
    EXPECT_EQ(again.value()["newly_copied"], 1);
    EXPECT_EQ(again.value()["pre_existing"], 0);
    EXPECT_TRUE(mavelin::test::read_file(stick / "song.flac") == big);
}

namespace {

// The hidden files in `folder`, by name with their inode.
std::map<std::string, ino_t> hidden_files(const fs::path& folder) {
    std::map<std::string, ino_t> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        struct stat st {};
        if (name.front() == '.' && ::lstat(entry.path().c_str(), &st) == 0) out.emplace(name, st.st_ino);
    }
    return out;
}

}  // namespace

// A second export into the folder while the first is still copying (the panel closed and
// opened again) must leave the first one's half alone and land its own copy whole; what the
// first leaves when it never finishes is cleared by the next export.
TEST(RatedExport, ASecondExportBesideARunningOneLeavesItsCopyAlone) {
    Export e;
    const std::string big(3u << 20, 'c');
    auto song = e.file("song.flac", big);
    add_track(*e.db, song, 1, 5);
    const auto stick = e.dir / "stick";
    const pid_t first = ::fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        // Stops itself with 1 MiB of its copy written, holding its part file.
        std::signal(SIGXFSZ, [](int) { ::raise(SIGSTOP); });
        rlimit lower{};
        ::getrlimit(RLIMIT_FSIZE, &lower);
        lower.rlim_cur = 1u << 20;
        ::setrlimit(RLIMIT_FSIZE, &lower);
        (void)relocate::export_rated_tracks(*e.db, *e.library, e.app, e.dir / "program-data", stick.string(),
                                            std::nullopt, false);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, WUNTRACED), first);
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    const auto halves = hidden_files(stick);
    EXPECT_EQ(halves.size(), 1u);
    EXPECT_FALSE(fs::exists(stick / "song.flac"));

    auto second = e.run({{"organizeByRating", false}});
    EXPECT_TRUE(second.ok) << second.text;
    if (second.ok) {
        EXPECT_EQ(second.value()["newly_copied"], 1);
    }
    EXPECT_TRUE(mavelin::test::read_file(stick / "song.flac") == big);
    EXPECT_EQ(hidden_files(stick), halves);

    ::kill(first, SIGKILL);
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    fs::remove(stick / "song.flac");
    auto third = e.run({{"organizeByRating", false}});
    ASSERT_TRUE(third.ok) << third.text;
    EXPECT_EQ(third.value()["newly_copied"], 1);
    EXPECT_TRUE(mavelin::test::read_file(stick / "song.flac") == big);
    EXPECT_TRUE(hidden_files(stick).empty());
}

// The name taken by another export's finished copy while this one was still copying: the
// file there stays, counts as there, and this export's half goes.
TEST(RatedExport, ANameTakenWhileCopyingCountsAsThere) {
    Export e;
    auto song = e.file("song.flac", audio_bytes('s'));
    add_track(*e.db, song, 1, 5);
    const auto stick = e.dir / "stick";
    fs::create_directories(stick);
    // A lease on the track's file holds the export at its opening and tells us so.
    sigset_t lease_break;
    sigemptyset(&lease_break);
    sigaddset(&lease_break, SIGIO);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &lease_break, nullptr), 0);
    const int held = ::open(song.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    if (::fcntl(held, F_SETLEASE, F_WRLCK) != 0) {
        ::close(held);
        ::pthread_sigmask(SIG_UNBLOCK, &lease_break, nullptr);
        GTEST_SKIP() << "no file leases here";
    }
    // To this thread alone, which waits for it: to any other it would end the program.
    f_owner_ex me{F_OWNER_TID, static_cast<pid_t>(::gettid())};
    ASSERT_EQ(::fcntl(held, F_SETOWN_EX, &me), 0);
    std::optional<Result<relocate::RatedExportResult>> answer;
    std::thread exporting([&] {
        answer.emplace(relocate::export_rated_tracks(*e.db, *e.library, e.app, e.dir / "program-data",
                                                     stick.string(), std::nullopt, false));
    });
    timespec limit{30, 0};
    const int got = ::sigtimedwait(&lease_break, nullptr, &limit);
    EXPECT_EQ(got, SIGIO);
    mavelin::test::write_file(stick / "song.flac", "another export's copy");
    ::fcntl(held, F_SETLEASE, F_UNLCK);
    ::close(held);
    exporting.join();
    ::pthread_sigmask(SIG_UNBLOCK, &lease_break, nullptr);
    ASSERT_TRUE(*answer) << answer->error();
    EXPECT_EQ(answer->value().total, 1u);
    EXPECT_EQ(answer->value().newly_copied, 0u);
    EXPECT_EQ(mavelin::test::read_file(stick / "song.flac"), "another export's copy");
    EXPECT_TRUE(hidden_files(stick).empty());
}

// Recordings that share a file name keep the names they were given on the stick when
// another one is rated later, whatever its path: a name already holding one recording is
// never taken to stand for a different one.
TEST(RatedExport, ANewlyRatedRecordingOfAnExportedNameIsCopiedToo) {
    Export e;
    const auto a = e.file("A/01 Intro.mp3", audio_bytes('a')), b = e.file("B/01 Intro.mp3", audio_bytes('b')),
               c = e.file("C/01 Intro.mp3", audio_bytes('c'));
    for (const auto& p : {a, b, c}) add_track(*e.db, p, 1, 0);
    auto rate = [&](const std::string& path, int rating) {
        exec(*e.db, "UPDATE track_stats SET rating = " + std::to_string(rating) + " WHERE path = " +
                        sqlite::quote_literal(path));
    };
    for (bool by_rating : {false, true}) {
        SCOPED_TRACE(by_rating);
        const fs::path stick = e.dir / (by_rating ? "stick2" : "stick");
        const fs::path folder = by_rating ? stick / "5 Sterne" : stick;
        auto run = [&] { return e.run({{"organizeByRating", by_rating}, {"targetFolder", stick.string()}}).value(); };
        rate(b, 5);
        EXPECT_EQ(run()["newly_copied"], 1);
        rate(a, 5);  // its path sorts before the one exported
        auto r = run();
        EXPECT_EQ(r["total"], 2);
        EXPECT_EQ(r["newly_copied"], 1);
        EXPECT_TRUE(mavelin::test::read_file(folder / "01 Intro.mp3") == audio_bytes('b'));
        EXPECT_TRUE(mavelin::test::read_file(folder / "01 Intro (2).mp3") == audio_bytes('a'));
        EXPECT_EQ(run()["newly_copied"], 0);
        // A name holding a file of a recording no longer selected stays that file's.
        rate(b, 0);
        rate(c, 5);
        r = run();
        EXPECT_EQ(r["newly_copied"], 1);
        EXPECT_TRUE(mavelin::test::read_file(folder / "01 Intro.mp3") == audio_bytes('b'));
        EXPECT_TRUE(mavelin::test::read_file(folder / "01 Intro (2).mp3") == audio_bytes('a'));
        EXPECT_TRUE(mavelin::test::read_file(folder / "01 Intro (3).mp3") == audio_bytes('c'));
        for (const auto& p : {a, b, c}) rate(p, 0);
    }
    // Files too short for an audio hash are told apart by their bytes.
    add_track(*e.db, e.file("D/tiny.mp3", "d"), 1, 4);
    add_track(*e.db, e.file("E/tiny.mp3", "e"), 1, 4);
    const auto tiny = e.dir / "stick3";
    auto run = [&] { return e.run({{"organizeByRating", false}, {"targetFolder", tiny.string()}}).value(); };
    EXPECT_EQ(run()["newly_copied"], 2);
    EXPECT_EQ(run()["newly_copied"], 0);
    EXPECT_EQ(mavelin::test::read_file(tiny / "tiny.mp3") + mavelin::test::read_file(tiny / "tiny (2).mp3"), "de");
}

// A rated row may name a folder (a ratings file may list one: its metadata reads as for a
// file) or another entry that is not a file. There is nothing to copy from it, and it must
// not stop the files of every other rated track from reaching the stick.
TEST(RatedExport, ARatedFolderIsMissingAndTheOtherFilesAreCopied) {
    Export e;
    auto s = e.file("song.flac", audio_bytes('s'));
    const auto album = e.dir / "music" / "Album";
    fs::create_directories(album);
    const auto pipe = e.dir / "music" / "pipe.mp3";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    add_track(*e.db, album.string(), 9, 5);
    add_track(*e.db, pipe.string(), 8, 4);
    add_track(*e.db, s, 1, 3);
    for (bool organize : {false, true}) {
        SCOPED_TRACE(organize);
        auto r = e.run({{"organizeByRating", organize}, {"targetFolder", (e.dir / (organize ? "by" : "flat")).string()}});
        ASSERT_TRUE(r.ok) << r.error();
        EXPECT_EQ(r.value()["total"], 1);
        EXPECT_EQ(r.value()["newly_copied"], 1);
        EXPECT_EQ(r.value()["missing_count"], 2);
        EXPECT_EQ(r.value()["missing"], json::array({album.string(), pipe.string()}));
    }
    EXPECT_TRUE(mavelin::test::read_file(e.dir / "flat" / "song.flac") == audio_bytes('s'));
    EXPECT_TRUE(fs::exists(e.dir / "by" / "3 Sterne" / "song.flac"));
    EXPECT_FALSE(fs::exists(e.dir / "flat" / "Album"));
}

// Two recordings under one name near the longest a folder entry may have: the second one's
// numbered name must fit too, or its copy would end the whole export.
TEST(RatedExport, TheNumberedNameOfALongNameFitsInAFolderEntry) {
    Export e;
    std::string stem;
    for (int i = 0; i < 83; ++i) stem += "\xe6\x9b\xb2";  // 曲, three bytes each
    const std::string name = stem + ".mp3";
    ASSERT_EQ(name.size(), 253u);
    add_track(*e.db, e.file("A/" + name, audio_bytes('a')), 1, 5);
    add_track(*e.db, e.file("B/" + name, audio_bytes('b')), 1, 4);
    add_track(*e.db, e.file("song.flac", audio_bytes('s')), 1, 3);

    auto r = e.run({{"organizeByRating", false}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value()["newly_copied"], 3);
    std::string contents;
    for (const auto& entry : fs::directory_iterator(e.dir / "stick")) {
        const auto got = entry.path().filename().string();
        EXPECT_LE(got.size(), 255u) << got;
        if (got != "song.flac") contents += mavelin::test::read_file(entry.path()).substr(0, 1);
        if (got != name && got != "song.flac") {
            EXPECT_TRUE(got.ends_with(" (2).mp3")) << got;
        }
    }
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, "ab");
    // A rerun finds both under the same names and copies nothing.
    EXPECT_EQ(e.run({{"organizeByRating", false}}).value()["newly_copied"], 0);
}

// Sticks and cards are mostly FAT or exFAT, which refuse the characters Windows forbids in
// names: a track whose file name holds one must reach the stick under a name they take,
// never end the export, and never take the place of a track already named so.
TEST(RatedExport, NamesAStickRefusesAreWrittenWithUnderscores) {
    Export e;
    struct Case {
        const char* source;
        const char* written;
    };
    const std::vector<Case> cases = {
        {"Why?.mp3", "Why_.mp3"},          {"Track 01: Intro.flac", "Track 01_ Intro.flac"},
        {"AC\\DC - T.N.T.mp3", "AC_DC - T.N.T.mp3"}, {"\"Live\" <Berlin> *|.ogg", "_Live_ _Berlin_ __.ogg"},
        {"a?b.m4a", "a_b.m4a"},
    };
    char fill = 'a';
    for (const auto& c : cases) add_track(*e.db, e.file(c.source, audio_bytes(fill++)), 1, 5);
    // A track whose own name is one of those written: both go, neither hides the other.
    add_track(*e.db, e.file("other/a_b.m4a", audio_bytes('z')), 1, 4);

    auto r = e.run({{"organizeByRating", false}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value()["newly_copied"], cases.size() + 1);
    const auto stick = e.dir / "stick";
    fill = 'a';
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_FALSE(fs::exists(stick / c.source));
        if (std::string(c.source) != "a?b.m4a") {
            EXPECT_TRUE(mavelin::test::read_file(stick / c.written) == audio_bytes(fill));
        }
        ++fill;
    }
    EXPECT_EQ(mavelin::test::read_file(stick / "a_b.m4a").substr(0, 1) +
                  mavelin::test::read_file(stick / "a_b (2).m4a").substr(0, 1),
              "ez");
    EXPECT_EQ(e.run({{"organizeByRating", false}}).value()["newly_copied"], 0);
}

namespace {

// A FAT file system in an image file, mounted in user space below `at` as long as it lives,
// as a memory stick is. mounted() is false where FUSE or the tools are missing.
struct FatStick {
    fs::path at;
    std::optional<mavelin::test::ChildProcess> fuse;
    explicit FatStick(const fs::path& dir) : at(dir / "fat") {
        const auto image = dir / "fat.img";
        if (!fs::exists("/dev/fuse")) return;
        fs::create_directories(at);
        mavelin::test::write_file(image, "");
        fs::resize_file(image, 8u << 20);
        try {
            mavelin::test::ChildProcess mkfs({"mkfs.fat", image.string()});
            if (mkfs.wait() != 0) return;
            fuse.emplace(std::vector<std::string>{"fusefat", "-f", "-o", "rw+", image.string(), at.string()});
        } catch (const std::runtime_error&) {
            return;
        }
        mavelin::test::wait_until([&] { return mounted() || fuse->wait(0).has_value(); });
    }
    bool mounted() const {
        struct stat a {}, b {};
        return ::stat(at.c_str(), &a) == 0 && ::stat(at.parent_path().c_str(), &b) == 0 && a.st_dev != b.st_dev;
    }
    ~FatStick() {
        if (!fuse) return;
        try {
            mavelin::test::ChildProcess({"fusermount", "-u", at.string()}).wait();
        } catch (const std::runtime_error&) {
        }
        fuse->wait();
    }
};

}  // namespace

// FAT and exFAT, as most sticks and cards are formatted, hold no permission bits and
// refuse to have them set: the copies must reach such a stick all the same.
TEST(RatedExport, ExportsToAFatStick) {
    Export e;
    FatStick stick(e.dir.path());
    if (!stick.mounted()) GTEST_SKIP() << "no FAT file system in user space here";
    add_track(*e.db, e.file("song.flac", audio_bytes('s')), 1, 5);
    add_track(*e.db, e.file("other.mp3", audio_bytes('o')), 1, 4);
    // And names FAT refuses outright: a character Windows forbids, and a tab or line break
    // as a tag copied into a file name leaves there.
    add_track(*e.db, e.file("Why?.mp3", audio_bytes('w')), 1, 4);
    add_track(*e.db, e.file("Side A\tIntro.mp3", audio_bytes('t')), 1, 4);
    add_track(*e.db, e.file("Live\nBerlin.mp3", audio_bytes('n')), 1, 4);
    for (bool organize : {false, true}) {
        SCOPED_TRACE(organize);
        auto r = e.run({{"organizeByRating", organize}, {"targetFolder", stick.at.string()}});
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(r.value()["newly_copied"], 5);
    }
    EXPECT_TRUE(mavelin::test::read_file(stick.at / "song.flac") == audio_bytes('s'));
    EXPECT_TRUE(mavelin::test::read_file(stick.at / "4 Sterne" / "Why_.mp3") == audio_bytes('w'));
    EXPECT_TRUE(mavelin::test::read_file(stick.at / "4 Sterne" / "Side A_Intro.mp3") == audio_bytes('t'));
    EXPECT_TRUE(mavelin::test::read_file(stick.at / "4 Sterne" / "Live_Berlin.mp3") == audio_bytes('n'));
    EXPECT_TRUE(mavelin::test::read_file(stick.at / "4 Sterne" / "other.mp3") == audio_bytes('o'));
    EXPECT_EQ(e.run({{"organizeByRating", true}, {"targetFolder", stick.at.string()}}).value()["newly_copied"], 0);
}

// FAT and exFAT take no notice of case in names: two recordings named "Intro.mp3" and
// "intro.mp3" must both reach such a stick, not the second be taken for the first.
TEST(RatedExport, NamesDifferingOnlyInCaseAreTwoFilesOnAFatStick) {
    Export e;
    FatStick stick(e.dir.path());
    if (!stick.mounted()) GTEST_SKIP() << "no FAT file system in user space here";
    const auto a = e.file("A/Intro.mp3", audio_bytes('a')), b = e.file("B/intro.mp3", audio_bytes('b'));
    add_track(*e.db, a, 1, 5);
    add_track(*e.db, b, 1, 4);
    auto r = e.run({{"organizeByRating", false}, {"targetFolder", stick.at.string()}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value()["newly_copied"], 2);
    std::string contents;
    for (const auto& entry : fs::directory_iterator(stick.at))
        contents += mavelin::test::read_file(entry.path()).substr(0, 1);
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, "ab");
    // Rated the other way round, the names stay those of the first run.
    exec(*e.db, "UPDATE track_stats SET rating = 3 WHERE path = " + sqlite::quote_literal(a));
    EXPECT_EQ(e.run({{"organizeByRating", false}, {"targetFolder", stick.at.string()}}).value()["newly_copied"], 0);
    // On a file system that keeps case apart, the same: no copy taken for another.
    const auto plain = e.dir / "plain";
    EXPECT_EQ(e.run({{"organizeByRating", false}, {"targetFolder", plain.string()}}).value()["newly_copied"], 2);
    exec(*e.db, "UPDATE track_stats SET rating = 5 WHERE path = " + sqlite::quote_literal(a));
    EXPECT_EQ(e.run({{"organizeByRating", false}, {"targetFolder", plain.string()}}).value()["newly_copied"], 0);
}

// A rated file that moved within the library is copied from where it is now, once; one
// that only a file of the same name might be is left for the user to review.
TEST(RatedExport, AMovedFileIsExportedFromItsNewPlace) {
    Export e;
    std::string bytes(20000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    const auto moved = e.file("New/Song.mp3", bytes);
    const auto hash = *stats::compute_audio_hash(moved);
    const auto old_path = (e.dir / "music" / "Old" / "Song.mp3").string();
    add_track(*e.db, old_path, 3, 5, ", audio_hash, duration, title, artist",
              ", " + sqlite::quote_literal(hash) + ", 180.0, 'Song', 'Band'");
    const auto look_alike = e.file("Elsewhere/Other.mp3", audio_bytes('o'));
    add_track(*e.db, (e.dir / "music" / "Gone" / "Other.mp3").string(), 1, 4, ", duration, title, artist",
              ", 200.0, 'Other', 'Band'");
    std::vector<library::LibraryTrack> scanned(2);
    scanned[0].path = moved, scanned[0].duration = 180.2, scanned[0].file_size = 20000;
    scanned[1].path = look_alike, scanned[1].duration = 200.0, scanned[1].file_size = 8192;
    e.library->insert_scanned_tracks(scanned, "2026-03-02T00:00:00+00:00");

    auto r = e.run({{"organizeByRating", false}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value().dump(), json({{"total", 1}, {"newly_copied", 1}, {"pre_existing", 0}, {"relinked", 1},
                                      {"missing", {"Band — Other"}}, {"missing_count", 1}, {"suggested", 1}})
                                    .dump());
    EXPECT_TRUE(mavelin::test::read_file(e.dir / "stick" / "Song.mp3") == bytes);
    // Found once, it is where the statistics say: the next export has nothing to look for.
    auto again = e.run({{"organizeByRating", false}}).value();
    EXPECT_EQ(again["relinked"], 0);
    EXPECT_EQ(again["newly_copied"], 0);
    EXPECT_EQ(again["total"], 1);
}
