// Merging duplicates and rewriting paths: every table that keys by path follows.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "stats/audio_hash.hpp"
#include "stats/maintenance.hpp"
#include "stats/path_rewrite.hpp"
#include "stats/ratings_tags.hpp"
#include "stats/play_fixture.hpp"
#include "stats/play_recording.hpp"
#include "stats/stand_in_build.hpp"
#include "stats/stats_fixture.hpp"
#include "stats/track_resolution.hpp"
#include "stats/sync_recorder.hpp"

namespace mavelin::stats {
namespace {

using mavelin::test::TempDir;
using namespace mavelin::stats::test;

// One row under `path` in every PATH_COLUMNS table but track_stats (play_history made here).
void fill_every_path_table(StatsDatabase& db, const std::string& path) {
    auto q = sqlite::quote_literal(path);
    exec(db, "CREATE TABLE IF NOT EXISTS play_history (path TEXT);"
             "INSERT INTO play_sessions (path, started_at, played_duration) VALUES (" + q + ", 't', 10);"
             "INSERT INTO playback_events (path, event_type, event_time, track_position) VALUES (" + q + ", 'seek', 't', 1);"
             "INSERT INTO play_history VALUES (" + q + ");"
             "INSERT INTO discogs_cache (path, label) VALUES (" + q + ", 'L');"
             "INSERT INTO track_features (path, extracted_at, duration_analyzed, bpm, rms, zcr, centroid, rolloff, "
             "flatness, chroma, mfcc) VALUES (" + q + ", 't', 1, 1, 1, 1, 1, 1, 1, '[]', '[]');"
             "INSERT INTO track_embeddings VALUES (" + q + ", 'm', 1, x'00', 't');"
             "INSERT INTO track_segments (path, segment_index, start_s, end_s, features_json, created_at) VALUES (" + q + ", 0, 0, 1, '{}', 't');"
             "INSERT INTO track_feedback (path, thumb, created_at) VALUES (" + q + ", 'up', 't');"
             "INSERT INTO track_tags (path, tag, created_at) VALUES (" + q + ", 'mine', 't');"
             "INSERT INTO track_featured_artists VALUES (" + q + ", 'X');"
             "INSERT INTO lyrics_embeddings VALUES (" + q + ", 'm', 1, x'00', 't');"
             "INSERT INTO metadata_changes (ts, op, path) VALUES (1, 'tag', " + q + ");"
             "INSERT INTO recommendation_events (path, reason, shown_at) VALUES (" + q + ", 'r', 't');"
             "INSERT INTO recommendation_impressions (rec_uuid, track_path, shown_at) VALUES ('u', " + q + ", 't');"
             "INSERT INTO recommendation_ignores VALUES (" + q + ", 't', 't');"
             "INSERT INTO ai_lyrics (track_path, generated_at, model, lrc_path) VALUES (" + q + ", 't', 'm', 'x');"
             "INSERT INTO track_transitions VALUES (" + q + ", '/other', 1, 't');"
             "INSERT INTO track_transitions VALUES ('/other', " + q + ", 1, 't');"
             "INSERT INTO track_fingerprints VALUES (" + q + ", 'fpZ', x'00', 1, 1, 't');");
}

// The PATH_COLUMNS pairs (after track_stats) that hold `path`, "table.column".
std::vector<std::string> holding(StatsDatabase& db, const std::string& path) {
    std::vector<std::string> out;
    for (std::size_t i = 1; i < PATH_COLUMNS.size(); ++i) {
        auto [t, c] = PATH_COLUMNS[i];
        if (count(db, "SELECT COUNT(*) FROM " + std::string(t) + " WHERE " + std::string(c) + " = " +
                          sqlite::quote_literal(path)) > 0)
            out.push_back(std::string(t) + "." + std::string(c));
    }
    return out;
}

std::vector<std::string> all_pairs() {
    std::vector<std::string> out;
    for (std::size_t i = 1; i < PATH_COLUMNS.size(); ++i)
        out.push_back(std::string(PATH_COLUMNS[i].table) + "." + std::string(PATH_COLUMNS[i].column));
    return out;
}

TEST(MergeDuplicates, HashGroupMergesCountersAndMovesEveryPathColumn) {
    TempDir dir;
    auto db = open_store(dir);
    exec(*db,
         "INSERT INTO track_stats (path, play_count, rating, last_played, first_played, audio_hash, duration, album, "
         "album_artist) VALUES ('/a.mp3', 7, 0, '2026-01-02', '2025-06-01', 'h_9', 0, NULL, NULL),"
         "('/b.mp3', 4, 5, '2025-01-01', '2024-01-01', 'h_9', 200, 'Sommerhits 2020', 'Various Artists')");
    exec(*db, "UPDATE track_stats SET fp_id = 'fpZ' WHERE path = '/b.mp3'");
    exec(*db, "INSERT INTO play_sessions (path, started_at) VALUES ('/a.mp3', 't'), ('/a.mp3', 't'), ('/a.mp3', 't'),"
              "('/b.mp3', 't'), ('/b.mp3', 't'), ('/b.mp3', 't')");
    fill_every_path_table(*db, "/b.mp3");
    testing::internal::CaptureStdout();
    auto n = merge_duplicate_tracks(*db);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Mavelin] Merged 1 duplicate entries.\n");
    EXPECT_EQ(n, 1u);
    // The album comes with the album artist that names it.
    EXPECT_EQ(text(*db, "SELECT path || ',' || play_count || ',' || rating || ',' || last_played || ',' || "
                        "first_played || ',' || duration || ',' || album || ',' || album_artist FROM track_stats"),
              "/a.mp3,7,5,2026-01-02,2024-01-01,200.0,Sommerhits 2020,Various Artists");
    EXPECT_EQ(holding(*db, "/b.mp3"), std::vector<std::string>{});
    EXPECT_EQ(holding(*db, "/a.mp3"), all_pairs());
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM play_sessions WHERE path = '/a.mp3'"), 7);
    // The fingerprint that came along is the one a paired device's encoding of the song is
    // known by: its track takes this history.
    EXPECT_EQ(text(*db, "SELECT fp_id FROM track_stats WHERE path = '/a.mp3'"), "fpZ");
    register_track_identity(*db, "peer://desk/Song.flac", "other_1", "fpZ");
    EXPECT_EQ(count(*db, "SELECT play_count FROM track_stats WHERE path = 'peer://desk/Song.flac'"), 7);
}

// A copy whose rating or counters an upgrade or an import left NULL is merged as any other,
// the NULL as none, instead of staying a second entry of the song.
TEST(MergeDuplicates, ACopyWithANullRatingOrCounterIsMergedIn) {
    TempDir dir;
    auto db = open_store(dir);
    exec(*db,
         "INSERT INTO track_stats (path, play_count, skip_count, total_play_time, rating, last_played, audio_hash) "
         "VALUES ('/a.mp3', 6, 1, 600.0, NULL, '2026-01-02', 'h_7'), "
         "('/b.mp3', NULL, NULL, NULL, 4, '2025-01-01', 'h_7')");
    testing::internal::CaptureStdout();
    const auto n = merge_duplicate_tracks(*db);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(text(*db, "SELECT group_concat(path || ',' || play_count || ',' || skip_count || ',' || "
                        "total_play_time || ',' || rating, ';') FROM track_stats"),
              "/a.mp3,6,1,600.0,4");
}

// An earlier build stored a tag's blank name as it was: the name a copy knows takes its
// place, so the merged song is still listed by its title and artist.
TEST(MergeDuplicates, AKeptRowsBlankNameGivesWayToACopysName) {
    TempDir dir;
    auto db = open_store(dir);
    exec(*db,
         "INSERT INTO track_stats (path, play_count, last_played, audio_hash, title, artist, album, album_artist) "
         "VALUES ('/a.mp3', 3, '2026', 'h_1', '', ' ', '', 'Nobody'),"
         "('/b.mp3', 2, '2025', 'h_1', 'Song', 'Band', 'Album', 'Band'),"
         "('/c.mp3', 3, '2026', 'h_2', '', NULL, NULL, NULL), ('/d.mp3', 2, '2025', 'h_2', '  ', NULL, NULL, NULL)");
    testing::internal::CaptureStdout();
    EXPECT_EQ(merge_duplicate_tracks(*db), 2u);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(text(*db, "SELECT group_concat(path || '|' || COALESCE(title, '-') || '|' || COALESCE(artist, '-') || '|' "
                        "|| COALESCE(album, '-') || '|' || COALESCE(album_artist, '-'), '; ') FROM "
                        "(SELECT * FROM track_stats ORDER BY path)"),
              "/a.mp3|Song|Band|Album|Band; /c.mp3|-|-|-|-");
}

// A lookup made while offline leaves a row of nothing but its time: it is no release data,
// and a copy's real data takes its place rather than going with the copy.
TEST(MergeDuplicates, ACopysReleaseDataReplacesALookupThatFoundNothing) {
    TempDir dir;
    auto db = open_store(dir);
    exec(*db,
         "INSERT INTO track_stats (path, play_count, audio_hash) VALUES ('/a.mp3', 7, 'h_1'), ('/b.mp3', 4, 'h_1'),"
         "('/c.mp3', 7, 'h_2'), ('/d.mp3', 4, 'h_2');"
         "INSERT INTO discogs_cache (path, fetched_at) VALUES ('/a.mp3', 'offline');"
         "INSERT INTO discogs_cache (path, label, year, fetched_at) VALUES ('/b.mp3', 'Label B', 1999, 'then');"
         "INSERT INTO discogs_cache (path, label, fetched_at) VALUES ('/c.mp3', 'Label C', 'own'),"
         "('/d.mp3', 'Label D', 'copy')");
    testing::internal::CaptureStdout();
    EXPECT_EQ(merge_duplicate_tracks(*db), 2u);
    testing::internal::GetCapturedStdout();
    // What the kept file found itself stays.
    EXPECT_EQ(text(*db, "SELECT group_concat(path || ' ' || label || ' ' || COALESCE(year, '-') || ' ' || fetched_at, "
                        "'; ') FROM (SELECT * FROM discogs_cache ORDER BY path)"),
              "/a.mp3 Label B 1999 then; /c.mp3 Label C - own");
}

// Seeks are counted per row only: the copies' seeks add up in the row that takes them in,
// as its seek events do (a NULL count is none).
TEST(MergeDuplicates, TheKeptRowAddsUpTheSeeksOfEveryCopy) {
    TempDir dir;
    auto db = open_store(dir);
    exec(*db,
         "INSERT INTO track_stats (path, play_count, audio_hash, seek_forward_count, seek_backward_count) VALUES "
         "('/a.mp3', 3, 'h_7', 2, NULL), ('/b.mp3', 1, 'h_7', 3, 1), ('/c.mp3', 1, 'h_7', 4294967295, 0)");
    testing::internal::CaptureStdout();
    EXPECT_EQ(merge_duplicate_tracks(*db), 2u);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(text(*db, "SELECT group_concat(seek_forward_count || ' ' || seek_backward_count) FROM track_stats"),
              "4294967295 1");
}

TEST(MergeDuplicates, TitlePassJoinsOnlyGoneFilesOrAgreeingLengths) {
    TempDir dir;
    auto db = open_store(dir);
    const std::string one = (dir / "one" / "Intro.mp3").string(), two = (dir / "two" / "Intro.mp3").string();
    std::filesystem::create_directories(dir / "one");
    std::filesystem::create_directories(dir / "two");
    mavelin::test::write_file(one, "x");
    mavelin::test::write_file(two, "y");
    std::filesystem::create_directory_symlink(dir / "unplugged" / "Music", dir / "on_disk");
    const std::string away = (dir / "on_disk" / "Intro.mp3").string();
    exec(*db, "INSERT INTO track_stats (path, title, artist, play_count, duration, last_played, audio_hash) VALUES "
              "('/h1', 'x', 'y', 1, 1, '1', 'h_1'), ('/h2', 'x2', 'y', 1, 1, '0', 'h_1'),"  // pass 1 runs
              "(" + sqlite::quote_literal(one) + ", 'Intro', 'Band', 3, 61, '2026', NULL),"
              "(" + sqlite::quote_literal(two) + ", 'INTRO', 'band', 2, 95, '2025', NULL),"
              "('/gone/Intro.mp3', 'intro', 'BAND', 4, 300, '2024', NULL),"
              "('/old/Intro.mp3', 'Intro', 'Band', 1, 62.5, '2023', NULL),"
              "(" + sqlite::quote_literal(away) + ", 'Intro', 'Band', 5, 240, '2022', NULL),"
              "('peer://desk/Live/Intro.mp3', 'Intro', 'Band', 6, 410, '2021', NULL)");
    merge_duplicate_tracks(*db);
    // The two existing files are different recordings; the gone one and the one of equal
    // length join the survivor. The one on a disk that is away (a folder of it linked in,
    // leading nowhere while it is unplugged) is not gone, and its length differs.
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_stats WHERE LOWER(title) = 'intro'"), 4);
    EXPECT_EQ(count(*db, "SELECT play_count FROM track_stats WHERE path = " + sqlite::quote_literal(one)), 4);
    EXPECT_EQ(count(*db, "SELECT play_count FROM track_stats WHERE path = " + sqlite::quote_literal(two)), 2);
    EXPECT_EQ(count(*db, "SELECT play_count FROM track_stats WHERE path = " + sqlite::quote_literal(away)), 5);
    // A paired device's live take of another length is another recording, not a lost file.
    EXPECT_EQ(count(*db, "SELECT play_count FROM track_stats WHERE path = 'peer://desk/Live/Intro.mp3'"), 6);
}

TEST(MergeDuplicates, TheSongKeepsTheRatingGivenLast) {
    TempDir dir;
    auto db = open_store(dir);
    // Per pair: which copy was rated when; the survivor is the one played last.
    const struct {
        const char* rows;
        const char* kept;
    } cases[] = {
        // Lowered on the copy played now: the older copy's five stars do not come back.
        {"('/a', 2, '2026-03-01T10:00:00+00:00', '2026-03'), ('/b', 5, '2025-01-01T10:00:00+00:00', '2025')",
         "2,2026-03-01T10:00:00+00:00"},
        // Rated later on the copy played longer ago.
        {"('/a', 3, '2025-01-01T10:00:00+00:00', '2026-03'), ('/b', 1, '2026-02-01T10:00:00+00:00', '2025')",
         "1,2026-02-01T10:00:00+00:00"},
        {"('/a', 0, NULL, '2026-03'), ('/b', 4, '2025-01-01T10:00:00+00:00', '2025')", "4,2025-01-01T10:00:00+00:00"},
        // Stars taken off the copy played now stay off; taken off before the other copy was
        // rated, that rating stands.
        {"('/a', 0, '2026-03-01T10:00:00+00:00', '2026-03'), ('/b', 5, '2025-01-01T10:00:00+00:00', '2025')",
         "0,2026-03-01T10:00:00+00:00"},
        {"('/a', 0, '2024-01-01T10:00:00+00:00', '2026-03'), ('/b', 4, '2025-01-01T10:00:00+00:00', '2025')",
         "4,2025-01-01T10:00:00+00:00"},
        {"('/a', 3, '2025-01-01T10:00:00+00:00', '2026-03'), ('/b', 0, '2026-02-01T10:00:00+00:00', '2025')",
         "0,2026-02-01T10:00:00+00:00"},
        // Ratings from before times were kept: the higher one.
        {"('/a', 2, NULL, '2026-03'), ('/b', 4, NULL, '2025')", "4,-"},
    };
    for (const auto& c : cases) {
        exec(*db, "DELETE FROM track_stats");
        exec(*db, std::string("INSERT INTO track_stats (path, rating, rating_updated_at, last_played) VALUES ") +
                      c.rows + "; UPDATE track_stats SET audio_hash = 'h_7'");
        EXPECT_EQ(merge_duplicate_tracks(*db), 1u) << c.rows;
        EXPECT_EQ(text(*db, "SELECT rating || ',' || COALESCE(rating_updated_at, '-') FROM track_stats"), c.kept)
            << c.rows;
    }
}

TEST(MergeDuplicates, TitlePassRunsWhenNoHashRepeats) {
    // The store after an earlier merge: no hash twins left, one song found again under a
    // new path after its old file was moved away.
    TempDir dir;
    auto db = open_store(dir);
    const std::string moved = (dir / "Song.mp3").string();
    mavelin::test::write_file(moved, "x");
    exec(*db, "INSERT INTO track_stats (path, title, artist, play_count, duration, last_played, audio_hash) VALUES "
              "(" + sqlite::quote_literal(moved) + ", 'Song', 'Band', 1, 200, '2026', 'h_1'),"
              "('/gone/Song.mp3', 'Song', 'Band', 8, 200, '2025', NULL)");
    EXPECT_EQ(merge_duplicate_tracks(*db), 1u);
    EXPECT_EQ(text(*db, "SELECT group_concat(path || ',' || play_count) FROM track_stats"), moved + ",8");
}

// An earlier build kept a name as the tag spelt it: with blanks around it, or with its
// accents decomposed as on a Mac. The song's new row, named trimmed and composed, takes in
// the history of its old row whose file is gone, as the duplicate finder lists them as
// copies. A name of blanks alone is still none.
TEST(MergeDuplicates, TitlePassTakesInAnOldRowNamedAsItsTagSpeltIt) {
    TempDir dir;
    auto db = open_store(dir);
    const std::string moved = (dir / "Song.mp3").string(), cafe = (dir / "Cafe.mp3").string();
    mavelin::test::write_file(moved, "x");
    mavelin::test::write_file(cafe, "y");
    exec(*db, "INSERT INTO track_stats (path, title, artist, play_count, duration, last_played, audio_hash) VALUES "
              "(" + sqlite::quote_literal(moved) + ", 'Song', 'Band', 2, 200, '2026', 'h_1'),"
              "('/gone/Song.mp3', 'Song ', ' band', 8, 200, '2025', NULL),"
              "(" + sqlite::quote_literal(cafe) + ", 'Café', 'Sigur Rós', 1, 300, '2026', 'h_2'),"
              "('/gone/Cafe.mp3', 'Café', 'Sigur Rós', 5, 300, '2025', NULL),"
              "('/gone/Blank1.mp3', '  ', 'Band', 3, 100, '2024', NULL),"
              "('/gone/Blank2.mp3', ' ', 'Band', 4, 100, '2023', NULL)");
    auto plays = [&](const std::string& path, int n) {
        for (int i = 0; i < n; ++i)
            exec(*db, "INSERT INTO play_sessions (path, started_at) VALUES (" + sqlite::quote_literal(path) + ", 't')");
    };
    plays(moved, 2);
    plays("/gone/Song.mp3", 8);
    plays(cafe, 1);
    plays("/gone/Cafe.mp3", 5);
    testing::internal::CaptureStdout();
    EXPECT_EQ(merge_duplicate_tracks(*db), 2u);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(text(*db, "SELECT group_concat(path || ',' || play_count || ',' || title, '; ') FROM "
                        "(SELECT * FROM track_stats ORDER BY path)"),
              "/gone/Blank1.mp3,3,  ; /gone/Blank2.mp3,4, ; " + cafe + ",6,Café; " + moved + ",10,Song");
}

TEST(MergeDuplicates, EndBlockPassJoinsOnlyAgreeingLengths) {
    // The tracks of one album tagged with the same cover at the end of their files (an ID3
    // chunk of a WAV, an APE tag) share the block before the last 256 bytes: the same hash
    // prefix under different sizes, although they are different songs.
    TempDir dir;
    auto db = open_store(dir);
    std::string cover(80000, '\0');
    for (std::size_t i = 0; i < cover.size(); ++i) cover[i] = static_cast<char>((i * 7919u) >> 3);
    auto track = [&](const std::string& name, std::size_t audio_bytes, char fill) {
        const std::string path = (dir / name).string();
        mavelin::test::write_file(path, std::string(audio_bytes, fill) + cover);
        return path;
    };
    const std::string one = track("01 Opening.wav", 30000, 'a'), two = track("02 Ballad.wav", 50000, 'b');
    const std::string retagged = track("01 Opening (retagged).wav", 30100, 'a');
    const auto h1 = compute_audio_hash(one), h2 = compute_audio_hash(two), h3 = compute_audio_hash(retagged);
    ASSERT_TRUE(h1 && h2 && h3);
    ASSERT_EQ(h1->substr(0, 17), h2->substr(0, 17));
    ASSERT_NE(*h1, *h2);
    auto q = [](const std::string& v) { return sqlite::quote_literal(v); };
    exec(*db, "INSERT INTO track_stats (path, play_count, duration, last_played, audio_hash) VALUES "
              "('/h1', 1, 1, '1', 'p1_1'), ('/h2', 1, 1, '0', 'p1_1'),"  // pass 1 runs
              "(" + q(one) + ", 2, 181.2, '2026-03', " + q(*h1) + "),"
              "(" + q(two) + ", 3, 243.0, '2026-02', " + q(*h2) + "),"
              "(" + q(retagged) + ", 1, 180.6, '2026-01', " + q(*h3) + ")");
    exec(*db, "INSERT INTO play_sessions (path, started_at) VALUES (" + q(one) + ", 't'), (" + q(one) + ", 't'),"
              "(" + q(two) + ", 't'), (" + q(two) + ", 't'), (" + q(two) + ", 't'), (" + q(retagged) + ", 't')");
    merge_duplicate_tracks(*db);
    // The ballad keeps its own plays; the opening and its retagged copy are one recording.
    EXPECT_EQ(count(*db, "SELECT play_count FROM track_stats WHERE path = " + q(two)), 3);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM play_sessions WHERE path = " + q(two)), 3);
    EXPECT_EQ(count(*db, "SELECT play_count FROM track_stats WHERE path = " + q(one)), 3);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM play_sessions WHERE path = " + q(one)), 3);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_stats WHERE path = " + q(retagged)), 0);
}

