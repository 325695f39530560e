// Track row resolution: which row a path finds, and which rows writers create.
#include <gtest/gtest.h>

#include "platform/path_policy.hpp"
#include "stats/audio_hash.hpp"
#include "stats/fingerprint.hpp"
#include "stats/ratings_tags.hpp"
#include "stats/stats_fixture.hpp"
#include "stats/sync_recorder.hpp"
#include "stats/track_resolution.hpp"
#include "support/audio_fixtures.hpp"

namespace mavelin::stats {
namespace {

using mavelin::test::TempDir;
using namespace mavelin::stats::test;

// The bytes of one recording's file, written the same into each of its copies. Not one byte
// repeated: that is the silent end that many songs share, whose files here lend each other
// nothing (ASongEndingInTheSameSilenceAsAPlayedOneStartsWithoutItsHistory).
std::string recording_bytes(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(((i + seed) * 7919u) >> 3);
    return s;
}

struct ResolutionCase {
    const char* name;
    const char* rows;  // SQL inserting the stored rows; {dir} is the temporary folder
    const char* asked;
    const char* resolved;        // resolve_stats_path
    const char* read;            // track_stats_for_path's row path, "" for none
};

std::string fill(std::string s, const std::string& dir, const std::string& hash = "") {
    for (auto pos = s.find("{dir}"); pos != std::string::npos; pos = s.find("{dir}")) s.replace(pos, 5, dir);
    for (auto pos = s.find("{hash}"); pos != std::string::npos; pos = s.find("{hash}")) s.replace(pos, 6, hash);
    return s;
}

class Resolution : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(Resolution, FindsTheExpectedRow) {
    TempDir dir;
    auto db = open_store(dir);
    const std::string d = dir.str();
    // Two files with equal content (equal audio hash) and one of its own.
    const std::string block = recording_bytes(8000, 'a');
    mavelin::test::write_file(dir / "same1.mp3", block);
    mavelin::test::write_file(dir / "same2.mp3", block);
    std::filesystem::create_directories(dir / "b");
    mavelin::test::write_file(dir / "b" / "01 Track 01.mp3", std::string(8000, 'z'));
    std::filesystem::create_directories(dir / "a");
    mavelin::test::write_file(dir / "a" / "01 Track 01.mp3", std::string(9000, 'y'));
    std::filesystem::create_directories(dir / "A");
    mavelin::test::write_file(dir / "A" / "01 Track 01.mp3", std::string(9500, 'x'));
    const auto hash = *compute_audio_hash((dir / "same1.mp3").string());
    exec(*db, fill(GetParam().rows, d, hash));
    const std::string asked = fill(GetParam().asked, d);
    EXPECT_EQ(resolve_stats_path(*db, asked), fill(GetParam().resolved, d));
    auto row = track_stats_for_path(*db, asked);
    EXPECT_EQ(row ? row->path : "", fill(GetParam().read, d));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Resolution,
    ::testing::Values(
        ResolutionCase{"exact_unplayed", "INSERT INTO track_stats (path) VALUES ('/m/a.mp3')", "/m/a.mp3", "/m/a.mp3",
                       "/m/a.mp3"},
        ResolutionCase{"case_variant_active", "INSERT INTO track_stats (path, play_count) VALUES ('/M/A.mp3', 3)",
                       "/m/a.mp3", "/M/A.mp3", "/M/A.mp3"},
        ResolutionCase{"case_variant_inactive", "INSERT INTO track_stats (path) VALUES ('/M/A.mp3')", "/m/a.mp3",
                       "/m/a.mp3", ""},
        // Where names have case, a folder that differs in case only is another folder: its
        // file beside this one is another file. A variant whose file is not there still is
        // this track.
        ResolutionCase{"case_variant_present_other_file",
                       "INSERT INTO track_stats (path, play_count, rating) VALUES ('{dir}/A/01 Track 01.mp3', 5, 5)",
                       "{dir}/a/01 Track 01.mp3", "{dir}/a/01 Track 01.mp3", ""},
        ResolutionCase{"case_variant_present_then_gone",
                       "INSERT INTO track_stats (path, play_count, rating) VALUES ('{dir}/A/01 Track 01.mp3', 5, 5),"
                       "('{dir}/a/01 TRACK 01.mp3', 1, 0)",
                       "{dir}/a/01 Track 01.mp3", "{dir}/a/01 TRACK 01.mp3", "{dir}/a/01 TRACK 01.mp3"},
        ResolutionCase{"audio_hash_twin",
                       "INSERT INTO track_stats (path, rating, audio_hash) VALUES ('{dir}/same1.mp3', 4, '{hash}')",
                       "{dir}/same2.mp3", "{dir}/same1.mp3", "{dir}/same1.mp3"},
        ResolutionCase{"fingerprint_twin",
                       "INSERT INTO track_stats (path, play_count, fp_id) VALUES ('/old/x.flac', 2, 'fp1');"
                       "INSERT INTO track_fingerprints VALUES ('/new/y.flac', 'fp1', x'01000000', 1, 1, 't')",
                       "/new/y.flac", "/new/y.flac", "/old/x.flac"},
        ResolutionCase{"file_name_donor_gone",
                       "INSERT INTO track_stats (path, play_count) VALUES ('/gone/01 Track 01.mp3', 5)",
                       "{dir}/b/01 Track 01.mp3", "/gone/01 Track 01.mp3", "/gone/01 Track 01.mp3"},
        // Another folder's "01 Track 01.mp3" that still exists is another recording: tags
        // must not land on it, and its counters are not shown for this file.
        ResolutionCase{"file_name_donor_present",
                       "INSERT INTO track_stats (path, play_count) VALUES ('{dir}/a/01 Track 01.mp3', 5)",
                       "{dir}/b/01 Track 01.mp3", "{dir}/b/01 Track 01.mp3", ""},
        // Behind a present one, a gone donor of the same name still answers.
        ResolutionCase{"file_name_donor_present_then_gone",
                       "INSERT INTO track_stats (path, play_count, rating) VALUES ('{dir}/a/01 Track 01.mp3', 5, 5),"
                       "('/gone/01 Track 01.mp3', 1, 1)",
                       "{dir}/b/01 Track 01.mp3", "/gone/01 Track 01.mp3", "/gone/01 Track 01.mp3"},
        ResolutionCase{"file_name_escapes_wildcards",
                       "INSERT INTO track_stats (path, play_count) VALUES ('/x/50X-off.mp3', 5)", "/y/50%_off.mp3",
                       "/y/50%_off.mp3", ""},
        // The file name compares as LIKE did: ASCII letters in either case, either separator,
        // the whole last component (not a tail of it), other letters in their own case.
        ResolutionCase{"file_name_other_ascii_case",
                       "INSERT INTO track_stats (path, play_count) VALUES ('/gone/01 TRACK 01.MP3', 5)",
                       "{dir}/b/01 Track 01.mp3", "/gone/01 TRACK 01.MP3", "/gone/01 TRACK 01.MP3"},
        ResolutionCase{"file_name_after_backslash",
                       "INSERT INTO track_stats (path, play_count) VALUES ('C:\\gone\\01 Track 01.mp3', 5)",
                       "{dir}/b/01 Track 01.mp3", "C:\\gone\\01 Track 01.mp3", "C:\\gone\\01 Track 01.mp3"},
        ResolutionCase{"file_name_tail_is_no_match",
                       "INSERT INTO track_stats (path, play_count) VALUES ('/gone/x01 Track 01.mp3', 5),"
                       "('01 Track 01.mp3', 5), ('/gone/01 Track 01.mp3/', 5)",
                       "{dir}/b/01 Track 01.mp3", "{dir}/b/01 Track 01.mp3", ""},
        ResolutionCase{"file_name_other_letters_keep_case",
                       "INSERT INTO track_stats (path, play_count, rating) VALUES ('/gone/\xc3\xa4rger.mp3', 5, 5),"
                       "('/gone/\xc3\x84RGER.MP3', 1, 1)",
                       "/y/\xc3\x84rger.mp3", "/gone/\xc3\x84RGER.MP3", "/gone/\xc3\x84RGER.MP3"},
        // A folder copied from a Mac names its files with decomposed accents, the same file
        // named here has them composed: either finds the other's history.
        ResolutionCase{"file_name_decomposed_donor",
                       "INSERT INTO track_stats (path, play_count) VALUES ('/mac/Bjo\xcc\x88rk - Joga.mp3', 5)",
                       "/y/Bj\xc3\xb6rk - Joga.mp3", "/mac/Bjo\xcc\x88rk - Joga.mp3",
                       "/mac/Bjo\xcc\x88rk - Joga.mp3"},
        ResolutionCase{"file_name_composed_donor",
                       "INSERT INTO track_stats (path, play_count) VALUES ('/gone/BJ\xc3\x96RK - Joga.MP3', 5)",
                       "/y/BJO\xcc\x88RK - joga.mp3", "/gone/BJ\xc3\x96RK - Joga.MP3",
                       "/gone/BJ\xc3\x96RK - Joga.MP3"},
        ResolutionCase{"nothing", "SELECT 1", "/nothing/here.mp3", "/nothing/here.mp3", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EnsureTrackRow, WriterCasesCreateTheRightRows) {
    TempDir dir;
    auto db = open_store(dir);
    SyncRecorder::instance().take();
    std::filesystem::create_directories(dir / "a");
    std::filesystem::create_directories(dir / "b");
    const std::string a = (dir / "a" / "01 Track 01.mp3").string(), b = (dir / "b" / "01 Track 01.mp3").string();
    mavelin::test::write_file(a, std::string(5000, 'a'));
    mavelin::test::write_file(b, std::string(6000, 'b'));
    exec(*db, "INSERT INTO track_stats (path, play_count, rating, duration, title, album, album_artist) VALUES (" +
                  sqlite::quote_literal(a) + ", 9, 4, 200.0, 'A', 'Sommerhits 2020', 'Various Artists')");

    // A same-named file elsewhere whose length differs: a fresh row, nothing inherited.
    ensure_track_row(*db, b, 150.0);
    EXPECT_EQ(text(*db, "SELECT play_count || ',' || rating || ',' || COALESCE(title, '-') FROM track_stats WHERE "
                        "path = " + sqlite::quote_literal(b)),
              "0,0,-");
    auto hash_b = *compute_audio_hash(b);
    EXPECT_EQ(text(*db, "SELECT audio_hash FROM track_stats WHERE path = " + sqlite::quote_literal(b)), hash_b);
    EXPECT_EQ(SyncRecorder::instance().take(), std::vector<std::string>{"hash:" + hash_b + "@" + b});

    // Without a known length, an existing donor file never lends its history by name.
    exec(*db, "DELETE FROM track_stats WHERE path = " + sqlite::quote_literal(b));
    ensure_track_row(*db, b);
    EXPECT_EQ(count(*db, "SELECT play_count FROM track_stats WHERE path = " + sqlite::quote_literal(b)), 0);

    // Lengths within 2 s: the copy of the donor's columns.
    exec(*db, "DELETE FROM track_stats WHERE path = " + sqlite::quote_literal(b));
    ensure_track_row(*db, b, 201.5);
    EXPECT_EQ(text(*db, "SELECT play_count || ',' || rating || ',' || title || ',' || album || ',' || album_artist "
                        "FROM track_stats WHERE path = " + sqlite::quote_literal(b)),
              "9,4,A,Sommerhits 2020,Various Artists");

    // The donor's file gone: a same-named file of another length is another song (another
    // album's "01 Track 01"), not the one that moved; one of the same length took its place.
    std::filesystem::remove(a);
    for (auto [length, expected] : {std::pair{150.0, std::string("0,0,-")}, std::pair{199.0, std::string("9,4,A")}}) {
        exec(*db, "DELETE FROM track_stats WHERE path = " + sqlite::quote_literal(b));
        ensure_track_row(*db, b, length);
        EXPECT_EQ(text(*db, "SELECT play_count || ',' || rating || ',' || COALESCE(title, '-') FROM track_stats "
                            "WHERE path = " + sqlite::quote_literal(b)),
                  expected)
            << length;
    }

    // A URL gets a fresh row without hash and no hook.
    SyncRecorder::instance().take();
    ensure_track_row(*db, "http://radio/x");
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_stats WHERE path = 'http://radio/x' AND audio_hash IS NULL"), 1);
    EXPECT_TRUE(SyncRecorder::instance().take().empty());

    // A donor with the same audio hash: an existing unrated row inherits rating and titles.
    const std::string c = (dir / "c.mp3").string(), d = (dir / "d.mp3").string();
    mavelin::test::write_file(c, recording_bytes(7000, 'c'));
    mavelin::test::write_file(d, recording_bytes(7000, 'c'));
    auto hash = *compute_audio_hash(c);
    exec(*db, "INSERT INTO track_stats (path, play_count, rating, title, audio_hash, last_played, album, "
                  "album_artist) VALUES (" + sqlite::quote_literal(c) + ", 2, 5, 'C', '" + hash +
                  "', '2024-01-01T00:00:00+00:00', 'Sommerhits 2020', 'Various Artists');"
                  "INSERT INTO track_stats (path, play_count, rating) VALUES (" + sqlite::quote_literal(d) + ", 1, 0)");
    ensure_track_row(*db, d);
    EXPECT_EQ(text(*db, "SELECT play_count || ',' || rating || ',' || title || ',' || audio_hash || ',' || album || "
                        "',' || album_artist FROM track_stats WHERE path = " + sqlite::quote_literal(d)),
              "1,5,C," + hash + ",Sommerhits 2020,Various Artists");
}

// Two media servers number their tracks alike (track 123 of one server and of another are two
// songs): a server's track first played or rated here takes no other server's history by
// its id, even where the lengths agree, and an existing row is not given its rating.
TEST(EnsureTrackRow, AServersTrackTakesNoHistoryFromAnotherServersTrackOfTheSameId) {
    TempDir dir;
    auto db = open_store(dir);
    exec(*db, "INSERT INTO track_stats (path, play_count, rating, duration, title) VALUES "
              "('source://plex/123', 7, 5, 200.0, 'Plex song'), ('source://lms/77', 0, 0, 240.0, NULL)");
    ensure_track_row(*db, "source://lms/123", 200.0);
    EXPECT_EQ(text(*db, "SELECT play_count || ',' || rating || ',' || COALESCE(title, '-') FROM track_stats "
                        "WHERE path = 'source://lms/123'"),
              "0,0,-");
    exec(*db, "INSERT INTO track_stats (path, play_count, rating, duration) VALUES ('source://plex/77', 3, 4, 240.0)");
    ensure_track_row(*db, "source://lms/77", 240.0);
    EXPECT_EQ(text(*db, "SELECT play_count || ',' || rating FROM track_stats WHERE path = 'source://lms/77'"), "0,0");
    EXPECT_EQ(resolve_stats_path(*db, "source://jellyfin/123"), "source://jellyfin/123");
}

// A rating the user cleared on a track is that track's own: the next play (which makes
// sure of the row first) must not hand it back the rating of a same-named file, while a
// row that never had a rating of its own still inherits one.
TEST(EnsureTrackRow, AClearedRatingIsNotInheritedBackAtTheNextPlay) {
    TempDir dir;
    auto db = open_store(dir);
    std::filesystem::create_directories(dir / "new");
    const std::string gone = (dir / "old" / "Song.mp3").string(), here = (dir / "new" / "Song.mp3").string();
    mavelin::test::write_file(here, std::string(5000, 's'));
    exec(*db, "INSERT INTO track_stats (path, play_count, rating, duration, title) VALUES (" +
                  sqlite::quote_literal(gone) + ", 7, 5, 200.0, 'Song')");
    const std::string rating_of_here = "SELECT rating FROM track_stats WHERE path = " + sqlite::quote_literal(here);

    exec(*db, "INSERT INTO track_stats (path, play_count, rating) VALUES (" + sqlite::quote_literal(here) + ", 1, 0)");
    ensure_track_row(*db, here, 200.0);
    EXPECT_EQ(count(*db, rating_of_here), 5);

    set_rating(*db, here, 0);
    ensure_track_row(*db, here, 200.0);
    EXPECT_EQ(count(*db, rating_of_here), 0);
    set_rating(*db, here, 2);
    set_rating(*db, here, 0);
    ensure_track_row(*db, here, 200.0);
    EXPECT_EQ(count(*db, rating_of_here), 0);
    EXPECT_EQ(count(*db, "SELECT rating FROM track_stats WHERE path = " + sqlite::quote_literal(gone)), 5);
}

// The hash a row lacks is stored, or the sync store hears of none: a failure that ended the
// transaction (a full disk) fails the whole lookup instead of announcing a hash no row has
// and running the rest of it statement by statement.
TEST(EnsureTrackRow, AHashThatIsNotStoredIsNotAnnounced) {
    TempDir dir;
    auto db = open_store(dir);
    const std::string here = (dir / "Song.mp3").string();
    mavelin::test::write_file(here, std::string(5000, 's'));
    exec(*db, "INSERT INTO track_stats (path, play_count) VALUES (" + sqlite::quote_literal(here) + ", 3)");
    exec(*db, "CREATE TEMP TRIGGER vanishing_disk BEFORE UPDATE OF audio_hash ON track_stats "
              "BEGIN SELECT RAISE(ROLLBACK, 'disk I/O error'); END");
    SyncRecorder::instance().take();
    try {
        ensure_track_row(*db, here);
        ADD_FAILURE() << "the lookup reported success";
    } catch (const sqlite::Error& e) {
        EXPECT_STREQ(e.what(), "disk I/O error");
    }
    EXPECT_EQ(SyncRecorder::instance().take(), std::vector<std::string>{});
    EXPECT_EQ(text(*db, "SELECT COALESCE(audio_hash, '-') FROM track_stats"), "-");
}

// Two copies of one recording (an album's and a compilation's), each looked up online on
// its own. Every play of the unrated one makes sure of its row, which takes what its twin
// lends: release data it had none of, never in place of what was found for it.
TEST(EnsureTrackRow, AFilesOwnReleaseDataStaysWhenItsTwinLendsIts) {
    struct Case {
        const char* name;
        const char* own;  // the copy's discogs_cache row: "" none, "nulls" a lookup that found nothing
        const char* kept;
    };
    const Case cases[] = {
        {"none of its own", "", "Compilation|2011"},
        {"a lookup that found nothing", "nulls", "Compilation|2011"},
        {"a release found for it", "Album|1994", "Album|1994"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto db = open_store(dir);
        const std::string twin = (dir / "twin.mp3").string(), copy = (dir / "copy.mp3").string();
        mavelin::test::write_file(twin, recording_bytes(7000, 't'));
        mavelin::test::write_file(copy, recording_bytes(7000, 't'));
        const auto hash = *compute_audio_hash(twin);
        exec(*db, "INSERT INTO track_stats (path, play_count, rating, audio_hash, last_played) VALUES (" +
                      sqlite::quote_literal(twin) + ", 3, 4, '" + hash + "', '2024-01-01T00:00:00+00:00');"
                      "INSERT INTO track_stats (path, play_count, rating, audio_hash) VALUES (" +
                      sqlite::quote_literal(copy) + ", 1, 0, '" + hash + "');"
                      "INSERT INTO discogs_cache (path, release_title, year, fetched_at) VALUES (" +
                      sqlite::quote_literal(twin) + ", 'Compilation', 2011, '2024-01-01T00:00:00+00:00')");
        const std::string own = c.own;
        if (own == "nulls")
            exec(*db, "INSERT INTO discogs_cache (path, fetched_at) VALUES (" + sqlite::quote_literal(copy) +
                          ", '2024-02-01T00:00:00+00:00')");
        else if (!own.empty())
            exec(*db, "INSERT INTO discogs_cache (path, release_title, year, fetched_at) VALUES (" +
                          sqlite::quote_literal(copy) + ", 'Album', 1994, '2024-02-01T00:00:00+00:00')");

        ensure_track_row(*db, copy);
        EXPECT_EQ(text(*db, "SELECT release_title || '|' || year FROM discogs_cache WHERE path = " +
                                sqlite::quote_literal(copy)),
                  std::string(c.kept));
        EXPECT_EQ(count(*db, "SELECT rating FROM track_stats WHERE path = " + sqlite::quote_literal(copy)), 4);
    }
}

TEST(EnsureTrackRow, MovedFileTakesItsHistoryByFingerprint) {
    TempDir dir;
    auto db = open_store(dir);
    const auto old_path = dir / "old.wav", new_path = dir / "moved" / "new.wav";
    std::filesystem::create_directories(new_path.parent_path());
    mavelin::test::write_tune_wav(new_path, 12, 5);
    // The old file was fingerprinted while it existed, then it moved away.
    mavelin::test::write_tune_wav(old_path, 12, 5);
    exec(*db, "INSERT INTO track_stats (path, play_count, rating) VALUES (" + sqlite::quote_literal(old_path.string()) +
                  ", 7, 3)");
    ensure_track_row(*db, old_path.string());
    ASSERT_EQ(count(*db, "SELECT COUNT(*) FROM track_fingerprints"), 0);  // the row existed: no fingerprint stage
    exec(*db, "INSERT INTO play_sessions (path, started_at) VALUES (" + sqlite::quote_literal(old_path.string()) +
                  ", '2024-01-01T00:00:00+00:00')");
    auto fp = compute_audio_fingerprint(old_path.string());
    ASSERT_TRUE(fp.ok()) << fp.error();
    store_fingerprint(*db, old_path.string(), fp.value());
    std::filesystem::remove(old_path);

    testing::internal::CaptureStdout();
    ensure_track_row(*db, new_path.string());
    auto out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Mavelin v9] Fingerprint: " + old_path.string() + " moved to " + new_path.string() +
                       " — history relinked"),
              std::string::npos);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_stats"), 1);
    EXPECT_EQ(text(*db, "SELECT path || ',' || play_count || ',' || rating || ',' || fp_id FROM track_stats"),
              new_path.string() + ",7,3," + fp.value().fp_id);
    EXPECT_EQ(text(*db, "SELECT path FROM play_sessions"), new_path.string());
}

// Where names have case, renaming a folder from "album" to "Album" moves its files: their
// history follows them as any moved file's does, and is not kept twice. A case variant that
// is another file beside this one leaves this one a history of its own.
TEST(EnsureTrackRow, ARenameThatChangesOnlyLetterCaseMovesTheHistory) {
    TempDir dir;
    auto db = open_store(dir);
    const auto old_path = dir / "album" / "x.wav", new_path = dir / "Album" / "x.wav";
    std::filesystem::create_directories(old_path.parent_path());
    mavelin::test::write_tune_wav(old_path, 12, 5);
    exec(*db, "INSERT INTO track_stats (path, play_count, rating) VALUES (" + sqlite::quote_literal(old_path.string()) +
                  ", 7, 3)");
    ensure_track_row(*db, old_path.string());  // its audio hash
    auto fp = compute_audio_fingerprint(old_path.string());
    ASSERT_TRUE(fp.ok()) << fp.error();
    store_fingerprint(*db, old_path.string(), fp.value());
    std::filesystem::rename(old_path.parent_path(), new_path.parent_path());

    ensure_track_row(*db, new_path.string());
    EXPECT_EQ(text(*db, "SELECT group_concat(path || ',' || play_count || ',' || rating, ';') FROM track_stats"),
              new_path.string() + ",7,3");

    const auto other = dir / "ALBUM" / "x.wav";
    std::filesystem::create_directories(other.parent_path());
    mavelin::test::write_tune_wav(other, 12, 9);
    ensure_track_row(*db, other.string());
    EXPECT_EQ(text(*db, "SELECT play_count || ',' || rating FROM track_stats WHERE path = " +
                            sqlite::quote_literal(other.string())),
              "0,0");
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_fingerprints WHERE path = " + sqlite::quote_literal(other.string())),
              1);
}

// A file moved before the fingerprint job reached it (or whose sound identifies no one
// recording) is known by its audio hash alone. Its first play at the new path took a copy of
// the counters and the rating and left the rest under the old path: the user's tags were
// gone from the track. It takes its whole history along now; a copy still there only lends.
TEST(EnsureTrackRow, AFileMovedBeforeItsFingerprintTakesItsHistoryByItsHash) {
    TempDir dir;
    auto db = open_store(dir);
    std::filesystem::create_directories(dir / "old");
    std::filesystem::create_directories(dir / "new");
    std::string bytes;
    for (int i = 0; i < 20000; ++i) bytes.push_back(static_cast<char>((i * 7919) % 251));
    const std::string old_path = (dir / "old" / "a.mp3").string(), new_path = (dir / "new" / "b.mp3").string();
    mavelin::test::write_file(old_path, bytes);
    const auto hash = *compute_audio_hash(old_path);
    exec(*db, "INSERT INTO track_stats (path, play_count, rating, duration, audio_hash) VALUES (" +
                  sqlite::quote_literal(old_path) + ", 5, 4, 200.0, '" + hash + "');"
                  "INSERT INTO play_sessions (path, started_at) VALUES (" + sqlite::quote_literal(old_path) +
                  ", '2024-01-01T00:00:00+00:00')");
    set_track_tag(*db, old_path, "rock", true);
    const std::string rows =
        "SELECT group_concat(path || ',' || play_count || ',' || rating, ';') FROM (SELECT * FROM track_stats ORDER BY path)";
    const std::string tagged = "SELECT group_concat(path || ',' || tag, ';') FROM track_tags";

    // Another copy of the file still there keeps its own history and lends a copy of it.
    const std::string copy = (dir / "new" / "copy.mp3").string();
    mavelin::test::write_file(copy, bytes);
    ensure_track_row(*db, copy, 200.0);
    EXPECT_EQ(text(*db, rows), copy + ",5,4;" + old_path + ",5,4");
    EXPECT_EQ(text(*db, tagged), old_path + ",rock");
    exec(*db, "DELETE FROM track_stats WHERE path = " + sqlite::quote_literal(copy));
    std::filesystem::remove(copy);

    std::filesystem::rename(old_path, new_path);
    ensure_track_row(*db, new_path, 200.0);
    EXPECT_EQ(text(*db, rows), new_path + ",5,4");
    EXPECT_EQ(text(*db, tagged), new_path + ",rock");
    EXPECT_EQ(text(*db, "SELECT path FROM play_sessions"), new_path);
}

// Two rips of one length that both end in digital silence share their audio hash whatever
// songs they hold: while the other's file is there, one is not read as the other, and its
// first sight takes nothing of the other, neither into a new row nor into an unrated one
// gaining its hash. A moved rip (its old file gone) still takes the history of the row it left.
TEST(EnsureTrackRow, ASongEndingInTheSameSilenceAsAPlayedOneStartsWithoutItsHistory) {
    TempDir dir;
    auto db = open_store(dir);
    auto rip = [&](const std::string& name, unsigned tune) {
        const std::string path = (dir / name).string();
        mavelin::test::write_tune_wav(path, 6.0, tune, 22050, 4.0);
        return path;
    };
    auto q = [](const std::string& v) { return sqlite::quote_literal(v); };
    auto counters = [&](const std::string& path) {
        return text(*db, "SELECT play_count || ',' || rating FROM track_stats WHERE path = " + q(path));
    };
    const std::string rain = rip("03 Rain.wav", 3), snow = rip("07 Snow.wav", 7), hail = rip("09 Hail.wav", 9);
    ASSERT_TRUE(compute_audio_hash(rain));
    ASSERT_EQ(compute_audio_hash(snow), compute_audio_hash(rain));
    ensure_track_row(*db, rain);
    exec(*db, "UPDATE track_stats SET play_count = 7, rating = 5, last_played = '2026-03-01T10:00:00+00:00' "
              "WHERE path = " + q(rain));

    // Before its first play the player's counters, its rank and its tags do not read the other's row.
    EXPECT_FALSE(track_stats_for_path(*db, snow));
    EXPECT_EQ(resolve_stats_path(*db, snow), snow);
    ensure_track_row(*db, snow);
    EXPECT_EQ(counters(snow), "0,0");
    // A row an earlier version made without the hash, unrated, gains it here.
    exec(*db, "INSERT INTO track_stats (path, play_count, rating) VALUES (" + q(hail) + ", 1, 0)");
    ensure_track_row(*db, hail);
    EXPECT_EQ(counters(hail), "1,0");
    EXPECT_EQ(counters(rain), "7,5");

    // Moved before its fingerprint was taken: found by the hash alone.
    exec(*db, "DELETE FROM track_fingerprints; UPDATE track_stats SET fp_id = NULL");
    const std::string moved = (dir / "Rain (remastered).wav").string();
    std::filesystem::rename(rain, moved);
    ensure_track_row(*db, moved);
    EXPECT_EQ(counters(moved), "7,5");
}

// A file on a disk that is away has not moved: a copy of the recording played meanwhile
// takes its history as it would with the disk attached, and leaves it there; and a file of
// the same name but another length there is another recording, as it is with the disk
// attached, and lends it nothing. The disk is away as a folder of it linked into the music
// folder (leading nowhere while it is unplugged), or as a music folder that a share mounted
// there where no table says so leaves empty.
TEST(EnsureTrackRow, AFileOnADiskThatIsAwayKeepsItsHistory) {
    for (const bool linked : {true, false}) {
        SCOPED_TRACE(linked ? "a link into the disk" : "a music folder left empty");
        TempDir dir;
        auto db = open_store(dir);
        std::filesystem::create_directories(dir / "disk" / "Music");
        std::filesystem::create_directories(dir / "m" / "local");
        if (linked) {
            std::filesystem::create_directory_symlink(dir / "disk" / "Music", dir / "m" / "on_disk");
        } else {
            std::filesystem::create_directories(dir / "m" / "on_disk");
            platform::note_possible_mount_point((dir / "m" / "on_disk").string());
        }
        const auto on_disk = (dir / "m" / "on_disk" / "song.wav").string();
        const auto local = (dir / "m" / "local" / "song copy.wav").string();
        mavelin::test::write_tune_wav(on_disk, 12, 5);
        mavelin::test::write_tune_wav(local, 12, 5);
        exec(*db, "INSERT INTO track_stats (path, play_count, rating) VALUES (" + sqlite::quote_literal(on_disk) +
                      ", 7, 3)");
        exec(*db, "INSERT INTO play_sessions (path, started_at) VALUES (" + sqlite::quote_literal(on_disk) +
                      ", '2024-01-01T00:00:00+00:00')");
        auto fp = compute_audio_fingerprint(on_disk);
        ASSERT_TRUE(fp.ok()) << fp.error();
        store_fingerprint(*db, on_disk, fp.value());
        if (linked) {
            std::filesystem::rename(dir / "disk", dir / "unplugged");
        } else {
            std::filesystem::rename(dir / "m" / "on_disk", dir / "unplugged");
            std::filesystem::create_directory(dir / "m" / "on_disk");
        }

        ensure_track_row(*db, local);
        EXPECT_EQ(text(*db, "SELECT play_count || ',' || rating FROM track_stats WHERE path = " +
                                sqlite::quote_literal(on_disk)),
                  "7,3");
        EXPECT_EQ(text(*db, "SELECT path FROM play_sessions"), on_disk);
        EXPECT_EQ(text(*db, "SELECT play_count || ',' || rating FROM track_stats WHERE path = " +
                                sqlite::quote_literal(local)),
                  "7,3");

        const auto same_name_away = (dir / "m" / "on_disk" / "01 Track 01.wav").string();
        const auto same_name_here = (dir / "m" / "local" / "01 Track 01.wav").string();
        mavelin::test::write_wav(same_name_here, {.seconds = 1});
        exec(*db, "INSERT INTO track_stats (path, play_count, rating, duration) VALUES (" +
                      sqlite::quote_literal(same_name_away) + ", 9, 4, 200.0)");
        ensure_track_row(*db, same_name_here, 1.0);
        EXPECT_EQ(text(*db, "SELECT play_count || ',' || rating FROM track_stats WHERE path = " +
                                sqlite::quote_literal(same_name_here)),
                  "0,0");
    }
}

// A new file's row carries its fingerprint's id, so the fingerprint step of the readers
// finds the row for a copy of it elsewhere.
TEST(EnsureTrackRow, NewRowsCarryTheirFingerprintId) {
    TempDir dir;
    auto db = open_store(dir);
    std::vector<std::string> paths;
    for (unsigned i = 0; i < 3; ++i) {
        paths.push_back((dir / ("tune" + std::to_string(i) + ".wav")).string());
        mavelin::test::write_tune_wav(paths.back(), 12, i + 1);
        ensure_track_row(*db, paths.back());
    }
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_stats t JOIN track_fingerprints f ON f.path = t.path "
                         "WHERE t.fp_id = f.fp_id"),
              3);
    exec(*db, "UPDATE track_stats SET play_count = 6 WHERE path = " + sqlite::quote_literal(paths[1]));
    // A copy named differently, fingerprinted but without a row of its own.
    const auto copy = (dir / "copy of the second.wav").string();
    mavelin::test::write_tune_wav(copy, 12, 2);
    store_fingerprint(*db, copy, compute_audio_fingerprint(copy).value());
    auto row = track_stats_for_path(*db, copy, false);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->path, paths[1]);
}

