#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "settings/db_dir.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

using namespace mavelin;
using test::invoke;

TEST(PlaylistState, SaveLoadRoundTripAndEmptyText) {
    test::TempDir dir;
    test::TestApp app;
    app.state().manage(std::make_shared<settings::SharedDbDir>(settings::SharedDbDir{dir.path()}));

    EXPECT_EQ(invoke(app, "load_playlist_state").text, "null");
    EXPECT_EQ(invoke(app, "save_playlist_state", json{{"data", "not json {"}}).text, "null");
    EXPECT_EQ(invoke(app, "load_playlist_state").value(), "not json {");
    EXPECT_EQ(invoke(app, "save_playlist_state", json{{"data", ""}}).text, "null");
    EXPECT_EQ(invoke(app, "load_playlist_state").value(), "");
    // Nothing but the playlist is left behind in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(PlaylistState, FailedSaveKeepsThePreviousFile) {
    test::TempDir dir;
    test::TestApp app;
    app.state().manage(std::make_shared<settings::SharedDbDir>(settings::SharedDbDir{dir / "missing"}));
    EXPECT_FALSE(invoke(app, "save_playlist_state", json{{"data", "x"}}).ok);

    test::TestApp app2;
    app2.state().manage(std::make_shared<settings::SharedDbDir>(settings::SharedDbDir{dir.path()}));
    ASSERT_TRUE(invoke(app2, "save_playlist_state", json{{"data", "first"}}).ok);
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    auto second = invoke(app2, "save_playlist_state", json{{"data", "second"}});
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
    if (::geteuid() != 0) {
        EXPECT_FALSE(second.ok);  // root writes anyway
    }
    EXPECT_EQ(test::read_file(dir / "playlist.json"), second.ok ? "second" : "first");
    EXPECT_EQ(invoke(app2, "backup_snapshot_maybe").text, "false");
}

TEST(PlaylistState, InvalidUtf8IsAnError) {
    test::TempDir dir;
    test::TestApp app;
    app.state().manage(std::make_shared<settings::SharedDbDir>(settings::SharedDbDir{dir.path()}));
    test::write_file(dir / "playlist.json", "\xff\xfe");
    EXPECT_EQ(invoke(app, "load_playlist_state").error(), "stream did not contain valid UTF-8");
}
