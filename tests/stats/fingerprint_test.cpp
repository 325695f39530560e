// Audio fingerprints: our computation against Debian's fpcalc, the storage rules and the
// background job with its events.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>


#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "audio/quillet_bridge.hpp"
#include "core/os_error.hpp"
#include "lib/ffmpeg/media_libraries.hpp"
#include "library/fingerprint_job.hpp"
#include "platform/background_priority.hpp"
#include "stats/fingerprint.hpp"
#include "stats/stand_in_build.hpp"
#include "stats/stats_fixture.hpp"
#include "stats/track_resolution.hpp"
#include "support/audio_fixtures.hpp"
#include "support/failing_reads.hpp"
#include "support/full_disk.hpp"
#include "support/private_network.hpp"
#include "support/test_app.hpp"
#include "support/wait_until.hpp"

namespace mavelin::stats {
namespace {

using mavelin::test::TempDir;
using namespace mavelin::stats::test;
using namespace mavelin::library;

std::vector<std::uint32_t> fpcalc_raw(const std::string& file) {
    std::string cmd = "fpcalc -raw -length 120 '" + file + "' 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    std::string out;
    std::array<char, 4096> buf{};
    while (pipe && fgets(buf.data(), buf.size(), pipe.get())) out += buf.data();
    std::vector<std::uint32_t> raw;
    auto pos = out.find("FINGERPRINT=");
    if (pos == std::string::npos) return raw;
    std::stringstream ss(out.substr(pos + 12));
    std::string item;
    while (std::getline(ss, item, ',')) raw.push_back(static_cast<std::uint32_t>(std::stoll(item)));
    return raw;
}

TEST(AudioFingerprint, MatchesFpcalcOnTheSameFile) {
    TempDir dir;
    const auto file = (dir / "sweep.flac").string();
    // A chord with a changing pitch gives the fingerprinter something to hold on to.
    ASSERT_EQ(mavelin::test::run_shell("ffmpeg -loglevel error -f lavfi -i \"sine=f=440:d=30,aformat=s16\" -f lavfi "
                                       "-i \"sine=f=660:d=30\" -filter_complex amix=inputs=2,volume=0.8 -ar 44100 "
                                       "-ac 2 '" + file + "'"),
              0);
    auto ours = compute_audio_fingerprint(file);
    ASSERT_TRUE(ours.ok()) << ours.error();
    auto theirs = fpcalc_raw(file);
    ASSERT_FALSE(theirs.empty());
    ASSERT_EQ(ours.value().raw.size(), theirs.size());
    // Both decode the same samples, apart from the last bit of the float-to-16-bit step:
    // allow a few flipped bits over the whole fingerprint.
    std::size_t differing = 0;
    for (std::size_t i = 0; i < theirs.size(); ++i) differing += std::popcount(ours.value().raw[i] ^ theirs[i]);
    EXPECT_LT(static_cast<double>(differing) / (32.0 * theirs.size()), 0.01) << differing << " bits differ";
    RecordProperty("differing_bits", static_cast<int>(differing));
    EXPECT_EQ(ours.value().duration, 30u);
    EXPECT_EQ(ours.value().fp_id, fingerprint_id(ours.value().raw));
    EXPECT_EQ(ours.value().fp_id.size(), 64u);
}

TEST(AudioFingerprint, DurationCapAndErrors) {
    TempDir dir;
    mavelin::test::write_wav(dir / "long.wav", {.seconds = 125, .frequency = 300, .sample_rate = 11025, .channels = 1});
    mavelin::test::write_wav(dir / "half.wav", {.seconds = 90.5, .frequency = 300, .sample_rate = 8000, .channels = 1});
    mavelin::test::write_wav(dir / "tiny.wav", {.seconds = 0.05, .frequency = 300, .sample_rate = 11025, .channels = 1});
    EXPECT_EQ(compute_audio_fingerprint((dir / "long.wav").string()).value().duration, 120u);
    EXPECT_EQ(compute_audio_fingerprint((dir / "half.wav").string()).value().duration, 91u);
    auto tiny = compute_audio_fingerprint((dir / "tiny.wav").string());
    ASSERT_FALSE(tiny.ok());
    EXPECT_EQ(tiny.error(), "chromaprint: empty fingerprint (file too short?)");
    auto missing = compute_audio_fingerprint((dir / "missing.wav").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_FALSE(missing.error().empty());
}

// The fingerprint pass runs beside the background build of the query structures at start-up
// (a stand-in on a second connection): each result waits for the build's step under way,
// where unannounced it polled until the busy time-out and was then refused, lost for the run.
TEST(FingerprintStore, WritesBesideTheBackgroundBuildGoBeforeItsNextStep) {
    TempDir dir;
    auto db = open_store(dir);
    exec(*db, "INSERT INTO track_stats (path, play_count) VALUES ('/a', 1)");
    const AudioFingerprint fp{fingerprint_id({1, 2}), {1, 2}, 3};
    StandInBuild build(*db, dir.path());
    // A pass stores one result after another.
    for (const char* path : {"/a", "/b", "/c"})
        build.expect_within_a_few_steps(path, [&] { store_fingerprint(*db, path, fp); });
    for (const char* path : {"/d", "/e", "/f"})
        build.expect_within_a_few_steps(path, [&] { record_fingerprint_failure(*db, path, {1, 2}, "too short"); });
    build.expect_within_a_few_steps("clear", [&] { clear_fingerprints(*db); });
    build.stop();
    EXPECT_EQ(text(*db, "SELECT fp_id FROM track_stats"), fp.fp_id);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM fingerprint_failures"), 0);
    EXPECT_EQ(count(*db, "SELECT fp_version FROM track_fingerprints"), 0);
}

TEST(FingerprintStore, UpsertsAndCountsVersions) {
    TempDir dir;
    auto db = open_store(dir);
    exec(*db, "INSERT INTO track_stats (path, play_count) VALUES ('/a', 1)");
    AudioFingerprint one{fingerprint_id({1, 2}), {1, 2}, 3}, two{fingerprint_id({0x01020304}), {0x01020304}, 4};
    store_fingerprint(*db, "/a", one);
    store_fingerprint(*db, "/a", two);
    store_fingerprint(*db, "/no-row", one);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_fingerprints"), 2);
    EXPECT_EQ(text(*db, "SELECT hex(raw) || duration FROM track_fingerprints WHERE path = '/a'"), "040302014");
    EXPECT_EQ(text(*db, "SELECT fp_id FROM track_stats"), two.fp_id);
    exec(*db, "UPDATE track_fingerprints SET fp_version = 2 WHERE path = '/no-row'");
    EXPECT_EQ(unfingerprinted_paths(*db, {"/a", "/no-row", "/A", "/no-row"}),
              (std::vector<std::string>{"/no-row", "/A", "/no-row"}));
    EXPECT_EQ(all_fingerprints(*db).size(), 2u);
    EXPECT_EQ(tracks_with_fingerprint(*db, two.fp_id).size(), 1u);
    // Neither path names a file: nothing a rebuild could compute again, so both are kept.
    clear_fingerprints(*db);
    EXPECT_EQ(all_fingerprints(*db).size(), 2u);
    EXPECT_EQ(text(*db, "SELECT fp_id FROM track_stats"), two.fp_id);
}

// Rows a database editor or another program left without a path or with values of another
// kind cost nothing but themselves: the pass still finds what it has to fingerprint, still
// passes over the files that failed before, and a rebuild still runs. The odd rows are kept.
TEST(FingerprintStore, RowsWithoutAPathOrOfAnotherKindCostOnlyThemselves) {
    TempDir dir;
    auto db = open_store(dir);
    const std::string fresh = (dir / "fresh.wav").string(), failed = (dir / "failed.wav").string();
    mavelin::test::write_wav(fresh, {.seconds = 1});
    mavelin::test::write_wav(failed, {.seconds = 1});
    store_fingerprint(*db, "/done", AudioFingerprint{fingerprint_id({1, 2}), {1, 2}, 3});
    record_fingerprint_failure(*db, failed, file_version(failed).value(), "decode: no samples");
    const std::string times = "'2026-01-01T00:00:00+00:00'";
    exec(*db, "INSERT INTO track_fingerprints (path, fp_id, raw, duration, fp_version, computed_at) VALUES "
              "(NULL, 'ab', x'00', 1, 1, " + times + "), (x'2f62', 'cd', x'00', 1, 1, " + times + ")");
    exec(*db, "INSERT INTO fingerprint_failures (path, file_size, mtime_ns, fp_version, error, failed_at) VALUES "
              "(NULL, 1, 1, 1, 'x', " + times + "), ('/odd', 'groß', 1, 1, 'x', " + times + "), "
              "('/odd-error', 1, 1, 1, x'00', " + times + ")");
    const std::vector<std::string> candidates{"/done", fresh, failed};
    EXPECT_EQ(unfingerprinted_paths(*db, candidates), (std::vector<std::string>{fresh, failed}));
    EXPECT_EQ(failed_unchanged_paths(*db, candidates), (std::vector<std::string>{failed}));
    clear_fingerprints(*db);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_fingerprints"), 3);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_fingerprints WHERE fp_version = 0"), 3);
    // A file whose stored fp_id is of another kind is fingerprinted anew instead of failing at
    // every pass; its analysis, of audio no one can tell, goes with the old fingerprint.
    exec(*db, "UPDATE track_fingerprints SET fp_id = x'0102' WHERE path = '/done'");
    exec(*db, "INSERT INTO track_features (path, extracted_at, duration_analyzed, bpm, rms, zcr, centroid, rolloff, "
              "flatness, chroma, mfcc) VALUES ('/done', " + times + ", 1, 1, 1, 1, 1, 1, 1, '[]', '[]')");
    store_fingerprint(*db, "/done", AudioFingerprint{fingerprint_id({1, 2}), {1, 2}, 3});
    EXPECT_EQ(text(*db, "SELECT fp_id FROM track_fingerprints WHERE path = '/done'"), fingerprint_id({1, 2}));
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_features"), 0);
}

// A rebuild computes again what it can: the fingerprints of the files that are there go, and
// the next pass brings them back. A track that moved away before keeps its own, the one
// identity by which it is still found once it turns up retagged under another name.
TEST(FingerprintStore, ARebuildKeepsTheFingerprintsOfFilesThatAreGone) {
    TempDir dir;
    auto db = open_store(dir);
    const auto here = (dir / "here.wav").string(), left = (dir / "left.wav").string();
    mavelin::test::write_tune_wav(here, 12, 4);
    mavelin::test::write_tune_wav(left, 12, 5);
    for (const auto& p : {here, left}) {
        exec(*db, "INSERT INTO track_stats (path, play_count, rating) VALUES (" + sqlite::quote_literal(p) + ", 7, 4)");
        store_fingerprint(*db, p, compute_audio_fingerprint(p).value());
    }
    record_fingerprint_failure(*db, (dir / "clip.wav").string(), {1, 2}, "too short");
    std::filesystem::remove(left);

    clear_fingerprints(*db);
    EXPECT_EQ(unfingerprinted_paths(*db, {here}), std::vector<std::string>{here});
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM fingerprint_failures"), 0);
    EXPECT_EQ(text(*db, "SELECT group_concat(path) FROM track_stats WHERE fp_id IS NOT NULL"), left);
    ASSERT_EQ(all_fingerprints(*db).count(left), 1u);
    // Should its disk only have been away, the first pass that finds it there computes it again.
    EXPECT_EQ(unfingerprinted_paths(*db, {left}), std::vector<std::string>{left});

    // The same recording at another rate: another file, another audio hash, another name.
    const auto found = (dir / "moved" / "01 retagged.wav").string();
    std::filesystem::create_directories(dir / "moved");
    mavelin::test::write_tune_wav(found, 12, 5, 44100);
    testing::internal::CaptureStdout();
    ensure_track_row(*db, found);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(text(*db, "SELECT group_concat(path || ',' || play_count || ',' || rating) FROM track_stats WHERE path <> " +
                            sqlite::quote_literal(here)),
              found + ",7,4");
}

// A store and a fingerprint job held by the program, where the commands and the pass that
// starts by itself find them.
struct JobInApp {
    TempDir dir;
    mavelin::test::TestApp app;
    std::shared_ptr<StatsDatabase> db = open_store(dir);
    std::shared_ptr<FingerprintJob> job = std::make_shared<FingerprintJob>();
    JobInApp() {
        app.state().manage(db);
        app.state().manage(job);
    }
};

TEST(FingerprintJob, PassOverCandidatesWithEventsAndCommands) {
    JobInApp in_app;
    auto& [dir, app, db, job] = in_app;
    for (int i = 0; i < 3; ++i) {
        auto p = dir / ("t" + std::to_string(i) + ".wav");
        mavelin::test::write_wav(p, {.seconds = 6, .frequency = 200.0 + 100 * i, .sample_rate = 11025, .channels = 1});
        exec(*db, "INSERT INTO track_stats (path, play_count, rating) VALUES (" + sqlite::quote_literal(p.string()) +
                      ", 1, " + std::to_string(i) + ")");
    }
    mavelin::test::write_file(dir / "broken.wav", "not audio at all");
    exec(*db, "INSERT INTO track_stats (path, play_count) VALUES (" + sqlite::quote_literal((dir / "broken.wav").string()) +
                  ", 1), ('peer://dev/x', 3), ('relative.wav', 3), ('/missing.wav', 3)");

    auto status = mavelin::test::invoke(app, "fingerprint_status");
    ASSERT_TRUE(status.ok) << status.text;
    EXPECT_EQ(status.value(), json::parse(R"({"done":0,"total":4,"running":false,"skipped":0})"));

    auto candidates = collect_fingerprint_candidates(*db, nullptr);
    ASSERT_EQ(candidates.size(), 4u);
    EXPECT_EQ(candidates.front(), (dir / "t2.wav").string());  // highest rating first

    testing::internal::CaptureStderr();
    auto started = mavelin::test::invoke(app, "fingerprint_start");
    ASSERT_TRUE(started.ok) << started.text;
    EXPECT_EQ(started.text, "true");
    // The pass has ended once it has sent its closing status.
    mavelin::test::wait_until([&] { return !job->status().running && app.events().size() >= 2; }, mavelin::test::kProgramPatience);
    testing::internal::GetCapturedStderr();
    auto events = app.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload, json::parse(R"({"done":0,"total":4,"running":true,"skipped":0})"));
    EXPECT_EQ(events[1].payload, json::parse(R"({"done":4,"total":4,"running":false,"skipped":1})"));
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_fingerprints"), 3);

