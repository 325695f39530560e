// Rankings and breakdowns over a small fixed set of tracks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "stats/audio_hash.hpp"
#include "stats/play_summaries.hpp"
#include "stats/recent_plays.hpp"
#include "stats/stats_fixture.hpp"
#include "stats/time_stats.hpp"
#include "stats/top_lists.hpp"
#include "stats/track_resolution.hpp"
#include "support/audio_fixtures.hpp"
#include "support/wait_until.hpp"

namespace mavelin::stats {
namespace {

using mavelin::test::TempDir;
using namespace mavelin::stats::test;

std::vector<std::string> paths(const std::vector<TrackStatsRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.path);
    return out;
}

struct RankedStore {
    TempDir dir;
    std::shared_ptr<StatsDatabase> db = open_store(dir);
    RankedStore() {
        const std::string cols = ", artist, album, skip_count, complete_count, total_play_time, first_played, last_played";
        add_track(*db, "/m/a.mp3", 10, 5, cols,
                  ", 'A', 'X', 0, 8, 2000.0, '2026-01-01T00:00:00+00:00', '2026-03-01T00:00:00+00:00'");
        add_track(*db, "/m/b.mp3", 4, 3, cols,
                  ", 'A', 'X', 2, 1, 500.0, '2025-12-01T00:00:00+00:00', '2026-02-01T00:00:00+00:00'");
        add_track(*db, "/m/c.mp3", 6, 0, cols, ", 'B', 'X', 1, 9, 600.0, NULL, NULL");
        add_track(*db, "/m/d.mp3", 1, 0, cols, ", '', '', 0, 0, 10.0, NULL, NULL");
        add_track(*db, "/m/e.mp3", 0, 4, cols, ", NULL, NULL, 0, 0, 0.0, NULL, NULL");
        add_track(*db, "/m/f.mp3", 0, 0, cols, ", 'a', NULL, 0, 0, 0.0, NULL, NULL");
    }
};

TEST(TopLists, TrackListsOrderAndFilter) {
    RankedStore s;
    EXPECT_EQ(paths(top_tracks(*s.db, 2)), (std::vector<std::string>{"/m/a.mp3", "/m/c.mp3"}));
    EXPECT_TRUE(top_tracks(*s.db, 0).empty());
    EXPECT_EQ(all_tracks_by_play_count(*s.db).size(), 6u);
    EXPECT_EQ(paths(get_most_skipped(*s.db, 10)), (std::vector<std::string>{"/m/b.mp3", "/m/c.mp3"}));
    EXPECT_EQ(paths(tracks_with_min_rating(*s.db, 1, 100)),
              (std::vector<std::string>{"/m/a.mp3", "/m/e.mp3", "/m/b.mp3"}));
    EXPECT_EQ(tracks_with_min_rating(*s.db, 0, 100).size(), 6u);
    // Equal ratings: more plays first.
    exec(*s.db, "UPDATE track_stats SET rating = 5 WHERE path = '/m/c.mp3'");
    EXPECT_EQ(paths(tracks_with_min_rating(*s.db, 5, 100)), (std::vector<std::string>{"/m/a.mp3", "/m/c.mp3"}));
}

// Copies of one recording share its counters: a song kept in two folders stood twice in the
// most skipped list. The top recordings name it once, by the copy with the most plays, the
// first row among equals; a row without a hash is no one's copy.
TEST(TopLists, ListsOfSongsNameARecordingKeptTwiceOnce) {
    RankedStore s;
    const std::string cols = ", skip_count, complete_count, audio_hash";
    add_track(*s.db, "/backup/b.mp3", 4, 3, cols, ", 2, 1, 'hb'");
    add_track(*s.db, "/old/c.mp3", 7, 0, cols, ", 1, 9, 'hc'");
    add_track(*s.db, "/m/g.mp3", 4, 0, cols, ", 3, 0, NULL");
    exec(*s.db, "UPDATE track_stats SET audio_hash = 'hb' WHERE path = '/m/b.mp3';"
                "UPDATE track_stats SET audio_hash = 'hc' WHERE path = '/m/c.mp3'");
    EXPECT_EQ(paths(get_most_skipped(*s.db, 10)), (std::vector<std::string>{"/m/g.mp3", "/m/b.mp3", "/old/c.mp3"}));
    EXPECT_EQ(paths(top_recordings(*s.db, 4)),
              (std::vector<std::string>{"/m/a.mp3", "/old/c.mp3", "/m/b.mp3", "/m/g.mp3"}));
    EXPECT_EQ(copies_stood_for(*s.db), (std::set<std::string>{"/backup/b.mp3", "/m/c.mp3"}));
}

// Rows real histories carry: an upgrade or another player left a rating or a counter NULL, or
// a rating on a scale of its own. Each reader of whole rows takes such a row as unrated, with
// no plays of that kind, instead of failing the answer for every other track.
TEST(TopLists, RowsWithMissingCountersOrAForeignRatingReadAsUnrated) {
    TempDir dir;
    auto db = open_store(dir);
    const std::string cols = ", skip_count, complete_count, total_play_time, duration, last_played";
    const std::string at = ", '2026-03-01T00:00:00+00:00'";
    add_track(*db, "/m/good.mp3", 9, 4, cols, ", 2, 7, 1800.0, 200.0" + at);
    exec(*db, "INSERT INTO track_stats (path, play_count, skip_count, rating, last_played) VALUES "
              "('/m/unrated.mp3', 5, 1, NULL, '2026-02-01T00:00:00+00:00'), "
              "('/m/ten-scale.mp3', 4, 1, 300, '2026-01-03T00:00:00+00:00'), "
              "('/m/below.mp3', 3, 1, -1, '2026-01-02T00:00:00+00:00'); "
              "INSERT INTO track_stats (path, play_count, skip_count, complete_count, total_play_time, duration, "
              "rating, last_played) VALUES ('/m/blank.mp3', NULL, NULL, NULL, NULL, NULL, NULL, "
              "'2026-01-01T00:00:00+00:00')");
    const std::vector<std::string> by_plays = {"/m/good.mp3", "/m/unrated.mp3", "/m/ten-scale.mp3", "/m/below.mp3",
                                               "/m/blank.mp3"};
    const std::vector<std::string> by_skips = {"/m/good.mp3", "/m/unrated.mp3", "/m/ten-scale.mp3", "/m/below.mp3"};
    const struct {
        const char* reader;
        std::function<std::vector<TrackStatsRow>()> read;
        std::vector<std::string> expected;
    } readers[] = {
        {"top_tracks", [&] { return top_tracks(*db, 10); }, by_plays},
        {"top_recordings", [&] { return top_recordings(*db, 10); }, by_plays},
        {"all_tracks_by_play_count", [&] { return all_tracks_by_play_count(*db); }, by_plays},
        {"get_most_skipped", [&] { return get_most_skipped(*db, 10); }, by_skips},
        {"recent_tracks", [&] { return recent_tracks(*db, 10); }, by_plays},
        {"tracks_with_min_rating", [&] { return tracks_with_min_rating(*db, 4, 10); },
         {"/m/ten-scale.mp3", "/m/good.mp3"}},
        {"track_stats_for_path",
         [&] {
             std::vector<TrackStatsRow> rows;
             for (const auto& p : by_plays)
                 if (auto row = track_stats_for_path(*db, p, false)) rows.push_back(*row);
             return rows;
         },
         by_plays},
    };
    for (const auto& r : readers) {
        SCOPED_TRACE(r.reader);
        std::vector<TrackStatsRow> rows;
        ASSERT_NO_THROW(rows = r.read());
        ASSERT_EQ(paths(rows), r.expected);
        for (const auto& row : rows) {
            SCOPED_TRACE(row.path);
            if (row.path == "/m/good.mp3") {
                EXPECT_EQ(row.play_count, 9u);
                EXPECT_EQ(row.skip_count, 2u);
                EXPECT_EQ(row.complete_count, 7u);
                EXPECT_EQ(row.total_play_time, 1800.0);
                EXPECT_EQ(row.duration, 200.0);
                EXPECT_EQ(row.rating, 4);
            } else if (row.path == "/m/unrated.mp3" || row.path == "/m/below.mp3") {
                EXPECT_EQ(row.rating, 0);
            } else if (row.path == "/m/ten-scale.mp3") {
                // Above any scale: the top of the column, which the scoring reads as five stars.
                EXPECT_EQ(row.rating, 255);
            } else {
                EXPECT_EQ(row.play_count, 0u);
                EXPECT_EQ(row.skip_count, 0u);
                EXPECT_EQ(row.complete_count, 0u);
                EXPECT_EQ(row.total_play_time, 0.0);
                EXPECT_EQ(row.duration, 0.0);
                EXPECT_EQ(row.rating, 0);
                EXPECT_TRUE(row.last_played);
            }
        }
    }
}

// Every track by play count: the order of the play-count index (equal counts by row id)
// across several batches of rows, with gaps in the row ids and rows whose paths do not
// follow their row order.
TEST(TopLists, EveryTrackInThePlayCountIndexOrder) {
    TempDir dir;
    auto db = open_store(dir);
    exec(*db,
         "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < 45000) "
         "INSERT INTO track_stats (path, play_count) SELECT '/m/' || ((i * 7919) % 45000) || '.mp3', i % 7 FROM seq");
    exec(*db, "DELETE FROM track_stats WHERE rowid % 1000 = 5");
    exec(*db, "UPDATE track_stats SET play_count = 100 WHERE rowid IN (40000, 3, 25000)");
    const auto expected = db->locked([](Connection& c) {
        std::vector<std::string> out;
        auto st = c.prepare("SELECT path FROM track_stats ORDER BY play_count DESC");
        while (st.step()) out.push_back(st.text(0));
        return out;
    });
    ASSERT_EQ(expected.size(), 45000u - 45u);
    EXPECT_EQ(paths(all_tracks_by_play_count(*db)), expected);

    // A row that does not read fails the whole list, in whichever batch it lies.
    exec(*db, "UPDATE track_stats SET play_count = 'viele' WHERE rowid = 30000");
    EXPECT_THROW(all_tracks_by_play_count(*db), sqlite::RowError);
}

// The batches of the full list are one view of the store: a writer that moves rows
// between two batches (as a merge or a relink does) is either wholly in it or not at all.
TEST(TopLists, EveryTrackIsReadFromOneStateWhileRowsMove) {
    TempDir dir;
    auto db = open_store(dir);
    constexpr int kRows = 65000;
    exec(*db,
         "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < " + std::to_string(kRows) +
             ") INSERT INTO track_stats (path, play_count) SELECT '/m/' || i || '.mp3', i % 5 FROM seq");
    std::atomic<bool> done{false};
    std::atomic<int> moves{0};
    std::thread writer([&] {
        for (int n = 0; !done; ++n) {
            // The oldest row leaves and comes back with a new path at the end of the table.
            exec(*db, "BEGIN; DELETE FROM track_stats WHERE rowid = (SELECT MIN(rowid) FROM track_stats); "
                      "INSERT INTO track_stats (path, play_count) VALUES ('/moved/" +
                          std::to_string(n) + ".mp3', 1); COMMIT;");
            ++moves;
            std::this_thread::yield();
        }
    });
    // Four reads at least, and on until the writer has had its turn beside them: a busy
    // machine may not run it during the first four.
    const auto until = std::chrono::steady_clock::now() + mavelin::test::kPatience;
    for (int i = 0; i < 4 || (moves == 0 && std::chrono::steady_clock::now() < until); ++i) {
        const int before = moves;
        auto rows = all_tracks_by_play_count(*db);
        EXPECT_EQ(rows.size(), static_cast<std::size_t>(kRows)) << "moves " << before << " to " << moves;
    }
    done = true;
    writer.join();
    EXPECT_GT(moves, 0);
}

TEST(TopLists, ArtistsAndAlbumsAggregate) {
    RankedStore s;
    auto artists = get_top_artists(*s.db, 10);
    ASSERT_EQ(artists.size(), 3u);  // A, B and the lower-case a; never NULL or ''
    EXPECT_EQ(dump(json(artists[0])),
              R"({"artist":"A","track_count":2,"total_plays":14,"total_play_time":2500.0,"avg_completion_rate":0.525,)"
              R"("first_played":"2025-12-01T00:00:00+00:00","last_played":"2026-03-01T00:00:00+00:00"})");
    EXPECT_EQ(artists[1].artist, "B");
    EXPECT_DOUBLE_EQ(artists[1].avg_completion_rate, 1.5);  // more completions than plays
    EXPECT_EQ(artists[2].artist, "a");
    EXPECT_DOUBLE_EQ(artists[2].avg_completion_rate, 0.0);  // divisor at least 1

    auto albums = get_top_albums(*s.db, 10);
    ASSERT_EQ(albums.size(), 1u);
    EXPECT_EQ(dump(json(albums[0])),
              R"({"album":"X","artist":"B","track_count":3,"total_plays":20,"total_play_time":3100.0,)"
              R"("first_played":"2025-12-01T00:00:00+00:00","last_played":"2026-03-01T00:00:00+00:00"})");
}

// An album whose album artist is tagged on some of its tracks only (a bonus track, a part
// tagged again later) is one album, as in the library: it stood twice in the ranking, once
// for its tagged and once for its untagged tracks. Untagged tracks of another artist and
// untagged albums stay as they were: one album per title.
TEST(TopLists, AnAlbumArtistTaggedOnSomeTracksNamesOneAlbum) {
    TempDir dir;
    auto db = open_store(dir);
    const std::string cols = ", artist, album, album_artist";
    add_track(*db, "/m/1.flac", 5, 0, cols, ", 'Nova', 'Mezzanine', 'Nova'");
    add_track(*db, "/m/2.flac", 4, 0, cols, ", 'Nova', 'Mezzanine', 'Nova'");
    add_track(*db, "/m/bonus.flac", 3, 0, cols, ", 'Nova', 'Mezzanine', NULL");
    add_track(*db, "/c/1.flac", 2, 0, cols, ", 'Cleo', 'Hits', 'Various'");
    add_track(*db, "/c/2.flac", 2, 0, cols, ", 'Dax', 'Hits', 'Various'");
    add_track(*db, "/c/3.flac", 1, 0, cols, ", 'Eko', 'Hits', NULL");
    add_track(*db, "/u/1.flac", 1, 0, cols, ", 'Fay', 'Untitled', NULL");
    add_track(*db, "/u/2.flac", 1, 0, cols, ", 'Gus', 'Untitled', NULL");
    auto ranking = [&] {
        std::vector<std::string> out;
        for (const auto& a : get_top_albums(*db, 10))
            out.push_back(a.album + " / " + a.artist.value_or("-") + " / " + std::to_string(a.track_count) + " / " +
                          std::to_string(a.total_plays));
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<std::string> want = {"Hits / Eko / 1 / 1", "Hits / Various / 2 / 4",
                                           "Mezzanine / Nova / 3 / 12", "Untitled / Gus / 2 / 2"};
    ASSERT_TRUE(db->locked([](Connection& c) { return track_summaries_ready(c); }));
    EXPECT_EQ(ranking(), want);
    // The same from the track rows themselves, before the kept totals are in place.
    exec(*db, "DROP TRIGGER trg_totals_tracks_album");
    ASSERT_FALSE(db->locked([](Connection& c) { return track_summaries_ready(c); }));
    EXPECT_EQ(ranking(), want);
}

// Two copies of one recording (one audio hash) hold the recording's counters each: the
// artist's and the album's plays, time and tracks count the recording once, as the totals of the panel and
// the report do, so a second copy lifts neither above one played more.
TEST(TopLists, CopiesOfOneRecordingCountOnceForTheirArtist) {
    TempDir dir;
    auto db = open_store(dir);
    const std::string cols = ", artist, total_play_time, complete_count, audio_hash, album, album_artist";
    add_track(*db, "/m/nova.flac", 6, 0, cols, ", 'Nova', 600.0, 6, 'h1', 'Mezz', 'Nova'");
    add_track(*db, "/m/nova2.flac", 1, 0, cols, ", 'Nova', 100.0, 0, 'h2', 'Mezz', NULL");
    add_track(*db, "/m/cleo.flac", 8, 0, cols, ", 'Cleo', 800.0, 8, 'h3', 'Hits', NULL");
    add_track(*db, "/m/dax.flac", 2, 0, cols, ", 'Dax', 200.0, 2, NULL, 'Dax LP', NULL");
    add_track(*db, "/m/dax2.flac", 2, 0, cols, ", 'Dax', 200.0, 2, NULL, 'Dax LP', NULL");
    auto ranking = [&] {
        std::vector<std::string> out;
        for (const auto& a : get_top_artists(*db, 10))
            out.push_back(fmt::format("{} {} {} {}", a.artist, a.total_plays, a.track_count, a.total_play_time));
        for (const auto& a : get_top_albums(*db, 10))
            out.push_back(fmt::format("{}/{} {} {} {}", a.album, a.artist.value_or("-"), a.total_plays, a.track_count,
                                      a.total_play_time));
        return out;
    };
    // Read once before the copy exists: the answer kept for the rankings must not outlive it.
    ASSERT_EQ(get_top_artists(*db, 1).at(0).artist, "Cleo");
    add_track(*db, "/backup/nova.flac", 6, 0, cols, ", 'Nova', 600.0, 6, 'h1', 'Mezz', 'Nova'");
    const std::vector<std::string> want = {"Cleo 8 1 800",        "Nova 7 2 700",        "Dax 4 2 400",
                                           "Hits/Cleo 8 1 800",   "Mezz/Nova 7 2 700",   "Dax LP/Dax 4 2 400"};
    ASSERT_EQ(get_global_stats(*db).total_plays, 19u);
    ASSERT_TRUE(db->locked([](Connection& c) { return track_summaries_ready(c); }));
    EXPECT_EQ(ranking(), want);
    std::vector<std::string> first;
    for (const auto& a : get_top_artists(*db, 1)) first.push_back(a.artist);
    EXPECT_EQ(first, std::vector<std::string>{"Cleo"});
    exec(*db, "DROP TRIGGER trg_totals_tracks_album");
    ASSERT_FALSE(db->locked([](Connection& c) { return track_summaries_ready(c); }));
    EXPECT_EQ(ranking(), want);
}

// Two songs of one length that both end in digital silence share that block's hash, yet are
// two songs: each counts for its artist and album, in the totals and the top tracks, also
// when a real copy elsewhere in the store makes the rankings take copies once.
TEST(TopLists, SongsEndingInTheSameSilenceAreNotCopies) {
    TempDir dir;
    auto db = open_store(dir);
    const std::string silence = mavelin::test::silence_audio_hash(dir.path());
    ASSERT_TRUE(audio_hash_of_uniform_block(silence));
    const std::string cols = ", artist, total_play_time, audio_hash, album, first_played";
    const std::string quiet =
        ", 'Nova', 300.0, " + sqlite::quote_literal(silence) + ", 'Quiet', '2026-03-09T10:00:00+00:00'";
    add_track(*db, "/m/quiet-1.wav", 5, 0, cols, quiet);
    add_track(*db, "/m/quiet-2.wav", 3, 0, cols, quiet);
    add_track(*db, "/m/cleo.flac", 7, 0, cols, ", 'Cleo', 700.0, 'h1', 'Hits', '2026-03-09T11:00:00+00:00'");
    add_track(*db, "/backup/cleo.flac", 7, 0, cols, ", 'Cleo', 700.0, 'h1', 'Hits', '2026-03-09T11:00:00+00:00'");
    std::vector<std::string> got;
    for (const auto& a : get_top_artists(*db, 10))
        got.push_back(fmt::format("{} {} {} {}", a.artist, a.total_plays, a.track_count, a.total_play_time));
    for (const auto& a : get_top_albums(*db, 10))
        got.push_back(fmt::format("{} {} {} {}", a.album, a.total_plays, a.track_count, a.total_play_time));
    EXPECT_EQ(got, (std::vector<std::string>{"Nova 8 2 600", "Cleo 7 1 700", "Quiet 8 2 600", "Hits 7 1 700"}));
    const auto g = get_global_stats(*db);
    EXPECT_EQ(g.total_plays, 15u);
    EXPECT_EQ(g.total_listening_time, 1300.0);
    EXPECT_EQ(g.unique_tracks_played, 3u);
    EXPECT_EQ(get_discovery_stats(*db, *parse_rfc3339("2026-03-10T12:00:00+00:00")).discoveries_this_week, 3u);
    EXPECT_EQ(paths(top_recordings(*db, 10)),
              (std::vector<std::string>{"/m/cleo.flac", "/m/quiet-1.wav", "/m/quiet-2.wav"}));
}

TEST(TopLists, BreakdownTablesSkipEmptyKeys) {
    TempDir dir;
    auto db = open_store(dir);
    exec(*db,
         "INSERT INTO genre_stats VALUES ('Jazz', 2, 5, 100.0, 'a', 'b'), ('', 9, 9, 1.0, NULL, NULL), "
         "('Rock', 1, 7, 'x', NULL, NULL);"
         "INSERT INTO year_stats VALUES (1999, 1, 2, 10.0), (0, 5, 5, 1.0), (2020, 1, 1, 1.0), (-3, 1, 1, 1.0);"
         "INSERT INTO quality_stats VALUES ('Low (≤128 kbps)', 3, 9.5), ('High (257-320 kbps)', 8, 1.0);");
    // A text where seconds belong is a read error of that row: the whole list fails.
    EXPECT_THROW(get_genre_stats(*db, 10), sqlite::RowError);
    exec(*db, "UPDATE genre_stats SET total_play_time = 7 WHERE genre = 'Rock'");
    auto genres = get_genre_stats(*db, 10);
    ASSERT_EQ(genres.size(), 2u);
    EXPECT_EQ(genres[0].genre, "Rock");
    EXPECT_EQ(genres[0].total_play_time, 7.0);
    auto years = get_year_stats(*db);
    ASSERT_EQ(years.size(), 2u);
    EXPECT_EQ(years[0].year, 2020);
    EXPECT_EQ(years[1].year, 1999);
    auto q = get_quality_stats(*db);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].bitrate_range, "High (257-320 kbps)");
}

