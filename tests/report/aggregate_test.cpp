#include "report/aggregate.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/panic_hook.hpp"
#include "library/library_database.hpp"
#include "ml/feature_store.hpp"
#include "ml/predictor.hpp"
#include "profile/sound_profile.hpp"
#include "report/sections.hpp"
#include "report/store_snapshot.hpp"
#include "stats/play_recording.hpp"
#include "stats/audio_hash.hpp"
#include "stats/play_summaries.hpp"
#include "stats/stats_fixture.hpp"
#include "stats/top_lists.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace mavelin::report {
namespace {

using namespace std::chrono;
using mavelin::test::TempDir;
using stats::test::exec;

std::string q(const std::string& s) { return sqlite::quote_literal(s); }

struct Store {
    TempDir dir;
    std::shared_ptr<stats::StatsDatabase> db;
    std::shared_ptr<ml::SharedFeatureStore> features = std::make_shared<ml::SharedFeatureStore>();
    std::shared_ptr<ml::MusicPredictor> predictor;

    explicit Store(bool summaries = true) {
        db = stats::create_stats_database(
            dir.path(), stats::OpenStatsOptions{.start_maintenance = false, .build_query_structures = summaries});
        predictor = std::make_shared<ml::MusicPredictor>(db, features);
    }
    void track(const std::string& path, const std::string& title, const std::string& artist, const std::string& album,
               int plays, int completes, int skips, double play_time, double duration, int rating = 0) {
        exec(*db, fmt::format("INSERT INTO track_stats (path, title, artist, album, play_count, complete_count, "
                              "skip_count, total_play_time, duration, rating) VALUES ({}, {}, {}, {}, {}, {}, {}, {}, "
                              "{}, {})",
                              q(path), q(title), artist.empty() ? "NULL" : q(artist), album.empty() ? "NULL" : q(album),
                              plays, completes, skips, play_time, duration, rating));
    }
    void session(const std::string& path, const std::string& started, const std::string& duration, int completed = 0,
                 int skipped = 0, const std::string& hour = "NULL", const std::string& weekday = "NULL") {
        exec(*db, fmt::format("INSERT INTO play_sessions (path, started_at, played_duration, was_completed, "
                              "was_skipped, play_hour, play_weekday) VALUES ({}, {}, {}, {}, {}, {}, {})",
                              q(path), q(started), duration, completed, skipped, hour, weekday));
    }
    void features_row(const std::string& path, double bpm, double rms, double centroid, double flatness,
                      const std::string& chroma, const std::string& mood = "") {
        exec(*db, fmt::format("INSERT INTO track_features (path, extracted_at, duration_analyzed, bpm, rms, zcr, "
                              "centroid, rolloff, flatness, chroma, mfcc, mood_label) VALUES ({}, 't', 30, {}, {}, 0, "
                              "{}, 0, {}, {}, '[]', {})",
                              q(path), bpm, rms, centroid, flatness, q(chroma), mood.empty() ? "NULL" : q(mood)));
    }
    ReportData build(std::vector<std::string>* lines = nullptr, const SectionProbe& probe = {}) {
        return build_report_data(
            *db, *predictor,
            [lines](std::string_view l) {
                if (lines) lines->emplace_back(l);
            },
            probe);
    }
};

std::string day(int back) { return date_text(floor<days>(now_utc()) - days(back)); }

// The progress lines of one run, the persona fallback line included when asked.
std::vector<std::string> expected_lines(std::uint32_t library, std::uint32_t features, bool persona_fallback,
                                        const std::string& global_counts, bool dna, const std::string& list_counts,
                                        std::size_t timeline_days) {
    std::vector<std::string> v{"build_report_data: starting", fmt::format("meta: library_size = {}", library),
                               fmt::format("meta: features_analyzed = {}", features), "persona: starting"};
    if (persona_fallback) v.push_back("persona: prediction unavailable — using unknown fallback");
    v.insert(v.end(), {"global: starting", "global: got global_stats", "global: artists=" + global_counts,
                       "sound_dna: starting", dna ? "sound_dna: ok" : "sound_dna: none", "top_lists: starting",
                       "top_lists: artists=" + list_counts, "timeline: starting",
                       fmt::format("timeline: {} days", timeline_days), "heatmap: starting"});
    for (const char* s : {"genre", "decade", "monthly", "completion", "hidden_gems", "unloved", "last_plays",
                          "recommendations", "bpm_histogram", "scatter", "quality", "streaks", "musik_zwilling",
                          "narrative", "season_compare", "clusters", "mood"})
        v.push_back(std::string(s) + ": starting");
    v.push_back("all sections done — assembling ReportData");
    return v;
}

std::string zero_timeline_json() {
    std::string s = "[";
    for (int back = 364; back >= 0; --back)
        s += fmt::format(R"({}{{"date":"{}","minutes":0.0,"play_count":0}})", back == 364 ? "" : ",", day(back));
    return s + "]";
}

std::string zero_heatmap_json() {
    std::string row = "[";
    for (int h = 0; h < 24; ++h) row += h ? ",0" : "0";
    row += "]";
    std::string s = "[";
    for (int d = 0; d < 7; ++d) s += (d ? "," : "") + row;
    return s + "]";
}

std::string zero_buckets_json() {
    std::string s = "[";
    for (int i = 0; i < 20; ++i)
        s += fmt::format(R"({}{{"range_label":"{}–{}","bucket_mid":{}.0,"count":0}})", i ? "," : "", 60 + 10 * i,
                         69 + 10 * i, 65 + 10 * i);
    return s + "]";
}

TEST(ReportAggregationTest, EmptyStoreGivesTheGoldenRecordAndEveryProgressLine) {
    Store s;
    std::vector<std::string> lines;
    testing::internal::CaptureStderr();
    const ReportData r = s.build(&lines);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(lines, expected_lines(0, 0, false, "0 albums=0", false, "0 albums=0 tracks=0", 365));
    EXPECT_TRUE(std::regex_match(r.generated_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}){1,3})?\+00:00)")))
        << r.generated_at;

    const std::string golden =
        R"({"generated_at":")" + r.generated_at + R"(",)"
        R"("meta":{"app_name":"Mavelin","app_version":"9.1.4","library_size":0,"features_analyzed":0},)"
        R"("persona":{"key":"Unknown","name":"Noch unbekannt","description":"Hör mehr Musik, damit wir dich kennenlernen",)"
        R"("icon":"❓","confidence":0.0,"peak_hour":23,"peak_weekday":6,"avg_session_minutes":0.0},)"
        R"("global":{"total_hours":0.0,"total_plays":0,"unique_tracks_played":0,"tracks_in_library":0,)"
        R"("unique_artists":0,"unique_albums":0,"first_play_date":null,"days_since_first_play":null,)"
        R"("completed_tracks":0,"longest_session_minutes":0.0},)"
        R"("sound_dna":null,"top_artists":[],"top_albums":[],"top_tracks":[],)"
        R"("timeline_365":)" + zero_timeline_json() + R"(,"biggest_day":null,)"
        R"("heatmap_hour_weekday":)" + zero_heatmap_json() + R"(,)"
        R"("genre_breakdown":[],"decade_breakdown":[],"monthly_totals":[],"discovery_curve":[],)"
        R"("completion_ranking_top":[],"completion_ranking_bottom":[],"hidden_gems":[],"unloved":[],)"
        R"("last_plays":[],"recommendations":[],"bpm_histogram":)" + zero_buckets_json() + R"(,)"
        R"("energy_brightness_scatter":[],"quality_breakdown":[],)"
        R"("streaks":{"current":0,"longest":0,"total_days_active":0},"musik_zwilling":null,)"
        R"("narrative":[],)"
        R"("season_compare":null,"similarity_clusters":[],"mood_distribution":[]})";
    EXPECT_EQ(report_data_json(r), golden);
}

TEST(ReportRecordTest, NonFiniteNumbersAreNullAndIntegralOnesKeepAFraction) {
    ReportData r;
    r.global.total_hours = std::numeric_limits<double>::quiet_NaN();
    r.global.longest_session_minutes = std::numeric_limits<double>::infinity();
    SoundDna dna;
    dna.avg_bpm = 65.0;
    dna.chroma_distribution = {0.5, std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()};
    r.sound_dna = dna;
    const json j = json::parse(report_data_json(r));
    ASSERT_EQ(j.size(), 30u);
    EXPECT_TRUE(j["global"]["total_hours"].is_null());
    EXPECT_TRUE(j["global"]["longest_session_minutes"].is_null());
    EXPECT_EQ(dump(j["sound_dna"]["chroma_distribution"]), "[0.5,null,null]");
    EXPECT_NE(report_data_json(r).find(R"("avg_bpm":65.0,)"), std::string::npos);

    const auto buckets = bpm_buckets(BpmCounts{});
    ASSERT_EQ(buckets.size(), 20u);
    EXPECT_EQ(dump(json(buckets.front())), R"({"range_label":"60–69","bucket_mid":65.0,"count":0})");
    EXPECT_EQ(dump(json(buckets.back())), R"({"range_label":"250–259","bucket_mid":255.0,"count":0})");
    EXPECT_EQ(decade_label(1987), "1980–1989");
    EXPECT_EQ(decade_label(2005), "2000–2009");
}