    EXPECT_TRUE(mavelin::test::invoke(app, "fingerprint_cancel").ok);
    auto rebuilt = mavelin::test::invoke(app, "fingerprint_rebuild");
    EXPECT_EQ(rebuilt.text, "true");
    mavelin::test::wait_until([&] { return !job->status().running; }, mavelin::test::kProgramPatience);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_fingerprints"), 3);
}

// The candidates' first part: rated before played, ties in the store's order (here the
// rows' own order, not their paths'), a fingerprint row changing nothing, and a count that
// does not read failing the whole read, as the full rows' read does.
TEST(Fingerprint, RatedAndPlayedPathsInTheCandidatesOrder) {
    TempDir dir;
    auto db = open_store(dir);
    exec(*db, R"SQL(
        INSERT INTO track_stats (path, rating, play_count) VALUES
            ('/c.wav', 5, 1), ('/a.wav', 0, 7), ('/b.wav', 5, 1), ('/d.wav', 3, 9), ('/e.wav', 0, 0),
            ('/f.wav', 0, 7), ('/g.wav', 3, 0);
        INSERT INTO track_fingerprints (path, fp_id, raw, fp_version, computed_at) VALUES
            ('/b.wav', 'x', X'00', 1, '2024-01-01T00:00:00Z');
    )SQL");
    const std::vector<std::string> expected = {"/c.wav", "/b.wav", "/d.wav", "/g.wav", "/a.wav", "/f.wav"};
    EXPECT_EQ(rated_and_played_paths(*db), expected);
    std::vector<std::string> known;
    for (const auto& k : known_tracks_with_fingerprints(*db)) known.push_back(k.path);
    EXPECT_EQ(std::set<std::string>(known.begin(), known.end()), std::set<std::string>(expected.begin(), expected.end()));

    exec(*db, "INSERT INTO track_stats (path, play_count) VALUES ('/h.wav', 'viele')");
    EXPECT_THROW(rated_and_played_paths(*db), sqlite::RowError);
    EXPECT_THROW(known_tracks_with_fingerprints(*db), sqlite::RowError);
}

