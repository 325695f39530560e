/*
 * Calls library commands by name through a test app and checks the JSON or the error text that
 * comes back. Apart from the album art test, a test opens a real store in a temporary folder,
 * fills or damages it directly, and hands the same handle to the app's state. Commands look the
 * store up in that state, so manage() has to run before the first invoke(). The handle stays
 * usable in the test, so later changes to the store show in the next command's answer.
 */
#include <gtest/gtest.h>

#include "library/library_database.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

using namespace mavelin;
using test::invoke;

namespace {
// Size and length are the same for every row, so expected totals follow from the row count alone.
// Artist and album may be missing, which is stored as null and not as an empty name.
library::LibraryTrack track(std::string path, std::optional<std::string> artist, std::optional<std::string> album,
                            std::int32_t number) {
    library::LibraryTrack t;
    t.path = std::move(path);
    t.title = "T";
    t.artist = std::move(artist);
    t.album = std::move(album);
    t.track_number = number;
    t.duration = 60.4;
    t.file_size = 1000;
    return t;
}
}  // namespace

TEST(LibraryCommands, ListsAndTotalsThroughTheDispatch) {
    test::TempDir dir;
    auto db = library::open_library_db(dir.path());
    // The first two rows stand against their track numbers, so a list in insertion order would
    // fail the order checks below.
    std::vector<library::LibraryTrack> rows = {track("/m/a1.flac", "A", "X", 2), track("/m/a2.flac", "A", "X", 1),
                                               track("/m/b1.flac", "B", "X", 1), track("/m/n.flac", std::nullopt, "Y", 1)};
    ASSERT_EQ(db->insert_scanned_tracks(rows, "2026-01-01T00:00:00+00:00"), 4u);
    test::TestApp app;
    app.state().manage(db);

    auto stats = invoke(app, "library_get_stats").value();
    EXPECT_EQ(stats["track_count"], 4);
    // The track without an artist is not counted here, while the artist list further down has an
    // entry for it and so holds 3.
    EXPECT_EQ(stats["artist_count"], 2);
    EXPECT_EQ(stats["total_size"], 4000);

    auto by_album = invoke(app, "library_get_tracks_by_album", json{{"album", "X"}, {"artist", "A"}}).value();
    ASSERT_EQ(by_album.size(), 2u);
    EXPECT_EQ(by_album[0]["path"], "/m/a2.flac");  // by track number
    // A null artist means any artist, so B's track on the same album joins A's two.
    EXPECT_EQ(invoke(app, "library_get_tracks_by_album", json{{"album", "X"}, {"artist", nullptr}}).value().size(), 3u);
    EXPECT_EQ(invoke(app, "library_get_tracks_by_artist", json{{"artist", ""}}).value().size(), 1u);
    EXPECT_EQ(invoke(app, "library_get_artists").value().size(), 3u);
    // Inserting tracks lists no folder; only upsert_folder does.
    EXPECT_EQ(invoke(app, "library_get_folders").value(), json::array());
    db->upsert_folder("/m");
    EXPECT_EQ(invoke(app, "library_get_folders").value(), json::array({"/m"}));
    auto all = invoke(app, "library_get_all_tracks").value();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0]["path"], "/m/n.flac");  // a missing artist sorts first
    EXPECT_EQ(all[1]["path"], "/m/a2.flac");
    EXPECT_EQ(all[0]["genre"], nullptr);
    // A required key that is absent is an error raised before the store is asked, unlike the null
    // artist accepted for an album.
    EXPECT_EQ(invoke(app, "library_get_tracks_by_artist", json::object()).error(),
              "invalid args `artist` for command `library_get_tracks_by_artist`: command library_get_tracks_by_artist "
              "missing required key artist");
}

// Rows that tie on artist, album and track number are where pages read one after another
// could repeat one row and skip another.
TEST(LibraryCommands, PagesOfAllTracksJoinToTheWholeList) {
    test::TempDir dir;
    auto db = library::open_library_db(dir.path());
    std::vector<library::LibraryTrack> rows;
    // Paths are inserted from 22 down to 0. Every third row is B's, giving 8 for B and 15 for A,
    // and all rows within one artist tie on album and track number.
    for (int i = 0; i < 23; ++i) rows.push_back(track("/m/" + std::to_string(22 - i) + ".flac", i % 3 ? "A" : "B", "X", 1));
    ASSERT_EQ(db->insert_scanned_tracks(rows, "2026-01-01T00:00:00+00:00"), rows.size());
    test::TestApp app;
    app.state().manage(db);

    const json whole = invoke(app, "library_get_all_tracks").value();
    ASSERT_EQ(whole.size(), rows.size());
    json joined = json::array();
    // Runs past the end on purpose: 23 rows give four pages of 5, one of 3 at offset 20 and an
    // empty one at offset 25.
    for (int offset = 0; offset < 30; offset += 5) {
        auto page = invoke(app, "library_get_all_tracks", json{{"offset", offset}, {"limit", 5}}).value();
        EXPECT_LE(page.size(), 5u);
        for (auto& t : page) joined.push_back(t);
    }
    EXPECT_EQ(joined, whole);
    EXPECT_EQ(invoke(app, "library_get_all_tracks", json{{"offset", 20}}).value(),
              json(std::vector<json>(whole.begin() + 20, whole.end())));
    // A limit of 0 is an empty page, not "no limit"; null, like an absent key, means no limit.
    EXPECT_EQ(invoke(app, "library_get_all_tracks", json{{"limit", 0}}).value(), json::array());
    EXPECT_EQ(invoke(app, "library_get_all_tracks", json{{"offset", nullptr}, {"limit", nullptr}}).value(), whole);
    EXPECT_EQ(invoke(app, "library_get_all_tracks", json{{"offset", -1}}).error(),
              "Failed to get tracks: negative offset or limit");
}