// Steady tones share one fingerprint whatever their level (as do tones an octave apart, or
// two silent tracks): each file keeps its own counters, on new stores and on rows an earlier
// version gave the shared fp_id.
TEST(EnsureTrackRow, SteadySignalsSharingAFingerprintKeepTheirOwnHistory) {
    TempDir dir;
    auto db = open_store(dir);
    const auto low = (dir / "intro.wav").string(), high = (dir / "outro.wav").string(),
               moved = (dir / "moved.wav").string();
    mavelin::test::write_wav(low, {.seconds = 8, .frequency = 330.0, .amplitude = 0.5});
    mavelin::test::write_wav(high, {.seconds = 8, .frequency = 330.0, .amplitude = 0.3});
    auto low_fp = compute_audio_fingerprint(low), high_fp = compute_audio_fingerprint(high);
    ASSERT_TRUE(low_fp.ok() && high_fp.ok());
    ASSERT_EQ(low_fp.value().fp_id, high_fp.value().fp_id);
    EXPECT_FALSE(fingerprint_identifies_recording(low_fp.value().raw));

    ensure_track_row(*db, low);
    exec(*db, "UPDATE track_stats SET play_count = 9, rating = 4 WHERE path = " + sqlite::quote_literal(low));
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_stats WHERE fp_id IS NOT NULL"), 0);

    store_fingerprint(*db, high, high_fp.value());
    EXPECT_FALSE(track_stats_for_path(*db, high, false));
    exec(*db, "UPDATE track_stats SET fp_id = " + sqlite::quote_literal(low_fp.value().fp_id));  // an earlier version
    EXPECT_FALSE(track_stats_for_path(*db, high, false));

    ensure_track_row(*db, high);
    EXPECT_EQ(text(*db, "SELECT play_count || ',' || rating FROM track_stats WHERE path = " + sqlite::quote_literal(high)),
              "0,0");
    // Nor does a vanished one hand its history to another steady file.
    std::filesystem::rename(low, moved + ".gone");
    mavelin::test::write_wav(moved, {.seconds = 8, .frequency = 330.0, .amplitude = 0.2});
    ensure_track_row(*db, moved);
    EXPECT_EQ(text(*db, "SELECT play_count FROM track_stats WHERE path = " + sqlite::quote_literal(low)), "9");
    EXPECT_EQ(text(*db, "SELECT play_count FROM track_stats WHERE path = " + sqlite::quote_literal(moved)), "0");
}

