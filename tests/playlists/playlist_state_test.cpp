/*
 * Runs the playlist save and load commands through a test app, against a temporary folder. Each
 * test registers a folder as shared state before its first invoke, because that is where the
 * commands find the playlist file. Checks look at both the command's reply and the files on disk,
 * so a correct reply cannot hide a wrong or leftover file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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

    // With no file yet the reply is null, which stays distinct from the empty string that a saved
    // empty text gives back below.
    EXPECT_EQ(invoke(app, "load_playlist_state").text, "null");
    EXPECT_EQ(invoke(app, "save_playlist_state", json{{"data", "not json {"}}).text, "null");
    // Text that does not parse as JSON is kept and returned unchanged, not rejected.
    EXPECT_EQ(invoke(app, "load_playlist_state").value(), "not json {");
    EXPECT_EQ(invoke(app, "save_playlist_state", json{{"data", ""}}).text, "null");
    EXPECT_EQ(invoke(app, "load_playlist_state").value(), "");
    // Nothing but the playlist is left behind in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(PlaylistState, TheLoadTakesAwayASaveACrashCutShort) {
    test::TempDir dir;
    test::TestApp app;
    app.state().manage(std::make_shared<settings::SharedDbDir>(settings::SharedDbDir{dir.path()}));
    ASSERT_TRUE(invoke(app, "save_playlist_state", json{{"data", "kept"}}).ok);
    // What a save killed before its rename leaves: its temporary file, held by no one.
    test::write_file(dir / "playlist.json.tmp-3141592653", "half a pla");
    // Shares the .tmp- pattern but not the playlist.json prefix, so a cleanup that matched too
    // broadly would delete it.
    test::write_file(dir / "settings.db.tmp-12", "not the playlist's");
    EXPECT_EQ(invoke(app, "load_playlist_state").value(), "kept");
    EXPECT_FALSE(std::filesystem::exists(dir / "playlist.json.tmp-3141592653"));
    EXPECT_TRUE(std::filesystem::exists(dir / "settings.db.tmp-12"));
}

TEST(PlaylistState, FailedSaveKeepsThePreviousFile) {
    test::TempDir dir;
    test::TestApp app;
    // This subfolder is never created, so the save has nowhere to write and must report failure.
    app.state().manage(std::make_shared<settings::SharedDbDir>(settings::SharedDbDir{dir / "missing"}));
    EXPECT_FALSE(invoke(app, "save_playlist_state", json{{"data", "x"}}).ok);

    test::TestApp app2;
    app2.state().manage(std::make_shared<settings::SharedDbDir>(settings::SharedDbDir{dir.path()}));
    ASSERT_TRUE(invoke(app2, "save_playlist_state", json{{"data", "first"}}).ok);
    // Without write permission no entry can be created or renamed in the folder, though
    // playlist.json itself stays writable. A save that overwrote it in place would therefore
    // succeed and fail this test.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    auto second = invoke(app2, "save_playlist_state", json{{"data", "second"}});
    // Restored before the checks, so the folder is writable again whatever they find.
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
    // Neither byte can occur anywhere in valid UTF-8.
    test::write_file(dir / "playlist.json", "\xff\xfe");
    EXPECT_EQ(invoke(app, "load_playlist_state").error(), "stream did not contain valid UTF-8");
}

// An earlier version saved a remote source's signed address as a track's path.
TEST(PlaylistState, SignedSourceAddressesLeaveTheFileAtLoadAndNeverReachItOnSave) {
    test::TempDir dir;
    test::TestApp app;
    app.state().manage(std::make_shared<settings::SharedDbDir>(settings::SharedDbDir{dir.path()}));
    const std::string signed_path = "http://h/rest/stream?u=anna&t=abc&s=salt&v=1.16.1&c=Mavelin&f=json&id=7";
    const std::string old = R"({"tracks":[{"path":")" + signed_path + R"(","title":"Song"},{"path":"/m/a.flac"}],"current":0})";
    const std::string clean = R"({"tracks":[{"path":"source://subsonic/7","title":"Song"},{"path":"/m/a.flac"}],"current":0})";
    {
        // The unnamed stream closes at the end of this statement, so the text is on disk before
        // the load.
        std::ofstream(dir.path() / "playlist.json") << old;
    }
    EXPECT_EQ(invoke(app, "load_playlist_state").value(), clean);
    // Load must rewrite the file too, not just clean its reply.
    std::ifstream in(dir.path() / "playlist.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), clean);

    ASSERT_TRUE(invoke(app, "save_playlist_state", json{{"data", old}}).ok);
    std::ifstream again(dir.path() / "playlist.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), clean);
}
