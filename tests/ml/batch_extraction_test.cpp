#include "ml/batch_extraction.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "lib/ffmpeg/media_libraries.hpp"
#include "library/library_database.hpp"
#include "ml/feature_store.hpp"
#include "ml/predictor.hpp"
#include "ml/vector_index.hpp"
#include "platform/background_priority.hpp"
#include "settings/panic_log.hpp"
#include "stats/stats_fixture.hpp"
#include "support/audio_fixtures.hpp"
#include "support/failing_reads.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace mavelin::ml {
namespace {

using mavelin::test::TempDir;
using mavelin::test::TestApp;

// The statistics store's lock held from a thread of its own, as a long write holds it, until
// release(): a start meanwhile claims its batch and then waits in its gathering.
class StoreHeld {
public:
    explicit StoreHeld(stats::StatsDatabase& db)
        : thread_([&db, this] {
              db.locked([&](sqlite::Connection&) {
                  held_ = true;
                  while (!release_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
              });
          }) {
        mavelin::test::wait_until([&] { return held_.load(); }, mavelin::test::kProgramPatience);
    }
    StoreHeld(const StoreHeld&) = delete;
    StoreHeld& operator=(const StoreHeld&) = delete;
    ~StoreHeld() { release(); }
    void release() {
        release_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> held_{false}, release_{false};
    std::thread thread_;
};

struct BatchTest : ::testing::Test {
    TempDir dir;
    TestApp app;
    std::shared_ptr<stats::StatsDatabase> db = stats::test::open_store(dir);
    std::shared_ptr<ExtractionProgress> progress = std::make_shared<ExtractionProgress>();
    std::shared_ptr<SharedFeatureStore> features = std::make_shared<SharedFeatureStore>();

    BatchTest() {
        app.state().manage(db);
        app.state().manage(progress);
        app.state().manage(features);
        app.state().manage(std::make_shared<MusicPredictor>(db, features));
    }

    // An existing file (its content only matters to the real analysis).
    std::string file(const std::string& name, double seconds = 2.0) {
        const auto p = dir / name;
        mavelin::test::write_wav(p, {.seconds = seconds, .sample_rate = 22050, .channels = 1});
        return p.string();
    }
    void stats_track(const std::string& path, int plays = 1) { stats::test::add_track(*db, path, plays); }
    void analysed(const std::string& path) {
        stats::test::exec(*db, "INSERT INTO track_features (path, version, extracted_at, duration_analyzed, bpm, rms, "
                               "zcr, centroid, rolloff, flatness, chroma, mfcc) VALUES ('" + path +
                                   "', 1, 'x', 1, 0, 0, 0, 0, 0, 0, '[0,0,0,0,0,0,0,0,0,0,0,0]', "
                                   "'[0,0,0,0,0,0,0,0,0,0,0,0,0]')");
    }
    ExtractionStatus status_of(const json& j) { return j.get<ExtractionStatus>(); }
    std::vector<TestApp::Event> events_named(const std::string& name) {
        std::vector<TestApp::Event> out;
        for (auto& e : app.events())
            if (e.name == name) out.push_back(e);
        return out;
    }
    // The payload of the next "ml:extract-done" not yet seen on `on`.
    json wait_done(TestApp& on) {
        std::size_t& seen = on_seen[&on];
        for (int i = 0; i < 6000; ++i) {
            std::vector<json> done;
            for (auto& e : on.events())
                if (e.name == "ml:extract-done") done.push_back(e.payload);
            if (done.size() > seen) return done[seen++];
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "no ml:extract-done";
        return json();
    }
    json wait_done() { return wait_done(app); }
    // Runs one batch to its end with `runner`, answering its last status and what it printed.
    std::pair<ExtractionStatus, std::string> run_capturing(BatchRunner runner, bool force = false) {
        ::testing::internal::CaptureStderr();
        auto started = start_feature_extraction(force, app, progress, std::move(runner));
        EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
        const auto done = started.ok() ? status_of(wait_done()) : ExtractionStatus{};
        return {done, ::testing::internal::GetCapturedStderr()};
    }
    std::map<TestApp*, std::size_t> on_seen;
    std::size_t store_size() { return features->read([](const FeatureStore& s) { return s.size(); }); }
};

TEST_F(BatchTest, NothingToDoReportsAnalysedAndMissingThenForceAnalysesAgain) {
    auto library = std::make_shared<library::LibraryDatabase>((dir / "library.db").string());
    const auto a = file("a.wav"), b = file("b.wav");
    library->upsert_track(a);
    library->upsert_track(b);
    app.state().manage(library);
    stats_track(b, 5);  // in both stores: counted once
    stats_track((dir / "gone.wav").string());
    analysed(a);
    analysed(b);

    auto answer = mavelin::test::invoke(app, "extract_all_features");
    EXPECT_EQ(answer.error(), "Nichts zu tun: 2 bereits analysiert, 1 Datei nicht gefunden.");
    const auto events = app.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "ml:extract-progress");
    EXPECT_EQ(mavelin::dump(events[0].payload), R"({"running":false,"total":0,"done":0,"failed":0,"coverage":2})");
    EXPECT_EQ(events[1].name, "ml:extract-done");
    EXPECT_FALSE(progress->running.load()) << "released on the path that starts no worker";
    (void)wait_done();  // that one

    answer = mavelin::test::invoke(app, "extract_all_features", json{{"force", true}});
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, R"({"running":true,"total":2,"done":0,"failed":0,"coverage":2})");
    const auto done = status_of(wait_done());
    EXPECT_FALSE(done.running);
    EXPECT_EQ(done.total, 2u);
    EXPECT_EQ(done.done, 2u);
    EXPECT_EQ(done.failed, 0u);
    EXPECT_EQ(done.coverage, 2u);
    EXPECT_EQ(store_size(), 2u) << "the store is reloaded at the end";
    // The real analysis replaced the placeholder rows.
    EXPECT_EQ(stats::test::count(*db, "SELECT COUNT(*) FROM track_features WHERE extracted_at LIKE '%+00:00'"), 2);
}

// A row that similarity or the neighbour index cannot use (lists of another length from an
// older layout, a list that does not parse, a number stored as text) is no analysis: its
// track is analysed again, and has a vector afterwards, instead of being counted as done for
// good.
TEST_F(BatchTest, RowsTheSimilarityCannotUseAreAnalysedAgain) {
    const auto good = file("good.wav");
    analysed(good);
    struct Damaged {
        const char* name;
        const char* bpm;
        const char* chroma;
        const char* mfcc;
    };
    const Damaged damaged[] = {
        {"short.wav", "0", "'[0,0,0,0,0,0,0,0,0,0,0,0]'", "'[0,0,0,0,0,0,0,0,0,0,0,0]'"},
        {"long.wav", "0", "'[0,0,0,0,0,0,0,0,0,0,0,0]'", "'[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]'"},
        // 25 values, as the store takes them, but not the 12 and 13 the neighbour index needs.
        {"split.wav", "0", "'[0,0,0,0,0,0,0,0,0,0]'", "'[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]'"},
        {"garbled.wav", "0", "'[0,0,0'", "'[0,0,0,0,0,0,0,0,0,0,0,0,0]'"},
        {"text.wav", "'fast'", "'[0,0,0,0,0,0,0,0,0,0,0,0]'", "'[0,0,0,0,0,0,0,0,0,0,0,0,0]'"},
        {"huge.wav", "1e300", "'[0,0,0,0,0,0,0,0,0,0,0,0]'", "'[0,0,0,0,0,0,0,0,0,0,0,0,0]'"},
    };
    std::set<std::string> expected{good};
    for (const auto& d : damaged) {
        const auto p = file(d.name);
        expected.insert(p);
        stats::test::exec(*db, std::string("INSERT INTO track_features (path, version, extracted_at, "
                                           "duration_analyzed, bpm, rms, zcr, centroid, rolloff, flatness, chroma, "
                                           "mfcc) VALUES ('") +
                                   p + "', 1, 'x', 1, " + d.bpm + ", 0, 0, 0, 0, 0, " + d.chroma + ", " + d.mfcc +
                                   ")");
    }
    for (const auto& p : expected) stats_track(p);

    auto [done, err] = run_capturing({});
    EXPECT_EQ(done.total, std::size(damaged)) << err;
    EXPECT_EQ(done.done, std::size(damaged)) << err;
    EXPECT_EQ(done.failed, 0u) << err;
    std::set<std::string> held;
    features->read([&](const FeatureStore& s) { s.for_each([&](const std::string& p, auto) { held.insert(p); }); });
    EXPECT_EQ(held, expected);
    // Everything usable now: a second start has nothing to do.
    EXPECT_EQ(start_feature_extraction(false, app, progress).error(),
              "Nichts zu tun: 7 bereits analysiert, 0 Dateien nicht gefunden.");
}

TEST_F(BatchTest, NoCandidatesAtAllGiveTheNoTracksText) {
    auto answer = mavelin::test::invoke(app, "extract_all_features", json{{"force", nullptr}});
    EXPECT_EQ(answer.error(), "Keine Tracks gefunden. Füge Ordner in der Library hinzu oder spiele Musik ab, damit "
                              "Tracks analysiert werden können.");
    EXPECT_EQ(events_named("ml:extract-progress").size(), 1u);
    EXPECT_EQ(events_named("ml:extract-done").size(), 1u);
    EXPECT_FALSE(progress->running.load());
}

TEST_F(BatchTest, RealRunStoresGoodTracksCountsBadOnesAndSkipsPeerPaths) {
    const auto a = file("a.wav"), b = file("b.wav");
    const auto bad = (dir / "bad.flac").string();
    mavelin::test::write_file(bad, "not audio");
    for (const auto& p : {a, b, bad}) stats_track(p);
    stats_track("peer://device/track.flac");

    ::testing::internal::CaptureStderr();
    auto started = start_feature_extraction(false, app, progress);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(started.value().total, 3u);
    const auto done = status_of(wait_done());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(done.done, 2u);
    EXPECT_EQ(done.failed, 1u);
    EXPECT_EQ(done.coverage, 2u);
    EXPECT_NE(err.find("[ml] extract failed for " + bad + ": "), std::string::npos) << err;
    const auto last_progress = status_of(events_named("ml:extract-progress").back().payload);
    EXPECT_TRUE(last_progress.running);
    EXPECT_EQ(last_progress.done + last_progress.failed, 3u) << "one report after the last track";

    const auto status = mavelin::test::invoke(app, "get_extraction_status");
    EXPECT_EQ(status.text, R"({"running":false,"total":3,"done":2,"failed":1,"coverage":2})");
    EXPECT_EQ(mavelin::test::invoke(app, "reload_feature_store").text, "2");
}

// Without FFmpeg's libraries no track can be decoded, and none is to blame: the start says
// so in one answer, before any track is read, instead of a batch that fails every track with
// a line each. Nothing is stored, so the first batch once the libraries are there analyses
// them all. Run in a process of its own: the libraries are looked for once per process.
[[noreturn]] void start_without_the_decoding_libraries(TestApp& app, std::shared_ptr<ExtractionProgress> progress) {
    std::string wrong;
    media::set_soname_for_tests(media::Library::avcodec, "libavcodec-absent.so.59");
    ::testing::internal::CaptureStderr();
    auto started = start_feature_extraction(false, app, progress);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string expected = "Audio kann nicht dekodiert werden: FFmpeg not available (libavcodec-absent.so.59: ";
    if (started.ok()) {
        wrong += "started a batch of " + std::to_string(started.value().total) + "\n";
        while (progress->running.load() || progress->finishing.load()) std::this_thread::yield();
    } else if (started.error().rfind(expected, 0) != 0) {
        wrong += "refused with: " + started.error() + "\n";
    }
    if (progress->running.load()) wrong += "left running\n";
    if (err.find("[ml] extract failed") != std::string::npos) wrong += "logged: " + err + "\n";
    std::fputs(wrong.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(wrong.empty() ? 0 : 1);
}

TEST_F(BatchTest, WithoutTheDecodingLibrariesTheStartSaysSoAndReadsNoTrack) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) stats_track(file(name));
    EXPECT_EXIT(start_without_the_decoding_libraries(app, progress), testing::ExitedWithCode(0), "");
}

// A stick pulled out while one of its tracks is analysed, or one that stops answering while
// the file stays listed, ends the decode as if the track ended there: what was read is not
// the track, so nothing is stored for it, and once the stick reads again the next batch
// analyses it whole instead of counting it as analysed.
TEST_F(BatchTest, ATrackWhoseDiskFailedDuringItsAnalysisIsAnalysedOnceItIsBack) {
    for (const bool taken_away : {true, false}) {
        SCOPED_TRACE(taken_away ? "disk taken away" : "file still listed");
        const auto disk = dir / (taken_away ? "disk" : "stick"), away = dir / "unplugged";
        std::filesystem::create_directories(disk);
        const auto track = (disk / "a.wav").string();
        mavelin::test::write_wav(track, {.seconds = 6.0, .sample_rate = 22050, .channels = 1});
        stats_track(track);
        const auto stored = "SELECT COUNT(*) FROM track_features WHERE path = " + sqlite::quote_literal(track);

        {
            mavelin::test::FailingReads pulled(track, std::filesystem::file_size(track) / 2, [&] {
                if (taken_away) std::filesystem::rename(disk, away);
            });
            const auto [done, err] = run_capturing({});
            EXPECT_EQ(done.done, 0u);
            EXPECT_EQ(done.failed, 1u);
            EXPECT_EQ(stats::test::count(*db, stored), 0);
            EXPECT_NE(err.find("[ml] extract failed for " + track + ": "), std::string::npos) << err;
        }

        if (taken_away) std::filesystem::rename(away, disk);
        const auto [done, err] = run_capturing({});
        EXPECT_EQ(done.done, 1u) << err;
        EXPECT_EQ(stats::test::count(*db, stored), 1);
    }
}

TEST_F(BatchTest, CancelStopsStartingTracksAndCountsThoseInFlight) {
    std::vector<std::string> paths;
    for (int i = 0; i < 10; ++i) stats_track(file("t" + std::to_string(i) + ".wav", 0.1), 10 - i);
    std::atomic<int> calls{0};
    BatchRunner one_at_a_time{[&](const std::string&) {
                                  if (++calls == 3) progress->cancel.store(true);  // arrives during track 3
                                  return TrackFeatures{};
                              },
                              1};
    ASSERT_TRUE(start_feature_extraction(false, app, progress, one_at_a_time).ok());
    const auto done = status_of(wait_done());
    EXPECT_EQ(calls.load(), 3);
    EXPECT_EQ(done.total, 10u);
    EXPECT_EQ(done.done + done.failed, 3u);
    EXPECT_EQ(store_size(), 3u) << "reloaded after a cancel too";

    // On all cores: whatever had started finishes and is counted, nothing more starts.
    TestApp parallel_app;
    parallel_app.state().manage(db);
    parallel_app.state().manage(features);
    calls = 0;
    BatchRunner slow{[&](const std::string&) {
                         ++calls;
                         progress->cancel.store(true);
                         std::this_thread::sleep_for(std::chrono::milliseconds(50));
                         return TrackFeatures{};
                     },
                     4};
    ASSERT_TRUE(start_feature_extraction(true, parallel_app, progress, slow).ok());
    const auto p = status_of(wait_done(parallel_app));
    EXPECT_EQ(p.done + p.failed, static_cast<std::uint64_t>(calls.load()));
    EXPECT_LE(calls.load(), 4);

    // A cancel asked for while nothing runs does not cut the next batch short.
    EXPECT_EQ(mavelin::test::invoke(app, "cancel_extraction").text, "null");
    TestApp third;
    third.state().manage(db);
    calls = 0;
    BatchRunner counting{[&](const std::string&) {
                             ++calls;
                             return TrackFeatures{};
                         },
                         2};
    ASSERT_TRUE(start_feature_extraction(true, third, progress, counting).ok());
    wait_done(third);
    EXPECT_EQ(calls.load(), 10);
}

// A music folder removed while the batch runs takes its tracks out of the batch: none the
// batch has not reached is analysed (on a large folder, minutes of every core for files the
// user no longer wants), and the batch's count shrinks with them, so that it ends complete.
// A track the statistics know stays, as every later batch would take it.
TEST_F(BatchTest, AFolderRemovedWhileTheBatchRunsIsNotAnalysed) {
    auto library = std::make_shared<library::LibraryDatabase>((dir / "library.db").string());
    app.state().manage(library);
    const auto folder = dir / "x";
    std::filesystem::create_directories(folder);
    std::vector<std::string> paths;
    for (int i = 0; i < 6; ++i) {
        paths.push_back(file("x/t" + std::to_string(i) + ".wav", 0.1));
        library->upsert_track(paths.back());
    }
    library->upsert_folder(folder.string());
    const std::string played = paths[4];
    stats_track(played);

    std::mutex m;
    std::vector<std::string> analysed_paths;
    BatchRunner one_at_a_time{[&](const std::string& p) {
                                  std::lock_guard lock(m);
                                  if (analysed_paths.empty()) library->remove_folder(folder.string());
                                  analysed_paths.push_back(p);
                                  return TrackFeatures{};
                              },
                              1};
    ASSERT_TRUE(start_feature_extraction(false, app, progress, one_at_a_time).ok());
    const auto done = status_of(wait_done());
    ASSERT_EQ(library->track_count(), 0);
    std::set<std::string> expected{analysed_paths.front(), played};
    EXPECT_EQ(std::set<std::string>(analysed_paths.begin(), analysed_paths.end()), expected);
    EXPECT_EQ(analysed_paths.size(), expected.size());
    EXPECT_EQ(done.total, expected.size());
    EXPECT_EQ(done.done, expected.size());
}

// From the moment a start claims the batch the status says running and offers a stop; a
// stop sent while the start still gathers its tracks (a large library takes seconds) is
// the user's answer to that batch, not to the one before.
TEST_F(BatchTest, ACancelWhileTheStartGathersItsTracksStopsThatBatch) {
    for (int i = 0; i < 4; ++i) stats_track(file("t" + std::to_string(i) + ".wav", 0.1));
    std::atomic<int> calls{0};
    BatchRunner counting{[&](const std::string&) {
                             ++calls;
                             return TrackFeatures{};
                         },
                         1};
    StoreHeld holder(*db);
    Result<ExtractionStatus> started = fail("not run");
    std::thread starter([&] { started = start_feature_extraction(false, app, progress, counting); });
    // (The status's coverage count waits for the store, so the flag is read directly.)
    mavelin::test::wait_until([&] { return progress->running.load(); }, mavelin::test::kProgramPatience);
    EXPECT_EQ(mavelin::test::invoke(app, "cancel_extraction").text, "null");
    holder.release();
    starter.join();
    ASSERT_TRUE(started.ok()) << started.error();
    const auto done = status_of(wait_done());
    EXPECT_EQ(calls.load(), 0);
    EXPECT_FALSE(done.running);
    EXPECT_EQ(done.done + done.failed, 0u);

    // The stop was that batch's: the next one runs in full.
    ASSERT_TRUE(start_feature_extraction(false, app, progress, counting).ok());
    EXPECT_EQ(status_of(wait_done()).done, 4u);
    EXPECT_EQ(calls.load(), 4);
}

// The status says "running" as soon as a start claims the batch; its counters must be that
// batch's too, not the last one's end, while the tracks are gathered.
TEST_F(BatchTest, WhileTheStartGathersItsTracksTheStatusHoldsNoneOfTheLastBatchsCounts) {
    const BatchRunner quick{[](const std::string&) { return TrackFeatures{}; }, 1};
    for (int i = 0; i < 2; ++i) stats_track(file("old" + std::to_string(i) + ".wav", 0.1));
    EXPECT_EQ(run_capturing(quick).first.done, 2u);
    stats_track(file("new.wav", 0.1));

    StoreHeld holder(*db);
    Result<ExtractionStatus> started = fail("not run");
    std::thread starter([&] { started = start_feature_extraction(false, app, progress, quick); });
    mavelin::test::wait_until([&] { return progress->running.load(); }, mavelin::test::kProgramPatience);
    // (The coverage count waits for the store: the counters are read directly.)
    EXPECT_EQ(progress->total.load(), 0u);
    EXPECT_EQ(progress->done.load(), 0u);
    EXPECT_EQ(progress->failed.load(), 0u);
    holder.release();
    starter.join();
    ASSERT_TRUE(started.ok()) << started.error();
    const auto done = status_of(wait_done());
    EXPECT_EQ(done.total, 1u);
    EXPECT_EQ(done.done, 1u);

    // Nothing left to do: a batch of none, as its events say.
    EXPECT_FALSE(start_feature_extraction(false, app, progress, quick).ok());
    const auto status = mavelin::test::invoke(app, "get_extraction_status").value();
    EXPECT_EQ(status["total"], 0);
    EXPECT_EQ(status["done"], 0);
}

TEST_F(BatchTest, ASecondStartIsRefusedWhileOneRuns) {
    stats_track(file("a.wav", 0.1));
    std::atomic<bool> release{false};
    BatchRunner blocked{[&](const std::string&) {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return TrackFeatures{};
    }};
    ASSERT_TRUE(start_feature_extraction(false, app, progress, blocked).ok());
    EXPECT_EQ(mavelin::test::invoke(app, "extract_all_features").error(), "Analyse läuft bereits");
    EXPECT_TRUE(mavelin::test::invoke(app, "get_extraction_status").value()["running"].get<bool>());
    release = true;
    EXPECT_EQ(status_of(wait_done()).done, 1u) << "the running batch is not affected";
}

// Analysing a whole collection must never be heard: every track is decoded on a thread
// that gives way to playback and the page for the processor and the disk, whether the
// batch runs on one thread or on all cores; the thread that asked stays as it was.
TEST_F(BatchTest, TracksAreAnalysedAtTheLowestPriority) {
    const int own_nice = platform::thread_priority().nice;
    for (int i = 0; i < 8; ++i) stats_track(file("t" + std::to_string(i) + ".wav", 0.1));
    for (int threads : {1, 0}) {
        std::mutex m;
        std::vector<platform::ThreadPriority> seen;
        BatchRunner recording{[&](const std::string&) {
                                  std::lock_guard lock(m);
                                  seen.push_back(platform::thread_priority());
                                  return TrackFeatures{};
                              },
                              threads};
        EXPECT_EQ(run_capturing(recording, true).first.done, 8u);
        std::lock_guard lock(m);
        ASSERT_EQ(seen.size(), 8u);
        for (const auto& p : seen) {
            EXPECT_EQ(p.nice, 19) << threads << " threads";
            EXPECT_EQ(p.io_class, 3) << threads << " threads";
        }
    }
    EXPECT_EQ(platform::thread_priority().nice, own_nice);
}

// A batch says it no longer runs before it has reloaded the feature store, and a start
// may come in then (the page offers it as soon as it reads "not running"). The batch that
// ends still reports its own end, and before the new one reports its start: a listener
// that follows the events sees the new batch running, not a "done" carrying its counters.
TEST_F(BatchTest, ABatchStartedWhileTheLastOneReloadsFollowsThatOnesEnd) {
    stats_track(file("first.wav", 0.1));
    std::atomic<bool> reload_held{false}, release_reload{false}, release_second{false};
    std::thread holder([&] {
        features->write([&](FeatureStore&) {
            reload_held = true;
            while (!release_reload.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        });
    });
    mavelin::test::wait_until([&] { return reload_held.load(); }, mavelin::test::kProgramPatience);
    const BatchRunner quick{[](const std::string&) { return TrackFeatures{}; }, 1};
    ASSERT_TRUE(start_feature_extraction(false, app, progress, quick).ok());
    mavelin::test::wait_until([&] { return !progress->running.load(); }, mavelin::test::kProgramPatience);

    stats_track(file("second.wav", 0.1));
    stats_track(file("third.wav", 0.1));
    const BatchRunner held{[&](const std::string&) {
                               while (!release_second.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                               return TrackFeatures{};
                           },
                           1};
    Result<ExtractionStatus> second = fail("not run");
    std::thread starter([&] { second = start_feature_extraction(false, app, progress, held); });
    // The second start is in, or about to be, while the first batch waits for its reload.
    mavelin::test::wait_until([&] { return progress->running.load(); }, mavelin::test::kProgramPatience);
    release_reload = true;
    holder.join();
    starter.join();
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second.value().total, 2u);

    const auto first_done = status_of(wait_done());
    EXPECT_FALSE(first_done.running);
    EXPECT_EQ(first_done.total, 1u);
    EXPECT_EQ(first_done.done, 1u);
    std::vector<std::string> order;
    for (const auto& e : app.events())
        order.push_back(e.name + " " + std::to_string(status_of(e.payload).total));
    const std::vector<std::string> expected{"ml:extract-progress 1", "ml:extract-progress 1", "ml:extract-done 1",
                                            "ml:extract-progress 2"};
    EXPECT_EQ(order, expected);

    release_second = true;
    const auto second_done = status_of(wait_done());
    EXPECT_EQ(second_done.total, 2u);
    EXPECT_EQ(second_done.done, 2u);
}

TEST_F(BatchTest, CrashesInTheAnalysisAreContainedAndCounted) {
    install_panic_hook(dir / "logs");
    const auto crash = file("crash.wav", 0.1), odd = file("odd.wav", 0.1), refused = file("refused.wav", 0.1),
               fine = file("fine.wav", 0.1);
    for (const auto& p : {crash, odd, refused, fine}) stats_track(p);
    BatchRunner runner{[&](const std::string& p) -> TrackFeatures {
                           if (p == crash) throw std::runtime_error("index out of bounds");
                           if (p == odd) throw 42;
                           if (p == refused) throw Error("Failed to decode: nope");
                           return TrackFeatures{};
                       },
                       1};
    const auto [done, err] = run_capturing(runner);
    EXPECT_EQ(done.done, 1u);
    EXPECT_EQ(done.failed, 3u);
    EXPECT_NE(err.find("[ml] extract failed for " + crash + ": panic: index out of bounds"), std::string::npos) << err;
    EXPECT_NE(err.find("[ml] extract failed for " + odd + ": panic: <non-string panic payload>"), std::string::npos);
    EXPECT_NE(err.find("[ml] extract failed for " + refused + ": Failed to decode: nope"), std::string::npos);
    EXPECT_NE(err.find("[Mavelin v9] contained panic: "), std::string::npos);
    const auto log = dir / "logs" / "panic.log";
    EXPECT_TRUE(!std::filesystem::exists(log) || std::filesystem::file_size(log) == 0);
}

TEST_F(BatchTest, ProgressIsThrottledToOneReportPer250Ms) {
    for (int i = 0; i < 3; ++i) stats_track(file("slow" + std::to_string(i) + ".wav", 0.1));
    BatchRunner slow{[](const std::string&) {
                         std::this_thread::sleep_for(std::chrono::milliseconds(300));
                         return TrackFeatures{};
                     },
                     1};
    ASSERT_TRUE(start_feature_extraction(false, app, progress, slow).ok());
    wait_done();
    const auto slow_reports = events_named("ml:extract-progress");
    ASSERT_EQ(slow_reports.size(), 4u) << "the start and one per track";
    for (std::size_t i = 1; i < slow_reports.size(); ++i)
        EXPECT_EQ(status_of(slow_reports[i].payload).done, i);

    TestApp fast_app;
    fast_app.state().manage(db);
    for (int i = 0; i < 40; ++i) stats_track(file("fast" + std::to_string(i) + ".wav", 0.1));
    BatchRunner fast{[](const std::string&) { return TrackFeatures{}; }};
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(start_feature_extraction(false, fast_app, progress, fast).ok());
    wait_done(fast_app);
    // However long the batch took here, no more than one report per 250 ms of it, besides
    // the first and the last.
    const auto quarters = (std::chrono::steady_clock::now() - started) / std::chrono::milliseconds(250);
    std::vector<ExtractionStatus> reports;
    for (auto& e : fast_app.events())
        if (e.name == "ml:extract-progress") reports.push_back(status_of(e.payload));
    EXPECT_LE(reports.size(), std::size_t(quarters) + 2);
    EXPECT_LT(reports.size(), 40u);
    EXPECT_EQ(reports.back().done, 40u);
}

TEST_F(BatchTest, AFailedStoreIsCountedAndLogged) {
    const auto a = file("a.wav", 0.1);
    stats_track(a);
    BatchRunner runner{[&](const std::string&) {
                           stats::test::exec(*db, "DROP TABLE IF EXISTS track_features");
                           return TrackFeatures{};
                       },
                       1};
    const auto [done, err] = run_capturing(runner);
    EXPECT_EQ(done.failed, 1u);
    EXPECT_EQ(done.coverage, 0u) << "a failed count reads 0";
    EXPECT_NE(err.find("[ml] persist failed for " + a + ": DB save failed: "), std::string::npos) << err;
    EXPECT_NE(err.find("[ml] feature-store reload failed after batch extract: load features: "), std::string::npos);
}


// A similar-tracks mix built before a batch asks the index again afterwards: the newly
// analysed tracks are among the neighbours and a re-analysed one is found at its new place.
// An index never built stays empty until its first use builds it.
TEST_F(BatchTest, ABuiltVectorIndexTakesInTheBatchsTracks) {
    auto index = std::make_shared<VectorIndex>();
    app.state().manage(index);
    const auto a = file("a.wav"), b = file("b.wav"), c = file("c.wav");
    for (const auto& p : {a, b, c}) stats_track(p);
    analysed(a);
    analysed(b);
    ASSERT_EQ(index->rebuild(*db), 2u);

    auto quiet = [](float bpm) {
        return BatchRunner{[bpm](const std::string&) {
                               TrackFeatures f;
                               f.bpm = bpm;
                               return f;
                           },
                           1};
    };
    EXPECT_EQ(run_capturing(quiet(200)).first.done, 1u);
    EXPECT_EQ(index->size(), 3u);
    ASSERT_EQ(index->nearest(a, 5).size(), 2u);
    EXPECT_EQ(index->nearest(a, 5).back().path, c) << "c lies one bpm unit away, b none";
    EXPECT_FLOAT_EQ(index->nearest(a, 5).back().distance, 1.0f);

    EXPECT_EQ(run_capturing(quiet(100), true).first.done, 3u);
    for (const auto& p : {a, b, c}) EXPECT_FLOAT_EQ(index->nearest(p, 1).at(0).distance, 0.0f) << p;

    TestApp fresh;
    auto unbuilt = std::make_shared<VectorIndex>();
    fresh.state().manage(db);
    fresh.state().manage(unbuilt);
    ASSERT_TRUE(start_feature_extraction(true, fresh, progress, quiet(100)).ok());
    wait_done(fresh);
    EXPECT_EQ(unbuilt->size(), 0u);
}

}  // namespace
}  // namespace mavelin::ml