// A rating or play count an upgrade or an import left NULL, or a rating on another scale, is
// a track of the history all the same: one such row failed the search for moved files for
// every track. A NULL rating is none, one above the column's range its top.
TEST(Fingerprint, CandidatesTakeANullOrForeignRatingAsNoneOrTheTop) {
    TempDir dir;
    auto db = open_store(dir);
    exec(*db, R"SQL(
        INSERT INTO track_stats (path, rating, play_count) VALUES
            ('/rated.wav', 4, 1), ('/unrated.wav', NULL, 6), ('/foreign.wav', 300, 2), ('/unplayed.wav', 2, NULL),
            ('/none.wav', NULL, NULL);
    )SQL");
    const std::vector<std::string> expected = {"/foreign.wav", "/rated.wav", "/unplayed.wav", "/unrated.wav"};
    EXPECT_EQ(rated_and_played_paths(*db), expected);
    std::map<std::string, std::pair<int, std::uint32_t>> known;
    for (const auto& k : known_tracks_with_fingerprints(*db)) known[k.path] = {k.rating, k.play_count};
    EXPECT_EQ(known, (std::map<std::string, std::pair<int, std::uint32_t>>{{"/foreign.wav", {255, 2}},
                                                                           {"/rated.wav", {4, 1}},
                                                                           {"/unplayed.wav", {2, 0}},
                                                                           {"/unrated.wav", {0, 6}}}));
}

// Tone files at distinct pitches, each a played statistics row, in the candidates' order.
std::vector<std::string> played_tones(StatsDatabase& db, const TempDir& dir, int n) {
    std::vector<std::string> paths;
    for (int i = 0; i < n; ++i) {
        auto p = dir / ("tone" + std::to_string(i) + ".wav");
        mavelin::test::write_wav(p, {.seconds = 3, .frequency = 150.0 + 40 * i, .sample_rate = 11025, .channels = 1});
        exec(db, "INSERT INTO track_stats (path, play_count) VALUES (" + sqlite::quote_literal(p.string()) + ", 1)");
        paths.push_back(p.string());
    }
    return paths;
}

void wait_idle(const FingerprintJob& job) {
    mavelin::test::wait_until([&] { return !job.status().running; }, mavelin::test::kProgramPatience);
    ASSERT_FALSE(job.status().running);
}

