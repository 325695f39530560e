#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "platform/folders.hpp"
#include "settings/db_seed.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "settings/webview_profile.hpp"

using namespace mavelin;
namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

namespace {

struct Profiles {
    TempDir local;
    fs::path old_profile = local / std::string(settings::kPreviousAppId) / "EBWebView" / "Default";
    fs::path new_webview = local / std::string(platform::kAppId) / "EBWebView";
    fs::path new_profile = new_webview / "Default";
    fs::path marker = new_webview / ".profile-migrated";

    void old_local_storage() {
        write_file(old_profile / "Local Storage" / "leveldb" / "000003.log", "layout=wide");
        write_file(old_profile / "Local Storage" / "leveldb" / "LOCK", "");
    }
    void old_indexed_db() { write_file(old_profile / "IndexedDB" / "origin" / "db.sqlite3", "rows"); }
    std::vector<std::string> new_entries() const {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(new_profile)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

}  // namespace

TEST(WebViewProfile, NothingToDo) {
    Profiles p;
    auto none = migrate_webview_profile(p.local.path());
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_FALSE(none.value());
    EXPECT_FALSE(fs::exists(p.marker));

    // An old profile without "Local Storage" is no profile to carry.
    p.old_indexed_db();
    EXPECT_FALSE(migrate_webview_profile(p.local.path()).value());
    EXPECT_FALSE(fs::exists(p.new_profile));

    // Marker present (even as a folder): done for good, whatever changed since.
    p.old_local_storage();
    fs::create_directories(p.marker);
    EXPECT_FALSE(migrate_webview_profile(p.local.path()).value());
    EXPECT_FALSE(fs::exists(p.new_profile / "Local Storage"));
}

TEST(WebViewProfile, CarriesBothFoldersAndSetsAsideAFreshProfile) {
    Profiles p;
    p.old_local_storage();
    p.old_indexed_db();
    write_file(p.new_profile / "Local Storage" / "fresh.log", "fresh");
    write_file(p.new_profile / "IndexedDB.tmp" / "half", "leftover");

    auto r = migrate_webview_profile(p.local.path());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r.value());

    EXPECT_EQ(read_file(p.new_profile / "Local Storage" / "leveldb" / "000003.log"), "layout=wide");
    EXPECT_EQ(read_file(p.new_profile / "IndexedDB" / "origin" / "db.sqlite3"), "rows");
    EXPECT_FALSE(fs::exists(p.new_profile / "IndexedDB" / "half"));
    auto names = p.new_entries();
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], "IndexedDB");
    EXPECT_EQ(names[1], "Local Storage");
    EXPECT_TRUE(names[2].starts_with("Local Storage.fresh-")) << names[2];
    EXPECT_EQ(names[2].size(), std::string("Local Storage.fresh-20260301-101530").size());
    EXPECT_EQ(read_file(p.new_profile / names[2] / "fresh.log"), "fresh");
    EXPECT_EQ(read_file(p.marker), std::string(settings::kPreviousAppId) + "\n");
    // The old profile is only read.
    EXPECT_TRUE(fs::exists(p.old_profile / "Local Storage" / "leveldb" / "LOCK"));

    // A second start has nothing to do.
    EXPECT_FALSE(migrate_webview_profile(p.local.path()).value());
}

TEST(WebViewProfile, OnlyLocalStorageIsEnough) {
    Profiles p;
    p.old_local_storage();
    auto r = migrate_webview_profile(p.local.path());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r.value());
    EXPECT_EQ(p.new_entries(), std::vector<std::string>{"Local Storage"});
    EXPECT_TRUE(fs::exists(p.marker));
}