TEST(TrackStatsForPaths, ChunksAndFileNameAnswersMatchTheSingleLookups) {
    TempDir dir;
    auto db = open_store(dir);
    std::vector<std::string> asked;
    db->locked([&](Connection& c) {
        auto st = c.prepare("INSERT INTO track_stats (path, play_count, rating) VALUES (?1, ?2, ?3)");
        for (int i = 0; i < 1200; ++i) {
            st.reset();
            st.bind(1, "/lib/t" + std::to_string(i) + ".mp3").bind(2, i % 7).bind(3, i % 3);
            st.run();
            asked.push_back("/lib/t" + std::to_string(i) + ".mp3");
        }
        c.exec("INSERT INTO track_stats (path, play_count, rating) VALUES ('/x/Name.MP3', 2, 1), ('C:\\y\\name.mp3', 9, 1),"
               "('/z/other.mp3', 0, 0)");
    });
    // A same-named file that still exists is another recording, even when it ranks first.
    std::filesystem::create_directories(dir / "B");
    mavelin::test::write_file(dir / "B" / "two.wav", "x");
    exec(*db, "INSERT INTO track_stats (path, play_count, rating) VALUES (" +
                  sqlite::quote_literal((dir / "B" / "two.wav").string()) + ", 50, 5), ('/old/two.wav', 4, 2)," +
                  "(" + sqlite::quote_literal((dir / "B" / "three.wav").string()) + ", 1, 1)");
    mavelin::test::write_file(dir / "B" / "three.wav", "x");
    // Nor is the same name in a folder that differs in case only, when both files are there.
    std::filesystem::create_directories(dir / "b");
    mavelin::test::write_file(dir / "b" / "two.wav", "y");
    const std::string lower_two = (dir / "b" / "two.wav").string();
    asked.push_back(lower_two);
    asked.push_back("/elsewhere/name.mp3");
    asked.push_back("/LIB/T8.mp3");
    asked.push_back("/none/other.mp3");
    asked.push_back("/x/two.wav");
    asked.push_back("/x/three.wav");
    exec(*db, "INSERT INTO track_stats (path, play_count) VALUES ('/mac/Bjo\xcc\x88rk.mp3', 6)");
    asked.push_back("/y/Bj\xc3\xb6rk.mp3");  // the same name with its accent composed
    auto got = track_stats_for_paths(*db, asked);
    EXPECT_EQ(got.size(), 1200u + 5);
    EXPECT_EQ(got.at("/y/Bj\xc3\xb6rk.mp3").play_count, 6u);
    EXPECT_EQ(got.at("/x/two.wav").play_count, 4u);
    EXPECT_EQ(got.at(lower_two).play_count, 4u);
    EXPECT_FALSE(got.count("/x/three.wav"));
    EXPECT_FALSE(track_stats_for_path(*db, "/x/three.wav", false));
    EXPECT_EQ(got.at("/elsewhere/name.mp3").play_count, 9u);  // the higher play count of the two names
    EXPECT_EQ(got.at("/LIB/T8.mp3").play_count, 1u);
    EXPECT_FALSE(got.count("/none/other.mp3"));  // an inactive row never answers
    for (const std::string p : {"/elsewhere/name.mp3", "/LIB/T8.mp3", "/x/two.wav", "/y/Bj\xc3\xb6rk.mp3", lower_two.c_str()})
        EXPECT_EQ(got.at(p).play_count, track_stats_for_path(*db, p)->play_count) << p;
}