// One store with a known answer per section.
struct FixtureStore : Store {
    FixtureStore(bool summaries = true) : Store(summaries) {
        track("/m/a.flac", "A", "X", "Al1", 40, 40, 0, 8000, 200);
        track("/m/b.flac", "B", "Y", "Al2", 2, 2, 0, 400, 200);
        track("/m/c.flac", "C", "X", "Al1", 3, 1, 2, 300, 180);
        track("/m/d.flac", "D", "Z", "", 0, 0, 0, 0, 240, 5);
        session("/m/d.flac", "2020-01-15T08:00:00+00:00", "0");
        // Half past midnight at +02:00 is still the day before in UTC: it counts for today.
        session("/m/a.flac", day(0) + "T00:30:00+02:00", "600", 1, 0, "22", "0");
        // Half past eleven at -02:00 is already today in UTC: it counts for yesterday.
        session("/m/b.flac", day(1) + "T23:30:00-02:00", "300", 0, 0, "1", "7");
        session("/m/c.flac", day(1) + "T10:00:00+00:00", "60", 0, 1, "24", "0");
        session("/m/a.flac", day(1) + "T12:00:00+00:00", "1200", 0, 0, "23", "0");
        features_row("/m/c.flac", 120, 0.5, 2000, 0.2, "[1,0,0,0,0,0,0,2,0,0,0,1]", "happy");
        exec(*db,
             "INSERT INTO year_stats (year, total_plays, total_play_time) VALUES (2003, 1, 60), (1990, 3, 600), "
             "(1999, 2, 300);"
             "INSERT INTO genre_stats (genre, total_plays, total_play_time) VALUES ('Rock', 10, 5400), ('', 99, 1);"
             "INSERT INTO quality_stats (bitrate_range, play_count) VALUES ('High (257-320 kbps)', 4), "
             "('Lossless (>320 kbps)', 7)");
    }
};