// A row that does not fit its record is left out of the list; the pages around it are
// still full. The view asks for the first 2000 tracks and for the rest only when those came
// whole, and Subsonic clients stop at the first short page: a short page hid every track
// after it.
TEST(LibraryCommands, PagesAreFullAroundARowThatIsLeftOut) {
    test::TempDir dir;
    auto db = library::open_library_db(dir.path());
    std::vector<library::LibraryTrack> rows;
    for (int i = 0; i < 12; ++i) rows.push_back(track("/m/" + std::to_string(10 + i) + ".flac", "A", "X", i));
    ASSERT_EQ(db->insert_scanned_tracks(rows, "2026-01-01T00:00:00+00:00"), rows.size());
    // Track numbers 1 and 6: in the first page of five and in the second.
    db->locked([](sqlite::Connection& c) {
        // SQLite lets a column hold a value of another type, so the update succeeds and the misfit
        // only shows when the row is read.
        c.exec("UPDATE library_tracks SET year = 'nineteen' WHERE track_number IN (1, 6)");
    });
    test::TestApp app;
    app.state().manage(db);

    const json whole = invoke(app, "library_get_all_tracks").value();
    ASSERT_EQ(whole.size(), 10u);
    // 5 and 10 divide the 10 fitting rows evenly, so the loop needs one more, empty page to stop;
    // 3 and 9 end on a page of one, and 11 takes everything at once.
    for (const int size : {1, 3, 5, 9, 10, 11}) {
        SCOPED_TRACE(size);
        json joined = json::array();
        for (int offset = 0;; offset += size) {
            auto page = invoke(app, "library_get_all_tracks", json{{"offset", offset}, {"limit", size}}).value();
            for (auto& t : page) joined.push_back(t);
            // Stops as a client would, at the first short page. A page cut short by a left-out row
            // would end the loop early and leave joined incomplete.
            if (static_cast<int>(page.size()) < size) break;
        }
        EXPECT_EQ(joined, whole);
    }
    // Offsets count the rows that fit, not the stored ones: 4 skips track numbers 0, 2, 3 and 4
    // and starts at 5.
    EXPECT_EQ(invoke(app, "library_get_all_tracks", json{{"offset", 4}}).value(),
              json(std::vector<json>(whole.begin() + 4, whole.end())));
}

TEST(LibraryCommands, StoreErrorsCarryThePrefix) {
    test::TempDir dir;
    auto db = library::open_library_db(dir.path());
    // Dropped after opening, since opening makes missing tables again.
    db->locked([](sqlite::Connection& c) { c.exec("DROP TABLE library_tracks"); });
    test::TestApp app;
    app.state().manage(db);
    auto a = invoke(app, "library_get_albums");
    // rfind with position 0 can only match at the start, so this is a test for the prefix.
    EXPECT_EQ(a.error().rfind("Failed to get albums: ", 0), 0u) << a.error();
    EXPECT_NE(a.error().find("no such table"), std::string::npos);
    db->locked([](sqlite::Connection& c) { c.exec("DROP TABLE library_folders"); });
    for (auto [command, prefix] : {std::pair{"library_get_folders", "Failed to get folders: "},
                                   std::pair{"library_get_all_tracks", "Failed to get tracks: "}}) {
        auto r = invoke(app, command);
        EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
    }
    // With no store managed the dispatch itself refuses the command, so the message lacks the
    // "Failed to" prefix of store errors.
    test::TestApp bare;
    EXPECT_EQ(invoke(bare, "library_get_artists").error(),
              "state not managed for field `libraryDb` on command `library_get_artists`. You must call `.manage()` "
              "before using this command");
}

TEST(LibraryCommands, AlbumArtFromTheFolderOnTheBlockingPool) {
    test::TempDir dir;
    test::write_wav(dir / "a.wav", {.seconds = 0.05});
    test::TestApp app;
    // A track without art is a success with null, not an error.
    EXPECT_EQ(invoke(app, "get_album_art", json{{"path", (dir / "a.wav").string()}}).value(), nullptr);
    // Written between two calls for the same path, so the earlier null must not be remembered. The
    // three bytes are no real image; they come back as base64 without being decoded.
    test::write_file(dir / "folder.jpg", "JPG");
    EXPECT_EQ(invoke(app, "get_album_art", json{{"path", (dir / "a.wav").string()}}).value(),
              json::parse(R"({"data":"SlBH","mime_type":"image/jpeg"})"));
    // The folder image is there by now, yet it does not stand in for a track file that is missing.
    EXPECT_EQ(invoke(app, "get_album_art", json{{"path", (dir / "gone.mp3").string()}}).error().rfind("Failed to ", 0),
              0u);
}
