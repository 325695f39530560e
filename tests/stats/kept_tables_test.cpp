// The kept tables themselves (not only the answers read from them) after each kind of write
// the program makes, against the same tables filled afresh from the raw rows: a count left
// behind by one write would otherwise show only once another write happened to read it.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "stats/credential_paths.hpp"
#include "stats/kept_tables.hpp"
#include "stats/maintenance.hpp"
#include "stats/open_plays.hpp"
#include "stats/path_rewrite.hpp"
#include "stats/query_indexes.hpp"
#include "stats/play_fixture.hpp"
#include "stats/play_recording.hpp"
#include "stats/play_summaries.hpp"
#include "stats/ratings_csv.hpp"
#include "stats/ratings_tags.hpp"
#include "stats/track_resolution.hpp"
#include "support/temp_dir.hpp"

namespace mavelin::stats {
namespace {

using mavelin::test::TempDir;
using namespace mavelin::stats::test;

PlayStart play_of(const std::string& path, const char* artist, const char* album,
                  std::optional<std::string> album_artist = std::nullopt) {
    PlayStart p;
    p.path = path;
    p.artist = artist;
    p.album = album;
    p.album_artist = std::move(album_artist);
    p.duration = 200.0;
    p.genre = "Rock";
    p.year = 2001;
    p.bitrate = 320;
    return p;
}

TEST(KeptTables, EqualAFreshFillAfterEachKindOfWrite) {
    TempDir dir;
    auto db = open_store(dir);
    // Case variants of paths and artists, hash twins, an album tagged on some tracks only.
    int minute = 0;
    auto at = [&] { return utc(fmt::format("2026-03-{:02}T{:02}:{:02}:00+00:00", 1 + minute / 600, minute / 60 % 10 + 10, minute % 60).c_str()); };
    auto play = [&](const PlayStart& p, double played, bool skipped) {
        start_play_session(*db, p, at());
        minute += 7;
        finish_play(*db, p.path, played, 200.0, skipped, !skipped, at());
        minute += 3;
    };
    play(play_of("/m/A/01.flac", "Band", "First", "Band"), 190.0, false);
    play(play_of("/m/A/02.flac", "Band feat. X", "First"), 20.0, true);
    play(play_of("/m/a/01.flac", "BAND", "First"), 150.0, false);
    play(play_of("/m/solo.mp3", "Solo", "Alone"), 100.0, false);
    play(play_of("/m/twin1.mp3", "Duo", "Pair"), 60.0, false);
    play(play_of("/m/twin2.mp3", "duo", "Pair"), 60.0, false);
    exec(*db, "UPDATE track_stats SET audio_hash = 'h' WHERE path IN ('/m/twin1.mp3', '/m/twin2.mp3')");
    expect_kept_as_filled(*db, "plays");

    // Later plays that name the track otherwise: its artist in other letters, another album
    // artist, an album artist of blanks, names with spaces and letters beyond ASCII.
    play(play_of("/m/A/01.flac", "BAND", "First", "Various"), 190.0, false);
    play(play_of("/m/twin1.mp3", "Duo", "Pair"), 60.0, false);
    play(play_of("/m/ae.mp3", "Ärzte ", "Ö", "  "), 60.0, false);
    play(play_of("/m/AE.mp3", "ärzte", "ö"), 60.0, false);
    play(play_of("/m/blank.mp3", "   ", ""), 60.0, false);
    expect_kept_as_filled(*db, "tracks named otherwise");

    // Still open, then a seek and a rating.
    start_play_session(*db, play_of("/m/solo.mp3", "Solo", "Alone"), at());
    expect_kept_as_filled(*db, "an open play");
    insert_playback_event(*db, "/m/solo.mp3", "seek", 10.0, 10.0, 80.0, at());
    set_rating(*db, "/m/solo.mp3", 4);
    finish_play(*db, "/m/solo.mp3", 0.0, 200.0, true, false, at());
    expect_kept_as_filled(*db, "seek, rating, a play ended unheard");
    const auto csv = dir / "ratings.csv";
    mavelin::test::write_file(csv, "path,rating\n/m/A/01.flac,5\n/m/A/01.FLAC,3\n/m/unplayed.mp3,2\n");
    ASSERT_TRUE(import_ratings_csv_file(*db, csv.string()).ok());
    expect_kept_as_filled(*db, "ratings imported");

    // Plays left open at exit, closed at the next start with the time last noted.
    start_play_session(*db, play_of("/m/A/01.flac", "Band", "First", "Band"), at());
    note_open_play_position(*db, "/m/A/01.flac", 42.0);
    start_play_session(*db, play_of("/m/twin2.mp3", "duo", "Pair"), at());
    close_open_plays(*db, PlayPosition{"/m/twin2.mp3", 30.0}, at());
    expect_kept_as_filled(*db, "open plays closed");

    // Tag edits, one only in letter case, and their undo.
    update_track_titles(*db, "/m/A/02.flac", std::nullopt, std::string("Band"), std::nullopt);
    expect_kept_as_filled(*db, "artist edited");
    update_track_titles(*db, "/m/solo.mp3", std::nullopt, std::string("SOLO"), std::string("alone"));
    expect_kept_as_filled(*db, "artist and album edited in letter case");
    clear_track_names(*db, "/m/solo.mp3", false, true);
    expect_kept_as_filled(*db, "album cleared");

    // A rename and its undo, a rename in letter case, a relink onto a known row.
    rename_track_path(*db, "/m/solo.mp3", "/m/Solo - renamed.mp3");
    expect_kept_as_filled(*db, "renamed");
    rename_track_path(*db, "/m/Solo - renamed.mp3", "/m/solo.mp3");
    expect_kept_as_filled(*db, "rename undone");
    rename_track_path(*db, "/m/A/02.flac", "/m/a/02.flac");
    expect_kept_as_filled(*db, "renamed in letter case");
    relink_path(*db, "/m/a/01.flac", "/m/A/01.flac");
    expect_kept_as_filled(*db, "relinked onto a known row");
    relink_path(*db, "/m/solo.mp3", "/n/solo.mp3");
    expect_kept_as_filled(*db, "relinked to a new place");

    // Stream addresses that carried a token, two of them one track's, made plain.
    play(play_of("http://srv/s?id=1&t=abc", "Stream", "Live"), 60.0, false);
    play(play_of("http://srv/s?id=1&t=def", "Stream", "Live"), 60.0, false);
    play(play_of("http://srv/s?id=2&t=abc", "stream", "Live"), 60.0, false);
    db->locked([](Connection& c) {
        remove_path_credentials(c, [](std::string_view p) -> std::optional<std::string> {
            const auto t = p.find("&t=");
            if (t == std::string_view::npos) return std::nullopt;
            return std::string(p.substr(0, t));
        });
    });
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_stats WHERE path LIKE 'http%'"), 2);
    expect_kept_as_filled(*db, "credentials taken out of paths");

    db->locked([](Connection& c) { merge_duplicates(c); });
    expect_kept_as_filled(*db, "duplicates merged");
    purge_paths(*db, "/m/a/02.flac");
    expect_kept_as_filled(*db, "purged");
}

// An upgraded store's first start: the background build fills the tables while plays of
// known tracks, some under another letter case of their path, go on beside it.
TEST(KeptTables, EqualAFreshFillAfterABuildThatPlaysRacedWith) {
    TempDir dir;
    auto db = create_stats_database(
        dir.path(), {.start_maintenance = false, .build_query_structures = false, .defer_to_background = true});
    exec(*db,
         "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i < 2999) "
         "INSERT INTO track_stats (path, artist, album, play_count, first_played) "
         "SELECT '/music/t' || i || '.flac', 'Artist ' || (i % 200), 'Album ' || (i % 600), 5, "
         "'2025-01-01T10:00:00+00:00' FROM seq;"
         "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i < 14999) "
         "INSERT INTO play_sessions (path, started_at, ended_at, played_duration, was_completed, play_hour, "
         "play_weekday) SELECT '/music/t' || (i % 3000) || '.flac', "
         "strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-03-10T11:00:00', '-' || (i % 700) || ' days'), "
         "strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-03-10T11:03:00', '-' || (i % 700) || ' days'), "
         "180.0, 1, i % 24, i % 7 FROM seq;");
    auto build = QueryStructureBuild::start(stats_db_file(dir.path()), db);
    int plays = 0;
    while (!build->finished() || plays < 4) {
        const int t = plays * 37 % 3000;
        const std::string path = (plays % 3 ? "/music/t" : "/MUSIC/t") + std::to_string(t) + ".flac";
        start_play_session(*db, play_of(path, plays % 2 ? "artist 7" : "Artist 7", "Album 7"));
        finish_play(*db, path, 150.0, 200.0, false, true);
        ++plays;
    }
    build->wait();
    expect_kept_as_filled(*db, "built beside " + std::to_string(plays) + " plays");

    // Dropped and interrupted part way at the next start, then built at the one after.
    exec(*db, "DELETE FROM summary_meta");
    db.reset();
    db = create_stats_database(
        dir.path(), {.start_maintenance = false, .build_query_structures = false, .defer_to_background = true});
    build = QueryStructureBuild::start(stats_db_file(dir.path()), db);
    for (int i = 0; i < 20; ++i) {
        const std::string path = "/music/t" + std::to_string(i * 11) + ".flac";
        start_play_session(*db, play_of(path, "Artist 9", "Album 9"));
        finish_play(*db, path, 150.0, 200.0, false, true);
        if (i == 10) build->stop();
    }
    build.reset();
    db.reset();
    db = open_store(dir);
    expect_kept_as_filled(*db, "built after an interrupted build");
}

}  // namespace
}  // namespace mavelin::stats