// A song heard here and from a paired device is one recording of two rows (its copies share
// the audio hash and the counters): the report ranks it once, under the file here. A hash of
// digital silence names no one song, so its rows stay apart.
TEST(ReportAggregationTest, TopTracksNameEachRecordingOnce) {
    Store s;
    s.track("peer://laptop/%2Fm%2Fsong.flac", "Song", "X", "Al", 9, 4, 0, 1800, 200);
    s.track("/m/song.flac", "Song", "X", "Al", 9, 4, 0, 1800, 200);
    s.track("/m/other.flac", "Other", "Y", "Al", 5, 1, 0, 600, 120);
    s.track("/m/quiet-a.wav", "Quiet A", "Z", "Al", 3, 0, 0, 90, 60);
    s.track("/m/quiet-b.wav", "Quiet B", "Z", "Al", 2, 0, 0, 60, 61);
    const std::string silence = mavelin::test::silence_audio_hash(s.dir.path());
    ASSERT_TRUE(stats::audio_hash_of_uniform_block(silence));
    exec(*s.db, "UPDATE track_stats SET audio_hash = 'abcdef0123456789_5000' WHERE path LIKE '%song.flac'");
    exec(*s.db, "UPDATE track_stats SET audio_hash = " + q(silence) + " WHERE path LIKE '/m/quiet-%'");
    const ReportData r = s.build();
    std::vector<std::string> paths;
    for (const auto& t : r.top_tracks) paths.push_back(t.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/m/song.flac", "/m/other.flac", "/m/quiet-a.wav", "/m/quiet-b.wav"}));
    EXPECT_EQ(r.top_tracks[0].play_count, 9u);
}

TEST(ReportAggregationTest, FixtureStoreGivesTheKnownAnswerOfEverySection) {
    FixtureStore s;
    std::vector<std::string> lines;
    testing::internal::CaptureStderr();
    const auto before = now_utc();
    const ReportData r = s.build(&lines);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(lines, expected_lines(4, 1, false, "3 albums=2", true, "3 albums=2 tracks=4", 365));

    EXPECT_EQ(r.meta.library_size, 4u);
    EXPECT_EQ(r.meta.features_analyzed, 1u);
    // Five sessions are too few for a persona, but the peaks are the computed ones.
    EXPECT_EQ(r.persona.key, "Unknown");
    EXPECT_EQ(r.persona.peak_hour, 23);
    EXPECT_EQ(r.persona.peak_weekday, 0);

    EXPECT_DOUBLE_EQ(r.global.total_hours, 8700.0 / 3600.0);
    EXPECT_EQ(r.global.total_plays, 45u);
    EXPECT_EQ(r.global.unique_tracks_played, 3u);
    EXPECT_EQ(r.global.tracks_in_library, 4u);
    EXPECT_EQ(r.global.unique_artists, 3u);
    EXPECT_EQ(r.global.unique_albums, 2u);
    EXPECT_EQ(r.global.first_play_date, "2020-01-15T08:00:00+00:00");
    const auto expected_days = duration_cast<days>(before - *parse_rfc3339("2020-01-15T08:00:00Z")).count();
    ASSERT_TRUE(r.global.days_since_first_play);
    EXPECT_NEAR(double(*r.global.days_since_first_play), double(expected_days), 1.0);
    EXPECT_EQ(r.global.completed_tracks, 1);
    EXPECT_DOUBLE_EQ(r.global.longest_session_minutes, 20.0);

    ASSERT_TRUE(r.sound_dna);
    // One analysed track with 3 plays: weight 2, so the averages are its own values.
    EXPECT_EQ(dump(json(*r.sound_dna)),
              R"({"sample_count":1,"unanalyzed_count":3,"avg_bpm":120.0,"avg_energy":0.5,"avg_brightness_hz":2000.0,)"
              R"("avg_flatness":0.2,"chroma_distribution":[0.25,0.0,0.0,0.0,0.0,0.0,0.0,0.5,0.0,0.0,0.0,0.25],)"
              R"("dominant_key_index":7,"dominant_key_name":"G"})");

    ASSERT_EQ(r.top_artists.size(), 3u);
    EXPECT_EQ(dump(json(r.top_artists[0])), R"({"name":"X","play_count":43,"track_count":2,"total_play_time":8300.0})");
    ASSERT_EQ(r.top_albums.size(), 2u);
    EXPECT_EQ(r.top_albums[0].name, "Al1");
    ASSERT_EQ(r.top_tracks.size(), 4u);
    EXPECT_EQ(r.top_tracks[0].path, "/m/a.flac");
    EXPECT_EQ(r.top_tracks[3].path, "/m/d.flac");
    EXPECT_FALSE(r.top_tracks[3].completion_rate);

    ASSERT_EQ(r.timeline_365.size(), 365u);
    EXPECT_EQ(dump(json(r.timeline_365[364])), fmt::format(R"({{"date":"{}","minutes":10.0,"play_count":1}})", day(0)));
    EXPECT_EQ(dump(json(r.timeline_365[363])), fmt::format(R"({{"date":"{}","minutes":26.0,"play_count":3}})", day(1)));
    ASSERT_TRUE(r.biggest_day);
    EXPECT_EQ(r.biggest_day->date, day(1));

    HeatmapGrid grid{};
    grid[0][22] = 1;
    grid[0][23] = 1;  // weekday 7 and hour 24 are left out
    EXPECT_EQ(r.heatmap_hour_weekday, grid);

    EXPECT_EQ(dump(json(r.genre_breakdown)), R"([{"genre":"Rock","plays":10,"minutes":90.0}])");
    EXPECT_EQ(dump(json(r.decade_breakdown)),
              R"([{"decade":"1990–1999","plays":5,"minutes":15.0},{"decade":"2000–2009","plays":1,"minutes":1.0}])");
    EXPECT_EQ(dump(json(r.quality_breakdown)),
              R"x([{"label":"Lossless (>320 kbps)","plays":7},{"label":"High (257-320 kbps)","plays":4}])x");
    ASSERT_EQ(r.monthly_totals.size(), r.discovery_curve.size());
    ASSERT_FALSE(r.monthly_totals.empty());
    EXPECT_EQ(r.monthly_totals[0].unique_artists, 0u);

    // A (40 of 40) and B (2 of 2) tie at 1.0: the more played stays first.
    auto titles = [](const std::vector<CompletionEntry>& v) {
        std::string s;
        for (const auto& e : v) s += e.title.value_or("?");
        return s;
    };
    EXPECT_EQ(titles(r.completion_ranking_top), "ABC");
    EXPECT_EQ(titles(r.completion_ranking_bottom), "CAB");
    ASSERT_EQ(r.hidden_gems.size(), 1u);
    EXPECT_EQ(r.hidden_gems[0].path, "/m/d.flac");
    EXPECT_FALSE(r.hidden_gems[0].completion_rate);
    ASSERT_EQ(r.unloved.size(), 1u);
    EXPECT_DOUBLE_EQ(*r.unloved[0].completion_rate, 1.0 / 3.0);
    ASSERT_EQ(r.last_plays.size(), 5u);
    EXPECT_EQ(r.last_plays[0].played_at, day(0) + "T00:30:00+02:00");
    EXPECT_TRUE(r.last_plays[0].was_completed);

    EXPECT_EQ(r.bpm_histogram[6].count, 1u);  // 120 BPM: 120–129
    ASSERT_EQ(r.energy_brightness_scatter.size(), 1u);
    EXPECT_EQ(r.energy_brightness_scatter[0].play_count, 3u);
    ASSERT_EQ(r.similarity_clusters.size(), 1u);
    EXPECT_EQ(dump(json(r.similarity_clusters[0])),
              R"({"bpm_bucket":"120–139","key_bucket":"G","track_count":1,"example_artists":["X"]})");
    EXPECT_EQ(dump(json(r.mood_distribution)), R"([{"label":"happy","count":1,"share":1.0}])");

    EXPECT_EQ(r.streaks.total_days_active, 3u);  // 2020-01-15 and the two UTC days
    // The twin is a top track: the very entry.
    ASSERT_TRUE(r.musik_zwilling);
    EXPECT_EQ(dump(json(*r.musik_zwilling)), dump(json(r.top_tracks[1])));

    ASSERT_EQ(r.narrative.size(), 6u);
    EXPECT_EQ(r.narrative[0], "Du hast insgesamt 2 Stunden Musik gehört — das sind 0.1 Tage reiner Hörzeit.");
    EXPECT_EQ(r.narrative[1], fmt::format("Seit deinem ersten Track ist {} Tage her — im Schnitt {:.1f} Stunden pro Tag.",
                                          *r.global.days_since_first_play,
                                          r.global.total_hours / *r.global.days_since_first_play));
    EXPECT_EQ(r.narrative[2], "Du hörst am liebsten gegen 23 Uhr und am häufigsten montags.");
    EXPECT_EQ(r.narrative[3], "Dein Lieblings-Artist ist X mit 43 Plays über 2 Tracks.");
    EXPECT_EQ(r.narrative[4].rfind("Dein Musik-Monat: ", 0), 0u);
    EXPECT_EQ(r.narrative[5], "Deine Lieblings-Tonart ist G. Dein Durchschnittstempo liegt bei 120 BPM.");
}

// A run begun a second before midnight ends after it on a long history: every section
// still counts the day the report is dated, not the one its own step came to.
TEST(ReportAggregationTest, EverySectionCountsTheDayTheReportIsDated) {
    Store s;
    s.track("/a.mp3", "A", "Art", "Alb", 4, 4, 0, 720, 180);
    s.session("/a.mp3", "2025-07-15T10:00:00+00:00", "180", 1);
    s.session("/a.mp3", "2026-05-30T10:00:00+00:00", "180", 1);
    s.session("/a.mp3", "2026-05-31T09:00:00+00:00", "180", 1);
    s.session("/a.mp3", "2026-05-31T23:50:00+00:00", "180", 1);
    const auto now = *parse_rfc3339("2026-05-31T23:59:59Z");
    const auto r = build_report_data(*s.db, *s.predictor, {}, {}, now);
    EXPECT_EQ(r.generated_at.substr(0, 10), "2026-05-31");
    ASSERT_FALSE(r.timeline_365.empty());
    EXPECT_EQ(r.timeline_365.back().date, "2026-05-31");
    EXPECT_EQ(r.timeline_365.back().play_count, 2u);
    EXPECT_EQ(r.streaks.current, 2u);
    // the twelve months back from the report's own: last summer's month is one of them
    std::vector<std::pair<std::string, std::uint32_t>> months;
    for (const auto& m : r.monthly_totals) months.emplace_back(m.month, m.plays);
    std::sort(months.begin(), months.end());
    EXPECT_EQ(months, (std::vector<std::pair<std::string, std::uint32_t>>{{"2025-07", 1}, {"2026-05", 3}}));
}

TEST(ReportAggregationTest, DecadesRunOldestFirstWhateverTheYearsLength) {
    // Years as tags hold them: typed short, typed one digit too many, and ordinary ones.
    Store s;
    exec(*s.db,
         "INSERT INTO year_stats (year, total_plays, total_play_time) VALUES (2005, 1, 60), (19987, 2, 60), "
         "(198, 3, 60), (1987, 4, 60), (1985, 5, 60), (85, 6, 60)");
    const auto decades = sections::decade_breakdown(*s.db);
    std::vector<std::string> labels;
    for (const auto& d : decades) labels.push_back(fmt::format("{}={}", d.decade, d.plays));
    EXPECT_EQ(labels, (std::vector<std::string>{"80–89=6", "190–199=3", "1980–1989=9", "2000–2009=1",
                                                "19980–19989=2"}));
}

TEST(ReportAggregationTest, SummariesCompleteOrMissingGiveTheSameRecord) {
    FixtureStore with(true), without(false);
    ASSERT_TRUE(with.db->locked([](stats::Connection& c) { return stats::play_summaries_ready(c); }));
    ASSERT_FALSE(without.db->locked([](stats::Connection& c) { return stats::play_summaries_ready(c); }));
    json a = with.build(), b = without.build();
    a.erase("generated_at");
    b.erase("generated_at");
    EXPECT_EQ(dump(a), dump(b));
}

TEST(ReportAggregationTest, ACrashingSectionLogsOneLineAndKeepsItsDefault) {
    static std::vector<std::string> panics;
    panics.clear();
    set_panic_reporter([](std::string_view message, std::string_view) noexcept { panics.emplace_back(message); });
    FixtureStore s;
    std::vector<std::string> lines;
    testing::internal::CaptureStderr();
    const ReportData r = s.build(&lines, [](std::string_view name) {
        if (name == "sound_dna") throw std::runtime_error("forced failure");
        if (name == "heatmap") throw 42;
    });
    const std::string err = testing::internal::GetCapturedStderr();
    set_panic_reporter(nullptr);

    EXPECT_EQ(err,
              "[report::sound_dna] panic: forced failure — falling back to defaults\n"
              "[report::heatmap] panic: unknown — falling back to defaults\n");
    EXPECT_EQ(panics, (std::vector<std::string>{"forced failure", "unknown"}));
    EXPECT_FALSE(r.sound_dna);
    EXPECT_EQ(r.heatmap_hour_weekday, HeatmapGrid{});
    EXPECT_EQ(lines, expected_lines(4, 1, false, "3 albums=2", false, "3 albums=2 tracks=4", 365));
    // Later sections still ran, on the default: no key sentence, no twin.
    EXPECT_FALSE(r.musik_zwilling);
    EXPECT_EQ(r.narrative.size(), 5u);
    EXPECT_EQ(r.mood_distribution.size(), 1u);
}

// The seasons and the sound sections share one read of the track rows: a crash of every
// sound section leaves the seasons as they come out without the crashes.
TEST(ReportAggregationTest, SeasonsStandWhenEverySoundSectionCrashes) {
    FixtureStore s;
    const ReportData whole = s.build();
    ASSERT_TRUE(whole.season_compare);
    set_panic_reporter([](std::string_view, std::string_view) noexcept {});
    testing::internal::CaptureStderr();
    const ReportData r = s.build(nullptr, [](std::string_view name) {
        for (const char* sound : {"features_analyzed", "sound_dna", "bpm_histogram", "clusters", "musik_zwilling"})
            if (name == sound) throw std::runtime_error("forced failure");
    });
    testing::internal::GetCapturedStderr();
    set_panic_reporter(nullptr);
    EXPECT_FALSE(r.sound_dna);
    EXPECT_TRUE(r.similarity_clusters.empty());
    EXPECT_EQ(json(r.season_compare), json(whole.season_compare));
}

TEST(ReportAggregationTest, APoisonedLockGivesTheDefaultsAndThePersonaFallback) {
    FixtureStore s;
    try {
        s.db->locked([](stats::Connection&) -> int { throw std::logic_error("crash while holding the lock"); });
    } catch (const std::logic_error&) {
    }
    ASSERT_TRUE(s.db->poisoned());
    std::vector<std::string> lines;
    testing::internal::CaptureStderr();
    const ReportData r = s.build(&lines);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(lines, expected_lines(0, 0, true, "0 albums=0", false, "0 albums=0 tracks=0", 0));
    EXPECT_EQ(r.persona.key, "Unknown");
    EXPECT_EQ(r.persona.peak_hour, 0);
    EXPECT_EQ(r.persona.peak_weekday, 0);
    EXPECT_TRUE(r.bpm_histogram.empty());
    EXPECT_TRUE(r.timeline_365.empty());
    EXPECT_TRUE(r.narrative.empty());
}

// A compilation recorded play by play, five tracks by five artists with one album artist:
// the album section and the album count name one album of the album artist, while the
// artist ranking still credits each track artist. With the kept totals and without.
TEST(ReportAggregationTest, ACompilationIsOneAlbumOfItsAlbumArtist) {
    for (const bool summaries : {true, false}) {
        SCOPED_TRACE(summaries ? "kept totals" : "plain statements");
        Store s(summaries);
        const char* artists[] = {"Anna", "Bert", "Cleo", "Dino", "Emil"};
        for (int i = 0; i < 5; ++i) {
            stats::PlayStart play;
            play.path = fmt::format("/m/sommer/track{}.flac", i);
            play.title = fmt::format("Hit {}", i);
            play.artist = artists[i];
            play.album = "Sommerhits 2020";
            play.album_artist = "Various Artists";
            play.duration = 200;
            stats::start_play_session(*s.db, play);
            stats::finish_play(*s.db, play.path, 190, 200, false, true);
        }
        const ReportData r = s.build();
        ASSERT_EQ(r.top_albums.size(), 1u);
        EXPECT_EQ(dump(json(r.top_albums[0])), R"({"name":"Sommerhits 2020","artist":"Various Artists",)"
                                               R"("play_count":5,"track_count":5,"total_play_time":950.0})");
        EXPECT_EQ(r.global.unique_albums, 1u);
        EXPECT_EQ(r.global.unique_artists, 5u);
        EXPECT_EQ(r.top_artists.size(), 5u);
    }
}

// The report reads one state of the store: a play recorded while it runs (the statistics
// lock is free for it) is in none of its sections, and the next report has it.
TEST(ReportAggregationTest, APlayRecordedMeanwhileIsInNoSection) {
    FixtureStore s;
    const auto without_time = [](const ReportData& r) {
        json j = r;
        j.erase("generated_at");
        return dump(j);
    };
    const std::string before = without_time(s.build());
    std::atomic<bool> recorded{false};
    const ReportData during = s.build(nullptr, [&](std::string_view section) {
        if (section != "timeline" || recorded.exchange(true)) return;
        stats::PlayStart play;
        play.path = "/m/b.flac";
        play.title = "B";
        play.artist = "Y";
        play.album = "Al2";
        play.duration = 200;
        stats::start_play_session(*s.db, play);
        stats::finish_play(*s.db, "/m/b.flac", 190, 200, false, true);
    });
    ASSERT_TRUE(recorded);
    EXPECT_EQ(without_time(during), before);
    const ReportData after = s.build();
    EXPECT_NE(without_time(after), before);
    EXPECT_EQ(after.global.total_plays, during.global.total_plays + 1);
}

// The report asks the predictor on its own connection; transitions it had to refill go
// back to the program's predictor, and fresh ones are left as they are.
TEST(ReportAggregationTest, TransitionsTheReportRefilledGoBackToThePredictor) {
    FixtureStore s;
    exec(*s.db, "INSERT INTO track_transitions (from_path, to_path, count, last_seen) VALUES ('/m/a.flac', "
                "'/m/b.flac', 3, '2024-01-01T00:00:00+00:00')");
    s.predictor->transitions_refreshed_at().locked([](auto& at) { at.reset(); });
    s.build();
    const auto refilled = s.predictor->transitions_refreshed_at().locked([](auto& at) { return at; });
    ASSERT_TRUE(refilled);
    s.predictor->transitions().locked([](ml::TransitionMap& map) {
        ASSERT_EQ(map.count("/m/a.flac"), 1u);
        EXPECT_EQ(map.at("/m/a.flac"), (std::vector<std::pair<std::string, std::uint32_t>>{{"/m/b.flac", 3}}));
        map.clear();
    });
    s.build();
    EXPECT_EQ(s.predictor->transitions_refreshed_at().locked([](auto& at) { return at; }), refilled);
    EXPECT_TRUE(s.predictor->transitions().locked([](ml::TransitionMap& map) { return map.empty(); }));
}

// The report's refill read the state it began with; one the program's predictor made
// meanwhile holds the plays since then and stays, under its own time.
TEST(ReportAggregationTest, TransitionsTheProgramRefilledMeanwhileStay) {
    FixtureStore s;
    exec(*s.db, "INSERT INTO track_transitions (from_path, to_path, count, last_seen) VALUES ('/m/a.flac', "
                "'/m/b.flac', 3, '2024-01-01T00:00:00+00:00')");
    s.predictor->transitions_refreshed_at().locked([](auto& at) { at.reset(); });
    auto readers = open_snapshot_readers(*s.db, 1);
    ASSERT_EQ(readers.size(), 1u);
    ReportPredictor asked(*s.predictor, &readers[0]);
    ASSERT_NE(&asked.get(), s.predictor.get());
    (void)ml::predict_top_tracks(asked.get(), 5);

    // A transition played while the report is built, which the program's next scoring
    // reads in.
    exec(*s.db, "INSERT INTO track_transitions (from_path, to_path, count, last_seen) VALUES ('/m/a.flac', "
                "'/m/c.flac', 1, '2024-01-02T00:00:00+00:00')");
    (void)ml::predict_top_tracks(*s.predictor, 5);
    const auto program_at = s.predictor->transitions_refreshed_at().locked([](auto& at) { return at; });
    ASSERT_TRUE(program_at);

    asked.hand_back();
    EXPECT_EQ(s.predictor->transitions_refreshed_at().locked([](auto& at) { return at; }), program_at);
    s.predictor->transitions().locked([](ml::TransitionMap& map) {
        ASSERT_EQ(map.count("/m/a.flac"), 1u);
        EXPECT_EQ(map.at("/m/a.flac").size(), 2u);
    });
}

// Fresh transitions are the program predictor's answer to scoring until they age: the
// report's predictor scores with the same ones, not with an empty map it believes fresh.
TEST(ReportAggregationTest, TheReportsPredictorScoresWithTheProgramsFreshTransitions) {
    FixtureStore s;
    const ml::TransitionMap kept{{"/m/a.flac", {{"/m/c.flac", 9}}}};
    s.predictor->transitions().locked([&](ml::TransitionMap& map) { map = kept; });
    s.predictor->transitions_refreshed_at().locked([](auto& at) { at = std::chrono::steady_clock::now(); });
    auto readers = open_snapshot_readers(*s.db, 1);
    ASSERT_EQ(readers.size(), 1u);
    ReportPredictor asked(*s.predictor, &readers[0]);
    ASSERT_NE(&asked.get(), s.predictor.get());
    EXPECT_EQ(asked.get().transitions().locked([](ml::TransitionMap& map) { return map; }), kept);
}

TEST(ReportAggregationTest, StoredOddsKeptAsTheyAre) {
    // A text that is no RFC 3339 time stays as the first play, without a day count.
    {
        Store s;
        s.track("/m/a.flac", "A", "X", "", 1, 0, 0, 10, 10);
        s.session("/m/a.flac", "2024-03-10 12:00:00", "10");
        const auto r = s.build();
        EXPECT_EQ(r.global.first_play_date, "2024-03-10 12:00:00");
        EXPECT_FALSE(r.global.days_since_first_play);
    }
    // A first play in the future counts 0 days.
    {
        Store s;
        s.track("/m/a.flac", "A", "X", "", 1, 0, 0, 10, 10);
        s.session("/m/a.flac", "2200-01-01T00:00:00+00:00", "10");
        EXPECT_EQ(s.build().global.days_since_first_play, 0u);
    }
    // One unreadable track_stats row empties library_size while the totals still count it.
    {
        Store s;
        s.track("/m/a.flac", "A", "X", "", 1, 0, 0, 10, 10);
        exec(*s.db, "INSERT INTO track_stats (path, play_count) VALUES ('/m/bad.flac', -1)");
        const auto r = s.build();
        EXPECT_EQ(r.meta.library_size, 0u);
        EXPECT_EQ(r.global.tracks_in_library, 2u);
    }
    // A NULL duration empties the timeline.
    {
        Store s;
        s.track("/m/a.flac", "A", "X", "", 2, 0, 0, 10, 10);
        s.session("/m/a.flac", day(0) + "T10:00:00+00:00", "NULL");
        s.session("/m/a.flac", day(0) + "T11:00:00+00:00", "60");
        const auto r = s.build();
        EXPECT_TRUE(r.timeline_365.empty());
        EXPECT_FALSE(r.biggest_day);
    }
    // Tempo-0 rows lower the average tempo.
    {
        Store s;
        s.features_row("/m/a.flac", 100, 0.1, 1000, 0.1, "[]");
        s.features_row("/m/b.flac", 0, 0.1, 1000, 0.1, "[]");
        const auto r = s.build();
        ASSERT_TRUE(r.sound_dna);
        EXPECT_DOUBLE_EQ(*r.sound_dna->avg_bpm, 50.0);
        EXPECT_EQ(r.sound_dna->dominant_key_name, "B");  // no valid chroma: uniform shares
    }
}

// The gems and the unloved tracks are kept as the pass goes; they must come out as the
// stable sort of every row would give them, ties in row order, capped at 15 each.
TEST(ReportRankingsTest, GemsAndUnlovedRankAsAStableSortOfEveryRow) {
    Store s;
    // Many candidates of each with few distinct keys, written out of path order.
    for (int i = 0; i < 120; ++i) {
        const int n = (i * 37) % 120;
        s.track(fmt::format("/m/{:03}.flac", n), "T", "A", "", n % 7, n % 3, n % 5, 0, 0, n % 6);
    }
    const auto rows = stats::all_tracks_by_play_count(*s.db);
    const auto first_paths = [](std::vector<const stats::TrackStatsRow*> picked, auto before) {
        std::stable_sort(picked.begin(), picked.end(), before);
        std::vector<std::string> out;
        for (std::size_t i = 0; i < picked.size() && i < 15; ++i) out.push_back(picked[i]->path);
        return out;
    };
    std::vector<const stats::TrackStatsRow*> gems, unloved;
    for (const auto& r : rows) {
        if (r.rating >= 4 && r.play_count <= 3) gems.push_back(&r);
        if (r.play_count >= 3 && r.skip_count > r.complete_count) unloved.push_back(&r);
    }
    ASSERT_GT(gems.size(), 15u);
    ASSERT_GT(unloved.size(), 15u);
    const auto expected_gems = first_paths(gems, [](const auto* a, const auto* b) {
        if (a->rating != b->rating) return a->rating > b->rating;
        return a->play_count < b->play_count;
    });
    const auto expected_unloved =
        first_paths(unloved, [](const auto* a, const auto* b) { return a->play_count > b->play_count; });

    const auto paths = [](const std::vector<ReportTrack>& tracks) {
        std::vector<std::string> out;
        for (const auto& t : tracks) out.push_back(t.path);
        return out;
    };
    const auto picks = sections::pick_tracks(*s.db);
    EXPECT_EQ(picks.count, 120u);
    EXPECT_EQ(paths(picks.hidden_gems), expected_gems);
    EXPECT_EQ(paths(picks.unloved), expected_unloved);
    for (const auto& t : picks.hidden_gems) EXPECT_FALSE(t.completion_rate);
    for (const auto& t : picks.unloved) EXPECT_TRUE(t.completion_rate);
    const ReportData r = s.build();
    EXPECT_EQ(paths(r.hidden_gems), expected_gems);
    EXPECT_EQ(paths(r.unloved), expected_unloved);
}


// The store rates and counts every copy of one recording alike: a rated song kept in two
// folders stood twice among the hidden gems, a skipped one twice among the unloved.
TEST(ReportRankingsTest, GemsAndUnlovedNameEachRecordingOnce) {
    Store s;
    s.track("/m/gem.flac", "Gem", "X", "", 1, 1, 0, 200, 200, 5);
    s.track("/backup/gem.flac", "Gem", "X", "", 1, 1, 0, 200, 200, 5);
    s.track("/m/meh.flac", "Meh", "Y", "", 4, 1, 3, 100, 200);
    s.track("/backup/meh.flac", "Meh", "Y", "", 4, 1, 3, 100, 200);
    s.track("/m/gem2.flac", "Gem", "X", "", 1, 1, 0, 200, 200, 4);
    exec(*s.db, "UPDATE track_stats SET audio_hash = 'g' WHERE title = 'Gem' AND rating = 5;"
                "UPDATE track_stats SET audio_hash = 'm' WHERE title = 'Meh'");
    const auto paths = [](const std::vector<ReportTrack>& tracks) {
        std::vector<std::string> out;
        for (const auto& t : tracks) out.push_back(t.path);
        return out;
    };
    const auto picks = sections::pick_tracks(*s.db);
    EXPECT_EQ(picks.count, 5u);
    EXPECT_EQ(paths(picks.hidden_gems), (std::vector<std::string>{"/m/gem.flac", "/m/gem2.flac"}));
    EXPECT_EQ(paths(picks.unloved), (std::vector<std::string>{"/m/meh.flac"}));
}

// The report's recommendations leave out what the user hid from the recommendations, and
// still fill their twenty from the tracks ranked after.
TEST(ReportRankingsTest, RecommendationsLeaveOutTheTracksTheUserHid) {
    Store s;
    // Recommended tracks are files that are there.
    const auto file = [&](int i) {
        const auto p = s.dir / fmt::format("{:02}.flac", i);
        mavelin::test::write_file(p, "");
        return p.string();
    };
    for (int i = 0; i < 24; ++i) s.track(file(i), fmt::format("T{:02}", i), "A", "", 30 - i, 30 - i, 0, 0, 0);
    // The two best ranked are hidden; one hidden until yesterday shows again.
    exec(*s.db, "INSERT INTO recommendation_ignores (path, ignore_until, created_at) VALUES "
                "(" + q(file(0)) + ", '2999-01-01T00:00:00+00:00', 'x'), (" + q(file(1)) + ", '2999-01-01T00:00:00+00:00', 'x'), "
                "(" + q(file(2)) + ", " + q(day(1) + "T00:00:00+00:00") + ", 'x')");
    const auto titles = [](const std::vector<ReportRecommendation>& recs) {
        std::vector<std::string> out;
        for (const auto& r : recs) out.push_back(r.title.value_or(""));
        return out;
    };
    std::vector<std::string> expected;
    for (int i = 2; i < 22; ++i) expected.push_back(fmt::format("T{:02}", i));
    EXPECT_EQ(titles(sections::recommendations(*s.predictor)), expected);
    EXPECT_EQ(titles(s.build().recommendations), expected);
}
// The top lists keep their first fifty; the totals count every artist and album.
TEST(ReportAggregationTest, TopListsShowTheFirstFiftyAndTheTotalsCountEvery) {
    Store s;
    for (int i = 0; i < 60; ++i)
        s.track(fmt::format("/m/{}.flac", i), "T", fmt::format("Artist {}", i), fmt::format("Album {}", i), i + 1, 0,
                0, 0, 0);
    const ReportData r = s.build();
    EXPECT_EQ(r.global.unique_artists, 60u);
    EXPECT_EQ(r.global.unique_albums, 60u);
    ASSERT_EQ(r.top_artists.size(), 50u);
    ASSERT_EQ(r.top_albums.size(), 50u);
    EXPECT_EQ(r.top_artists.front().name, "Artist 59");
    EXPECT_EQ(r.top_artists.back().name, "Artist 10");
    EXPECT_EQ(r.top_albums.front().name, "Album 59");
    EXPECT_EQ(r.top_albums.back().name, "Album 10");
}

// Copies of one recording (a second folder, a backup) carry its counters each: the top
// tracks and the completion rankings named the one song twice, with all its plays each time.
// The copy with the most plays stands for it, a lagging one giving way; a row without a hash
// is nobody's copy.
TEST(ReportAggregationTest, TopTracksAndCompletionNameEachRecordingOnce) {
    Store s;
    s.track("/m/song.flac", "Song", "X", "Al", 6, 5, 1, 1200, 200);
    s.track("/backup/song.flac", "Song", "X", "Al", 6, 5, 1, 1200, 200);
    s.track("/m/other.flac", "Other", "Y", "Al2", 3, 1, 2, 300, 180);
    s.track("/old/other.flac", "Other", "Y", "Al2", 2, 1, 1, 200, 180);
    s.track("/m/plain.flac", "Plain", "Z", "", 4, 4, 0, 800, 200);
    s.track("/m/plain2.flac", "Plain", "Z", "", 4, 4, 0, 800, 200);
    exec(*s.db, "UPDATE track_stats SET audio_hash = 'h1' WHERE path IN ('/m/song.flac', '/backup/song.flac');"
                "UPDATE track_stats SET audio_hash = 'h2' WHERE path IN ('/m/other.flac', '/old/other.flac')");
    const ReportData r = s.build();
    std::vector<std::string> top;
    for (const auto& t : r.top_tracks) top.push_back(t.path);
    EXPECT_EQ(top, (std::vector<std::string>{"/m/song.flac", "/m/plain.flac", "/m/plain2.flac", "/m/other.flac"}));
    std::vector<std::string> ranked;
    for (const auto& e : r.completion_ranking_top) ranked.push_back(*e.title);
    EXPECT_EQ(ranked, (std::vector<std::string>{"Plain", "Plain", "Song", "Other"}));
    EXPECT_EQ(r.completion_ranking_bottom.size(), 4u);
}

// The library's own count stands for its size; analysed are its tracks with features of the
// current analysis, whatever else the features hold.
TEST(ReportAggregationTest, TheLibraryCountsItsTracksAndThoseAnalysed) {
    Store s;
    const std::string g = "[0,0,0,0,0,0,0,1,0,0,0,0]";
    for (const char* p : {"/m/a.flac", "/m/b.flac", "/m/gone.flac"}) s.features_row(p, 100, 0.4, 1000, 0.1, g);
    exec(*s.db, "UPDATE track_features SET version = 0 WHERE path = '/m/b.flac'");
    library::LibraryDatabase lib((s.dir.path() / "library.db").string());
    std::vector<library::LibraryTrack> tracks(3);
    tracks[0].path = "/m/a.flac";
    tracks[1].path = "/m/b.flac";
    tracks[2].path = "/m/c.flac";
    lib.insert_scanned_tracks(tracks, "2026-01-01T00:00:00+00:00");

    ReportData r = s.build();
    count_library(r, lib, *s.db);
    EXPECT_EQ(r.meta.library_size, 3u);
    EXPECT_EQ(r.global.tracks_in_library, 3u);
    EXPECT_EQ(r.meta.features_analyzed, 1u);
}

TEST(ReportSoundChartsTest, TempoBucketsAndBands) {
    struct Case {
        double bpm;
        std::size_t bucket;
        std::string_view band;
    };
    for (const Case& c : {Case{59, 0, "<80"}, Case{69.9, 0, "<80"}, Case{70, 1, "<80"}, Case{79.99, 1, "<80"},
                          Case{80, 2, "80–99"}, Case{140, 8, "≥140"}, Case{250, 19, "≥140"}, Case{300, 19, "≥140"},
                          Case{1e300, 19, "≥140"}}) {
        EXPECT_EQ(sections::bpm_bucket_index(c.bpm), c.bucket) << c.bpm;
        EXPECT_EQ(sections::tempo_band(c.bpm), c.band) << c.bpm;
    }
    EXPECT_EQ(sections::bpm_bucket_index(std::nan("")), 0u);

    Store s;
    for (double bpm : {59.0, 69.9, 70.0, 250.0, 300.0}) s.features_row(fmt::format("/m/{}.flac", bpm), bpm, 0, 0, 0, "[]");
    const auto h = sections::bpm_histogram(*s.db);
    ASSERT_EQ(h.size(), 20u);
    EXPECT_EQ(h[0].count, 2u);
    EXPECT_EQ(h[1].count, 1u);
    EXPECT_EQ(h[19].count, 2u);
}

TEST(ReportSoundChartsTest, ClustersKeyAndExampleArtists) {
    Store s;
    const std::string chroma = "[0,0,0.9,0,0,0,0,0,0,0.9,0,0]";  // equal largest at D and A: A wins
    const std::vector<std::string> artists{"X", "X", "Y", "", "Z", "W"};
    for (std::size_t i = 0; i < artists.size(); ++i) {
        const std::string path = fmt::format("/m/{}.flac", i);
        s.features_row(path, 100, 0, 0, 0, chroma);
        if (!artists[i].empty()) s.track(path, "t", artists[i], "", 1, 0, 0, 0, 0);
    }
    s.features_row("/m/short.flac", 100, 0, 0, 0, "[1,2,3,4,5,6,7,8,9,10,11]");
    s.features_row("/m/text.flac", 100, 0, 0, 0, "not json");
    const auto c = sections::clusters(*s.db);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(dump(json(c[0])),
              R"({"bpm_bucket":"100–119","key_bucket":"A","track_count":6,"example_artists":["X","Y","Z"]})");
}

// The tempo index delivers `bpm > 0` by tempo, not in the order the rows were written:
// the first example artists and the first of equally close twins are the slowest tracks.
TEST(ReportSoundChartsTest, RowsCountInTheOrderOfTheTempoIndex) {
    Store s;
    const std::string chroma = "[0,0,0,0,0,0,0,0.9,0,0,0,0]";
    const std::vector<std::pair<double, std::string>> rows{{139, "P"}, {130, "Q"}, {125, "R"}, {121, "S"}, {125, "T"}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string path = fmt::format("/m/{}.flac", i);
        s.features_row(path, rows[i].first, 0.2, 2000, 0, chroma);
        s.track(path, "t", rows[i].second, "", 1, 0, 0, 0, 0);
    }
    const auto c = sections::clusters(*s.db);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].example_artists, (std::vector<std::string>{"S", "R", "T"}));

    // 130 and 110 BPM lie equally far from 120; the slower one comes first.
    SoundDna avg;
    avg.avg_bpm = 120;
    avg.avg_energy = 0.2;
    avg.avg_brightness_hz = 2000;
    Store t;
    for (const auto& [path, bpm] : {std::pair<std::string, double>{"/m/fast.flac", 130}, {"/m/slow.flac", 110}}) {
        t.features_row(path, bpm, 0.2, 2000, 0, "[]");
        t.track(path, "t", "X", "", 1, 0, 0, 0, 0);
    }
    const auto twin = sections::music_twin(*t.db, avg, {});
    ASSERT_TRUE(twin);
    EXPECT_EQ(twin->path, "/m/slow.flac");
}

