#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <map>

#include "app_config/export_target.hpp"
#include "library/library_database.hpp"
#include "platform/folders.hpp"
#include "settings/db_dir.hpp"
#include "settings/settings_database.hpp"
#include "stats/stats_database.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace mavelin {
namespace {

TEST(ExportTarget, AcceptsLocalAbsolutePathsAndNamesRefusedTargetsAsSent) {
    struct Case {
        const char* target;
        bool accepted;
    };
    const Case cases[] = {
        {"/home/u/ratings.csv", true},
        {"/home/u/ratings.csv\u00a0", true},  // the writer keeps the space in the name
        // White space before the "/": the writer would take the text as a relative path.
        {"  /home/u/ratings.csv", false},
        {"\u3000/srv/export/", false},
        {"ratings.csv", false},
        {"./ratings.csv", false},
        {"", false},
        {"   ", false},
        {"content://com.android.providers/document/1", false},
        {"C:\\Musik\\ratings.csv", false},
        {"https://example.invalid/x.csv", false},
    };
    for (const auto& c : cases) {
        auto r = check_export_target(c.target);
        EXPECT_EQ(r.ok(), c.accepted) << c.target;
        if (!r.ok()) {
            EXPECT_EQ(r.error(), std::string("Ungültiges Exportziel: „") + c.target +
                                     "“ — bitte einen Ordner bzw. eine Datei auswählen.");
        }
    }
}

}  // namespace
}  // namespace mavelin