// Tags spell one genre in several ways ("Rock", "rock", an accent written decomposed, a
// blank left over from before names were tidied); the breakdown counts it once, as the
// library's genres list does. Other words stay other genres.
TEST(TopLists, GenreSpeltSeveralWaysIsOneEntry) {
    TempDir dir;
    auto db = open_store(dir);
    exec(*db,
         "INSERT INTO genre_stats VALUES "
         "('Rock', 1, 7, 0.0, '2026-02-01T00:00:00+00:00', '2026-03-01T00:00:00+00:00'), "
         "('rock', 1, 3, 0.0, '2026-01-05T00:00:00+00:00', '2026-04-01T00:00:00+00:00'), "
         "(' ROCK', 1, 2, 0.0, '2026-01-20T00:00:00+00:00', '2026-01-21T00:00:00+00:00'), "
         "('Jazz', 1, 9, 0.0, NULL, NULL), "
         "('\u00c9lectro', 1, 3, 0.0, NULL, NULL), "
         "('E\u0301lectro', 1, 1, 0.0, NULL, NULL), "
         "('Hip Hop', 1, 5, 0.0, NULL, NULL), ('Hip-Hop', 1, 6, 0.0, NULL, NULL), "
         "('   ', 1, 50, 0.0, NULL, NULL);");

    const auto genres = get_genre_stats(*db, 10);
    std::vector<std::pair<std::string, std::uint32_t>> got;
    for (const auto& g : genres) got.emplace_back(g.genre, g.total_plays);
    const std::vector<std::pair<std::string, std::uint32_t>> want{
        {"Rock", 12}, {"Jazz", 9}, {"Hip-Hop", 6}, {"Hip Hop", 5}, {"\u00c9lectro", 4}};
    EXPECT_EQ(got, want);
    ASSERT_FALSE(genres.empty());
    EXPECT_EQ(genres[0].first_played, "2026-01-05T00:00:00+00:00");
    EXPECT_EQ(genres[0].last_played, "2026-04-01T00:00:00+00:00");

    // The limit counts genres, not their spellings.
    const auto top = get_genre_stats(*db, 2);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].genre, "Rock");
    EXPECT_EQ(top[0].total_plays, 12u);
    EXPECT_EQ(top[1].genre, "Jazz");
}

TEST(TopLists, BatchFormIsPositional) {
    std::map<std::string, BatchCounters> m;
    m["/a"] = BatchCounters{3, 5, 412.5, 0, 0, 0, 0};
    m["/b"] = BatchCounters{1, 0, std::numeric_limits<double>::infinity(), 2, 1, 4, 6};
    auto j = batch_stats_json(m);
    EXPECT_EQ(dump(j["/a"]), "[3,5,412.5,0,0,0,0]");
    EXPECT_EQ(dump(j["/b"]), "[1,0,null,2,1,4,6]");
    EXPECT_EQ(dump(batch_stats_json({})), "{}");
}

TEST(TopLists, EmptyStoreGivesEmptyLists) {
    TempDir dir;
    auto db = open_store(dir);
    EXPECT_TRUE(all_tracks_by_play_count(*db).empty());
    EXPECT_TRUE(get_top_artists(*db, 4294967295u).empty());
    EXPECT_TRUE(get_top_albums(*db, 4294967295u).empty());
    EXPECT_TRUE(get_year_stats(*db).empty());
}

}  // namespace
}  // namespace mavelin::stats