// The analysed rows meet their track rows as a join on the path does: a row without one
// weighs 1 and names no artist, a track without analysis counts as unanalysed; read from
// the report's track rows or by the section itself, the answers are the same.
TEST(ReportSoundChartsTest, AnalysedRowsPairWithTheirTrackRowsAsTheJoinDoes) {
    Store s;
    const std::string g = "[0,0,0,0,0,0,0,1,0,0,0,0]";
    s.features_row("/m/a.flac", 100, 0.4, 1000, 0.1, g);
    s.features_row("/m/b.flac", 130, 0.1, 4000, 0.4, g);
    s.track("/m/a.flac", "A", "X", "", 3, 0, 0, 0, 0);
    s.track("/m/e.flac", "E", "Y", "", 1, 0, 0, 0, 0);
    const ReportData r = s.build();
    ASSERT_TRUE(r.sound_dna);
    EXPECT_EQ(r.sound_dna->sample_count, 2u);
    EXPECT_EQ(r.sound_dna->unanalyzed_count, 1u);
    EXPECT_DOUBLE_EQ(*r.sound_dna->avg_bpm, (100.0 * 2 + 130.0) / 3);
    ASSERT_EQ(r.similarity_clusters.size(), 2u);
    for (const auto& c : r.similarity_clusters) {
        EXPECT_EQ(c.track_count, 1u);
        EXPECT_EQ(c.example_artists, c.bpm_bucket == "100–119" ? std::vector<std::string>{"X"}
                                                                : std::vector<std::string>{});
    }
    EXPECT_EQ(dump(json(*sections::sound_dna(*s.db))), dump(json(*r.sound_dna)));
    EXPECT_EQ(dump(json(sections::clusters(*s.db))), dump(json(r.similarity_clusters)));

    // A play count that is no integer leaves the sound DNA out; an artist that is no text
    // leaves its row out of the clusters. Neither track row reads for the report's list.
    exec(*s.db, "UPDATE track_stats SET play_count = 2.5 WHERE path = '/m/a.flac'");
    exec(*s.db, "INSERT INTO track_stats (path, artist) VALUES ('/m/b.flac', X'00')");
    const ReportData odd = s.build();
    EXPECT_EQ(odd.meta.library_size, 0u);
    EXPECT_FALSE(odd.sound_dna);
    EXPECT_EQ(dump(json(odd.similarity_clusters)),
              R"([{"bpm_bucket":"100–119","key_bucket":"G","track_count":1,"example_artists":["X"]}])");
}