// Tracks that end in digital silence (most WAV and AIFF rips, 8-bit ones at 0x80) share
// the block before their last 256 bytes whatever song they hold; lengths a second apart do
// not make two of them one recording.
TEST(MergeDuplicates, EndBlockPassLeavesSilentEndsApart) {
    const struct {
        const char* name;
        char silence;
        std::size_t tail;  // bytes of silence at the end
        std::size_t first, second;  // bytes of sound before it
    } cases[] = {
        {"16-bit WAV", '\0', 180000, 300000, 420000},
        {"8-bit jingle", '\x80', 3000, 4000, 9000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto db = open_store(dir);
        auto track = [&](const std::string& name, std::size_t sound, char fill) {
            const std::string path = (dir / name).string();
            mavelin::test::write_file(path, std::string(sound, fill) + std::string(c.tail, c.silence));
            return path;
        };
        const std::string one = track("03 Rain.wav", c.first, 'r'), two = track("07 Snow.wav", c.second, 's');
        const auto h1 = compute_audio_hash(one), h2 = compute_audio_hash(two);
        ASSERT_TRUE(h1 && h2);
        ASSERT_EQ(h1->substr(0, 17), h2->substr(0, 17));
        auto q = [](const std::string& v) { return sqlite::quote_literal(v); };
        exec(*db, "INSERT INTO track_stats (path, play_count, duration, last_played, audio_hash) VALUES "
                  "(" + q(one) + ", 2, 200.0, '2026-03', " + q(*h1) + "),"
                  "(" + q(two) + ", 5, 201.5, '2026-02', " + q(*h2) + ")");
        EXPECT_EQ(merge_duplicate_tracks(*db), 0u);
        EXPECT_EQ(text(*db, "SELECT group_concat(play_count) FROM (SELECT play_count FROM track_stats ORDER BY 1)"),
                  "2,5");
    }
}

// Two rips of the same length that both end in digital silence share their whole audio
// hash, size included, whatever songs they hold: a play, a rating or the merge of one must
// not reach the other while both files are there. A copy whose file is gone (moved) is
// still taken in by the one that stayed.
TEST(MergeDuplicates, SilentEndedFilesOfOneSizeStayTwoSongs) {
    TempDir dir;
    auto db = open_store(dir);
    auto track = [&](const std::string& name, char fill) {
        const std::string path = (dir / name).string();
        mavelin::test::write_file(path, std::string(300000, fill) + std::string(180000, '\0'));
        return path;
    };
    const std::string rain = track("03 Rain.wav", 'r'), snow = track("07 Snow.wav", 's');
    const auto hash = compute_audio_hash(rain);
    ASSERT_TRUE(hash);
    ASSERT_EQ(compute_audio_hash(snow), hash);
    ensure_track_row(*db, rain);
    ensure_track_row(*db, snow);
    auto q = [](const std::string& v) { return sqlite::quote_literal(v); };
    exec(*db, "UPDATE track_stats SET audio_hash = " + q(*hash));

    PlayStart p;
    p.path = rain;
    p.duration = 200.0;
    start_play_session(*db, p, utc("2026-03-01T10:00:00+00:00"));
    finish_play(*db, rain, 200.0, 200.0, false, true, utc("2026-03-01T10:03:20+00:00"));
    set_rating(*db, snow, 2);
    EXPECT_EQ(text(*db, "SELECT group_concat(play_count || '/' || complete_count || '/' || rating) FROM "
                        "(SELECT * FROM track_stats WHERE path = " + q(rain) + " UNION ALL SELECT * FROM track_stats "
                        "WHERE path = " + q(snow) + ")"),
              "1/1/0,0/0/2");
    EXPECT_EQ(merge_duplicate_tracks(*db), 0u);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_stats"), 2);

    // Snow moved away under another name: its row is a copy that joins the one still here.
    std::filesystem::remove(snow);
    EXPECT_EQ(merge_duplicate_tracks(*db), 1u);
    EXPECT_EQ(text(*db, "SELECT group_concat(path) FROM track_stats"), rain);
}

// A paired device's copy of a local file carries the file's audio hash, and every play of
// either copies its last play to the other: the two are always equally recent, and of such
// rows the local file keeps its row, whichever was known first. Its history never moves
// under a path that only plays while that device is reachable.
TEST(MergeDuplicates, OfEquallyRecentHashTwinsTheLocalFileSurvives) {
    TempDir dir;
    auto db = open_store(dir);
    const std::string local = (dir / "Song.mp3").string();
    mavelin::test::write_file(local, std::string(6000, 'q'));
    const auto hash = *compute_audio_hash(local);
    const std::string remote = "peer://desk/Music/Song.mp3";
    register_track_identity(*db, remote, hash, std::nullopt);  // browsed there before it was played here
    ensure_track_row(*db, local);
    PlayStart p;
    p.path = local;
    start_play_session(*db, p, utc("2026-03-01T10:00:00+00:00"));
    finish_play(*db, local, 200.0, 200.0, false, true, utc("2026-03-01T10:03:20+00:00"));
    exec(*db, "INSERT INTO track_tags (path, tag, created_at) VALUES (" + sqlite::quote_literal(local) + ", 'mine', 't');"
              "CREATE TABLE IF NOT EXISTS play_history (path TEXT)");
    ASSERT_EQ(count(*db, "SELECT COUNT(DISTINCT last_played) FROM track_stats WHERE audio_hash = '" + hash + "'"), 1);

    EXPECT_EQ(merge_duplicate_tracks(*db), 1u);
    EXPECT_EQ(text(*db, "SELECT group_concat(path || ',' || play_count) FROM track_stats"), local + ",1");
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM play_sessions WHERE path = " + sqlite::quote_literal(local)), 1);
    EXPECT_EQ(holding(*db, local), (std::vector<std::string>{"play_sessions.path", "track_tags.path"}));
}

TEST(MergeDuplicates, ErrorMidwayLeavesTheStoreUnchanged) {
    TempDir dir;
    auto db = open_store(dir);
    exec(*db, "INSERT INTO track_stats (path, play_count, audio_hash, last_played) VALUES ('/a', 1, 'h_1', '2'),"
              "('/b', 2, 'h_1', '1'), ('/c', 1, 'h_2', '2'), ('/d', 1, 'h_2', '1');"
              "CREATE TRIGGER no_delete BEFORE DELETE ON track_stats WHEN old.path = '/d' "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_THROW(merge_duplicate_tracks(*db), sqlite::Error);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_stats"), 4);
    EXPECT_EQ(count(*db, "SELECT play_count FROM track_stats WHERE path = '/a'"), 1);
}

// A statement that SQLite breaks off together with its transaction (a disk that vanishes
// or fills in the middle) ends a merge, a purge, a relink or a rename: the steps after it are not committed one
// by one, so the store stays as it was and the next try finds everything in its place.
TEST(MergeDuplicates, AStepThatEndsTheTransactionLeavesTheStoreUnchanged) {
    struct Case {
        const char* name;
        const char* trigger;
        std::function<void(StatsDatabase&)> run;
    } cases[] = {
        {"merge", "BEFORE UPDATE ON discogs_cache", [](StatsDatabase& db) { merge_duplicate_tracks(db); }},
        {"purge", "BEFORE DELETE ON track_tags", [](StatsDatabase& db) { purge_paths(db, "/b.mp3"); }},
        {"relink onto a row", "BEFORE UPDATE ON track_tags",
         [](StatsDatabase& db) { relink_path(db, "/b.mp3", "/a.mp3"); }},
        {"relink to a new place", "BEFORE UPDATE ON track_features",
         [](StatsDatabase& db) { relink_path(db, "/b.mp3", "/moved/b.mp3"); }},
        {"rename", "BEFORE UPDATE ON track_tags", [](StatsDatabase& db) { rename_track_path(db, "/b.mp3", "/c.mp3"); }},
        {"rename onto a known name", "BEFORE DELETE ON track_stats",
         [](StatsDatabase& db) { rename_track_path(db, "/b.mp3", "/a.mp3"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto db = open_store(dir);
        exec(*db, "INSERT INTO track_stats (path, play_count, audio_hash, last_played) VALUES "
                  "('/a.mp3', 3, 'h_7', '2026-01-02'), ('/b.mp3', 2, 'h_7', '2025-01-01')");
        fill_every_path_table(*db, "/b.mp3");
        exec(*db, std::string("CREATE TEMP TRIGGER vanishing_disk ") + c.trigger +
                      " BEGIN SELECT RAISE(ROLLBACK, 'disk I/O error'); END");
        EXPECT_THROW(c.run(*db), sqlite::Error);
        EXPECT_EQ(holding(*db, "/b.mp3"), all_pairs());
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_stats"), 2);
        EXPECT_EQ(count(*db, "SELECT play_count FROM track_stats WHERE path = '/a.mp3'"), 3);
    }
}

TEST(Relink, MergeIntoTargetMovesEveryPathColumnAndRebases) {
    TempDir dir;
    auto db = open_store(dir);
    auto& rec = SyncRecorder::instance();
    exec(*db, "INSERT INTO track_stats (path, play_count, rating, rating_updated_at) VALUES "
              "('/old.mp3', 5, 2, '2026-02-01'), ('/new.mp3', 3, 4, '2026-01-01')");
    for (int i = 0; i < 4; ++i)
        exec(*db, "INSERT INTO play_sessions (path, started_at) VALUES ('/old.mp3', 't'), ('/new.mp3', 't')");
    fill_every_path_table(*db, "/old.mp3");
    exec(*db, "INSERT INTO track_tags (path, tag, created_at) VALUES ('/new.mp3', 'mine', 'keep')");
    rec.take();
    relink_path(*db, "/old.mp3", "/new.mp3");
    EXPECT_EQ(rec.take(), std::vector<std::string>{"rebase:"});
    EXPECT_EQ(text(*db, "SELECT path || ',' || play_count || ',' || rating || ',' || rating_updated_at || ',' || "
                        "fp_id FROM track_stats"),
              "/new.mp3,9,2,2026-02-01,fpZ");
    EXPECT_EQ(holding(*db, "/old.mp3"), std::vector<std::string>{});
    EXPECT_EQ(holding(*db, "/new.mp3"), all_pairs());
    EXPECT_EQ(text(*db, "SELECT group_concat(created_at) FROM track_tags"), "keep");
    EXPECT_EQ(count(*db, "PRAGMA foreign_keys"), 1);
}

// A relink onto a row of its own: what each row counted for itself alone adds up, and what
// only the moving row knew of the song comes along.
// The moved file played at its new place while offline: its lookup found nothing, and the
// release data found under the old path comes along instead of being dropped with it.
TEST(Relink, ReleaseDataReplacesALookupAtTheNewPathThatFoundNothing) {
    TempDir dir;
    auto db = open_store(dir);
    exec(*db, "INSERT INTO track_stats (path, play_count) VALUES ('/old/a.mp3', 7), ('/new/a.mp3', 1),"
              "('/old/b.mp3', 7), ('/new/b.mp3', 1);"
              "INSERT INTO discogs_cache (path, fetched_at) VALUES ('/new/a.mp3', 'offline');"
              "INSERT INTO discogs_cache (path, label, year, fetched_at) VALUES ('/old/a.mp3', 'Label A', 1999, 'then'),"
              "('/old/b.mp3', 'Old B', NULL, 'then'), ('/new/b.mp3', 'New B', NULL, 'own')");
    relink_path(*db, "/old/a.mp3", "/new/a.mp3");
    relink_path(*db, "/old/b.mp3", "/new/b.mp3");
    EXPECT_EQ(text(*db, "SELECT group_concat(path || ' ' || label || ' ' || COALESCE(year, '-') || ' ' || fetched_at, "
                        "'; ') FROM (SELECT * FROM discogs_cache ORDER BY path)"),
              "/new/a.mp3 Label A 1999 then; /new/b.mp3 New B - own");
}

// A found moved file whose history an upgrade or an import left with a NULL rating or count
// takes that history along, the NULL as none, instead of the move failing and the plays
// staying under the old path.
TEST(Relink, ARowWithANullRatingOrCountMovesAsUnratedOrUnplayed) {
    TempDir dir;
    auto db = open_store(dir);
    exec(*db, "INSERT INTO track_stats (path, play_count, skip_count, total_play_time, rating) VALUES "
              "('/old/a.mp3', 5, NULL, 900.0, NULL), ('/new/a.mp3', NULL, 1, NULL, 4), "
              "('/old/b.mp3', NULL, NULL, NULL, NULL)");
    ASSERT_NO_THROW(relink_path(*db, "/old/a.mp3", "/new/a.mp3"));
    ASSERT_NO_THROW(relink_path(*db, "/old/b.mp3", "/new/b.mp3"));
    EXPECT_EQ(text(*db, "SELECT group_concat(path || ' ' || COALESCE(play_count, '-') || ' ' || "
                        "COALESCE(skip_count, '-') || ' ' || COALESCE(total_play_time, '-') || ' ' || "
                        "COALESCE(rating, '-'), ', ') FROM (SELECT * FROM track_stats ORDER BY path)"),
              // Onto no row of its own, the row moves as it stands.
              "/new/a.mp3 5 1 900.0 4, /new/b.mp3 - - - -");
}

TEST(Relink, MergedRowKeepsWhatBothRowsKnew) {
    TempDir dir;
    auto db = open_store(dir);
    exec(*db, "INSERT INTO track_stats (path, play_count, seek_forward_count, seek_backward_count) VALUES "
              "('/old.mp3', 2, 3, 1), ('/new.mp3', 1, 2, NULL)");
    relink_path(*db, "/old.mp3", "/new.mp3");
    EXPECT_EQ(text(*db, "SELECT group_concat(path || ' ' || seek_forward_count || ' ' || seek_backward_count) FROM "
                        "track_stats"),
              "/new.mp3 5 1");
    // The new path's row was made by a rating before any play: names and length are the
    // song's, and its plays count for its artist and album. Names it has stay.
    exec(*db, "INSERT INTO track_stats (path, title, artist, album, album_artist, duration, play_count) VALUES "
              "('/m/old.flac', 'Song', 'Band', 'Record', 'Band', 200, 50), ('/m/new.flac', NULL, NULL, NULL, NULL, "
              "0, 0), ('/n/old.flac', 'Old', 'Band', 'Live', 'Various', 180, 4), ('/n/new.flac', 'New', NULL, "
              "'Studio', NULL, 181, 1)");
    relink_path(*db, "/m/old.flac", "/m/new.flac");
    relink_path(*db, "/n/old.flac", "/n/new.flac");
    EXPECT_EQ(text(*db, "SELECT group_concat(path || ' ' || title || ' ' || artist || ' ' || album || ' ' || "
                        "COALESCE(album_artist, '-') || ' ' || duration, ', ') FROM (SELECT * FROM track_stats WHERE "
                        "path LIKE '/_/new.flac' ORDER BY path)"),
              "/m/new.flac Song Band Record Band 200.0, /n/new.flac New Band Studio - 181.0");
    EXPECT_EQ(text(*db, "SELECT group_concat(artist || ' ' || total_plays) FROM artist_totals"), "Band 54");
    // The steps from and to either path, the steps between the two becoming the song's
    // repeats.
    exec(*db, "INSERT INTO track_stats (path) VALUES ('/a.mp3'), ('/b.mp3');"
              "INSERT INTO track_transitions VALUES ('/a.mp3', '/x.mp3', 2, '2026-01-01'), "
              "('/b.mp3', '/x.mp3', 3, '2025-01-01'), ('/y.mp3', '/a.mp3', 1, '2024-01-01'), "
              "('/y.mp3', '/b.mp3', 1, '2024-02-01'), ('/a.mp3', '/b.mp3', 4, '2023-01-01'), "
              "('/b.mp3', '/a.mp3', 5, '2023-02-01'), ('/a.mp3', '/z.mp3', 1, '2022-01-01')");
    relink_path(*db, "/a.mp3", "/b.mp3");
    EXPECT_EQ(text(*db, "SELECT group_concat(from_path || '>' || to_path || ' ' || count || ' ' || last_seen, ', ') "
                        "FROM (SELECT * FROM track_transitions ORDER BY from_path, to_path)"),
              "/b.mp3>/b.mp3 9 2023-02-01, /b.mp3>/x.mp3 5 2026-01-01, /b.mp3>/z.mp3 1 2022-01-01, "
              "/y.mp3>/b.mp3 2 2024-02-01");
}

// Rows of two recordings made one (the same song hashed apart, a relink onto a row of its
// own): paired devices know the kept row's recording by its registers, so the rating and the
// tags it gained from the other row are told to the sync store as changes made here.
TEST(Relink, ARowOfAnotherRecordingMergedInTellsTheSyncStoreWhatItBrought) {
    TempDir dir;
    const std::string kept = (dir / "a.mp3").string();
    mavelin::test::write_file(kept, "x");
    struct Case {
        const char* name;
        std::string into, other_hash;
        std::function<void(StatsDatabase&)> run;
        std::vector<std::string> expected;
    } cases[] = {
        {"duplicate merge", kept, "h_2", [](StatsDatabase& db) { merge_duplicate_tracks(db); },
         {"rating:" + kept, "tag:" + kept + " +jazz", "rebase:"}},
        {"relink onto a row", kept, "h_2", [&](StatsDatabase& db) { relink_path(db, "/gone/b.mp3", kept); },
         {"rating:" + kept, "tag:" + kept + " +jazz", "rebase:"}},
        {"same recording", kept, "h_1", [](StatsDatabase& db) { merge_duplicate_tracks(db); }, {"rebase:"}},
        // A row that had no hash brings sessions and feedback no page could carry: the kept
        // row's recording takes them now, and paired devices must be sent them.
        {"duplicate merge of an unhashed row", kept, "", [](StatsDatabase& db) { merge_duplicate_tracks(db); },
         {"rating:" + kept, "tag:" + kept + " +jazz", "hash:h_1@" + kept, "rebase:"}},
        {"relink onto a row from an unhashed one", kept, "",
         [&](StatsDatabase& db) { relink_path(db, "/gone/b.mp3", kept); },
         {"rating:" + kept, "tag:" + kept + " +jazz", "hash:h_1@" + kept, "rebase:"}},
        {"relink onto an unhashed row", kept, "", [&](StatsDatabase& db) { relink_path(db, kept, "/gone/b.mp3"); },
         {"rating:/gone/b.mp3", "tag:/gone/b.mp3 +jazz", "hash:h_1@/gone/b.mp3", "rebase:"}},
    };
    for (const auto& c : cases) {
        TempDir store;
        auto db = open_store(store);
        auto& rec = SyncRecorder::instance();
        exec(*db, "INSERT INTO track_stats (path, title, artist, duration, rating, rating_updated_at, last_played, "
                  "audio_hash) VALUES (" + sqlite::quote_literal(c.into) + ", 'T', 'A', 200, 2, '2026-01-01', "
                  "'2026-03-01', 'h_1'), ('/gone/b.mp3', 'T', 'A', 200, 5, '2026-02-01', '2026-02-01', " +
                  (c.other_hash.empty() ? std::string("NULL") : sqlite::quote_literal(c.other_hash)) + ")");
        exec(*db, "INSERT INTO track_tags (path, tag, created_at) VALUES (" + sqlite::quote_literal(c.into) +
                      ", 'rock', 't'), ('/gone/b.mp3', 'rock', 't'), ('/gone/b.mp3', 'jazz', 't')");
        rec.take();
        c.run(*db);
        EXPECT_EQ(rec.take(), c.expected) << c.name;
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_stats"), 1) << c.name;
    }
}

// The song streamed from a music server (a row no hash can name) and its file here, since
// gone, merged by title: the kept row takes the file's recording, as a relink does, so the
// plays counted here stay with that recording on paired devices instead of being withdrawn
// as those of a track no longer here; and its own plays are told as a row's first hash.
TEST(MergeDuplicates, AnUnhashedSurvivorKeepsTheRecordingOfTheRowItTakesIn) {
    TempDir dir;
    auto db = open_store(dir);
    auto& rec = SyncRecorder::instance();
    const std::string stream = "http://music.local/rest/stream?id=1";
    exec(*db, "INSERT INTO track_stats (path, title, artist, duration, play_count, last_played, audio_hash) VALUES (" +
                  sqlite::quote_literal(stream) + ", 'T', 'A', 200, 1, '2026-03-01', NULL), "
                  "('/gone/a.mp3', 'T', 'A', 200, 5, '2026-01-01', 'h_1')");
    rec.take();
    EXPECT_EQ(merge_duplicate_tracks(*db), 1u);
    EXPECT_EQ(text(*db, "SELECT path || '|' || COALESCE(audio_hash, '-') || '|' || play_count FROM track_stats"),
              stream + "|h_1|5");
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"hash:h_1@" + stream, "rebase:"}));
}

// One song under two paths, a tag on each, in force or taken off: the merged row keeps what
// the later of the two acts left, whichever row survives.
TEST(Relink, MergedTagsKeepTheLaterOfAnAddAndARemoval) {
    struct Case {
        const char* name;
        const char* moving;  // created_at, deleted_at of the tag on /old.mp3
        const char* staying;  // the same on /new.mp3
        const char* expected;  // the merged row's created_at and deleted_at
    } cases[] = {
        {"put on after taken off", "'2026-03-01', NULL", "'2026-01-01', '2026-02-01'", "2026-03-01,-"},
        {"taken off after put on", "'2026-01-01', NULL", "'2025-12-01', '2026-02-01'", "2025-12-01,2026-02-01"},
        {"in force on both", "'2026-01-01', NULL", "'2026-02-01', NULL", "2026-02-01,-"},
        {"taken off the moving one", "'2026-01-01', '2026-03-01'", "'2026-02-01', NULL", "2026-02-01,-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto db = open_store(dir);
        exec(*db, "INSERT INTO track_stats (path, play_count) VALUES ('/old.mp3', 1), ('/new.mp3', 1)");
        exec(*db, std::string("INSERT INTO track_tags (path, tag, created_at, deleted_at) VALUES ('/old.mp3', 'party', ") +
                      c.moving + "), ('/new.mp3', 'party', " + c.staying + ")");
        relink_path(*db, "/old.mp3", "/new.mp3");
        EXPECT_EQ(text(*db, "SELECT group_concat(path || ' ' || created_at || ',' || COALESCE(deleted_at, '-')) "
                            "FROM track_tags"),
                  std::string("/new.mp3 ") + c.expected);
    }
}

// Two rows of one song that were both hidden from the recommendations: the merged song
// stays hidden as long as either was, whichever row survives.
TEST(MergeDuplicates, MergedTrackKeepsTheLongerIgnore) {
    const std::string past = "2020-01-01T00:00:00+00:00", future = "2099-01-01T00:00:00+00:00";
    for (const bool survivor_has_longer : {false, true}) {
        SCOPED_TRACE(survivor_has_longer);
        TempDir dir;
        auto db = open_store(dir);
        exec(*db, "INSERT INTO track_stats (path, play_count, last_played, audio_hash) VALUES "
                  "('/keep.mp3', 3, '2026-02-01', 'h'), ('/copy.mp3', 1, '2025-01-01', 'h'),"
                  "('/old.mp3', 2, NULL, NULL), ('/new.mp3', 1, NULL, NULL)");
        const auto& [keep, copy] = survivor_has_longer ? std::pair{future, past} : std::pair{past, future};
        exec(*db, "INSERT INTO recommendation_ignores VALUES ('/keep.mp3', '" + keep + "', 'k'), ('/copy.mp3', '" +
                      copy + "', 'c'), ('/new.mp3', '" + keep + "', 'n'), ('/old.mp3', '" + copy + "', 'o')");
        testing::internal::CaptureStdout();
        EXPECT_EQ(merge_duplicate_tracks(*db), 1u);
        testing::internal::GetCapturedStdout();
        relink_path(*db, "/old.mp3", "/new.mp3");
        EXPECT_EQ(text(*db, "SELECT group_concat(path || ' ' || ignore_until || ' ' || created_at, ', ') FROM "
                            "(SELECT * FROM recommendation_ignores ORDER BY path)"),
                  "/keep.mp3 " + future + " k, /new.mp3 " + future + " n");
    }
}

TEST(Relink, CaseVariantsAreOtherFilesAndSelfRelinkDoesNothing) {
    TempDir dir;
    auto db = open_store(dir);
    exec(*db, "INSERT INTO track_stats (path, play_count) VALUES ('/M/Old.mp3', 5), ('/n/new.mp3', 1)");
    relink_path(*db, "/m/old.mp3", "/x/dest.mp3");  // only a case variant is stored
    relink_path(*db, "/M/Old.mp3", "/M/Old.mp3");
    relink_path(*db, "/M/Old.mp3", "/N/NEW.mp3");  // a case variant of the target is not merged into
    EXPECT_EQ(text(*db, "SELECT group_concat(path || play_count, ' ') FROM (SELECT * FROM track_stats ORDER BY path)"),
              "/N/NEW.mp35 /n/new.mp31");
}

TEST(Rename, DiscardsTheDestinationAtomically) {
    TempDir dir;
    auto db = open_store(dir);
    exec(*db, "INSERT INTO track_stats (path, play_count) VALUES ('/a.mp3', 5), ('/b.mp3', 9), ('/B.mp3', 2);"
              "INSERT INTO discogs_cache (path, label) VALUES ('/a.mp3', 'old'), ('/b.mp3', 'dest');"
              "INSERT INTO track_tags (path, tag, created_at) VALUES ('/b.mp3', 'gone', 't'), ('/a.mp3', 'moves', 't')");
    rename_track_path(*db, "/a.mp3", "/b.mp3");
    EXPECT_EQ(text(*db, "SELECT group_concat(path || play_count, ' ') FROM (SELECT * FROM track_stats ORDER BY path)"),
              "/B.mp32 /b.mp35");
    EXPECT_EQ(text(*db, "SELECT group_concat(path || label, ' ') FROM (SELECT * FROM discogs_cache ORDER BY path)"),
              "/a.mp3old /b.mp3dest");
    EXPECT_EQ(text(*db, "SELECT group_concat(path || tag) FROM track_tags"), "/b.mp3moves");

    // A failure to move the statistics row leaves the destination as it was.
    exec(*db, "INSERT INTO track_stats (path, play_count) VALUES ('/c.mp3', 1), ('/d.mp3', 4);"
              "CREATE TRIGGER no_move BEFORE UPDATE OF path ON track_stats WHEN old.path = '/c.mp3' "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_THROW(rename_track_path(*db, "/c.mp3", "/d.mp3"), sqlite::Error);
    EXPECT_EQ(count(*db, "SELECT play_count FROM track_stats WHERE path = '/d.mp3'"), 4);
    EXPECT_EQ(count(*db, "PRAGMA foreign_keys"), 1);
}

// Every rewrite of a track's path tells the store's one follower what moved, once and after
// its write: what is kept in memory under a path (feature vectors, the guests a name
// credits) follows it there, a batch of relinks is followed once, and nothing is told of a
// path the store did not know or of a move that failed.
TEST(PathMoves, EachRewriteAnnouncesWhatMovedOnceItIsWritten) {
    TempDir dir;
    auto db = open_store(dir);
    std::vector<std::vector<std::string>> heard;
    follow_path_moves(*db, [&heard](StatsDatabase& store, const std::vector<PathMove>& moves) {
        std::vector<std::string> call;
        for (const auto& m : moves) {
            const auto written =
                count(store, "SELECT COUNT(*) FROM track_stats WHERE path = " + sqlite::quote_literal(m.to));
            call.push_back(m.from + ">" + m.to + (written == 1 ? "" : " before its write"));
        }
        heard.push_back(std::move(call));
    });
    exec(*db, "INSERT INTO track_stats (path, play_count) VALUES ('/a.mp3', 1), ('/c.mp3', 1), ('/e.mp3', 1), "
              "('/g.mp3', 1), ('/refused.mp3', 1);"
              "INSERT INTO track_stats (path, play_count, audio_hash, duration, last_played) VALUES "
              "('/kept.mp3', 3, 'h1', 100.0, '2026-02-01'), ('/copy.mp3', 2, 'h1', 100.0, '2026-01-01');"
              "CREATE TRIGGER no_move BEFORE UPDATE OF path ON track_stats WHEN old.path = '/refused.mp3' "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    const std::string moved = (dir / "moved.mp3").string(), gone = (dir / "gone.mp3").string();
    using Heard = std::vector<std::vector<std::string>>;
    struct Case {
        const char* what;
        std::function<void()> run;
        Heard expected;
    };
    const std::vector<Case> cases{
        {"a relink", [&] { relink_path(*db, "/a.mp3", "/b.mp3"); }, {{"/a.mp3>/b.mp3"}}},
        {"a relink of a path never stored", [&] { relink_path(*db, "/none.mp3", "/x.mp3"); }, {}},
        {"a batch of relinks",
         [&] {
             std::vector<std::string> failed;
             const auto done = relink_paths(
                 *db, {{"/c.mp3", "/d.mp3"}, {"/none.mp3", "/y.mp3"}, {"/refused.mp3", "/z.mp3"}, {"/e.mp3", "/f.mp3"}},
                 [&](const PathMove& m, const mavelin::Error&) { failed.push_back(m.from); });
             EXPECT_EQ(failed, std::vector<std::string>{"/refused.mp3"});
             std::vector<std::string> answered;
             for (const auto& m : done) answered.push_back(m.from);
             EXPECT_EQ(answered, (std::vector<std::string>{"/c.mp3", "/none.mp3", "/e.mp3"}));
         },
         {{"/c.mp3>/d.mp3", "/e.mp3>/f.mp3"}}},
        {"a rename", [&] { rename_track_path(*db, "/g.mp3", "/h.mp3"); }, {{"/g.mp3>/h.mp3"}}},
        {"a merge", [&] { EXPECT_EQ(merge_duplicate_rows(*db).size(), 1u); }, {{"/copy.mp3>/kept.mp3"}}},
        {"the start-up merge",
         [&] {
             exec(*db, "INSERT INTO track_stats (path, play_count, audio_hash, duration, last_played) VALUES "
                       "('/kept2.mp3', 3, 'h2', 90.0, '2026-02-01'), ('/copy2.mp3', 2, 'h2', 90.0, '2026-01-01')");
             merge_duplicates_at_start(*db);
         },
         {{"/copy2.mp3>/kept2.mp3"}}},
        {"a moved file's first play",
         [&] {
             // Not one byte value over and over: such an end is shared by many songs.
             std::string audio(8000, 'm');
             for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>('a' + i % 26);
             mavelin::test::write_file(moved, audio);
             exec(*db, "INSERT INTO track_stats (path, play_count, audio_hash) VALUES (" +
                           sqlite::quote_literal(gone) + ", 2, " +
                           sqlite::quote_literal(*compute_audio_hash(moved)) + ")");
             ensure_track_row(*db, moved);
         },
         {{gone + ">" + moved}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        heard.clear();
        c.run();
        EXPECT_EQ(heard, c.expected);
    }
    follow_path_moves(*db, nullptr);
}

// The renamed file had played under its new name while offline: that lookup found nothing,
// and the release data found under the old name comes along instead of staying behind
// under a name no file has any more. A destination row that found something stays.
TEST(Rename, ReleaseDataReplacesALookupAtTheNewNameThatFoundNothing) {
    TempDir dir;
    auto db = open_store(dir);
    exec(*db, "INSERT INTO track_stats (path, play_count) VALUES ('/old/a.mp3', 7), ('/new/a.mp3', 1),"
              "('/old/b.mp3', 7), ('/new/b.mp3', 1), ('/old/c.mp3', 7), ('/new/c.mp3', 1);"
              "INSERT INTO discogs_cache (path, fetched_at) VALUES ('/new/a.mp3', 'offline'), ('/old/c.mp3', 'off'),"
              "('/new/c.mp3', 'offline');"
              "INSERT INTO discogs_cache (path, label, year, fetched_at) VALUES ('/old/a.mp3', 'Label A', 1999, 'then'),"
              "('/old/b.mp3', 'Old B', NULL, 'then'), ('/new/b.mp3', 'New B', NULL, 'own')");
    rename_track_path(*db, "/old/a.mp3", "/new/a.mp3");
    rename_track_path(*db, "/old/b.mp3", "/new/b.mp3");
    rename_track_path(*db, "/old/c.mp3", "/new/c.mp3");
    EXPECT_EQ(text(*db, "SELECT group_concat(path || ' ' || COALESCE(label, '-') || ' ' || COALESCE(year, '-') || ' ' "
                        "|| fetched_at, '; ') FROM (SELECT * FROM discogs_cache WHERE path LIKE '/new/%' ORDER BY path)"),
              "/new/a.mp3 Label A 1999 then; /new/b.mp3 New B - own; /new/c.mp3 - - offline");
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM discogs_cache WHERE path = '/old/a.mp3'"), 0);
    EXPECT_EQ(count(*db, "PRAGMA foreign_keys"), 1);
}

// Relinks, renames and purges beside the background build of the query structures (a
// stand-in on a second connection) wait for its step under way: unannounced, each polled for
// the lock until the busy time-out and was then refused, a renamed file's history left
// behind under its old name (the rename commands ignore the failure). The foreign keys are
// off for a rewrite and on again after it.
TEST(PathRewrite, RewritesBesideTheBackgroundBuildGoBeforeItsNextStep) {
    TempDir dir;
    auto db = open_store(dir);
    exec(*db, "INSERT INTO track_stats (path, play_count) VALUES ('/a.mp3', 5), ('/b.mp3', 9), ('/gone.mp3', 1)");
    fill_every_path_table(*db, "/a.mp3");
    StandInBuild build(*db, dir.path());
    build.expect_within_a_few_steps("rename", [&] { rename_track_path(*db, "/a.mp3", "/renamed.mp3"); });
    build.expect_within_a_few_steps("relink", [&] { relink_path(*db, "/b.mp3", "/moved.mp3"); });
    build.expect_within_a_few_steps("purge", [&] { EXPECT_EQ(purge_paths(*db, "/gone.mp3").deleted, 1u); });
    build.stop();
    EXPECT_EQ(text(*db, "SELECT group_concat(path || play_count, ' ') FROM (SELECT * FROM track_stats ORDER BY path)"),
              "/moved.mp39 /renamed.mp35");
    EXPECT_EQ(holding(*db, "/a.mp3"), std::vector<std::string>{});
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM play_sessions WHERE path = '/renamed.mp3'"), 1);
    EXPECT_EQ(count(*db, "PRAGMA foreign_keys"), 1);
}

// The maintenance that follows an opening (hashes back-filled, duplicates merged, also when
// the user asks) runs beside the background build of the query structures (a stand-in on a
// second connection): unannounced, the merge read first and was refused at once when it came
// to write, and each back-filled hash polled for the lock until the busy time-out and was lost.
TEST(Maintenance, HashesAndMergesBesideTheBackgroundBuildGoBeforeItsNextStep) {
    TempDir dir;
    auto db = open_store(dir);
    const std::string file = (dir / "x.mp3").string();
    mavelin::test::write_file(file, std::string(6000, 'q'));
    exec(*db, "INSERT INTO track_stats (path, play_count, last_played, audio_hash) VALUES ('/a.mp3', 7, '2026-01-02', "
              "'h_9'), ('/b.mp3', 4, '2025-01-01', 'h_9'), (" +
                  sqlite::quote_literal(file) + ", 1, NULL, NULL)");
    StandInBuild build(*db, dir.path());
    build.expect_within_a_few_steps("back-fill", [&] { EXPECT_EQ(backfill_audio_hashes(*db), 1u); });
    build.expect_within_a_few_steps("merge", [&] { EXPECT_EQ(merge_duplicate_tracks(*db), 1u); });
    build.stop();
    EXPECT_EQ(text(*db, "SELECT audio_hash FROM track_stats WHERE path = " + sqlite::quote_literal(file)),
              compute_audio_hash(file));
    EXPECT_EQ(text(*db, "SELECT group_concat(path || play_count, ' ') FROM track_stats WHERE audio_hash = 'h_9'"),
              "/a.mp37");
}

TEST(Purge, DeletesThePathAndItsContentTwinsButNoCaseVariant) {
    TempDir dir;
    auto db = open_store(dir);
    auto& rec = SyncRecorder::instance();
    const std::string file = (dir / "x.mp3").string();
    mavelin::test::write_file(file, std::string(6000, 'q'));
    const auto hash = *compute_audio_hash(file);
    exec(*db, "INSERT INTO track_stats (path, play_count, audio_hash) VALUES (" + sqlite::quote_literal(file) +
                  ", 3, '" + hash + "'), ('/copy/x.mp3', 1, '" + hash + "'), (" +
                  sqlite::quote_literal(dir.str() + "/X.mp3") + ", 2, NULL), ('/other.mp3', 1, 'h_5')");
    fill_every_path_table(*db, file);
    rec.take();
    auto r = purge_paths(*db, file);
    EXPECT_EQ(r.paths, (std::vector<std::string>{file, "/copy/x.mp3"}));
    // One row per path pair but the change log's, two statistics rows.
    EXPECT_EQ(r.deleted, 18u + 2);
    EXPECT_EQ(rec.take(), std::vector<std::string>{"purge:" + hash});
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_stats"), 2);
    // The file stays, and so does the undo of the edits made to it.
    EXPECT_EQ(holding(*db, file), std::vector<std::string>{"metadata_changes.path"});
}

TEST(Purge, KeepsAnotherCopyOfTheSameAudioThatIsStillOnDisk) {
    // The duplicate finder's case: two copies of one recording, the worse one purged.
    TempDir dir;
    auto db = open_store(dir);
    const std::string worse = (dir / "old" / "x.mp3").string();
    const std::string keeper = (dir / "best" / "x.mp3").string();
    mavelin::test::write_file(worse, std::string(6000, 'q'));
    mavelin::test::write_file(keeper, std::string(6000, 'q'));
    const auto hash = *compute_audio_hash(worse);
    ASSERT_EQ(compute_audio_hash(keeper), hash);
    exec(*db, "INSERT INTO track_stats (path, play_count, rating, audio_hash) VALUES (" + sqlite::quote_literal(worse) +
                  ", 2, 1, '" + hash + "'), (" + sqlite::quote_literal(keeper) + ", 9, 5, '" + hash + "'), ('" +
                  dir.str() + "/moved-away.mp3', 4, 3, '" + hash + "')");
    fill_every_path_table(*db, keeper);
    auto r = purge_paths(*db, worse);
    // The row of a copy that is gone from disk is this file's old record and goes along.
    EXPECT_EQ(r.paths, (std::vector<std::string>{worse, dir.str() + "/moved-away.mp3"}));
    EXPECT_EQ(count(*db, "SELECT play_count FROM track_stats WHERE path = " + sqlite::quote_literal(keeper)), 9);
    EXPECT_EQ(count(*db, "SELECT rating FROM track_stats WHERE path = " + sqlite::quote_literal(keeper)), 5);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM play_sessions WHERE path = " + sqlite::quote_literal(keeper)), 1);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_stats"), 1);
}

// The genre, year and quality breakdowns count each play as it starts: a purged track's plays
// stayed in them, so the statistics and the report went on showing a genre of nothing left.
TEST(Purge, TakesTheTracksPlaysOffTheGenreYearAndQualityBreakdowns) {
    TempDir dir;
    auto db = open_store(dir);
    auto play = [&](const std::string& path, std::optional<std::string> genre, std::optional<std::int32_t> year,
                    std::optional<std::int32_t> kbps, const char* at) {
        PlayStart p;
        p.path = path;
        p.duration = 200.0;
        p.genre = std::move(genre);
        p.year = year;
        p.bitrate = kbps;
        start_play_session(*db, p, utc(at));
    };
    play("/m/gone.mp3", "Jazz", 1999, 128, "2026-03-01T10:00:00+00:00");
    play("/m/gone.mp3", "Jazz", 1999, 128, "2026-03-01T11:00:00+00:00");
    play("/m/gone.mp3", std::nullopt, std::nullopt, std::nullopt, "2026-03-01T12:00:00+00:00");
    play("/m/kept.flac", "Jazz", 2005, 900, "2026-03-01T13:00:00+00:00");
    play("/m/kept.flac", "Folk", 1999, 128, "2026-03-01T14:00:00+00:00");
    // A play folded in from a paired device names no genre, year or bitrate: it was never counted.
    exec(*db, "INSERT INTO play_sessions (path, started_at) VALUES ('/m/gone.mp3', '2026-03-02T10:00:00+00:00')");
    auto breakdowns = [&] {
        return text(*db, "SELECT group_concat(g, ' ') FROM (SELECT genre || ':' || total_plays AS g FROM genre_stats "
                         "UNION ALL SELECT year || ':' || total_plays FROM year_stats "
                         "UNION ALL SELECT bitrate_range || ':' || play_count FROM quality_stats ORDER BY 1)")
            .value_or("");
    };
    ASSERT_EQ(breakdowns(), "1999:3 2005:1 Folk:1 Jazz:3 Lossless (>320 kbps):1 Low (≤128 kbps):3");

    purge_paths(*db, "/m/gone.mp3");
    EXPECT_EQ(breakdowns(), "1999:1 2005:1 Folk:1 Jazz:1 Lossless (>320 kbps):1 Low (≤128 kbps):1");
    // A track whose every play goes takes its entries with it, none left at 0.
    purge_paths(*db, "/m/kept.flac");
    EXPECT_EQ(breakdowns(), "");
}

}  // namespace
}  // namespace mavelin::stats
