/*
 * Builds three fixed report records. The full and the single-play record both start from the empty
 * one and overwrite it section by section, so a value set there stays wherever they don't replace
 * it. The values come from literals and loop indices, not from a clock or a random source. Later
 * lines change single entries of lists filled earlier, so those lines must stay below the loops.
 * Many rows are brace-initialised by position and depend on the field order in report_data.hpp.
 */
#include "support/report_page_records.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/time.hpp"

namespace mavelin::test {

using namespace mavelin::report;

namespace {

// Indexed by the first three top tracks, so the i < 3 test in full_report_record() has to match
// the number of titles.
constexpr const char* kMarkupTitles[] = {"<script>alert(1)</script>", "</SCRIPT><b>x", "<!--<script>"};

// one unbroken name as long as file names get
std::string long_name() { return std::string("Ein_ausserordentlich_langer_Dateiname_") + std::string(142, 'x'); }

// The play count is 500 - i, so i must not exceed 500 or the unsigned cast wraps; the callers stay
// below 220. For i = 7 this gives artist 7, album 7, file number 08, 493 plays, rating 1, 187 s
// and a completion rate of 0.57. The title holds an ampersand, quotes and an apostrophe, which
// HTML may need escaped.
ReportTrack track(int i) {
    ReportTrack t;
    t.path = fmt::format("/music/artist {}/album {}/{:02} track.flac", i % 40, i % 90, i % 14 + 1);
    t.title = fmt::format("Track {} & \"Friends\" it's", i);
    t.artist = fmt::format("Artist {}", i % 40);
    t.album = fmt::format("Album {}", i % 90);
    t.play_count = static_cast<std::uint32_t>(500 - i);
    t.rating = static_cast<std::uint8_t>(i % 6);
    t.duration = 180.0 + i;
    t.completion_rate = 0.5 + (i % 50) / 100.0;
    t.total_play_time = 1000.0 * (500 - i);
    return t;
}

}  // namespace

ReportData empty_report_record() {
    ReportData data;
    data.generated_at = "2024-03-01T19:05:09.5+00:00";
    data.bpm_histogram = bpm_buckets(BpmCounts{});
    // What the predictor makes of a store without plays: the last hour and weekday of counts
    // that are all 0.
    data.persona.peak_hour = 23;
    data.persona.peak_weekday = 6;
    return data;
}

ReportData full_report_record() {
    ReportData data = empty_report_record();
    data.meta.library_size = 100000;
    data.meta.features_analyzed = 81234;
    data.persona = {"EarlyBird", "Frühaufsteher", "Du hörst am liebsten morgens", "\U0001F305", 72.5, 7, 2, 4.25};
    // The longest play and the biggest day just short of whole hours: shown as 2h 0m and 9h 0m.
    data.global = {2875.5, 1000000, 95000, 100000, 4200, 9100, "2019-05-04T08:00:00+00:00", 1762, 640000, 119.7};

    SoundDna dna;
    dna.sample_count = 81234;
    // 81234 analysed and 18766 unanalysed tracks add up to the library size of 100000.
    dna.unanalyzed_count = 18766;
    dna.avg_bpm = 118.4;
    dna.avg_energy = 0.19;
    dna.avg_brightness_hz = 2210.0;
    dna.avg_flatness = 0.12;
    // 5 and 12 share no factor, so i * 5 % 12 takes each value from 0 to 11 once: twelve different
    // bars from 0.04 to 0.15, in scattered order.
    for (int i = 0; i < 12; ++i) dna.chroma_distribution.push_back(0.04 + 0.01 * ((i * 5) % 12));
    // Counted in semitones from C as 0, 9 is A.
    dna.dominant_key_index = 9;
    dna.dominant_key_name = "A";
    data.sound_dna = dna;

    for (int i = 0; i < 50; ++i) {
        data.top_artists.push_back({fmt::format("Artist {}", i), static_cast<std::uint32_t>(9000 - i * 100),
                                    static_cast<std::uint32_t>(40 + i), 36000.0 - i});
        // Albums 0, 3, 6 and so on have no artist.
        data.top_albums.push_back({fmt::format("Album {}", i), i % 3 ? std::optional<std::string>(fmt::format("Artist {}", i)) : std::nullopt,
                                   static_cast<std::uint32_t>(4000 - i * 10), 12, 9000.0 - i});
        ReportTrack t = track(i);
        if (i < 3) t.title = kMarkupTitles[i];
        // The commas make the three resets one statement under the if.
        if (i == 3) t.title.reset(), t.artist.reset(), t.album.reset();
        if (i == 4) t.title = long_name();
        // a right-to-left artist beside a title of digits, which take the artist's direction
        if (i == 5) t.artist = "להקה", t.title = "1999";
        data.top_tracks.push_back(t);
    }

    const auto today = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1};
    for (int d = 364; d >= 0; --d) {
        // Minutes range from 20 to 259. The oldest day, d = 364, gives 13468 % 240 = 28, so 48
        // minutes and 12 plays.
        const double minutes = 20.0 + (d * 37) % 240;
        data.timeline_365.push_back({date_text(today - std::chrono::days(d)), minutes, static_cast<std::uint32_t>(minutes / 4)});
    }
    // Only the date comes from the timeline: entry 100 is 264 days before the last one. The 539.6
    // minutes lie above the timeline's highest possible 259.
    data.biggest_day = TimelineDay{data.timeline_365[100].date, 539.6, 130};
    for (int w = 0; w < 7; ++w)
        for (int h = 0; h < 24; ++h) data.heatmap_hour_weekday[w][h] = static_cast<std::uint32_t>((w * 24 + h) * 13 % 500);