// A cancel sent before the pass that starts by itself holds: that pass never starts and
// decodes nothing, however long after the cancel it comes; asking for a pass clears it.
TEST(FingerprintJob, CancelBeforeTheAutomaticPassHolds) {
    JobInApp in_app;
    auto& [dir, app, db, job] = in_app;
    played_tones(*db, dir, 2);

    EXPECT_TRUE(mavelin::test::invoke(app, "fingerprint_cancel").ok);
    EXPECT_FALSE(start_automatic_fingerprint_pass(app));
    EXPECT_FALSE(start_automatic_fingerprint_pass(app));
    EXPECT_FALSE(job->status().running);
    EXPECT_TRUE(app.events().empty());
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_fingerprints"), 0);

    auto asked = mavelin::test::invoke(app, "fingerprint_start");
    EXPECT_EQ(asked.text, "true");
    wait_idle(*job);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_fingerprints"), 2);
    // Without a cancel the automatic pass runs (here over nothing left to do).
    EXPECT_TRUE(start_automatic_fingerprint_pass(app));
    wait_idle(*job);
}

// Passes asked for while a long one runs (a scan, another scan, a moved-files check) took
// nothing of what they follow: one pass after it covers them all, and each asker's
// follow-up runs once after that pass, not a pass of its own per asker over the same
// tracks (whose later ones would print nothing new and never run their follow-up).
TEST(FingerprintJob, PassesAskedForDuringOneShareTheOneAfterIt) {
    JobInApp in_app;
    auto& [dir, app, db, job] = in_app;
    const auto earlier = (dir / "earlier.wav").string();
    mavelin::test::write_wav(earlier, {.seconds = 3, .frequency = 700, .sample_rate = 11025, .channels = 1});
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(job->start_worker(*db, {earlier}, {}, PassRequest::Automatic, [released](const std::string&) {
        released.wait();
        return false;
    }));
    played_tones(*db, dir, 3);

    std::array<std::atomic<int>, 3> ran{};
    for (auto& r : ran) EXPECT_FALSE(start_automatic_fingerprint_pass(app, [&r] { ++r; }));
    release.set_value();

    EXPECT_TRUE(mavelin::test::wait_until([&] { return ran[0] && ran[1] && ran[2]; },
                                          mavelin::test::kProgramPatience));
    wait_idle(*job);
    for (const auto& r : ran) EXPECT_EQ(r.load(), 1);
    std::vector<json> passes_ended;
    for (const auto& e : app.events())
        if (e.name == "fingerprint:progress" && !e.payload["running"].get<bool>()) passes_ended.push_back(e.payload);
    EXPECT_EQ(json(passes_ended), json::array({json{{"done", 3}, {"total", 3}, {"running", false}, {"skipped", 0}}}));
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_fingerprints"), 3);
}

// A cancel while a pass runs (here as it starts, before its first track: a pool may hold as
// many tracks at once as the machine has cores): the last status says stopped short, what
// it counts is what was kept, and the next pass asked for does the rest.
TEST(FingerprintJob, ACancelledPassEndsShortAndTheNextDoesTheRest) {
    TempDir dir;
    auto db = open_store(dir);
    const auto paths = played_tones(*db, dir, 60);
    for (int i = 0; i < 5; ++i) store_fingerprint(*db, paths[i], {std::string(64, 'a'), {1, 2, 3}, 3});
    FingerprintJob job;
    std::mutex m;
    std::vector<FingerprintStatus> seen;
    const auto record = [&](const FingerprintStatus& s) {
        std::lock_guard lock(m);
        seen.push_back(s);
    };
    ASSERT_TRUE(job.start_worker(*db, collect_fingerprint_candidates(*db, nullptr), [&](const FingerprintStatus& s) {
        record(s);
        if (s.running) {
            job.cancel();
            job.cancel();  // a second press changes nothing
        }
    }));
    // The status is written before the event leaves: the pass has ended once its closing event is in.
    const auto ended = [&] {
        std::lock_guard lock(m);
        return !seen.empty() && !seen.back().running;
    };
    mavelin::test::wait_until(ended, mavelin::test::kProgramPatience);
    FingerprintStatus last;
    {
        std::lock_guard lock(m);
        ASSERT_FALSE(seen.empty());
        last = seen.back();
    }
    EXPECT_EQ(json(last), json::parse(R"({"done":5,"total":60,"running":false,"skipped":0})"));
    EXPECT_EQ(json(job.status()), json(last));
    const auto stored = count(*db, "SELECT COUNT(*) FROM track_fingerprints");
    EXPECT_EQ(stored, static_cast<std::int64_t>(last.done)) << "every track counted was kept, and none more";

    // The cancel stands for the passes that start by themselves, not for one asked for.
    EXPECT_FALSE(job.start_worker(*db, collect_fingerprint_candidates(*db, nullptr), record, PassRequest::Automatic));
    {
        std::lock_guard lock(m);
        seen.clear();
    }
    ASSERT_TRUE(job.start_worker(*db, collect_fingerprint_candidates(*db, nullptr), record));
    mavelin::test::wait_until(ended, mavelin::test::kProgramPatience);
    std::lock_guard lock(m);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().done, static_cast<std::uint32_t>(stored));
    EXPECT_EQ(json(seen.back()), json::parse(R"({"done":60,"total":60,"running":false,"skipped":0})"));
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_fingerprints"), 60);
}

// A pass over a collection while the statistics' disk is full: no fingerprint can be kept,
// so the pass ends at the first refused write instead of decoding every track for nothing
// (and logging each), counts none of them, and says why in one line. With room again the
// next pass does them all.
TEST(FingerprintJob, APassOnAFullDiskEndsAtTheFirstRefusedWrite) {
    MAVELIN_IN_PRIVATE_NETWORK();
    TempDir dir;
    const auto disk = dir / "disk";
    std::filesystem::create_directories(disk);
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16m"), 0) << std::strerror(errno);
    auto db = create_stats_database(disk, OpenStatsOptions{.start_maintenance = false});
    const int tracks = 3 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    played_tones(*db, dir, tracks);
    db->locked([](Connection& c) { (void)c.checkpoint(sqlite::CheckpointMode::truncate); });
    ASSERT_TRUE(mavelin::test::fill_disk(disk / "filler"));
    FingerprintJob job;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(job.start_worker(*db, collect_fingerprint_candidates(*db, nullptr), {}));
    wait_idle(job);
    const std::string log = testing::internal::GetCapturedStderr();
    const auto full = job.status();
    std::filesystem::remove(disk / "filler");
    ASSERT_TRUE(job.start_worker(*db, collect_fingerprint_candidates(*db, nullptr), {}));
    wait_idle(job);
    const auto roomy = job.status();
    const auto stored = count(*db, "SELECT COUNT(*) FROM track_fingerprints");
    db.reset();
    (void)::umount2(disk.c_str(), MNT_DETACH);

    EXPECT_EQ(json(full), json({{"done", 0}, {"total", tracks}, {"running", false}, {"skipped", 0}}));
    EXPECT_EQ(log.find("[fingerprint] store "), std::string::npos) << log;
    EXPECT_NE(log.find("ended after"), std::string::npos) << log;
    EXPECT_NE(log.find("database or disk is full"), std::string::npos) << log;
    EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_EQ(json(roomy), json({{"done", tracks}, {"total", tracks}, {"running", false}, {"skipped", 0}}));
    EXPECT_EQ(stored, tracks);
}

