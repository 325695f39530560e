// Where a paired device's track is cached while it plays when no cache folder was set up:
// a place of this user's alone, whatever another local user left in the temporary folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "peers/peer_stream.hpp"
#include "platform/folders.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
namespace fs = std::filesystem;

TEST(PeerStreamFolder, AnotherUsersFolderInTheTemporaryFolderIsNotInTheWay) {
    test::TempDir tmp;
    fs::create_directories(tmp.path() / "temp");
    fs::create_directories(tmp.path() / "theirs");
    test::EnvGuard temp("TMPDIR", (tmp.path() / "temp").c_str());
    // A whole track does not belong in the session's small runtime folder.
    fs::create_directories(tmp.path() / "run");
    test::EnvGuard runtime("XDG_RUNTIME_DIR", (tmp.path() / "run").c_str());
    // Another user's program made the shared name first (here a link to a folder of theirs,
    // which this user may not take for theirs either).
    fs::create_directory_symlink(tmp.path() / "theirs", tmp.path() / "temp" / "mavelin-peer-stream");
    auto folder = peers::peer_stream_folder();
    ASSERT_TRUE(folder) << folder.error();
    const auto own = tmp.path() / "temp" / (std::string(platform::kAppId) + "-" + std::to_string(::geteuid()));
    EXPECT_EQ(folder.value().parent_path(), own);
    struct stat st {};
    ASSERT_EQ(::lstat(folder.value().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0077, 0u);
    EXPECT_TRUE(fs::is_empty(tmp.path() / "theirs"));
    EXPECT_TRUE(fs::is_empty(tmp.path() / "run"));
}

// The set-up's cache folder holds the part files of what plays from a paired device: closed
// to other local users under a usual umask, when made at set-up and when made again later.
// In a child of its own: the folder is registered once per process.
TEST(PeerStreamFolder, TheCacheFolderIsClosedToOtherUsers) {
    test::TempDir base;
    const auto folder = base.path() / "peer-stream";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::umask(022);
        auto private_mode = [&] {
            struct stat st {};
            return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700;
        };
        peers::clean_peer_stream_cache(base.path());
        if (!private_mode()) ::_exit(1);
        std::error_code ec;
        fs::remove_all(folder, ec);
        auto again = peers::peer_stream_folder();
        if (!again || again.value() != folder) ::_exit(2);
        ::_exit(private_mode() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: made open at set-up, 2: not the registered folder, 3: made open again";
}