    // % binds before +, so the counts stay between 1000 and 1499 and are not sorted: i = 13 gives
    // 1481, i = 14 gives 1018.
    for (int i = 0; i < 30; ++i)
        data.genre_breakdown.push_back({fmt::format("Genre <{}>", i), static_cast<std::uint32_t>(1000 + i * 37 % 500), 900.0 + i});
    DecadeTotals decades;
    // Each decade has year - 1900 plays of 240 s: 1950 gets 50 plays and 12000 s.
    for (int y = 1950; y <= 2020; y += 10) decades[decade_label(y)] = {static_cast<std::uint32_t>(y - 1900), (y - 1900) * 240.0};
    data.decade_breakdown = decade_shares(decades);
    // As the store lists them: newest month first, and none for July, when nothing played.
    for (int m = 12; m >= 1; --m) {
        // Both lists skip the same month and end up with 11 entries.
        if (m == 7) continue;
        const std::string label = fmt::format("2023-{:02}", m);
        data.monthly_totals.push_back({label, static_cast<std::uint32_t>(8000 + m * 90), 30000.0 + m, static_cast<std::uint32_t>(2000 + m), 0});
        data.discovery_curve.push_back({label, 0, static_cast<std::uint32_t>(100 + m * 7)});
    }
    for (int i = 0; i < 10; ++i) {
        data.completion_ranking_top.push_back({fmt::format("Always {}", i), "Artist", 40, 0, 1.0 - i / 100.0});
        data.completion_ranking_bottom.push_back({fmt::format("Skipped {}", i), std::nullopt, 30, 25, 0.1 + i / 100.0});
    }
    // The offsets 100 and 200 keep these tracks apart from the top tracks, which use 0 to 49.
    for (int i = 0; i < 20; ++i) {
        data.hidden_gems.push_back(track(100 + i));
        data.unloved.push_back(track(200 + i));
        data.recommendations.push_back({fmt::format("Empfehlung {}", i), fmt::format("Artist {}", i), 0.95 - i / 50.0,
                                        "Passt zu deinem Sound <3"});
    }
    data.unloved[0].completion_rate.reset();
    // rates whose whole percent alone would read as every play and as none
    data.completion_ranking_top[1].completion_rate = 0.996;
    // Both replaced rates keep their list sorted: 0.996 lies between 1.0 and 0.98, and 0.003 below
    // 0.11.
    data.completion_ranking_bottom[0].completion_rate = 0.003;
    // Times run from 18:59 back to 18:10, newest first. The two flags cycle in threes: the first
    // set, the second set, neither.
    for (int i = 0; i < 50; ++i)
        data.last_plays.push_back({fmt::format("Zuletzt {}", i), "Artist", fmt::format("2024-03-01T18:{:02}:00+00:00", 59 - i % 60),
                                   i % 3 == 0, i % 3 == 1});
    BpmCounts counts{};
    // A hill over the 20 buckets: 0 at i = 0, 3000 at i = 10, 570 at i = 19. The arithmetic is
    // unsigned, so an index above 20 would wrap.
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = static_cast<std::uint32_t>(i * (20 - i) * 30);
    data.bpm_histogram = bpm_buckets(counts);
    // The first value repeats after 120 points and the second after 20, but i * 53 % 3000 does not
    // repeat within 300, so no two points coincide.
    for (int i = 0; i < 300; ++i)
        data.energy_brightness_scatter.push_back({70.0 + (i * 7) % 120, 0.1 + (i % 20) / 100.0, 800.0 + (i * 53) % 3000,
                                                  fmt::format("Punkt {}", i), "Artist", static_cast<std::uint32_t>(i % 40)});
    // The three counts add up to the 1000000 in data.global.
    data.quality_breakdown = {{"Lossless", 600000}, {"320 kbps", 300000}, {"< 192 kbps", 100000}};
    data.streaks = {12, 45, 1500};
    // long_name() is 38 + 142 = 180 characters without a space, so it offers no ordinary place to
    // break a line.
    data.recommendations[1].artist = long_name();
    data.musik_zwilling = track(7);
    data.musik_zwilling->title = long_name();
    // 2.876 is the 2875.5 hours of data.global rounded, with the German thousands separator.
    data.narrative = {"Du hast 2.876 Stunden Musik gehört.", "Dein Lieblings-Artist ist <b>Artist 0</b>."};
    data.season_compare = SeasonCompare{820.0, 640.0, std::nullopt, std::nullopt, "Artist 1", long_name()};
    for (int i = 0; i < 12; ++i)
        data.similarity_clusters.push_back({fmt::format("{}–{}", 80 + i * 10, 89 + i * 10), "A-Moll", static_cast<std::uint32_t>(40 + i),
                                            {"Artist 1", "Artist 2", i == 11 ? long_name() : "Artist 3"}});
    const char* moods[] = {"energetic", "happy", "tense", "aggressive", "melancholic", "calm", "neutral", "dreamy"};
    // Eight shares of 0.125 add up to exactly 1.
    for (int i = 0; i < 8; ++i) data.mood_distribution.push_back({moods[i], static_cast<std::uint32_t>(9000 - i * 1000), 0.125});
    return data;
}