TEST(WebViewProfile, ARunningPreviousVersionBlocksTheCarryOver) {
    // The previous version holds its storage's lock: a record lock (LevelDB) or a flock.
    for (bool record_lock : {true, false}) {
        SCOPED_TRACE(record_lock ? "record lock" : "flock");
        Profiles p;
        p.old_local_storage();
        p.old_indexed_db();
        fs::path locked = record_lock ? p.old_profile / "Local Storage" / "leveldb" / "LOCK"
                                      : p.old_profile / "IndexedDB" / "origin" / "db.sqlite3";
        int fd = ::open(locked.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        if (record_lock) {
            struct flock l{};
            l.l_type = F_WRLCK;
            l.l_whence = SEEK_SET;
            ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &l), 0);
        } else {
            ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        }

        auto r = migrate_webview_profile(p.local.path());
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().starts_with("old profile is in use (is Mavelin 9.0 still running?): ")) << r.error();
        EXPECT_NE(r.error().find(locked.string()), std::string::npos) << r.error();
        EXPECT_FALSE(fs::exists(p.new_profile));
        EXPECT_FALSE(fs::exists(p.marker));

        // Once the old version has quit, the next start carries the profile over.
        ::close(fd);
        auto again = migrate_webview_profile(p.local.path());
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_TRUE(again.value());
    }
}

TEST(WebViewProfile, AFailedCopyKeepsWhatWasFinishedAndRetriesNextStart) {
    Profiles p;
    p.old_local_storage();
    p.old_indexed_db();
    // Something that cannot be copied as a file.
    fs::path pipe = p.old_profile / "IndexedDB" / "origin" / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

    auto r = migrate_webview_profile(p.local.path());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("IndexedDB: " + pipe.string() + ": ")) << r.error();
    EXPECT_FALSE(fs::exists(p.new_profile / "IndexedDB.tmp"));
    EXPECT_FALSE(fs::exists(p.new_profile / "IndexedDB"));
    EXPECT_TRUE(fs::exists(p.new_profile / "Local Storage" / "leveldb" / "000003.log"));
    EXPECT_FALSE(fs::exists(p.marker));

    fs::remove(pipe);
    auto again = migrate_webview_profile(p.local.path());
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(again.value());
    auto names = p.new_entries();
    ASSERT_EQ(names.size(), 3u);
    EXPECT_TRUE(names[2].starts_with("Local Storage.fresh-"));
    EXPECT_TRUE(fs::exists(p.marker));
}

TEST(WebViewProfile, CopyDirRecursive) {
    TempDir t;
    write_file(t / "src" / "a.txt", "A");
    write_file(t / "src" / "sub" / "deeper" / "b.txt", "B");
    write_file(t / "dst" / "a.txt", "old");
    auto r = copy_dir_recursive(t / "src", t / "dst");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(read_file(t / "dst" / "a.txt"), "A");
    EXPECT_EQ(read_file(t / "dst" / "sub" / "deeper" / "b.txt"), "B");

    auto missing = copy_dir_recursive(t / "nope", t / "dst2");
    EXPECT_FALSE(missing.ok());
    EXPECT_FALSE(missing.error().empty());

    // A folder in the way of a file: the error names the source entry.
    write_file(t / "src2" / "x", "file");
    fs::create_directories(t / "dst3" / "x" / "child");
    auto clash = copy_dir_recursive(t / "src2", t / "dst3");
    ASSERT_FALSE(clash.ok());
    EXPECT_TRUE(clash.error().starts_with((t / "src2" / "x").string() + ": ")) << clash.error();
}

// A previous profile with a file this user may not read (left by a run as another user): no
// program holds it, so the start must not tell the user to quit one; the copy's own error
// says which file could not be read.
TEST(WebViewProfile, AFileThatCannotBeReadIsNoRunningPreviousVersion) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the carry-over as another user";
    Profiles p;
    p.old_local_storage();
    p.old_indexed_db();
    const fs::path foreign = p.old_profile / "IndexedDB" / "origin" / "db.sqlite3";
    const uid_t user = 65534;
    // The user's own folders, with one file of another user's that only they may read.
    fs::create_directories(p.new_webview.parent_path());
    for (const auto& e : fs::recursive_directory_iterator(p.local.path()))
        ASSERT_EQ(::lchown(e.path().c_str(), user, user), 0);
    ASSERT_EQ(::chown(p.local.path().c_str(), user, user), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(foreign.c_str(), 0600), 0);

    const std::string text = test::said_in_child([&] {
        if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) return std::string("not dropped");
        auto r = migrate_webview_profile(p.local.path());
        return r ? std::string("ok") : r.error();
    });
    EXPECT_EQ(text.find("in use"), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("IndexedDB: " + foreign.string() + ": ")) << text;
    EXPECT_FALSE(fs::exists(p.marker));
    EXPECT_FALSE(fs::exists(p.new_profile / "IndexedDB.tmp"));
}

