// The tray host reads the icon's image from a file the program writes at start: a cache
// folder that cannot take it must not keep the player from starting.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shell/desktop/gtk_window_system.hpp"
#include "platform/folders.hpp"
#include "shell/desktop/own_x_display.hpp"
#include "shell/tray.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
namespace fs = std::filesystem;

TEST(TrayIconFile, ACacheFolderThatCannotBeWrittenLeavesTheIconInTheTemporaryFolder) {
    if (!test::own_x_display()) GTEST_SKIP() << "no X server for GTK";
    test::TempDir tmp;
    // A cache "folder" below a plain file: nothing can be made there, not even as root.
    std::ofstream(tmp.path() / "not-a-folder") << "x";
    test::EnvGuard cache("XDG_CACHE_HOME", (tmp.path() / "not-a-folder" / "cache").c_str());
    test::EnvGuard temp("TMPDIR", (tmp.path() / "temp").c_str());
    // In a shared temporary folder someone else may have left a link at the image's name:
    // it is replaced, and what it points at stays as it was.
    const fs::path icon = tmp.path() / "temp" / std::string(platform::kAppId) / "tray" / "mavelin-tray.png";
    fs::create_directories(icon.parent_path());
    std::ofstream(tmp.path() / "someone-elses") << "keep";
    fs::create_symlink(tmp.path() / "someone-elses", icon);
    auto windows = desktop::make_gtk_window_system({});
    ASSERT_TRUE(windows);
    shell::TrayContent tray = shell::tray_content();
    const std::size_t png_size = tray.png.size();
    EXPECT_NO_THROW(windows->build_tray(std::move(tray)));
    std::error_code ec;
    EXPECT_FALSE(fs::is_symlink(icon));
    EXPECT_EQ(fs::file_size(icon, ec), png_size) << icon;
    std::ifstream kept(tmp.path() / "someone-elses");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
}