ReportData single_play_report_record() {
    ReportData data = empty_report_record();
    data.meta.library_size = 1;
    data.meta.features_analyzed = 1;
    // The play lasted just short of an hour: shown as a whole hour everywhere.
    data.global = {59.76 / 60, 1, 1, 1, 1, 1, "2024-02-29T19:00:00+00:00", 1, 1, 59.76};
    SoundDna dna;
    dna.sample_count = 1;
    dna.avg_bpm = 120.0;
    dna.avg_energy = 0.2;
    dna.avg_brightness_hz = 2000.0;
    dna.avg_flatness = 0.1;
    // Twelve equal shares that add up to 1.
    dna.chroma_distribution.assign(12, 1.0 / 12);
    dna.dominant_key_index = 11;
    dna.dominant_key_name = "B";
    data.sound_dna = dna;
    data.top_artists = {{"Solo", 1, 1, 180.0}};
    data.top_albums = {{"Eins", "Solo", 1, 1, 180.0}};
    ReportTrack t;
    t.path = "/music/solo.flac";
    t.title = "Einzeln";
    t.artist = "Solo";
    t.album = "Eins";
    t.play_count = 1;
    t.rating = 5;
    t.duration = 180.0;
    t.total_play_time = 180.0;
    data.top_tracks = {t};
    data.hidden_gems = {t};
    const auto today = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1};
    for (int d = 364; d >= 0; --d) data.timeline_365.push_back({date_text(today - std::chrono::days(d)), 0.0, 0});
    // The list runs oldest first, so entry 363 is one day before the last: 29 February 2024, the
    // date of the first play above.
    data.timeline_365[363] = {date_text(today - std::chrono::days(1)), 59.76, 1};
    data.biggest_day = data.timeline_365[363];
    // That day was a Thursday, row 3 when Monday is 0, and the play is stamped 19:00.
    data.heatmap_hour_weekday[3][19] = 1;
    DecadeTotals decades;
    // 59.76 minutes as seconds, 3585.6.
    decades[decade_label(2020)] = {1, 59.76 * 60};
    data.decade_breakdown = decade_shares(decades);
    data.monthly_totals = {{"2024-02", 1, 59.76, 1, 1}};
    data.discovery_curve = {{"2024-02", 1, 1}};
    data.streaks = {1, 1, 1};
    return data;
}

}  // namespace mavelin::test