// Copies of one recording (a file kept in two folders, a phone's copy of a file here) share
// its counters: the report's sound DNA takes the recording once, at its plays' weight, and
// counts as still to analyse only songs none of whose copies is analysed, as the profile
// does; its tempo chart and clusters count the song once too. Songs that only end in the
// same digital silence share a hash and stay apart.
TEST(ReportSoundChartsTest, SoundDnaTakesEachRecordingOnceAsTheProfileDoes) {
    Store s;
    const auto hashed = [&](const std::string& path, int plays, const std::string& hash) {
        s.track(path, path, "X", "", plays, 0, 0, 0, 0);
        exec(*s.db, "UPDATE track_stats SET audio_hash = " + q(hash) + " WHERE path = " + q(path));
    };
    const std::string c_major = "[1,0,0,0,0,0,0,0,0,0,0,0]";
    for (const char* path : {"/m/song.mp3", "/comp/song.mp3", "peer://phone/%2Fm%2Fsong.mp3"})
        hashed(path, 3, "abcdef0123456789_5000");  // weight 2
    s.features_row("/m/song.mp3", 120, 0.3, 2000, 0.2, c_major);
    s.features_row("/comp/song.mp3", 120, 0.3, 2000, 0.2, c_major);
    s.track("/m/still.mp3", "Still", "Y", "", 0, 0, 0, 0, 0);  // weight 1
    s.features_row("/m/still.mp3", 90, 0.6, 500, 0.5, "[0,0,1,0,0,0,0,0,0,0,0,0]");
    for (const char* path : {"peer://phone/%2Fm%2Fnew.mp3", "/m/new.mp3"}) hashed(path, 1, "0123456789abcdef_4000");
    const std::string silence = mavelin::test::silence_audio_hash(s.dir.path());
    ASSERT_TRUE(stats::audio_hash_of_uniform_block(silence));
    hashed("/m/quiet-a.wav", 0, silence);
    hashed("/m/quiet-b.wav", 0, silence);
    s.features_row("/m/quiet-a.wav", 60, 0.0, 0, 0.0, "[]");

    const ReportData r = s.build();
    ASSERT_TRUE(r.sound_dna);
    EXPECT_EQ(r.sound_dna->sample_count, 3u);
    EXPECT_EQ(r.sound_dna->unanalyzed_count, 2u);  // the new song and the second quiet one
    // Weights 2, 1 and 1: (240 + 90 + 60) / 4.
    ASSERT_TRUE(r.sound_dna->avg_bpm);
    EXPECT_DOUBLE_EQ(*r.sound_dna->avg_bpm, 97.5);
    ASSERT_EQ(r.sound_dna->chroma_distribution.size(), 12u);
    EXPECT_DOUBLE_EQ(r.sound_dna->chroma_distribution[0], 2.0 / 3);
    EXPECT_EQ(dump(json(*sections::sound_dna(*s.db))), dump(json(*r.sound_dna)));
    EXPECT_EQ(dump(json(profile::sound_dna(*s.db))), dump(json(*r.sound_dna)));

    // The tempo chart, the scatter and the clusters count the song as the one track the
    // samples say.
    std::vector<double> scattered;
    for (const auto& p : r.energy_brightness_scatter) scattered.push_back(p.bpm);
    std::sort(scattered.begin(), scattered.end());
    EXPECT_EQ(scattered, (std::vector<double>{60, 90, 120}));
    const auto tracks_at = [&](std::string_view label) {
        for (const auto& b : r.bpm_histogram)
            if (b.range_label == label) return b.count;
        return 0u;
    };
    EXPECT_EQ(tracks_at("120–129"), 1u);
    EXPECT_EQ(tracks_at("90–99"), 1u);
    EXPECT_EQ(tracks_at("60–69"), 1u);
    EXPECT_EQ(dump(json(r.similarity_clusters)),
              R"([{"bpm_bucket":"120–139","key_bucket":"C","track_count":1,"example_artists":["X"]},)"
              R"({"bpm_bucket":"80–99","key_bucket":"D","track_count":1,"example_artists":["Y"]}])");
}

