// The tray host reads the icon's image from a file the program writes at start: a cache
// folder that cannot take it must not keep the player from starting, and the place that
// takes it then is this user's alone, not one another local user can hold first.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "shell/desktop/gtk_window_system.hpp"
#include "platform/folders.hpp"
#include "shell/desktop/own_x_display.hpp"
#include "shell/tray.hpp"
#include "support/full_disk.hpp"
#include "support/private_network.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(TrayIconFile, ACacheFolderThatCannotBeWrittenLeavesTheIconInAFolderOfThisUsersAlone) {
    if (!test::own_x_display()) GTEST_SKIP() << "no X server for GTK";
    const std::string per_user = std::string(platform::kAppId) + "-" + std::to_string(::geteuid());
    struct Case {
        const char* what;
        bool runtime_dir;        // the session has a runtime folder
        bool per_user_taken;     // the user's own name in the temporary folder is a link elsewhere
        const char* icon_below;  // where the image lands, below the test's folder; null: nowhere
    };
    const std::string in_temp = "temp/" + per_user + "/tray/mavelin-tray.png";
    const std::string in_runtime = "run/" + std::string(platform::kAppId) + "/tray/mavelin-tray.png";
    const Case cases[] = {
        {"the session's runtime folder", true, false, in_runtime.c_str()},
        {"no runtime folder: the user's own folder in the temporary folder", false, false, in_temp.c_str()},
        {"no runtime folder, and the user's name in the temporary folder led elsewhere", false, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir tmp;
        // A cache "folder" below a plain file: nothing can be made there, not even as root.
        std::ofstream(tmp.path() / "not-a-folder") << "x";
        test::EnvGuard cache("XDG_CACHE_HOME", (tmp.path() / "not-a-folder" / "cache").c_str());
        test::EnvGuard temp("TMPDIR", (tmp.path() / "temp").c_str());
        fs::create_directories(tmp.path() / "run");
        fs::permissions(tmp.path() / "run", fs::perms::owner_all);
        test::EnvGuard runtime("XDG_RUNTIME_DIR", c.runtime_dir ? (tmp.path() / "run").c_str() : nullptr);
        // Another user who started the program first holds the shared name, here as a link
        // into a folder of theirs: nothing of ours goes there.
        const fs::path theirs = tmp.path() / "someone-elses";
        fs::create_directories(theirs);
        std::ofstream(theirs / "kept") << "keep";
        fs::create_directories(tmp.path() / "temp");
        fs::create_directory_symlink(theirs, tmp.path() / "temp" / std::string(platform::kAppId));
        if (c.per_user_taken) fs::create_directory_symlink(theirs, tmp.path() / "temp" / per_user);
        // A link left at the image's own name is replaced, and what it points at stays; the
        // folder made by an earlier run with a wider mode is taken back.
        if (c.icon_below && !c.runtime_dir) {
            const fs::path icon = tmp.path() / c.icon_below;
            fs::create_directories(icon.parent_path());
            fs::create_symlink(theirs / "kept", icon);
        }

        auto windows = desktop::make_gtk_window_system({});
        ASSERT_TRUE(windows);
        shell::TrayContent tray = shell::tray_content();
        const std::size_t png_size = tray.png.size();
        if (c.icon_below) {
            EXPECT_NO_THROW(windows->build_tray(std::move(tray)));
            const fs::path icon = tmp.path() / c.icon_below;
            std::error_code ec;
            EXPECT_FALSE(fs::is_symlink(icon));
            EXPECT_EQ(fs::file_size(icon, ec), png_size) << icon;
            struct stat st {};
            if (::stat(icon.parent_path().parent_path().c_str(), &st) == 0) {
                EXPECT_EQ(st.st_mode & 0077, 0u) << "the folder is open to other users";
            } else {
                ADD_FAILURE() << "no folder above " << icon.parent_path();
            }
        } else {
            // No place of this user's is left: the start fails, as without any tray.
            EXPECT_THROW(windows->build_tray(std::move(tray)), std::exception);
        }
        EXPECT_EQ(read_all(theirs / "kept"), "keep");
        EXPECT_EQ(std::distance(fs::directory_iterator(theirs), fs::directory_iterator()), 1)
            << "something was written into another user's folder";
    }
}

// A home partition that has filled up, with the cache and the temporary folder on it: the
// image a start before wrote is there already, and the player starts with it rather than
// refusing to start for want of room for a copy of the same bytes.
TEST(TrayIconFile, AFullDiskStartsWithTheImageAnEarlierStartWrote) {
    MAVELIN_IN_PRIVATE_NETWORK();
    if (!test::own_x_display()) GTEST_SKIP() << "no X server for GTK";
    test::TempDir tmp;
    const fs::path disk = tmp.path() / "home";
    fs::create_directories(disk);
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k"), 0) << std::strerror(errno);
    test::EnvGuard cache("XDG_CACHE_HOME", (disk / "cache").c_str());
    test::EnvGuard temp("TMPDIR", (disk / "temp").c_str());
    const fs::path icon = disk / "cache" / std::string(platform::kAppId) / "tray" / "mavelin-tray.png";
    auto windows = desktop::make_gtk_window_system({});
    ASSERT_TRUE(windows);
    shell::TrayContent tray = shell::tray_content();
    const std::string png(tray.png);
    fs::create_directories(icon.parent_path());
    fs::create_directories(disk / "temp");
    std::ofstream(icon, std::ios::binary) << png;
    ASSERT_TRUE(mavelin::test::fill_disk(disk / "filler"));
    EXPECT_NO_THROW(windows->build_tray(std::move(tray)));
    std::ifstream kept(icon, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), png);
    (void)::umount2(disk.c_str(), MNT_DETACH);
}