// Every command that writes where the web view points, aimed at each kind of file the
// program keeps for itself: each is refused, nothing of ours changes, and every store
// opens afterwards with what it held.
namespace mavelin {
namespace {

namespace fs = std::filesystem;

// Every regular file below `root` with its bytes.
std::map<std::string, std::string> contents_below(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file() && !it->is_symlink()) out[it->path().string()] = test::read_file(it->path());
    return out;
}

TEST(WriteTarget, EveryPathTakingWriterRefusesEachOfTheProgramsOwnFiles) {
    test::TempDir home;
    test::EnvGuard config_home("XDG_CONFIG_HOME", (home / "config").c_str());
    test::EnvGuard data_home("XDG_DATA_HOME", (home / "data").c_str());
    test::EnvGuard cache_home("XDG_CACHE_HOME", (home / "cache").c_str());
    const fs::path app_config = home / "config" / platform::kAppId;
    // The database folder moved elsewhere, as MAVELIN_DATA_DIR or the redirect moves it.
    const fs::path folder = home / "store";
    const fs::path elsewhere = home / "user";
    fs::create_directories(app_config / "logs");
    fs::create_directories(elsewhere);

    {
        test::TestApp app;
        auto stats_db =
            stats::create_stats_database(folder, {.start_maintenance = false, .build_query_structures = false});
        auto library_db = library::open_library_db(folder);
        auto settings_db = std::make_shared<settings::SettingsDatabase>(settings::SettingsDatabase::open(folder));
        settings_db->set("canary", "still here");
        const auto song = elsewhere / "song.mp3";
        test::write_file(song, std::string(4096, 's'));
        stats_db->locked([&](sqlite::Connection& c) {
            c.exec("INSERT INTO track_stats (path, play_count, rating) VALUES (" +
                   sqlite::quote_literal(song.string()) + ", 3, 5)");
        });
        app.state().manage(stats_db);
        app.state().manage(library_db);
        app.state().manage(std::make_shared<settings::SharedDbDir>(settings::SharedDbDir{folder}));
        app.state().manage(settings_db);
        test::write_file(folder / "scrobble_queue_lastfm.json", "[]");
        test::write_file(app_config / "logs" / "panic.log", "earlier crash\n");
        test::write_file(app_config / "db_path_override.txt", folder.string());
        test::write_file(folder / "backup" / "stats-snapshot.db.gz", "snapshot");
        test::write_file(folder / "reports" / "2026" / "report.html", "<html>");
        // Hard links to files below the folders' top level, the configuration folder's too.
        const std::pair<fs::path, const char*> deep_links[] = {
            {app_config / "db_path_override.txt", "override-link.txt"},
            {folder / "backup" / "stats-snapshot.db.gz", "snapshot-link.txt"},
            {folder / "reports" / "2026" / "report.html", "report-link.txt"},
        };
        for (const auto& [file, name] : deep_links) ASSERT_EQ(::link(file.c_str(), (elsewhere / name).c_str()), 0);
        fs::create_symlink(folder / "settings.db", elsewhere / "settings-link.pls");
        ASSERT_EQ(::link((folder / "settings.db").c_str(), (elsewhere / "hard-link.txt").c_str()), 0);
        fs::create_symlink(folder / "stats.db-journal", elsewhere / "dangling.m3u");

        const std::vector<fs::path> own = {
            folder / "settings.db",
            folder / "stats.db-wal",
            folder / "library.db-shm",
            folder / "stats.db-journal",  // not there yet: a stray one would be rolled back into the store
            folder,
            folder / "scrobble_queue_lastfm.json",
            folder / "reports" / "mavelin-report-latest.txt",
            app_config / "logs" / "panic.log",
            app_config / "db_path_override.txt",
            home / "data" / platform::kAppId / "webview" / "state.txt",
            elsewhere / "settings-link.pls",
            elsewhere / "hard-link.txt",
            elsewhere / "override-link.txt",
            elsewhere / "snapshot-link.txt",
            elsewhere / "report-link.txt",
            elsewhere / "dangling.m3u",
            elsewhere / ".." / "store" / "playlist.txt",
        };
        struct Writer {
            const char* command;
            std::function<json(const std::string&)> args;
        };
        const Writer writers[] = {
            {"export_database", [](const std::string& t) { return json{{"targetPath", t}}; }},
            {"export_ratings_csv", [](const std::string& t) { return json{{"csvPath", t}}; }},
            {"export_rated_tracks_to_folder",
             [](const std::string& t) {
                 return json{{"targetFolder", t}, {"exactRating", nullptr}, {"organizeByRating", true}};
             }},
            {"save_playlist_pls",
             [&](const std::string& t) {
                 return json{{"path", t}, {"tracks", json::array({{{"path", song.string()}}})}};
             }},
            {"write_text_file", [](const std::string& t) { return json{{"path", t}, {"contents", "#EXTM3U\n"}}; }},
            {"rename_track_to", [](const std::string& t) { return json{{"path", t}, {"newStem", "renamed"}}; }},
            {"rename_track_file",
             [](const std::string& t) { return json{{"path", t}, {"artist", "A"}, {"title", "T"}}; }},
        };
        // The renames read the settings: their first read after the write above updates the
        // log's shared-memory index, which is no content of ours.
        settings_db->get("canary");
        const auto before_store = contents_below(folder);
        const auto before_config = contents_below(app_config);
        for (const auto& w : writers) {
            for (const auto& target : own) {
                const std::string t = target.string();
                SCOPED_TRACE(std::string(w.command) + " " + t);
                auto r = test::invoke(app, w.command, w.args(t));
                ASSERT_FALSE(r.ok) << r.text;
                std::vector<std::string> refusals = {own_file_refusal(t)};
                // Refused for its kind before the place is looked at: a text file that is no
                // ".txt", a playlist that is no ".pls", a rename of a file that is not there.
                if (std::string_view(w.command) == "write_text_file" || std::string_view(w.command) == "save_playlist_pls")
                    refusals.push_back(export_target_refusal(t));
                if (std::string_view(w.command).starts_with("rename_track") && !fs::exists(target))
                    refusals.push_back("Datei nicht gefunden — vermutlich verschoben oder bereits umbenannt.");
                EXPECT_NE(std::find(refusals.begin(), refusals.end(), r.error()), refusals.end()) << r.error();
                EXPECT_FALSE(fs::exists(folder / "stats.db-journal"));
            }
            EXPECT_EQ(contents_below(folder), before_store);
            EXPECT_EQ(contents_below(app_config), before_config);
        }
        // A target of the user's own is written as before.
        EXPECT_TRUE(test::invoke(app, "export_ratings_csv", json{{"csvPath", (elsewhere / "ratings.csv").string()}}).ok);

    }
    EXPECT_EQ(settings::SettingsDatabase::open(folder).get("canary"), "still here");
    auto reopened = stats::create_stats_database(folder, {.start_maintenance = false, .build_query_structures = false});
    EXPECT_EQ(reopened->locked([](sqlite::Connection& c) { return c.query_int("SELECT rating FROM track_stats"); }), 5);
    EXPECT_NO_THROW(library::open_library_db(folder));
}

}  // namespace
}  // namespace mavelin
