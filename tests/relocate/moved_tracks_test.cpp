// Moved-track relocation: matching by fingerprint, audio hash and name, the reachability
// rules, and a real moved file relinked by its hash with the event it sends.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <random>
#include <set>

#include "integrations/featured_artists.hpp"
#include "library/fingerprint_job.hpp"
#include "library/library_database.hpp"
#include "ml/feature_store.hpp"
#include "relocate/moved_tracks.hpp"
#include "stats/analysis_tables.hpp"
#include "stats/audio_hash.hpp"
#include "settings/settings_database.hpp"
#include "stats/fingerprint.hpp"
#include "stats/maintenance.hpp"
#include "stats/track_resolution.hpp"
#include "support/audio_fixtures.hpp"
#include "support/private_network.hpp"
#include "stats/stats_fixture.hpp"
#include "support/wait_until.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace mavelin::relocate {
namespace {

using library::LibraryTrack;
using mavelin::test::TempDir;
using stats::KnownTrack;
using namespace mavelin::stats::test;

LibraryTrack lib(std::string path, std::optional<double> duration, std::int64_t size = 1) {
    LibraryTrack t;
    t.path = std::move(path);
    t.duration = duration;
    t.file_size = size;
    t.title = "LibTitle";
    return t;
}

KnownTrack known(std::string path, double duration, std::optional<std::string> hash = {},
                 std::optional<std::string> fp = {}) {
    KnownTrack k;
    k.path = std::move(path);
    k.duration = duration;
    k.audio_hash = std::move(hash);
    k.fp_id = std::move(fp);
    k.rating = 4;
    k.play_count = 7;
    k.artist = "Known Artist";
    return k;
}

const ReachableTest kGone = [](const std::string&) { return false; };

TEST(MovedTracks, OnlyLocalPathsWhoseFileIsGoneAreMissing) {
    for (const char* p : {"peer://dev/a.mp3", "/storage/emulated/0/a.mp3", "http://x/a.mp3", "relative/a.mp3",
                          "/m/odd://name.mp3"})
        EXPECT_FALSE(is_missing_track(p, kGone)) << p;
    EXPECT_TRUE(is_missing_track("/m/a.mp3", kGone));
    // The real test: an existing file is reachable, a gone one on the root volume is not,
    // and one on a removable volume that is not mounted is never judged gone.
    TempDir dir;
    mavelin::test::write_file(dir / "here.mp3", "x");
    EXPECT_TRUE(path_is_reachable((dir / "here.mp3").string()));
    EXPECT_FALSE(path_is_reachable((dir / "gone.mp3").string()));
    EXPECT_TRUE(path_is_reachable("/media/nobody/NOT-MOUNTED/Music/a.mp3"));
    auto r = match_moved_track({known("/media/nobody/NOT-MOUNTED/Music/a.mp3", 200)},
                               {lib("/m/a.mp3", 200.0)}, path_is_reachable, {});
    EXPECT_TRUE(r.found.empty());
    EXPECT_TRUE(r.missing.empty());
    // A folder of another disk linked into the music folder: while the disk is away the
    // link leads nowhere, and its tracks are not gone; behind a link that leads somewhere,
    // a deleted file is.
    std::filesystem::create_directory_symlink(dir / "away", dir / "on_disk");
    std::filesystem::create_directory(dir / "there");
    std::filesystem::create_directory_symlink(dir / "there", dir / "linked");
    const auto away = (dir / "on_disk" / "cd1" / "a.mp3").string();
    EXPECT_TRUE(path_is_reachable(away));
    EXPECT_FALSE(path_is_reachable((dir / "linked" / "a.mp3").string()));
    r = match_moved_track({known(away, 200)}, {lib((dir / "here.mp3").string(), 200.0)}, path_is_reachable, {});
    EXPECT_TRUE(r.found.empty());
    EXPECT_TRUE(r.missing.empty());
}

TEST(MovedTracks, FingerprintPrefersTheSameFileNameThenTheSmallerPath) {
    std::map<std::string, std::string> fps{{"/new/b/song.mp3", "fp"}, {"/new/a/other.mp3", "fp"},
                                           {"/new/c/song.mp3", "fp"}};
    auto r = match_moved_track({known("/old/song.mp3", 0, {}, "fp")},
                               {lib("/new/b/song.mp3", {}), lib("/new/a/other.mp3", {}), lib("/new/c/song.mp3", {})},
                               kGone, fps);
    ASSERT_EQ(r.found.size(), 1u);
    EXPECT_EQ(r.found[0].new_path, "/new/b/song.mp3");
    EXPECT_EQ(r.found[0].method, "fingerprint");
    EXPECT_EQ(dump(json(r.found[0])),
              R"({"old_path":"/old/song.mp3","new_path":"/new/b/song.mp3","method":"fingerprint","rating":4,)"
              R"("play_count":7,"title":"LibTitle","artist":"Known Artist"})");
    // Neither has the same name: the byte-wise smaller path.
    auto r2 = match_moved_track({known("/old/x.mp3", 0, {}, "fp")},
                                {lib("/new/b/song.mp3", {}), lib("/new/a/other.mp3", {})}, kGone, fps);
    EXPECT_EQ(r2.found.at(0).new_path, "/new/a/other.mp3");
}

TEST(MovedTracks, NameAndDurationNeedExactlyOneCandidate) {
    auto one = match_moved_track({known("/old/Song.mp3", 200)}, {lib("/new/song.MP3", 201.5), lib("/new/x.mp3", 200)},
                                 kGone, {});
    ASSERT_EQ(one.found.size(), 1u);
    EXPECT_EQ(one.found[0].method, "name");
    auto two = match_moved_track({known("/old/song.mp3", 200)},
                                 {lib("/a/song.mp3", 199.0), lib("/b/song.mp3", 201.0)}, kGone, {});
    EXPECT_TRUE(two.found.empty());
    ASSERT_EQ(two.missing.size(), 1u);
    EXPECT_EQ(dump(json(two.missing[0])),
              R"({"path":"/old/song.mp3","rating":4,"play_count":7,"title":null,"artist":"Known Artist"})");
    auto unknown_length = match_moved_track({known("/old/song.mp3", 0)}, {lib("/a/song.mp3", 0.0)}, kGone, {});
    EXPECT_EQ(unknown_length.missing.size(), 1u);
    // A library row whose own path is also missing is never a candidate.
    auto self = match_moved_track({known("/old/song.mp3", 200), known("/b/song.mp3", 200)},
                                  {lib("/b/song.mp3", 200.0)}, kGone, {});
    EXPECT_EQ(self.found.size(), 0u);
    EXPECT_EQ(self.missing.size(), 2u);
}

// A collection copied from a Mac names "Café.mp3" with the accent decomposed, and a copy
// made through another tool or share composes it: the same name to the user, which the
// name and length found no more, so the track's history stayed with the old path.
TEST(MovedTracks, AFileNameInTheOtherUnicodeFormIsTheSameName) {
    struct Case {
        std::string before, after;
    };
    const std::vector<Case> cases = {{"/old/Cafe\u0301.mp3", "/new/Caf\u00e9.mp3"},
                                     {"/old/Mot\u00f6rhead - Ace.flac", "/new/MOTO\u0308RHEAD - ACE.flac"}};
    for (const auto& c : cases) {
        auto r = match_moved_track({known(c.before, 200)}, {lib(c.after, 200.5), lib("/new/other.mp3", 200)}, kGone, {});
        ASSERT_EQ(r.found.size(), 1u) << c.before;
        EXPECT_EQ(r.found[0].new_path, c.after);
        EXPECT_EQ(r.found[0].method, "name");
    }
}

// Files with fixed content, so their audio hashes are known.
struct HashedFiles {
    TempDir dir;
    std::string write(const std::string& name, std::size_t size, unsigned seed) {
        std::mt19937 gen(seed);
        std::string bytes(size, '\0');
        for (auto& c : bytes) c = static_cast<char>(gen());
        mavelin::test::write_file(dir / name, bytes);
        return (dir / name).string();
    }
};

TEST(MovedTracks, HashMatchesJudgeTheDurationAndTheName) {
    HashedFiles f;
    auto a = f.write("renamed.mp3", 9000, 1);
    auto hash = *stats::compute_audio_hash(a);
    auto gone = (f.dir / "old" / "song.mp3").string();
    // Same hash, length within 1 s: certain.
    auto r = match_moved_track({known(gone, 200, hash)}, {lib(a, 200.8, 9000)}, kGone, {});
    ASSERT_EQ(r.found.size(), 1u);
    EXPECT_EQ(r.found[0].method, "hash");
    // Same hash, length 5 s off: only probable.
    r = match_moved_track({known(gone, 200, hash)}, {lib(a, 205.0, 9000)}, kGone, {});
    EXPECT_EQ(r.found.at(0).method, "name");
    // No known length: certain only under the same file name.
    r = match_moved_track({known(gone, 0, hash)}, {lib(a, 205.0, 9000)}, kGone, {});
    EXPECT_EQ(r.found.at(0).method, "name");

    // Re-tagged: the size changed, the hashed block did not; found under its old name.
    std::string bytes = mavelin::test::read_file(a);
    mavelin::test::write_file(f.dir / "song.mp3", std::string(100, 'T') + bytes);
    auto retagged = (f.dir / "song.mp3").string();
    ASSERT_EQ(stats::compute_audio_hash(retagged)->substr(0, 16), hash.substr(0, 16));
    r = match_moved_track({known(gone, 200, hash)}, {lib(retagged, 200.5, 9100)}, kGone, {});
    EXPECT_EQ(r.found.at(0).method, "hash");
    EXPECT_EQ(r.found[0].new_path, retagged);
}

// Two songs of one name whose files end in digital silence share the block before their
// ends: that is no proof that one is the other moved, so the match is only probable and
// nothing is relinked without the user.
TEST(MovedTracks, ASilentEndProvesNoMove) {
    TempDir dir;
    std::filesystem::create_directories(dir / "Live");
    const std::string studio = (dir / "01 Intro.wav").string(), live = (dir / "Live" / "01 Intro.wav").string();
    mavelin::test::write_file(studio, std::string(300000, 's') + std::string(100000, '\0'));
    mavelin::test::write_file(live, std::string(310000, 'l') + std::string(100000, '\0'));
    const auto hash = *stats::compute_audio_hash(studio);
    ASSERT_EQ(stats::compute_audio_hash(live)->substr(0, 17), hash.substr(0, 17));
    const auto gone = (dir / "Old" / "01 Intro.wav").string();
    auto r = match_moved_track({known(gone, 61.0, hash)}, {lib(live, 61.5, 410000)}, kGone, {});
    ASSERT_EQ(r.found.size(), 1u);
    EXPECT_EQ(r.found[0].method, "name");
}

TEST(MovedTracks, MovedFileIsRelinkedByHashAndAnnounced) {
    TempDir dir;
    auto stats_db = open_store(dir);
    library::LibraryDatabase library_db((dir / "library.db").string());
    HashedFiles f;
    auto moved = f.write("new-place.mp3", 20000, 7);
    auto hash = *stats::compute_audio_hash(moved);
    const std::string old_path = (f.dir / "old-place.mp3").string();
    add_track(*stats_db, old_path, 12, 5, ", audio_hash, duration", ", " + sqlite::quote_literal(hash) + ", 180.0");
    exec(*stats_db, "INSERT INTO play_sessions (path, started_at) VALUES (" + sqlite::quote_literal(old_path) +
                        ", '2026-03-01T00:00:00+00:00')");
    auto row = lib(moved, 180.2, 20000);
    library_db.insert_scanned_tracks(std::span<const LibraryTrack>(&row, 1), "2026-03-02T00:00:00+00:00");

    auto found = find_moved_tracks(*stats_db, library_db);
    ASSERT_EQ(found.found.size(), 1u);
    EXPECT_EQ(found.found[0].method, "hash");

    mavelin::test::TestApp app;
    auto sp = std::shared_ptr<stats::StatsDatabase>(stats_db);
    auto lp = std::make_shared<library::LibraryDatabase>((dir / "library.db").string());
    spawn_moved_track_scan(app, sp, lp);
    auto event = app.wait_event("tracks_relinked", int(mavelin::test::kPatience.count()));
    ASSERT_TRUE(event);
    EXPECT_EQ(dump(*event), dump(json{{"count", 1}, {"pairs", {{{"old_path", old_path}, {"new_path", moved}}}}}));
    EXPECT_EQ(count(*stats_db, "SELECT play_count FROM track_stats WHERE path = " + sqlite::quote_literal(moved)), 12);
    EXPECT_EQ(count(*stats_db, "SELECT COUNT(*) FROM play_sessions WHERE path = " + sqlite::quote_literal(moved)), 1);
    // Nothing left to find; locating the old path now answers nothing.
    EXPECT_TRUE(find_moved_tracks(*stats_db, library_db).found.empty());
    EXPECT_FALSE(locate_moved_track(*stats_db, library_db, old_path));
}

// A disk mounted straight below /media (by fstab, or an automounter without a folder per
// user) is a disk like one under /media/<user>: while it is there, a track moved on it is
// found under its new path; once it is away, its tracks are not gone.
TEST(MovedTracks, ATrackMovedOnADiskMountedAtMediaLabelIsFound) {
    MAVELIN_IN_PRIVATE_NETWORK();
    // A /media of this test's own, with the disks mounted in it.
    ASSERT_EQ(::mount("tmpfs", "/media", "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    for (const std::filesystem::path disk : {"/media/data", "/media/tester/STICK"}) {
        SCOPED_TRACE(disk.string());
        std::filesystem::create_directories(disk);
        ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
        TempDir dir;
        auto stats_db = open_store(dir);
        library::LibraryDatabase library_db((dir / "library.db").string());
        std::filesystem::create_directories(disk / "Music" / "Sorted");
        const std::string old_path = (disk / "Music" / "song.mp3").string();
        const std::string moved = (disk / "Music" / "Sorted" / "song.mp3").string();
        std::mt19937 gen(11);
        std::string bytes(20000, '\0');
        for (auto& c : bytes) c = static_cast<char>(gen());
        mavelin::test::write_file(moved, bytes);
        add_track(*stats_db, old_path, 12, 5, ", audio_hash, duration",
                  ", " + sqlite::quote_literal(*stats::compute_audio_hash(moved)) + ", 180.0");
        auto row = lib(moved, 180.2, 20000);
        library_db.insert_scanned_tracks(std::span<const LibraryTrack>(&row, 1), "2026-03-02T00:00:00+00:00");

        auto r = find_moved_tracks(*stats_db, library_db);
        ASSERT_EQ(r.found.size(), 1u);
        EXPECT_EQ(r.found[0].old_path, old_path);
        EXPECT_EQ(r.found[0].new_path, moved);
        EXPECT_EQ(r.found[0].method, "hash");

        ASSERT_EQ(::umount(disk.c_str()), 0) << std::strerror(errno);
        r = find_moved_tracks(*stats_db, library_db);
        EXPECT_TRUE(r.found.empty());
        EXPECT_TRUE(r.missing.empty());
    }
}

// A share mounted in a folder of the user's own (no table names it) leaves that music
// folder empty while it is away: its tracks have not moved, so neither the tool nor the
// scan after another folder's rescan lists them, nor hands their history to a copy of the
// same file in another music folder. A file deleted from a music folder that still holds
// something is missing as ever, and so is the share's once it is back without the file.
TEST(MovedTracks, TracksOfAMusicFolderLeftEmptyByAShareThatIsAwayHaveNotMoved) {
    MAVELIN_IN_PRIVATE_NETWORK();
    TempDir dir;
    auto stats_db = open_store(dir);
    library::LibraryDatabase library_db((dir / "library.db").string());
    const auto share = dir / "nas";
    const auto home = dir / "Music";
    std::filesystem::create_directories(share);
    ASSERT_EQ(::mount("tmpfs", share.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    std::mt19937 gen(5);
    std::string bytes(20000, '\0');
    for (auto& c : bytes) c = static_cast<char>(gen());
    const std::string on_share = (share / "song.mp3").string();
    const std::string copy = (home / "Copies" / "song.mp3").string();
    const std::string deleted = (home / "deleted.mp3").string();
    mavelin::test::write_file(on_share, bytes);
    mavelin::test::write_file(copy, bytes);
    const auto hash = sqlite::quote_literal(*stats::compute_audio_hash(on_share));
    add_track(*stats_db, on_share, 12, 5, ", audio_hash, duration", ", " + hash + ", 180.0");
    add_track(*stats_db, deleted, 3, 4, ", duration", ", 200.0");
    std::vector<LibraryTrack> rows{lib(on_share, 180.0, 20000), lib(copy, 180.0, 20000)};
    library_db.insert_scanned_tracks(rows, "2026-03-02T00:00:00+00:00");
    library_db.upsert_folder(share.string());
    library_db.upsert_folder(home.string());

    ASSERT_EQ(::umount(share.c_str()), 0) << std::strerror(errno);
    ASSERT_TRUE(std::filesystem::is_empty(share));
    auto r = find_moved_tracks(*stats_db, library_db);
    EXPECT_TRUE(r.found.empty());
    ASSERT_EQ(r.missing.size(), 1u);
    EXPECT_EQ(r.missing[0].path, deleted);
    EXPECT_FALSE(locate_moved_track(*stats_db, library_db, on_share));
    EXPECT_EQ(count(*stats_db, "SELECT play_count FROM track_stats WHERE path = " + sqlite::quote_literal(on_share)), 12);

    // Back, and the song is no longer on it: now it is gone, and its copy is found.
    ASSERT_EQ(::mount("tmpfs", share.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    mavelin::test::write_file(share / "other.mp3", "x");
    r = find_moved_tracks(*stats_db, library_db);
    ASSERT_EQ(r.found.size(), 1u);
    EXPECT_EQ(r.found[0].old_path, on_share);
    EXPECT_EQ(r.found[0].new_path, copy);
    EXPECT_EQ(::umount(share.c_str()), 0) << std::strerror(errno);
}

// Steady signals share one fingerprint whatever their level: a vanished intro tone is not
// the same recording as another tone of the library, so its history stays where it was,
// while a vanished tune is found under its new name by its fingerprint.
TEST(MovedTracks, ASteadySignalsFingerprintMatchesNoOtherTrack) {
    TempDir dir;
    auto stats_db = open_store(dir);
    library::LibraryDatabase library_db((dir / "library.db").string());
    std::filesystem::create_directories(dir / "old");
    std::filesystem::create_directories(dir / "new");
    const auto intro = (dir / "old" / "intro.wav").string(), outro = (dir / "new" / "outro.wav").string();
    const auto tune = (dir / "old" / "tune.wav").string(), renamed = (dir / "new" / "renamed tune.wav").string();
    mavelin::test::write_wav(intro, {.seconds = 8, .frequency = 330.0, .amplitude = 0.5});
    mavelin::test::write_wav(outro, {.seconds = 8, .frequency = 330.0, .amplitude = 0.3});
    mavelin::test::write_tune_wav(tune, 12, 5);
    mavelin::test::write_tune_wav(renamed, 12, 5, 44100);
    for (const auto& p : {intro, outro, tune, renamed}) {
        auto fp = stats::compute_audio_fingerprint(p);
        ASSERT_TRUE(fp.ok()) << fp.error();
        stats::store_fingerprint(*stats_db, p, fp.value());
    }
    ASSERT_EQ(stats::all_fingerprints(*stats_db)[intro], stats::all_fingerprints(*stats_db)[outro]);
    ASSERT_EQ(stats::all_fingerprints(*stats_db)[tune], stats::all_fingerprints(*stats_db)[renamed]);
    add_track(*stats_db, intro, 9, 4);
    add_track(*stats_db, tune, 6, 2);
    std::vector<LibraryTrack> rows{lib(outro, 8.0, 2), lib(renamed, 12.0, 3)};
    library_db.insert_scanned_tracks(rows, "2026-03-02T00:00:00+00:00");
    std::filesystem::remove(intro);
    std::filesystem::remove(tune);

    auto r = find_moved_tracks(*stats_db, library_db);
    ASSERT_EQ(r.found.size(), 1u);
    EXPECT_EQ(r.found[0].old_path, tune);
    EXPECT_EQ(r.found[0].new_path, renamed);
    EXPECT_EQ(r.found[0].method, "fingerprint");
    ASSERT_EQ(r.missing.size(), 1u);
    EXPECT_EQ(r.missing[0].path, intro);
}

// Fingerprint rows a database editor, another program or an older table left odd: one whose
// raw values are no blob, one without a path, one whose fp_id is a blob. Each costs at most
// its own track its fingerprint; the tune that moved is still found by its sound, and the
// track of the odd raw values is listed as missing instead of the search failing.
TEST(MovedTracks, AnOddFingerprintRowCostsOnlyItsOwnTrackItsMatch) {
    TempDir dir;
    auto stats_db = open_store(dir);
    library::LibraryDatabase library_db((dir / "library.db").string());
    std::filesystem::create_directories(dir / "old");
    std::filesystem::create_directories(dir / "new");
    const auto tune = (dir / "old" / "tune.wav").string(), renamed = (dir / "new" / "renamed tune.wav").string();
    const auto odd = (dir / "old" / "odd.wav").string();
    mavelin::test::write_tune_wav(tune, 12, 5);
    mavelin::test::write_tune_wav(renamed, 12, 5, 44100);
    for (const auto& p : {tune, renamed}) stats::store_fingerprint(*stats_db, p, stats::compute_audio_fingerprint(p).value());
    add_track(*stats_db, tune, 6, 2);
    add_track(*stats_db, odd, 3, 5);
    add_track(*stats_db, "/elsewhere/blob.wav", 1, 0);
    const std::string fp = stats::all_fingerprints(*stats_db).at(renamed);
    const std::string row = ", 0, 1, '2026-01-01T00:00:00+00:00')";
    exec(*stats_db, "INSERT INTO track_fingerprints (path, fp_id, raw, duration, fp_version, computed_at) VALUES (" +
                        sqlite::quote_literal(odd) + ", '" + fp + "', 42" + row);
    exec(*stats_db, "INSERT INTO track_fingerprints (path, fp_id, raw, duration, fp_version, computed_at) VALUES "
                    "(NULL, '" + fp + "', x'00'" + row);
    exec(*stats_db, "INSERT INTO track_fingerprints (path, fp_id, raw, duration, fp_version, computed_at) VALUES "
                    "('/elsewhere/blob.wav', x'0102', x'00'" + row);
    std::vector<LibraryTrack> rows{lib(renamed, 12.0, 3)};
    library_db.insert_scanned_tracks(rows, "2026-03-02T00:00:00+00:00");
    std::filesystem::remove(tune);

    auto r = find_moved_tracks(*stats_db, library_db);
    ASSERT_EQ(r.found.size(), 1u);
    EXPECT_EQ(r.found[0].old_path, tune);
    EXPECT_EQ(r.found[0].new_path, renamed);
    EXPECT_EQ(r.found[0].method, "fingerprint");
    std::set<std::string> missing;
    for (const auto& m : r.missing) missing.insert(m.path);
    EXPECT_EQ(missing, (std::set<std::string>{odd, "/elsewhere/blob.wav"}));
    // The rows stay as they are: nothing is deleted on a guess.
    EXPECT_EQ(count(*stats_db, "SELECT COUNT(*) FROM track_fingerprints"), 5);
    // The statistics of a path found only through its fingerprint row read as none, not as
    // an error, where that row's raw values are no blob.
    EXPECT_FALSE(stats::track_stats_for_path(*stats_db, odd + ".copy", false));
    exec(*stats_db, "UPDATE track_fingerprints SET path = " + sqlite::quote_literal(odd + ".copy") + " WHERE raw = 42");
    EXPECT_FALSE(stats::track_stats_for_path(*stats_db, odd + ".copy", false));
}

// Moved and retagged by another program: under its new name and size only its sound tells
// the track, and the new file has no fingerprint yet when the scan that brought it ends. The
// pass that fingerprints it is followed by one more search, which relinks it.
TEST(MovedTracks, ATrackFoundOnlyByTheFingerprintOfTheScansPassIsRelinked) {
    TempDir dir;
    mavelin::test::TestApp app;
    auto stats_db = open_store(dir);
    auto library_db = library::open_library_db(dir / "db");
    app.state().manage(stats_db);
    app.state().manage(library_db);
    app.state().manage(std::make_shared<settings::SettingsDatabase>(settings::SettingsDatabase::open(dir / "db")));
    app.state().manage(std::make_shared<library::FingerprintJob>());
    const auto old_path = (dir / "old" / "track01.wav").string();
    const auto new_path = (dir / "music" / "Artist - Title.wav").string();
    std::filesystem::create_directories(dir / "old");
    std::filesystem::create_directories(dir / "music");
    mavelin::test::write_tune_wav(old_path, 12, 5);
    add_track(*stats_db, old_path, 7, 4);
    stats::store_fingerprint(*stats_db, old_path, stats::compute_audio_fingerprint(old_path).value());
    std::filesystem::remove(old_path);
    mavelin::test::write_tune_wav(new_path, 12, 5, 44100);  // the same recording, another file

    auto added = mavelin::test::invoke(app, "library_add_folder_with_progress", json{{"path", (dir / "music").string()}});
    ASSERT_TRUE(added.ok) << added.text;
    auto event = app.wait_event("tracks_relinked");
    ASSERT_TRUE(event);
    EXPECT_EQ(dump(*event), dump(json{{"count", 1}, {"pairs", {{{"old_path", old_path}, {"new_path", new_path}}}}}));
    EXPECT_EQ(text(*stats_db, "SELECT group_concat(path || ',' || play_count || ',' || rating) FROM track_stats"),
              new_path + ",7,4");
}

// The same move, scanned while a pass over the collection is still under way: that pass
// took its candidates before the scan brought the new file, so the pass the scan asks for
// comes after it, and its search relinks the track.
TEST(MovedTracks, ATrackScannedWhileAPassRunsIsRelinkedAfterIt) {
    TempDir dir;
    mavelin::test::TestApp app;
    auto stats_db = open_store(dir);
    auto library_db = library::open_library_db(dir / "db");
    auto job = std::make_shared<library::FingerprintJob>();
    app.state().manage(stats_db);
    app.state().manage(library_db);
    app.state().manage(std::make_shared<settings::SettingsDatabase>(settings::SettingsDatabase::open(dir / "db")));
    app.state().manage(job);
    const auto old_path = (dir / "old" / "track01.wav").string();
    const auto new_path = (dir / "music" / "Artist - Title.wav").string();
    const auto earlier = (dir / "earlier" / "other.wav").string();
    for (const char* sub : {"old", "music", "earlier"}) std::filesystem::create_directories(dir / sub);
    mavelin::test::write_tune_wav(old_path, 12, 5);
    add_track(*stats_db, old_path, 7, 4);
    stats::store_fingerprint(*stats_db, old_path, stats::compute_audio_fingerprint(old_path).value());
    std::filesystem::remove(old_path);
    mavelin::test::write_tune_wav(new_path, 12, 5, 44100);
    mavelin::test::write_tune_wav(earlier, 3, 9);

    // A pass over what was there before, held at its first track until the scan is done.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(job->start_worker(*stats_db, {earlier}, {}, library::PassRequest::Automatic,
                                  [released](const std::string&) {
                                      released.wait();
                                      return true;
                                  }));
    auto added = mavelin::test::invoke(app, "library_add_folder_with_progress", json{{"path", (dir / "music").string()}});
    ASSERT_TRUE(added.ok) << added.text;
    ASSERT_TRUE(job->status().running);
    release.set_value();

    auto event = app.wait_event("tracks_relinked");
    ASSERT_TRUE(event);
    EXPECT_EQ(dump(*event), dump(json{{"count", 1}, {"pairs", {{{"old_path", old_path}, {"new_path", new_path}}}}}));
    EXPECT_EQ(text(*stats_db, "SELECT group_concat(path || ',' || play_count || ',' || rating) FROM track_stats"),
              new_path + ",7,4");
}

// A store, an app that manages it and a feature store loaded from it, for the tests of what
// the similarity data in memory does when rows move.
struct AnalysedStore {
    TempDir dir;
    std::shared_ptr<stats::StatsDatabase> stats_db = open_store(dir);
    mavelin::test::TestApp app;
    std::shared_ptr<ml::SharedFeatureStore> features = std::make_shared<ml::SharedFeatureStore>();

    AnalysedStore() {
        app.state().manage(stats_db);
        app.state().manage(features);
        // As at start-up: whatever moves a path in the store has these follow it.
        follow_store_moves(app, *stats_db);
    }
    void analyse(const std::string& path, double bpm = 100) {
        stats::save_track_features(*stats_db, path,
                                   {.version = 1, .bpm = bpm, .chroma = json(std::vector<double>(12, 0.5)).dump(),
                                    .mfcc = json(std::vector<double>(13, 1.0)).dump()});
    }
    void load() { ASSERT_TRUE(ml::rebuild_shared_feature_store(*features, *stats_db).ok()); }
    bool in_memory(const std::string& p) const {
        return features->read([&](const ml::FeatureStore& s) { return !s.find(p).empty(); });
    }
};

// Similarity finds a relinked track under its new path at once: the feature vectors in
// memory follow the rows a relink moves, whether the user confirmed the pair or a lookup of
// one path relinked it by its sound.
TEST(MovedTracks, TheFeaturesInMemoryFollowARelink) {
    AnalysedStore a;
    auto& [dir, stats_db, app, features] = a;
    auto library_db = std::make_shared<library::LibraryDatabase>((dir / "library.db").string());
    app.state().manage(library_db);
    HashedFiles f;
    const auto by_sound = f.write("found.mp3", 8000, 3);
    const std::string gone = (f.dir / "gone.mp3").string();
    add_track(*stats_db, gone, 2, 0, ", audio_hash, duration",
              ", " + sqlite::quote_literal(*stats::compute_audio_hash(by_sound)) + ", 100.0");
    auto row = lib(by_sound, 100.0, 8000);
    library_db->insert_scanned_tracks(std::span<const LibraryTrack>(&row, 1), "2026-03-02T00:00:00+00:00");
    add_track(*stats_db, "/m/x.mp3", 1);
    for (const auto& p : {gone, std::string("/m/x.mp3")}) a.analyse(p);
    a.load();
    auto in_memory = [&](const std::string& p) { return a.in_memory(p); };

    auto relinked = mavelin::test::invoke(
        app, "relink_moved_tracks", json{{"pairs", {json{{"old_path", "/m/x.mp3"}, {"new_path", "/m/y.mp3"}}}}});
    ASSERT_EQ(relinked.text, "1");
    EXPECT_TRUE(in_memory("/m/y.mp3"));
    EXPECT_FALSE(in_memory("/m/x.mp3"));

    auto located = mavelin::test::invoke(app, "locate_moved_track", json{{"path", gone}});
    ASSERT_TRUE(located.ok) << located.text;
    ASSERT_EQ(located.value()["method"], "hash");
    EXPECT_TRUE(in_memory(by_sound));
    EXPECT_FALSE(in_memory(gone));
}

// The user corrected a guest's name in the file manager and the moved-files tool found the
// file: the featured artists list it under the guest its new name credits.
TEST(MovedTracks, ARelinkedTrackIsListedUnderTheGuestsOfItsNewName) {
    TempDir dir;
    auto stats_db = open_store(dir);
    mavelin::test::TestApp app;
    follow_store_moves(app, *stats_db);
    add_track(*stats_db, "/m/A - Song (feat. Rihana).mp3");
    add_track(*stats_db, "/m/B - Other (feat. Xa).mp3");
    ASSERT_EQ(integrations::rebuild_featured_artists(*stats_db), 2u);
    const std::string renamed = "/m/A - Song (feat. Rihanna).mp3";
    ASSERT_EQ(relink_track(*stats_db, {{"/m/A - Song (feat. Rihana).mp3", renamed}}).size(), 1u);
    EXPECT_TRUE(integrations::paths_featuring(*stats_db, "Rihana").empty());
    EXPECT_EQ(integrations::paths_featuring(*stats_db, "Rihanna"), std::vector<std::string>{renamed});
    EXPECT_EQ(integrations::paths_featuring(*stats_db, "Xa"), std::vector<std::string>{"/m/B - Other (feat. Xa).mp3"});
}

// Two rows of one recording (a copy the user once kept under the guest's name) folded by
// the duplicate merge: similarity finds the song under the row kept, and the featured
// artists no longer list the kept row under the guest only the copy's name credited.
TEST(MovedTracks, TheDuplicateMergeMovesTheFeaturesAndGuestsAlong) {
    AnalysedStore a;
    auto& [dir, stats_db, app, features] = a;
    const std::string kept = "/m/A - Song.mp3", copy = "/m/A - Song (feat. Rihanna).mp3";
    const std::string other = "/m/B - Other (feat. Xa).mp3";
    add_track(*stats_db, kept, 3, 0, ", audio_hash, duration, last_played", ", 'h1', 100.0, '2026-02-01T00:00:00Z'");
    add_track(*stats_db, copy, 2, 0, ", audio_hash, duration, last_played", ", 'h1', 100.0, '2026-01-01T00:00:00Z'");
    add_track(*stats_db, other, 1);
    for (const auto& p : {copy, other}) a.analyse(p);
    a.load();
    ASSERT_EQ(integrations::rebuild_featured_artists(*stats_db), 2u);
    auto in_memory = [&](const std::string& p) { return a.in_memory(p); };

    auto merged = mavelin::test::invoke(app, "merge_duplicate_tracks");
    ASSERT_EQ(merged.text, "1");
    EXPECT_TRUE(in_memory(kept));
    EXPECT_FALSE(in_memory(copy));
    EXPECT_TRUE(in_memory(other));
    EXPECT_TRUE(integrations::paths_featuring(*stats_db, "Rihanna").empty());
    EXPECT_EQ(integrations::paths_featuring(*stats_db, "Xa"), std::vector<std::string>{other});
}

// Moved files played at their new place, several at once: each play start finds its
// file's history by its sound, and similarity and the featured artists follow it there at
// once (the guests the new name credits, not those of the old), not after a restart.
// Every play's follow-up reloads the feature store while the others write the history.
TEST(MovedTracks, MovedFilesPlayedAtTheirNewPlaceTakeTheirFeaturesAndGuestsAlong) {
    AnalysedStore a;
    auto& [dir, stats_db, app, features] = a;
    HashedFiles f;
    std::vector<std::string> moved, gone;
    for (int i = 0; i < 4; ++i) {
        const auto name = "A - Song " + std::to_string(i);
        moved.push_back(f.write(name + " (feat. Drake).mp3", 8000, 20 + i));
        gone.push_back((f.dir / "old" / (name + " (feat. Rihanna).mp3")).string());
        add_track(*stats_db, gone.back(), 2, 0, ", audio_hash, duration",
                  ", " + sqlite::quote_literal(*stats::compute_audio_hash(moved.back())) + ", 100.0");
        a.analyse(gone.back(), 100.0 + i);
    }
    a.load();
    ASSERT_EQ(integrations::rebuild_featured_artists(*stats_db), 4u);
    auto in_memory = [&](const std::string& p) { return a.in_memory(p); };

    std::vector<std::future<mavelin::test::Answer>> plays;
    for (const auto& p : moved)
        plays.push_back(std::async(std::launch::async, [&app, p] {
            return mavelin::test::invoke(app, "record_play_start_full", json{{"path", p}, {"duration", 100.0}});
        }));
    for (auto& play : plays) ASSERT_TRUE(play.get().ok);

    for (std::size_t i = 0; i < moved.size(); ++i) {
        EXPECT_EQ(count(*stats_db, "SELECT play_count FROM track_stats WHERE path = " + sqlite::quote_literal(moved[i])),
                  3);
        EXPECT_TRUE(in_memory(moved[i])) << moved[i];
        EXPECT_FALSE(in_memory(gone[i])) << gone[i];
    }
    EXPECT_TRUE(integrations::paths_featuring(*stats_db, "Rihanna").empty());
    auto drake = integrations::paths_featuring(*stats_db, "Drake");
    std::sort(drake.begin(), drake.end());
    EXPECT_EQ(drake, moved);
}

// The merge of the maintenance thread at start-up moves the features and the guests along
// as the user's merge does.
TEST(MovedTracks, TheStartUpMergeMovesTheFeaturesAndGuestsAlong) {
    AnalysedStore a;
    auto& [dir, stats_db, app, features] = a;
    const std::string kept = "/m/A - Song.mp3", copy = "/m/A - Song (feat. Rihanna).mp3";
    add_track(*stats_db, kept, 3, 0, ", audio_hash, duration, last_played", ", 'h1', 100.0, '2026-02-01T00:00:00Z'");
    add_track(*stats_db, copy, 2, 0, ", audio_hash, duration, last_played", ", 'h1', 100.0, '2026-01-01T00:00:00Z'");
    a.analyse(copy);
    a.load();
    ASSERT_EQ(integrations::rebuild_featured_artists(*stats_db), 1u);

    stats::merge_duplicates_at_start(*stats_db);
    EXPECT_TRUE(a.in_memory(kept));
    EXPECT_FALSE(a.in_memory(copy));
    EXPECT_TRUE(integrations::paths_featuring(*stats_db, "Rihanna").empty());
}

TEST(MovedTracks, CommandsLocateAndRelinkPairs) {
    TempDir dir;
    auto stats_db = open_store(dir);
    auto library_db = std::make_shared<library::LibraryDatabase>((dir / "library.db").string());
    mavelin::test::TestApp app;
    app.state().manage(stats_db);
    app.state().manage(library_db);
    HashedFiles f;
    auto moved = f.write("b.mp3", 8000, 3);
    const std::string old_path = (f.dir / "a.mp3").string();
    add_track(*stats_db, old_path, 2, 0, ", audio_hash, duration",
              ", " + sqlite::quote_literal(*stats::compute_audio_hash(moved)) + ", 100.0");
    auto row = lib(moved, 100.0, 8000);
    library_db->insert_scanned_tracks(std::span<const LibraryTrack>(&row, 1), "2026-03-02T00:00:00+00:00");

    auto listed = mavelin::test::invoke(app, "find_moved_tracks");
    ASSERT_TRUE(listed.ok) << listed.text;
    EXPECT_EQ(listed.value()["found"].size(), 1u);
    // A letter-case variant of the stored path finds it, and a hash match is relinked at once.
    std::string upper = old_path;
    upper[upper.size() - 5] = 'A';  // .../A.mp3
    auto located = mavelin::test::invoke(app, "locate_moved_track", json{{"path", upper}});
    ASSERT_TRUE(located.ok) << located.text;
    EXPECT_EQ(located.value()["method"], "hash");
    EXPECT_EQ(count(*stats_db, "SELECT COUNT(*) FROM track_stats WHERE path = " + sqlite::quote_literal(moved)), 1);

    // The path itself stored beside a letter-case twin: only its own history is looked for,
    // and the twin's, found by its hash, stays where it is.
    auto twin_file = f.write("twin.mp3", 8100, 4);
    const std::string twin = (f.dir / "Gone.mp3").string(), own = (f.dir / "gone.mp3").string();
    add_track(*stats_db, twin, 5, 0, ", audio_hash, duration",
              ", " + sqlite::quote_literal(*stats::compute_audio_hash(twin_file)) + ", 100.0");
    add_track(*stats_db, own, 1);
    auto twin_row = lib(twin_file, 100.0, 8100);
    library_db->insert_scanned_tracks(std::span<const LibraryTrack>(&twin_row, 1), "2026-03-02T00:00:00+00:00");
    EXPECT_EQ(mavelin::test::invoke(app, "locate_moved_track", json{{"path", own}}).text, "null");
    EXPECT_EQ(count(*stats_db, "SELECT play_count FROM track_stats WHERE path = " + sqlite::quote_literal(twin)), 5);

    add_track(*stats_db, "/m/x.mp3", 1);
    auto relinked = mavelin::test::invoke(
        app, "relink_moved_tracks",
        json{{"pairs", {json{{"old_path", "/m/x.mp3"}, {"new_path", "/m/y.mp3"}}, json::array({"/m/none", "/m/z"})}}});
    ASSERT_TRUE(relinked.ok) << relinked.text;
    EXPECT_EQ(count(*stats_db, "SELECT COUNT(*) FROM track_stats WHERE path = '/m/y.mp3'"), 1);
    EXPECT_EQ(mavelin::test::invoke(app, "relink_moved_tracks", json{{"pairs", json::array()}}).text, "0");
    EXPECT_FALSE(mavelin::test::invoke(app, "relink_moved_tracks", json{{"pairs", {json{{"old_path", "/a"}}}}}).ok);
    // A path is refused for a NUL byte by what it becomes, whatever its key is called.
    using namespace std::string_literals;
    auto nul = mavelin::test::invoke(
        app, "relink_moved_tracks", json{{"pairs", {json{{"old_path", "/m/y.mp3"}, {"new_path", "/m/w.mp3\0.txt"s}}}}});
    EXPECT_EQ(nul.error(), "invalid args `pairs` for command `relink_moved_tracks`: a path must not hold a NUL byte");
    EXPECT_EQ(count(*stats_db, "SELECT COUNT(*) FROM track_stats WHERE path = '/m/y.mp3'"), 1);
    EXPECT_TRUE(app.events().empty());
}

}  // namespace
}  // namespace mavelin::relocate