// Another program holding the statistics' write lock past the busy time-out: no track of
// the pass is kept, so none is counted done, and the next pass, with the lock free, does them.
TEST(FingerprintJob, TracksWhoseWriteFoundTheStoreBusyAreNotCountedDone) {
    TempDir dir;
    auto db = open_store(dir);
    played_tones(*db, dir, 3);
    db->locked([](Connection& c) { c.exec("PRAGMA busy_timeout = 20"); });
    auto other = sqlite::Connection::open(stats_db_file(dir.path()).string());
    other.exec("BEGIN IMMEDIATE");
    FingerprintJob job;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(job.start_worker(*db, collect_fingerprint_candidates(*db, nullptr), {}));
    wait_idle(job);
    (void)testing::internal::GetCapturedStderr();
    const auto busy = job.status();
    other.exec("ROLLBACK");
    EXPECT_EQ(json(busy), json::parse(R"({"done":0,"total":3,"running":false,"skipped":0})"));
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_fingerprints"), 0);

    ASSERT_TRUE(job.start_worker(*db, collect_fingerprint_candidates(*db, nullptr), {}));
    wait_idle(job);
    EXPECT_EQ(json(job.status()), json::parse(R"({"done":3,"total":3,"running":false,"skipped":0})"));
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_fingerprints"), 3);
}

// The pass runs on several threads at the lowest priority, publishes in order of its
// counts, and whatever it finished stays finished: a later launch (a new job over the
// reopened store) decodes none of it again.
TEST(FingerprintJob, PoolAtLowPriorityKeepsFinishedTracksAcrossLaunches) {
    TempDir dir;
    const int own_nice = platform::thread_priority().nice;
    std::vector<std::string> paths;
    std::vector<std::string> computed_before;
    {
        auto db = open_store(dir);
        paths = played_tones(*db, dir, 32);
        // Seven tracks were finished by an earlier pass (a made-up fingerprint shows
        // whether it is redone).
        for (int i = 0; i < 7; ++i) store_fingerprint(*db, paths[i], {std::string(64, 'a'), {1, 2, 3}, 3});
        std::mutex m;
        std::vector<FingerprintStatus> seen;
        std::vector<platform::ThreadPriority> priorities;
        FingerprintJob job;
        ASSERT_TRUE(job.start_worker(*db, collect_fingerprint_candidates(*db, nullptr), [&](const FingerprintStatus& s) {
            std::lock_guard lock(m);
            seen.push_back(s);
            priorities.push_back(platform::thread_priority());
        }));
        wait_idle(job);
        std::lock_guard lock(m);
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(json(seen[0]), json::parse(R"({"done":7,"total":32,"running":true,"skipped":0})"));
        EXPECT_EQ(json(seen[1]), json::parse(R"({"done":32,"total":32,"running":true,"skipped":0})"));
        EXPECT_EQ(json(seen[2]), json::parse(R"({"done":32,"total":32,"running":false,"skipped":0})"));
        for (const auto& p : priorities) {
            EXPECT_EQ(p.nice, 19);
            EXPECT_EQ(p.io_class, 3);
        }
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_fingerprints WHERE fp_id = '" + std::string(64, 'a') + "'"), 7);
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_fingerprints WHERE fp_id <> '" + std::string(64, 'a') + "'"), 25);
        for (const auto& p : paths)
            computed_before.push_back(
                text(*db, "SELECT computed_at FROM track_fingerprints WHERE path = " + sqlite::quote_literal(p))
                    .value_or(""));
    }
    // Lowering is for the pass's own threads only.
    EXPECT_EQ(platform::thread_priority().nice, own_nice);

    auto db = open_store(dir);
    FingerprintJob job;
    std::vector<FingerprintStatus> seen;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(job.start_worker(*db, collect_fingerprint_candidates(*db, nullptr),
                                 [&](const FingerprintStatus& s) { seen.push_back(s); }));
    wait_idle(job);
    auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Fingerprinting"), std::string::npos) << out;
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(json(seen[0]), json::parse(R"({"done":32,"total":32,"running":true,"skipped":0})"));
    for (std::size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(text(*db, "SELECT computed_at FROM track_fingerprints WHERE path = " + sqlite::quote_literal(paths[i])),
                  computed_before[i]);
}

// What one pass over the candidates ended with, and every line it logged.
struct PassRecord {
    FingerprintStatus last;
    std::vector<std::string> lines;
};

PassRecord pass_over_candidates(StatsDatabase& db) {
    FingerprintJob job;  // a fresh job, as after a restart
    std::mutex m;
    FingerprintStatus last;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool started = job.start_worker(db, collect_fingerprint_candidates(db, nullptr), [&](const FingerprintStatus& s) {
        std::lock_guard lock(m);
        last = s;
    });
    if (started) wait_idle(job);
    std::istringstream out(testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr());
    PassRecord r;
    for (std::string line; std::getline(out, line);) r.lines.push_back(line);
    std::lock_guard lock(m);
    r.last = last;
    return r;
}

// Clips too short to fingerprint fail once: each failure is remembered with the file's
// version, so later passes decode none of them and log one line, a file that changes is
// tried again, and one that then prints is forgotten as a failure.
TEST(FingerprintJob, FailedFilesAreTriedAgainOnlyOnceChanged) {
    TempDir dir;
    auto db = open_store(dir);
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i) {
        auto p = dir / ("clip" + std::to_string(i) + ".wav");
        mavelin::test::write_wav(p, {.seconds = 0.05, .frequency = 300.0 + 50 * i, .sample_rate = 11025, .channels = 1});
        add_track(*db, p.string(), 1);
        paths.push_back(p.string());
    }
    const std::string failed_at = "SELECT group_concat(failed_at, '|') FROM fingerprint_failures ORDER BY path";

    auto first = pass_over_candidates(*db);
    EXPECT_EQ(json(first.last), json::parse(R"({"done":3,"total":3,"running":false,"skipped":3})"));
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM fingerprint_failures WHERE fp_version = 1 AND error = "
                         "'chromaprint: empty fingerprint (file too short?)'"),
              3);
    ASSERT_EQ(first.lines.size(), 2u) << testing::PrintToString(first.lines);
    EXPECT_NE(first.lines[1].find("3 failed (first: "), std::string::npos) << first.lines[1];
    const auto attempts = text(*db, failed_at);

    auto second = pass_over_candidates(*db);
    EXPECT_EQ(json(second.last), json::parse(R"({"done":3,"total":3,"running":false,"skipped":3})"));
    EXPECT_EQ(second.lines,
              std::vector<std::string>{"[fingerprint] pass over 3 tracks: 0 fingerprinted, 3 skipped as failed before"});
    EXPECT_EQ(text(*db, failed_at), attempts);

    std::filesystem::last_write_time(paths[1], std::filesystem::last_write_time(paths[1]) + std::chrono::seconds(5));
    auto touched = pass_over_candidates(*db);
    EXPECT_EQ(json(touched.last), json::parse(R"({"done":3,"total":3,"running":false,"skipped":3})"));
    ASSERT_EQ(touched.lines.size(), 2u) << testing::PrintToString(touched.lines);
    EXPECT_NE(touched.lines[0].find("Fingerprinting 1 of 3"), std::string::npos) << touched.lines[0];
    EXPECT_NE(touched.lines[1].find("0 fingerprinted, 1 failed (first: " + paths[1] + ": "), std::string::npos)
        << touched.lines[1];
    EXPECT_NE(touched.lines[1].find("2 skipped as failed before"), std::string::npos) << touched.lines[1];

    // After a restart, before any pass, the status counts the files that failed as a pass
    // would: handled, and skipped.
    {
        mavelin::test::TestApp app;
        app.state().manage(db);
        app.state().manage(std::make_shared<FingerprintJob>());
        auto status = mavelin::test::invoke(app, "fingerprint_status");
        ASSERT_TRUE(status.ok) << status.text;
        EXPECT_EQ(status.value(), json::parse(R"({"done":3,"total":3,"running":false,"skipped":3})"));
    }

    mavelin::test::write_wav(paths[2], {.seconds = 6, .frequency = 440, .sample_rate = 11025, .channels = 1});
    auto mended = pass_over_candidates(*db);
    EXPECT_EQ(json(mended.last), json::parse(R"({"done":3,"total":3,"running":false,"skipped":2})"));
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_fingerprints"), 1);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM fingerprint_failures WHERE path = " + sqlite::quote_literal(paths[2])), 0);

    // A rebuild tries every file again.
    clear_fingerprints(*db);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM fingerprint_failures"), 0);
}

