#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include "platform/folders.hpp"
#include "core/ascii.hpp"
#include "platform/path_policy.hpp"
#include "support/private_network.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
namespace fs = std::filesystem;

TEST(PathPolicy, RenameNeverReplaces) {
    test::TempDir dir;
    test::write_file(dir / "a", "A");
    test::write_file(dir / "b", "B");
    EXPECT_THROW(platform::rename_no_replace(dir / "a", dir / "b"), fs::filesystem_error);
    EXPECT_EQ(test::read_file(dir / "b"), "B");
    platform::rename_no_replace(dir / "a", dir / "c");
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_EQ(test::read_file(dir / "c"), "A");
}

// What a file system that takes neither a never-replacing rename nor hard links answers
// (a FUSE-mounted exFAT stick, a folder over SSH): the first fails as unsupported, the
// links as not permitted. Set for the calling process, for good.
void act_like_a_file_system_without_links() {
    constexpr auto flags_low = offsetof(struct seccomp_data, args) + 4 * sizeof(__u64);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flags_low),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_linkat, 1, 0),
#ifdef SYS_link
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_link, 0, 1),
#else
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_linkat, 0, 1),
#endif
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
        std::_Exit(2);
}

// Renaming there still renames, and still never replaces what is at the new name.
TEST(PathPolicy, RenameWorksWhereTheFileSystemTakesNeitherNoReplaceNorLinks) {
    test::TempDir dir;
    test::write_file(dir / "a", "A");
    test::write_file(dir / "b", "B");
    EXPECT_EXIT(
        {
            act_like_a_file_system_without_links();
            int failed = 0;
            try {
                platform::rename_no_replace(dir / "a", dir / "b");
                failed |= 4;
            } catch (const fs::filesystem_error& e) {
                if (e.code().value() != EEXIST) failed |= 8;
            }
            try {
                platform::rename_no_replace(dir / "a", dir / "c");
            } catch (const fs::filesystem_error&) {
                failed |= 16;
            }
            std::_Exit(failed);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(test::read_file(dir / "b"), "B");
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_EQ(test::read_file(dir / "c"), "A");
}

TEST(PathPolicy, CaseOnlyDifferencesAreDifferentFiles) {
    EXPECT_FALSE(platform::same_path("/m/Song.mp3", "/m/song.mp3"));
    EXPECT_TRUE(equal_ignoring_ascii_case("/m/Song.mp3", "/m/song.MP3"));
    EXPECT_TRUE(platform::is_local_path("/music/a.flac"));
    EXPECT_FALSE(platform::is_local_path("peer://dev/track"));
    EXPECT_FALSE(platform::is_local_path("relative/a.flac"));
    EXPECT_TRUE(platform::volume_available("/usr/share/x.mp3"));
    EXPECT_FALSE(platform::volume_available("/media/nobody/NO_SUCH_STICK/a.mp3"));
}

TEST(PathPolicy, AListedFolderHasOneSpelling) {
    test::TempDir dir;
    fs::create_directories(dir / "music" / "rock");
    fs::create_directories(dir / "x");
    fs::create_directory_symlink(dir / "music" / "rock", dir / "link");
    const std::string d = fs::canonical(dir.path()).string();
    const std::pair<std::string, std::string> cases[] = {
        {"/srv/music/", "/srv/music"},
        {"/srv//music///", "/srv/music"},
        {"/srv/./music/.", "/srv/music"},
        {"/", "/"},
        {"//", "/"},
        {"/srv/music", "/srv/music"},
        // Resolved on the disk, where ".." after a link leads out of the link's target.
        {d + "/x/../music/", d + "/music"},
        {d + "/link/..", d + "/music"},
        {"/no/such/../folder", "/no/such/../folder"},
        // Not local paths: left to whoever understands them.
        {"relative/dir/", "relative/dir/"},
        {"C:\\Music\\", "C:\\Music\\"},
        {"peer://dev/music/", "peer://dev/music/"},
    };
    for (const auto& [given, listed] : cases) EXPECT_EQ(platform::listed_folder_path(given), listed) << given;
}

TEST(Folders, XdgVariablesWithFallbacks) {
    test::EnvGuard home("HOME", "/home/tester");
    {
        test::EnvGuard cfg("XDG_CONFIG_HOME", "/cfg");
        test::EnvGuard data("XDG_DATA_HOME", "");
        EXPECT_EQ(platform::app_roaming_dir(), fs::path("/cfg") / std::string(platform::kAppId));
        EXPECT_EQ(platform::local_base(), fs::path("/home/tester/.local/share"));
    }
    test::EnvGuard tmp("TMPDIR", nullptr);
    EXPECT_EQ(platform::temp_dir(), fs::path("/tmp"));
}

// A network share the desktop's file manager mounted lives in a folder of its own below
// the user's gvfs folder, which stays while the share is unmounted (after a new login, or
// once the network dropped): a track there is gone only while its share is mounted.
TEST(PathPolicy, ATrackOnAFileManagersShareIsNotGoneWhileTheShareIsUnmounted) {
    MAVELIN_IN_PRIVATE_NETWORK();
    // A /run/user of this test's own.
    fs::create_directories("/run/user");
    ASSERT_EQ(::mount("tmpfs", "/run/user", "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    const fs::path gvfs = "/run/user/4242/gvfs";
    const fs::path share = gvfs / "smb-share:server=nas,share=music";
    test::write_file(share / "Album" / "here.mp3", "x");
    test::write_file(gvfs / "sftp:host=laptop" / "other.mp3", "x");
    EXPECT_FALSE(platform::file_gone(share / "Album" / "here.mp3"));
    EXPECT_TRUE(platform::file_gone(share / "Album" / "deleted.mp3"));
    EXPECT_TRUE(platform::file_gone(share / "deleted" / "a.mp3"));

    fs::remove_all(share);
    EXPECT_FALSE(platform::file_gone(share / "Album" / "here.mp3"));
    EXPECT_FALSE(platform::file_gone(share / "a.mp3"));
    EXPECT_TRUE(platform::file_gone(gvfs / "sftp:host=laptop" / "deleted.mp3"));
}

TEST(PathPolicy, AFileIsGoneOnlyWhenCertainlyNotThereOnAVolumeThatIs) {
    test::TempDir dir;
    test::write_file(dir / "here.mp3", "x");
    fs::create_directory(dir / "folder.mp3");
    fs::create_directory_symlink(dir / "unplugged", dir / "linked_disk");
    // Music folders that may be mount points no table names: one left empty by its share,
    // one still holding music, and one renamed away.
    fs::create_directory(dir / "nas");
    test::write_file(dir / "kept" / "other.mp3", "x");
    for (auto folder : {"nas", "kept", "renamed"}) platform::note_possible_mount_point((dir / folder).string());
    const struct {
        fs::path path;
        bool gone;
    } cases[] = {
        {dir / "here.mp3", false},
        // Something stands at the path: whatever it is, the file was not deleted.
        {dir / "folder.mp3", false},
        {dir / "deleted.mp3", true},
        {dir / "no_such_folder" / "deleted.mp3", true},
        {dir / "here.mp3" / "inner.mp3", true},
        // Disks that are away: a link into one leads nowhere, an unmounted one is an empty
        // mount point (or no folder at all).
        {dir / "linked_disk" / "a.mp3", false},
        {"/media/nobody/NO_SUCH_STICK/a.mp3", false},
        {"/run/media/nobody/NO_SUCH_STICK/a.mp3", false},
        {dir / "nas" / "Album" / "a.mp3", false},
        {dir / "kept" / "deleted.mp3", true},
        {dir / "renamed" / "a.mp3", true},
        // Tracks that live elsewhere: nothing here can tell they were deleted.
        {"peer://desk/Music/a.mp3", false},
        {"source://subsonic-1/track/77", false},
        {"content://com.android.externalstorage.documents/a.mp3", false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::file_gone(c.path), c.gone) << c.path;
}