TEST(ReportSoundChartsTest, MoodShares) {
    Store s;
    for (int i = 0; i < 3; ++i) s.features_row(fmt::format("/m/e{}.flac", i), 100, 0, 0, 0, "[]", "energetic");
    s.features_row("/m/c.flac", 100, 0, 0, 0, "[]", "calm");
    EXPECT_EQ(dump(json(sections::mood(*s.db))),
              R"([{"label":"energetic","count":3,"share":0.75},{"label":"calm","count":1,"share":0.25}])");

    // A calm song analysed in two folders is one calm track; another's phone copy, never
    // analysed, adds none.
    for (const char* path : {"/m/c2.flac", "/best of/c2.flac"}) {
        s.features_row(path, 100, 0, 0, 0, "[]", "calm");
        s.track(path, "C2", "X", "", 2, 0, 0, 0, 0);
    }
    s.track("/m/e0.flac", "E0", "X", "", 1, 0, 0, 0, 0);
    s.track("peer://phone/%2Fm%2Fe0.flac", "E0", "X", "", 1, 0, 0, 0, 0);
    exec(*s.db, "UPDATE track_stats SET audio_hash = 'c2' WHERE title = 'C2';"
                "UPDATE track_stats SET audio_hash = 'e0' WHERE title = 'E0'");
    EXPECT_EQ(dump(json(sections::mood(*s.db))),
              R"([{"label":"energetic","count":3,"share":0.6},{"label":"calm","count":2,"share":0.4}])");
}