// For as long as it lives, the threads this thread starts, and this thread, are held to the
// files' permission bits as any user is: a test run as root drops its power to read and
// search whatever it likes, and takes it back at the end.
class HeldToPermissions {
public:
    HeldToPermissions() {
        if (::syscall(SYS_capget, &header_, saved_.data()) != 0) return;
        auto held = saved_;
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) held[0].effective &= ~(1u << cap);
        dropped_ = ::syscall(SYS_capset, &header_, held.data()) == 0;
    }
    ~HeldToPermissions() {
        if (dropped_) (void)::syscall(SYS_capset, &header_, saved_.data());
    }
    bool held() const { return dropped_; }

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> saved_{};
    bool dropped_ = false;
};

// A file the pass may not read is no file that fails: once its owner lets it be read (which
// changes neither its size nor its time), the next pass fingerprints it.
TEST(FingerprintJob, AFileThatCouldNotBeOpenedIsTriedAgainOnceReadable) {
    TempDir dir;
    auto db = open_store(dir);
    const auto locked = dir / "locked.wav";
    mavelin::test::write_tune_wav(locked, 8, 3);
    add_track(*db, locked.string(), 2);
    const auto readable = std::filesystem::status(locked).permissions();
    {
        HeldToPermissions user;
        ASSERT_TRUE(user.held());
        std::filesystem::permissions(locked, std::filesystem::perms::none);
        ASSERT_EQ(std::fopen(locked.c_str(), "rb"), nullptr);
        auto denied = pass_over_candidates(*db);
        EXPECT_EQ(json(denied.last), json::parse(R"({"done":1,"total":1,"running":false,"skipped":1})"));
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM fingerprint_failures"), 0);
        std::filesystem::permissions(locked, readable);
    }
    auto mended = pass_over_candidates(*db);
    EXPECT_EQ(json(mended.last), json::parse(R"({"done":1,"total":1,"running":false,"skipped":0})"));
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_fingerprints WHERE path = " + sqlite::quote_literal(locked.string())),
              1);
}

// A stick that stops answering while its file stays listed, part-way through a track or
// before its first byte (a pass goes on to the stick's next files): a print of the seconds
// before would be kept as the track's for good, so none is, the failure is not remembered as
// the file's, and once the stick reads again the next pass prints it whole.
TEST(FingerprintJob, ATrackWhoseReadingFailedIsPrintedWholeByTheNextPass) {
    struct Case {
        const char* name;
        std::uint64_t readable_of_three;  // thirds of the file read before the failure
    };
    for (const Case& c : {Case{"part-way", 1}, Case{"from the start", 0}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto db = open_store(dir);
        const auto track = dir / "a.wav";
        mavelin::test::write_tune_wav(track, 40, 5);
        add_track(*db, track.string(), 2);
        const auto whole = compute_audio_fingerprint(track.string());
        ASSERT_TRUE(whole.ok()) << whole.error();
        const std::string fp_of_track =
            "SELECT fp_id FROM track_fingerprints WHERE path = " + sqlite::quote_literal(track.string());
        {
            mavelin::test::FailingReads pulled(track, std::filesystem::file_size(track) * c.readable_of_three / 3);
            auto cut = pass_over_candidates(*db);
            EXPECT_EQ(json(cut.last), json::parse(R"({"done":1,"total":1,"running":false,"skipped":1})"));
            EXPECT_EQ(text(*db, fp_of_track), std::nullopt);
            EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM fingerprint_failures"), 0);
            ASSERT_EQ(cut.lines.size(), 2u) << testing::PrintToString(cut.lines);
            EXPECT_NE(cut.lines[1].find(track.string() + ": Failed to read: " + os_error_text(EIO)), std::string::npos)
                << cut.lines[1];
        }
        auto back = pass_over_candidates(*db);
        EXPECT_EQ(json(back.last), json::parse(R"({"done":1,"total":1,"running":false,"skipped":0})"));
        EXPECT_EQ(text(*db, fp_of_track), whole.value().fp_id);
    }
}

// A disk that goes away while one of its tracks is being decoded: the track failed, but not
// for what it holds, so once the disk is back the next pass fingerprints it.
constexpr const char* kDisk = "/mnt/usb";
std::atomic<bool> g_unplug_during_decode{false};

Result<AudioFingerprint> fingerprint_while_the_disk_goes(const std::string& path) {
    if (g_unplug_during_decode.exchange(false)) {
        if (::umount(kDisk) != 0) return fail(std::string("umount: ") + std::strerror(errno));
        std::FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) return fail("Failed to open file: " + path + ": " + std::strerror(errno));
        std::fclose(f);
        return fail("the disk is still there");
    }
    return AudioFingerprint{std::string(64, 'd'), {1, 2, 3, 4, 5, 6, 7, 8, 9}, 3};
}