TEST(UpdateTrackTitles, ChangesOnlyTheExactPathWhereNamesHaveCase) {
    TempDir dir;
    auto db = open_store(dir);
    exec(*db, "INSERT INTO track_stats (path, title, artist) VALUES ('/m/a.mp3', 'x', 'y'), ('/m/A.mp3', 'x', 'y')");
    EXPECT_EQ(update_track_titles(*db, "/m/a.mp3", std::string("T"), std::nullopt, std::nullopt), 1u);
    EXPECT_EQ(text(*db, "SELECT title || artist FROM track_stats WHERE path = '/m/a.mp3'"), "Ty");
    EXPECT_EQ(text(*db, "SELECT title FROM track_stats WHERE path = '/m/A.mp3'"), "x");
}

TEST(RegisterTrackIdentity, FillsTheHashOnceAndCopiesFromASource) {
    TempDir dir;
    auto db = open_store(dir);
    SyncRecorder::instance().take();
    exec(*db, "INSERT INTO track_stats (path, play_count, rating, fp_id) VALUES ('peer://dev/1', 0, 0, NULL),"
              "('/local/x.mp3', 4, 2, 'fpX')");
    register_track_identity(*db, "peer://dev/1", std::string("h_1"), std::nullopt);
    register_track_identity(*db, "peer://dev/1", std::string("h_1"), std::nullopt);
    EXPECT_EQ(SyncRecorder::instance().take(), std::vector<std::string>{"hash:h_1@peer://dev/1"});
    register_track_identity(*db, "peer://dev/2", std::string("h_2"), std::string("fpX"));
    EXPECT_EQ(text(*db, "SELECT play_count || rating || audio_hash || fp_id FROM track_stats WHERE path = 'peer://dev/2'"),
              "42h_2fpX");
}

}  // namespace
}  // namespace mavelin::stats