// A storage folder the user moved to another disk and linked back is copied as the folder it
// stands for: a link to a folder ended every start's carry-over with an error, for good. A
// link back to a folder being copied is not followed round again.
TEST(WebViewProfile, ALinkedFolderIsCopiedAsTheFolderItStandsFor) {
    Profiles p;
    const fs::path moved = p.local / "other-disk" / "leveldb";
    write_file(moved / "000003.log", "layout=wide");
    fs::create_directories(p.old_profile / "Local Storage");
    fs::create_directory_symlink(moved, p.old_profile / "Local Storage" / "leveldb");
    fs::create_directory_symlink("..", moved / "loop");

    // The previous version running on the linked folder is still found.
    {
        write_file(moved / "LOCK", "");
        int fd = ::open((moved / "LOCK").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        struct flock l{};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &l), 0);
        auto busy = migrate_webview_profile(p.local.path());
        ::close(fd);
        ASSERT_FALSE(busy.ok());
        EXPECT_TRUE(busy.error().starts_with("old profile is in use")) << busy.error();
    }

    auto r = migrate_webview_profile(p.local.path());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r.value());
    const fs::path copied = p.new_profile / "Local Storage" / "leveldb";
    EXPECT_EQ(fs::symlink_status(copied).type(), fs::file_type::directory);
    EXPECT_EQ(read_file(copied / "000003.log"), "layout=wide");
    EXPECT_FALSE(fs::exists(copied / "loop" / "loop"));
}

// The carried profile holds the pages' cookies and stored state: under a usual umask the
// folders made for it must still be closed to other local users, down to the copied ones.
TEST(WebViewProfile, TheCarriedProfileIsClosedToOtherUsers) {
    Profiles p;
    p.old_local_storage();
    p.old_indexed_db();
    const mode_t before = ::umask(022);
    auto r = migrate_webview_profile(p.local.path());
    ::umask(before);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r.value());
    for (const fs::path& dir : {p.local / std::string(platform::kAppId), p.new_webview, p.new_profile,
                                p.new_profile / "Local Storage", p.new_profile / "Local Storage" / "leveldb",
                                p.new_profile / "IndexedDB" / "origin"}) {
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
    }
}

// An old profile that came back read-only (restored from a backup or copied off a read-only
// disk): the copies kept its modes, and the web view could not write the values it carried.
TEST(WebViewProfile, ACarriedProfileIsWritableEvenFromAReadOnlyOldOne) {
    Profiles p;
    p.old_local_storage();
    p.old_indexed_db();
    const fs::path log = p.old_profile / "Local Storage" / "leveldb" / "000003.log";
    const fs::path db = p.old_profile / "IndexedDB" / "origin" / "db.sqlite3";
    ASSERT_EQ(::chmod(log.c_str(), 0444), 0);
    ASSERT_EQ(::chmod(db.c_str(), 0555), 0);
    ASSERT_EQ(::chmod((p.old_profile / "IndexedDB" / "origin").c_str(), 0555), 0);

    auto r = migrate_webview_profile(p.local.path());
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r.value());
    for (const fs::path& file : {p.new_profile / "Local Storage" / "leveldb" / "000003.log",
                                 p.new_profile / "IndexedDB" / "origin" / "db.sqlite3"}) {
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
    }
    // The old profile is only read.
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    ::chmod((p.old_profile / "IndexedDB" / "origin").c_str(), 0700);
}