TEST(FingerprintJob, ATrackWhoseDiskWentAwayDuringItsDecodeIsTriedAgain) {
    MAVELIN_IN_PRIVATE_NETWORK();
    // A /mnt of this test's own; the disk is a folder bound onto /mnt/usb, so that it can
    // be taken away and brought back with its files as they were.
    ASSERT_EQ(::mount("tmpfs", "/mnt", "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    std::filesystem::create_directories(kDisk);
    TempDir dir, disk;
    auto attach = [&] {
        ASSERT_EQ(::mount(disk.path().c_str(), kDisk, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    };
    attach();
    const std::string track = std::string(kDisk) + "/a.wav";
    mavelin::test::write_wav(track, {.seconds = 3, .frequency = 300.0, .sample_rate = 11025, .channels = 1});
    auto db = open_store(dir);
    add_track(*db, track, 2);
    // This test runs in a process of its own: the fingerprinter it sets dies with it.
    set_audio_fingerprinter(&fingerprint_while_the_disk_goes);

    g_unplug_during_decode = true;
    auto away = pass_over_candidates(*db);
    EXPECT_EQ(json(away.last), json::parse(R"({"done":1,"total":1,"running":false,"skipped":1})"));
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM fingerprint_failures"), 0);

    attach();
    auto back = pass_over_candidates(*db);
    EXPECT_EQ(json(back.last), json::parse(R"({"done":1,"total":1,"running":false,"skipped":0})"));
    EXPECT_EQ(text(*db, "SELECT fp_id FROM track_fingerprints WHERE path = " + sqlite::quote_literal(track)),
              std::string(64, 'd'));
}

// The end of a child process a test forks: what went wrong goes to its error output, and
// the folder of its own, which _Exit would leave, is removed.
[[noreturn]] void end_child(const TempDir& dir, const std::string& wrong) {
    std::fputs(wrong.c_str(), stderr);
    std::fflush(stderr);
    std::error_code ec;
    std::filesystem::remove_all(dir.path(), ec);
    std::_Exit(wrong.empty() ? 0 : 1);
}

// A file still being written while it is decoded (a rip or a copy under way): what the pass
// read is not the file, so nothing is kept of it, and the next pass fingerprints the file as
// it stands. Run in a process of its own, whose fingerprinter grows the file as it "decodes".
std::string g_growing;

Result<AudioFingerprint> fingerprint_while_the_file_grows(const std::string& path) {
    if (path == g_growing) {
        g_growing.clear();
        std::FILE* f = std::fopen(path.c_str(), "ab");
        if (!f) return fail("cannot append");
        std::fputs("more of the rip", f);
        std::fclose(f);
        return AudioFingerprint{std::string(64, 'e'), {1, 2, 3, 4, 5, 6, 7, 8, 9}, 1};
    }
    return AudioFingerprint{std::string(64, 'f'), {9, 8, 7, 6, 5, 4, 3, 2, 1}, 3};
}

[[noreturn]] void pass_over_a_growing_file(const TempDir& dir) {
    std::string wrong;
    {
        auto db = open_store(dir);
        const std::string track = (dir / "tone0.wav").string();
        set_audio_fingerprinter(&fingerprint_while_the_file_grows);
        g_growing = track;
        auto growing = pass_over_candidates(*db);
        if (json(growing.last) != json::parse(R"({"done":1,"total":1,"running":false,"skipped":1})"))
            wrong += "growing: status " + json(growing.last).dump() + "\n";
        if (const auto n = count(*db, "SELECT COUNT(*) FROM track_fingerprints"); n != 0)
            wrong += "growing: " + std::to_string(n) + " fingerprints kept\n";
        auto done = pass_over_candidates(*db);
        if (json(done.last) != json::parse(R"({"done":1,"total":1,"running":false,"skipped":0})"))
            wrong += "done: status " + json(done.last).dump() + "\n";
        if (auto fp = text(*db, "SELECT fp_id FROM track_fingerprints WHERE path = " + sqlite::quote_literal(track));
            fp != std::string(64, 'f'))
            wrong += "done: fingerprint " + fp.value_or("none") + "\n";
    }
    end_child(dir, wrong);
}

TEST(FingerprintJob, AFileWrittenWhileItIsDecodedIsFingerprintedOnceItStands) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    played_tones(*open_store(dir), dir, 1);
    EXPECT_EXIT(pass_over_a_growing_file(dir), testing::ExitedWithCode(0), "");
}

// Without the fingerprinter's library no file can be fingerprinted and none is to blame: the
// pass ends at once with one line, remembers no file as failed, and tries them all once the
// library is there. Run in a process of its own: the library is looked for once per process.
[[noreturn]] void pass_without_the_library(const TempDir& dir) {
    std::string wrong;
    {
        auto db = open_store(dir);
        media::set_soname_for_tests(media::Library::chromaprint, "libchromaprint-absent.so.1");
        auto pass = pass_over_candidates(*db);
        if (json(pass.last) != json::parse(R"({"done":0,"total":2,"running":false,"skipped":0})"))
            wrong += "status " + json(pass.last).dump() + "\n";
        if (pass.lines.size() != 1 || pass.lines[0].find("[fingerprint] pass over 2 tracks not run: Chromaprint not "
                                                         "available (libchromaprint-absent.so.1") == std::string::npos)
            wrong += "lines " + testing::PrintToString(pass.lines) + "\n";
        if (const auto n = count(*db, "SELECT COUNT(*) FROM fingerprint_failures"); n != 0)
            wrong += std::to_string(n) + " failures remembered\n";
    }
    end_child(dir, wrong);
}

TEST(FingerprintJob, WithoutItsLibraryNoFileIsRememberedAsFailed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    played_tones(*open_store(dir), dir, 2);
    EXPECT_EXIT(pass_without_the_library(dir), testing::ExitedWithCode(0), "");
    // In this process the library is there: both files are fingerprinted.
    auto db = open_store(dir);
    auto pass = pass_over_candidates(*db);
    EXPECT_EQ(json(pass.last), json::parse(R"({"done":2,"total":2,"running":false,"skipped":0})"));
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_fingerprints"), 2);
}

// A start asked for where the fingerprinter's library cannot be opened is told why nothing
// is computed, where it ended at once and said nothing. A rebuild would drop every stored
// fingerprint and compute none: it is refused, and the fingerprints stay. Run in a process
// of its own: the library is looked for once per process.
[[noreturn]] void rebuild_without_the_library(const TempDir& dir) {
    std::string wrong;
    {
        mavelin::test::TestApp app;
        auto db = open_store(dir);
        app.state().manage(db);
        app.state().manage(std::make_shared<FingerprintJob>());
        media::set_soname_for_tests(media::Library::chromaprint, "libchromaprint-absent.so.1");
        const std::string why = "Chromaprint not available (libchromaprint-absent.so.1: ";
        const std::pair<const char*, std::string> asked[] = {
            {"fingerprint_start", "Fingerabdrücke nicht berechnet: " + why},
            {"fingerprint_rebuild", "Fingerabdrücke nicht neu berechnet: " + why},
        };
        for (const auto& [command, expected] : asked) {
            auto answer = mavelin::test::invoke(app, command);
            if (answer.ok || answer.error().rfind(expected, 0) != 0)
                wrong += std::string(command) + ": " + answer.text + "\n";
        }
        if (const auto n = count(*db, "SELECT COUNT(*) FROM track_fingerprints"); n != 2)
            wrong += std::to_string(n) + " fingerprints left\n";
    }
    end_child(dir, wrong);
}

TEST(FingerprintJob, AStartOrRebuildWithoutItsLibraryIsRefusedAndKeepsTheFingerprints) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    {
        auto db = open_store(dir);
        const auto paths = played_tones(*db, dir, 2);
        for (std::size_t i = 0; i < paths.size(); ++i)
            store_fingerprint(*db, paths[i], AudioFingerprint{std::string(64, static_cast<char>('a' + i)), {1, 2, 3}, 3});
    }
    EXPECT_EXIT(rebuild_without_the_library(dir), testing::ExitedWithCode(0), "");
}

// The decoding library of the other formats missing: their files fail for the machine, not
// for what they hold. None is remembered as failed, so that each is fingerprinted at the
// first pass once the library is there (as it is in this process, where the file prints).
// Run in a process of its own: the library is looked for once per process.
[[noreturn]] void pass_without_the_other_formats_decoder(const TempDir& dir) {
    std::string wrong;
    {
        auto db = open_store(dir);
        audio::set_quillet_library_path((dir / "absent" / "libquillet.so").string());
        auto pass = pass_over_candidates(*db);
        if (json(pass.last) != json::parse(R"({"done":2,"total":2,"running":false,"skipped":1})"))
            wrong += "status " + json(pass.last).dump() + "\n";
        if (const auto n = count(*db, "SELECT COUNT(*) FROM fingerprint_failures"); n != 0)
            wrong += std::to_string(n) + " failures remembered\n";
        if (const auto n = count(*db, "SELECT COUNT(*) FROM track_fingerprints"); n != 1)
            wrong += std::to_string(n) + " fingerprints\n";
    }
    end_child(dir, wrong);
}

TEST(FingerprintJob, WithoutTheOtherFormatsDecoderTheirFilesAreTriedOnceItIsThere) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    {
        auto db = open_store(dir);
        const auto paths = played_tones(*db, dir, 2);
        // A format that only the other decoder reads (it finds the audio by its content).
        const auto other = (dir / "tone1.mka").string();
        std::filesystem::rename(paths[1], other);
        exec(*db, "UPDATE track_stats SET path = " + sqlite::quote_literal(other) +
                      " WHERE path = " + sqlite::quote_literal(paths[1]));
    }
    EXPECT_EXIT(pass_without_the_other_formats_decoder(dir), testing::ExitedWithCode(0), "");
    auto db = open_store(dir);
    auto pass = pass_over_candidates(*db);
    EXPECT_EQ(json(pass.last), json::parse(R"({"done":2,"total":2,"running":false,"skipped":0})"));
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_fingerprints"), 2);
}

// A store written by an earlier build may remember files as failed for want of the other
// formats' decoder, a failure of the machine then, not of the files: with the decoder there
// now, such a file is no longer held back, whatever that build's reason for the missing
// library read. A failure of the file's own still holds it until it changes.
TEST(FingerprintJob, AFailureStoredForWantOfTheOtherFormatsDecoderHoldsNoFileOnceItIsThere) {
    TempDir dir;
    auto db = open_store(dir);
    const struct {
        const char* error;
        bool held;
    } stored[] = {
        {"FFmpeg decoder not available (/usr/lib/mavelin/libquillet.so: cannot open shared object file: No such "
         "file or directory)",
         false},
        {"FFmpeg decoder not available (/opt/mavelin/libquillet.so: undefined symbol: quillet_seek)", false},
        {"FFmpeg: Invalid data found when processing input", true},
    };
    const auto tones = played_tones(*db, dir, 3);
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < tones.size(); ++i) {
        // Formats only the other decoder reads (it finds the audio by its content).
        const auto p = (dir / ("other" + std::to_string(i) + ".mka")).string();
        std::filesystem::rename(tones[i], p);
        exec(*db, "UPDATE track_stats SET path = " + sqlite::quote_literal(p) +
                      " WHERE path = " + sqlite::quote_literal(tones[i]));
        record_fingerprint_failure(*db, p, *file_version(p), stored[i].error);
        paths.push_back(p);
    }
    {
        // Before any pass, the status counts as the pass will.
        mavelin::test::TestApp app;
        app.state().manage(db);
        app.state().manage(std::make_shared<FingerprintJob>());
        auto status = mavelin::test::invoke(app, "fingerprint_status");
        ASSERT_TRUE(status.ok) << status.text;
        EXPECT_EQ(status.value(), json::parse(R"({"done":1,"total":3,"running":false,"skipped":1})"));
    }
    auto pass = pass_over_candidates(*db);
    EXPECT_EQ(json(pass.last), json::parse(R"({"done":3,"total":3,"running":false,"skipped":1})"));
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(stored[i].error);
        const auto where = " WHERE path = " + sqlite::quote_literal(paths[i]);
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_fingerprints" + where), stored[i].held ? 0 : 1);
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM fingerprint_failures" + where), stored[i].held ? 1 : 0);
    }
}

}  // namespace
}  // namespace mavelin::stats
