// Where a paired device's track is cached while it plays when no cache folder was set up:
// a place of this user's alone, whatever another local user left in the temporary folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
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