namespace {

// Whether some opener waits for a flock on `folder`: the kernel lists a waiter with "->".
bool flock_waited_for(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return false;
    const std::string ino = ":" + std::to_string(st.st_ino) + " ";
    std::istringstream lines(read_file("/proc/locks"));
    for (std::string line; std::getline(lines, line);)
        if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
            line.find(ino) != std::string::npos)
            return true;
    return false;
}

}  // namespace

// A second start carries the profile over before it learns that a copy runs. Beneath that
// copy's web view it set aside the folder being written and moved the previous version's in,
// so that the values the user changed since came back as they were under 9.0.
TEST(WebViewProfile, ACopyOfOursOnTheProfileKeepsItsFolders) {
    Profiles p;
    p.old_local_storage();
    p.old_indexed_db();
    // The first start could not carry over: the previous version still ran.
    const fs::path old_lock = p.old_profile / "Local Storage" / "leveldb" / "LOCK";
    int fd = ::open(old_lock.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    WebViewProfileHold running;
    ASSERT_FALSE(migrate_webview_profile(p.local.path(), &running).ok());
    ::close(fd);
    write_file(p.new_profile / "Local Storage" / "leveldb" / "000005.log", "layout=narrow");

    // The previous version has quit; the user starts the program again to bring its window up.
    auto second = migrate_webview_profile(p.local.path());
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.error().find("another copy"), std::string::npos) << second.error();
    EXPECT_EQ(p.new_entries(), std::vector<std::string>{"Local Storage"});
    EXPECT_EQ(read_file(p.new_profile / "Local Storage" / "leveldb" / "000005.log"), "layout=narrow");
    EXPECT_FALSE(fs::exists(p.marker));

    // Once that copy has ended, the next start carries over.
    running = WebViewProfileHold();
    auto later = migrate_webview_profile(p.local.path());
    ASSERT_TRUE(later.ok()) << later.error();
    EXPECT_TRUE(later.value());
}

// The web view folder moved to another disk and linked back is the folder it stands for:
// waiting for the copies of ours on it must not end every start's carry-over with an error.
TEST(WebViewProfile, AWebViewFolderLinkedFromElsewhereIsCarriedInto) {
    Profiles p;
    p.old_local_storage();
    const fs::path moved = p.local / "other-disk" / "EBWebView";
    fs::create_directories(moved);
    fs::create_directories(p.new_webview.parent_path());
    fs::create_directory_symlink(moved, p.new_webview);

    auto r = migrate_webview_profile(p.local.path());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r.value());
    EXPECT_EQ(read_file(moved / "Default" / "Local Storage" / "leveldb" / "000003.log"), "layout=wide");
    EXPECT_TRUE(fs::exists(moved / ".profile-migrated"));
}

// Two starts at once (a double click): the later one waits for the carry-over under way and
// then finds it done, instead of copying into the same folders at the same time.
TEST(WebViewProfile, AStartDuringACarryOverWaitsForItAndFindsItDone) {
    Profiles p;
    p.old_local_storage();
    fs::create_directories(p.new_webview);
    // The first copy is carrying over.
    int fd = ::open(p.new_webview.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);

    std::atomic<bool> done{false};
    Result<bool> second = fail("not run");
    std::thread later([&] {
        second = migrate_webview_profile(p.local.path());
        done = true;
    });
    test::wait_until([&] { return done || flock_waited_for(p.new_webview); });
    const bool waited = !done;
    // The first copy finishes.
    write_file(p.new_profile / "Local Storage" / "leveldb" / "000003.log", "layout=wide");
    write_file(p.marker, std::string(settings::kPreviousAppId) + "\n");
    ::close(fd);
    later.join();

    EXPECT_TRUE(waited);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_FALSE(second.value());
    EXPECT_EQ(p.new_entries(), std::vector<std::string>{"Local Storage"});
}