TEST(ReportHighlightsTest, MusicTwinPicksTheClosestFirstDeliveredTrack) {
    SoundDna avg;
    avg.avg_bpm = 120;
    avg.avg_energy = 0.2;
    avg.avg_brightness_hz = 2000;
    EXPECT_NEAR(sections::twin_distance(125, 0.2, 2000, avg), 0.1, 1e-12);
    EXPECT_NEAR(sections::twin_distance(120, 0.24, 2000, avg), 0.1, 1e-12);

    Store s;
    s.features_row("/m/far.flac", 60, 0.9, 100, 0, "[]");
    s.features_row("/m/near.flac", 121, 0.2, 2000, 0, "[]");
    s.features_row("/m/alone.flac", 120, 0.2, 2000, 0, "[]");  // closest, but without statistics
    s.track("/m/near.flac", "N", "X", "", 4, 3, 0, 100, 200);
    EXPECT_FALSE(sections::music_twin(*s.db, avg, {}));
    exec(*s.db, "DELETE FROM track_features WHERE path = '/m/alone.flac'");
    const auto twin = sections::music_twin(*s.db, avg, {});
    ASSERT_TRUE(twin);
    EXPECT_EQ(twin->path, "/m/near.flac");
    EXPECT_DOUBLE_EQ(*twin->completion_rate, 0.75);
    SoundDna no_energy = avg;
    no_energy.avg_energy.reset();
    EXPECT_FALSE(sections::music_twin(*s.db, no_energy, {}));
}

TEST(ReportHighlightsTest, SeasonCompareThreshold) {
    struct Case {
        double summer_s, winter_s;
        bool present;
    };
    for (const Case& c : {Case{1080, 360, false}, Case{1080, 720, true}, Case{1800, 0, true}}) {
        Store s;
        s.track("/m/s.flac", "S", "Sommer", "", 1, 0, 0, 0, 0);
        s.track("/m/w.flac", "W", "Winter", "", 1, 0, 0, 0, 0);
        s.session("/m/s.flac", "2024-07-10T12:00:00+00:00", std::to_string(c.summer_s));
        if (c.winter_s > 0) s.session("/m/w.flac", "2024-01-10T12:00:00+00:00", std::to_string(c.winter_s));
        s.session("/m/w.flac", "2024-04-10T12:00:00+00:00", "99999");  // spring counts for neither
        const auto r = sections::season_compare(*s.db);
        ASSERT_EQ(bool(r), c.present) << c.summer_s << " " << c.winter_s;
        if (!r) continue;
        EXPECT_DOUBLE_EQ(r->summer_hours, c.summer_s / 3600);
        EXPECT_DOUBLE_EQ(r->winter_hours, c.winter_s / 3600);
        EXPECT_EQ(r->summer_top_artist, "Sommer");
        EXPECT_EQ(r->winter_top_artist, c.winter_s > 0 ? std::optional<std::string>("Winter") : std::nullopt);
        EXPECT_FALSE(r->summer_avg_bpm);
    }
}

// The one pass over the sessions against the two statements it stands for, run as written:
// sums that depend on the order of their additions, integer, text and NULL durations, plays
// of tracks with no row, no artist or an empty one, start times in odd forms, and spring,
// all with the store's query indexes and without them, in one batch or in many, with the
// artists read by the section or taken from the track rows, on one connection or three.
TEST(ReportHighlightsTest, SeasonCompareEqualsTheSeasonStatements) {
    for (bool indexes : {true, false}) {
        Store s(indexes);
        s.track("/m/a.flac", "A", "Ann", "", 1, 0, 0, 0, 0);
        s.track("/m/b.flac", "B", "Bob", "", 1, 0, 0, 0, 0);
        s.track("/m/c.flac", "C", "", "", 1, 0, 0, 0, 0);
        exec(*s.db, "INSERT INTO track_stats (path, artist) VALUES ('/m/e.flac', '')");
        // Sessions of a path with no track row (as older stores hold them).
        exec(*s.db, "PRAGMA foreign_keys = OFF");
        const char* durations[] = {"0.1", "1e8", "0.7", "1e-9", "0.3", "181", "NULL", "'12.5'", "2e-7", "3.3", "'abc'"};
        const char* paths[] = {"/m/a.flac", "/m/b.flac", "/m/c.flac", "/m/e.flac", "/m/none.flac"};
        const char* months[] = {"06", "07", "08", "12", "01", "02", "04"};
        for (int i = 0; i < 70; ++i)
            s.session(paths[(i * 3 + i / 7) % 5], fmt::format("2024-{}-1{}T12:00:00+00:00", months[i % 7], i % 10),
                      durations[(i * 7) % 11]);
        // Start times the month is read from as SQLite reads it: a one-digit month ("7-"
        // casts to 7), a leading blank, a character of two bytes before the month, a number
        // and a blob.
        for (const char* odd : {"'2024-7-01T00:00:00+00:00'", "' 2024-07-01'", "'ä024-12-01'", "20240701",
                                "X'323032342D30372D3031'"})
            exec(*s.db, fmt::format("INSERT INTO play_sessions (path, started_at, played_duration) VALUES "
                                    "('/m/a.flac', {}, 0.25)",
                                    odd));
        // Bob leads the summer, Ann the winter, by a clear margin.
        for (int i = 0; i < 3; ++i) s.session("/m/b.flac", "2023-07-01T00:00:00+00:00", "1.1");
        for (int i = 0; i < 6; ++i) s.session("/m/a.flac", "2023-01-01T00:00:00+00:00", "2.2");
        // Row ids far apart, in the order written: the sessions lie in many windows of ids,
        // which the connections side by side read out of order.
        exec(*s.db, "UPDATE play_sessions SET id = id * 20011");

        const auto statement = [&](std::string_view months_list) {
            return s.db->locked([&](stats::Connection& c) {
                auto st = c.prepare(sections::season_sql(months_list));
                EXPECT_TRUE(st.step());
                return std::pair(st.f64(0) / 3600.0, st.opt_text(1));
            });
        };
        const auto [summer_hours, summer_artist] = statement("6,7,8");
        const auto [winter_hours, winter_artist] = statement("12,1,2");
        const auto rows = stats::all_tracks_by_play_count(*s.db);
        auto readers = open_snapshot_readers(*s.db, 3);
        ASSERT_EQ(readers.size(), 3u);
        // Batch 0 stands for the three connections side by side (sums, then two halves).
        for (const auto* tracks : {static_cast<const std::vector<stats::TrackStatsRow>*>(nullptr), &rows}) {
            for (const std::int64_t batch :
                 {stats::kSessionsPerBatch, std::int64_t{7}, std::int64_t{1}, std::int64_t{0}}) {
                const auto where = ::testing::Message() << indexes << " " << bool(tracks) << " " << batch;
                const auto r = batch == 0 ? sections::season_compare(readers[0], readers[1], readers[2])
                                          : sections::season_compare(*s.db, tracks, batch);
                ASSERT_TRUE(r) << where;
                // Bit for bit: the sums add in the statements' own order.
                EXPECT_EQ(r->summer_hours, summer_hours) << where;
                EXPECT_EQ(r->winter_hours, winter_hours) << where;
                EXPECT_EQ(r->summer_top_artist, summer_artist) << where;
                EXPECT_EQ(r->winter_top_artist, winter_artist) << where;
                EXPECT_EQ(r->summer_top_artist, "Bob") << where;
                EXPECT_EQ(r->winter_top_artist, "Ann") << where;
            }
        }
    }
}

// The empty text is a path like any other: its track row's artist counts.
TEST(ReportHighlightsTest, SeasonCompareCountsTheEmptyPath) {
    Store s;
    s.track("", "E", "Leer", "", 1, 0, 0, 0, 0);
    s.track("/m/a.flac", "A", "Ann", "", 1, 0, 0, 0, 0);
    for (int i = 0; i < 2; ++i) s.session("", "2024-07-01T00:00:00+00:00", "1000");
    s.session("/m/a.flac", "2024-07-02T00:00:00+00:00", "1000");
    const auto r = sections::season_compare(*s.db);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->summer_top_artist, "Leer");
    auto readers = open_snapshot_readers(*s.db, 3);
    ASSERT_EQ(readers.size(), 3u);
    const auto side_by_side = sections::season_compare(readers[0], readers[1], readers[2]);
    ASSERT_TRUE(side_by_side);
    EXPECT_EQ(json(*side_by_side), json(*r));
}

// The longest play and the completed plays, window by window, against the statement they
// stand for: a text duration is the largest value there and does not read as a number.
TEST(ReportTotalsTest, SessionTotalsEqualTheStatementInEveryBatching) {
    struct Case {
        std::vector<std::string> durations;
        double longest;
    };
    const std::vector<Case> cases{
        {{"10", "NULL", "2.5", "300", "299.75"}, 300},
        {{"NULL", "NULL"}, 0},
        {{"5", "'long'", "900"}, 0},
        {{"-3", "-1.5"}, -1.5},
    };
    // With the store's query indexes the two come from them; without, from the passes.
    for (const bool indexed : {true, false}) {
        for (const auto& c : cases) {
            Store s(indexed);
            exec(*s.db, "PRAGMA foreign_keys = OFF");
            std::int64_t id = 1;
            for (std::size_t i = 0; i < c.durations.size(); ++i) {
                exec(*s.db, fmt::format("INSERT INTO play_sessions (id, path, started_at, played_duration, was_completed) "
                                        "VALUES ({}, '/m/a.flac', '2024-01-0{}T00:00:00+00:00', {}, {})",
                                        id, i + 1, c.durations[i], i % 2));
                id = id * 1000 + 7;  // sparse ids, far apart
            }
            const auto expected = s.db->locked([](stats::Connection& conn) {
                auto st = conn.prepare(
                    "SELECT MAX(played_duration), COUNT(CASE WHEN was_completed = 1 THEN 1 END) FROM play_sessions");
                st.step();
                return st.i64(1);
            });
            for (const std::int64_t batch : {stats::kSessionsPerBatch, std::int64_t{1}, std::int64_t{2}}) {
                const auto t = stats::play_totals(*s.db, batch);
                EXPECT_EQ(t.longest_seconds, c.longest) << c.durations.front() << " " << batch << " " << indexed;
                EXPECT_EQ(t.completed, expected) << batch << " " << indexed;
                EXPECT_EQ(t.first_play, "2024-01-01T00:00:00+00:00");
            }
        }
    }
    Store empty;
    const auto t = stats::play_totals(*empty.db, 1);
    EXPECT_EQ(t.longest_seconds, 0.0);
    EXPECT_EQ(t.completed, 0);
    EXPECT_FALSE(t.first_play);
}

// A play recorded while the clock stood at 1970 (a board without a clock before its first
// time sync) is no first play: "since your first track" would read some 20,000 days.
TEST(ReportTotalsTest, TheFirstPlayIsNoneDatedBefore2000) {
    struct Case {
        std::vector<std::string> starts;
        std::optional<std::string> first;
    };
    const std::vector<Case> cases{
        {{"2024-05-01T08:00:00+00:00", "1970-01-01T00:00:05+00:00", "2024-03-05T10:00:00+02:00",
          "1999-12-31T23:59:59Z"},
         "2024-03-05T10:00:00+02:00"},
        {{"1970-01-01T00:00:05+00:00"}, std::nullopt},
        {{"1970-01-01T00:00:05+00:00", "2000-01-01T00:00:00Z"}, "2000-01-01T00:00:00Z"},
    };
    for (const bool indexed : {true, false})
        for (const auto& c : cases) {
            Store s(indexed);
            exec(*s.db, "PRAGMA foreign_keys = OFF");
            for (const auto& at : c.starts)
                exec(*s.db, fmt::format("INSERT INTO play_sessions (path, started_at, played_duration) "
                                        "VALUES ('/m/a.flac', '{}', 100)",
                                        at));
            EXPECT_EQ(stats::play_totals(*s.db).first_play, c.first) << c.starts.front() << " " << indexed;
        }
}

TEST(ReportTotalsTest, IdWindowsCoverTheRangeOnceInOrder) {
    constexpr auto lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t first, last, per_batch;
        std::size_t windows;
    };
    for (const Case& c : {Case{1, 10, 3, 4}, Case{1, 9, 3, 3}, Case{5, 5, 50, 1}, Case{1, 100, 0, 50},
                          Case{0, 6399, 1, 64}, Case{lo, hi, 50000, 64}, Case{hi - 2, hi, 1, 3}, Case{4, 3, 1, 0}}) {
        std::vector<std::pair<std::int64_t, std::int64_t>> seen;
        stats::for_each_id_window(c.first, c.last, c.per_batch, [&](std::int64_t a, std::int64_t b) {
            seen.emplace_back(a, b);
            return true;
        });
        const auto where = ::testing::Message() << c.first << ".." << c.last << " by " << c.per_batch;
        ASSERT_EQ(seen.size(), c.windows) << where;
        if (seen.empty()) continue;
        EXPECT_EQ(seen.front().first, c.first) << where;
        EXPECT_EQ(seen.back().second, c.last) << where;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_LE(seen[i].first, seen[i].second) << where;
            if (i > 0) {
                EXPECT_EQ(seen[i].first, seen[i - 1].second + 1) << where;
            }
        }
    }
    // Stopping early ends the walk.
    int calls = 0;
    stats::for_each_id_window(1, 100, 10, [&](std::int64_t, std::int64_t) { return ++calls < 2; });
    EXPECT_EQ(calls, 2);
}

// Equal play counts: the first artist in byte order, as the statement answers on the
// store with its query indexes.
TEST(ReportHighlightsTest, SeasonCompareTieGoesToTheFirstArtistInByteOrder) {
    Store s;
    s.track("/m/z.flac", "Z", "Zed", "", 1, 0, 0, 0, 0);
    s.track("/m/a.flac", "A", "abe", "", 1, 0, 0, 0, 0);
    s.track("/m/b.flac", "B", "Abe", "", 1, 0, 0, 0, 0);
    for (const char* p : {"/m/z.flac", "/m/a.flac", "/m/b.flac"})
        for (int i = 0; i < 2; ++i) s.session(p, "2024-07-01T00:00:00+00:00", "1000");
    const auto r = sections::season_compare(*s.db);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->summer_top_artist, "Abe");
    const auto statement = s.db->locked([](stats::Connection& c) {
        auto st = c.prepare(sections::season_sql("6,7,8"));
        st.step();
        return st.opt_text(1);
    });
    EXPECT_EQ(statement, "Abe");
    EXPECT_FALSE(r->winter_top_artist);
}

TEST(ReportNarrativeTest, RoundingAndConditions) {
    ReportPersona persona = sections::persona_row(ml::ListenerPersona::NightOwl);
    persona.peak_hour = 23;
    persona.peak_weekday = 4;
    StreakSummary streak{0, 4, 9};
    std::vector<MonthlyTotal> months{{"2024-03", 10, 60, 0, 0}, {"2024-02", 12, 90.4, 0, 0}, {"2024-01", 12, 30.5, 0, 0}};
    auto sentences = [&](double hours, std::optional<std::uint32_t> days, std::uint64_t plays = 40) {
        ReportGlobal g;
        g.total_hours = hours;
        g.total_plays = plays;
        g.days_since_first_play = days;
        return sections::narrative({g, persona, {}, months, streak, std::nullopt});
    };
    auto n = sentences(100, 31);
    ASSERT_EQ(n.size(), 5u);
    EXPECT_EQ(n[0], "Du hast insgesamt 100 Stunden Musik gehört — das sind 4.2 Tage reiner Hörzeit.");
    EXPECT_EQ(n[1], "Seit deinem ersten Track ist 31 Tage her — im Schnitt 3.2 Stunden pro Tag.");
    EXPECT_EQ(n[2], "Als Nachteule hörst du am liebsten gegen 23 Uhr und am häufigsten freitags.");
    EXPECT_EQ(n[3], "Dein Musik-Monat: 2024-01 mit 12 Plays und 30 Minuten.");  // the older tie; 30.5 to even
    EXPECT_EQ(n[4], "Deine längste Hör-Streak: 4 Tage am Stück. Aktuell: 0 Tage.");
    EXPECT_EQ(sentences(62, 31)[1], "Seit deinem ersten Track ist 31 Tage her — im Schnitt 2.0 Stunden pro Tag.");
    // 1.2 / 24 lies just below 0.05 as a double, so it rounds down.
    EXPECT_EQ(sentences(1.2, 30)[0], "Du hast insgesamt 1 Stunde Musik gehört — das sind 0.0 Tage reiner Hörzeit.");
    EXPECT_EQ(sentences(2.5 * 24, 30)[0], "Du hast insgesamt 60 Stunden Musik gehört — das sind 2.5 Tage reiner Hörzeit.");
    EXPECT_EQ(sentences(1.0, std::nullopt).size(), 3u);
    streak.longest = 3;
    EXPECT_EQ(sentences(1.0, std::nullopt).size(), 2u);
    EXPECT_EQ(sections::persona_row(ml::ListenerPersona::EarlyBird).icon, "\u2600\uFE0F");
}

TEST(ReportNarrativeTest, ACountOfOneTakesTheSingular) {
    // A short history: the favourite artist heard once in one track, a month of one play
    // and one minute, listened today but not yesterday.
    const ReportPersona persona = sections::persona_row(ml::ListenerPersona::NightOwl);
    const std::vector<ReportArtist> artists{{"Björk", 1, 1, 60.0}};
    const std::vector<MonthlyTotal> months{{"2024-03", 1, 1.4, 1, 0}};
    const StreakSummary streak{1, 4, 5};
    ReportGlobal g;
    g.total_plays = 1;
    const auto story = [&](double hours) {
        g.total_hours = hours;
        return sections::narrative({g, persona, artists, months, streak, std::nullopt});
    };
    const auto n = story(1.4);
    ASSERT_EQ(n.size(), 5u);
    EXPECT_EQ(n[0], "Du hast insgesamt 1 Stunde Musik gehört — das sind 0.1 Tage reiner Hörzeit.");
    EXPECT_EQ(n[2], "Dein Lieblings-Artist ist Björk mit 1 Play über 1 Track.");
    EXPECT_EQ(n[3], "Dein Musik-Monat: 2024-03 mit 1 Play und 1 Minute.");
    EXPECT_EQ(n[4], "Deine längste Hör-Streak: 4 Tage am Stück. Aktuell: 1 Tag.");
    // What is shown as another number keeps the plural.
    EXPECT_EQ(story(1.6)[0], "Du hast insgesamt 2 Stunden Musik gehört — das sind 0.1 Tage reiner Hörzeit.");
}

TEST(ReportNarrativeTest, TheHabitSentenceNeedsPlaysAndATypeToName) {
    ReportPersona persona = sections::persona_row(ml::ListenerPersona::Unknown);
    persona.peak_hour = 21;
    persona.peak_weekday = 2;
    ReportGlobal g;
    StreakSummary streak{0, 0, 0};
    const std::vector<MonthlyTotal> months;
    const auto sentences = [&](std::uint64_t plays) {
        g.total_plays = plays;
        return sections::narrative({g, persona, {}, months, streak, std::nullopt});
    };
    EXPECT_EQ(sentences(12), std::vector<std::string>{"Du hörst am liebsten gegen 21 Uhr und am häufigsten mittwochs."});
    EXPECT_TRUE(sentences(0).empty());
}

}  // namespace
}  // namespace mavelin::report
