#pragma once
// The sections of the report's aggregation, one function each, in the order the frame
// (aggregate.cpp) runs them. Each turns its expected failures (an SQL error, a poisoned
// lock, a row that does not read) into its default or partial result itself and throws
// only when it crashes, which the frame's guard catches. Functions that take the store
// lock it only for their own statements; none holds it while calling a named query of the
// store or the predictor.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "ml/prediction_stats.hpp"
#include "ml/predictor.hpp"
#include "report/report_data.hpp"
#include "stats/stats_database.hpp"
#include "stats/time_stats.hpp"
#include "stats/top_lists.hpp"

namespace mavelin::report::sections {

// f(Connection&) under the statistics lock; an expected failure (poisoned lock, SQL or row
// error) gives `fallback`.
template <class T, class F>
T read_locked(stats::StatsDatabase& db, T fallback, F&& f) {
    try {
        return db.locked(std::forward<F>(f));
    } catch (const Error&) {
        return fallback;
    }
}

// A named query of the store; its failure gives `fallback`.
template <class T, class F>
T or_default(T fallback, F&& query) {
    try {
        return std::forward<F>(query)();
    } catch (const Error&) {
        return fallback;
    }
}

inline constexpr std::array<std::string_view, 12> kKeyNames{"C",  "C#", "D",  "D#", "E",  "F",
                                                            "F#", "G",  "G#", "A",  "A#", "B"};

// The index of the largest of the 12 values, the last one among equals.
std::size_t dominant_index(const std::vector<double>& values) noexcept;

// Persona (section 3).
ReportPersona persona_row(ml::ListenerPersona p);
// The persona of the prediction, or nullopt when the prediction failed.
std::optional<ReportPersona> predicted_persona(ml::MusicPredictor& predictor);

// Totals and top lists (sections 4 to 7, 9 to 12).
struct SessionTotals {
    std::optional<std::string> first_play;
    double longest_seconds = 0.0;
    std::int64_t completed = 0;
};
SessionTotals session_totals(stats::StatsDatabase& db);
ReportGlobal report_global(const stats::GlobalStats& g, std::size_t artists, std::size_t albums,
                           const SessionTotals& s, Timestamp start);
std::vector<ReportArtist> top_artists(const std::vector<stats::ArtistStats>& all);
std::vector<ReportAlbum> top_albums(const std::vector<stats::AlbumStats>& all);
ReportTrack report_track(const stats::TrackStatsRow& row, std::optional<double> completion_rate);
// complete / plays, or nullopt for a track never played.
std::optional<double> completion_of(const stats::TrackStatsRow& row) noexcept;
std::vector<ReportTrack> top_tracks(const std::vector<stats::TrackStatsRow>& rows);

// Sound DNA (section 8): null when no track is analysed.
std::optional<SoundDna> sound_dna(stats::StatsDatabase& db);

// Timeline and heatmap (sections 13, 14). `now` gives the window's cutoff and today.
struct Timeline {
    std::vector<TimelineDay> days;
    std::optional<TimelineDay> biggest;
};
Timeline timeline(stats::StatsDatabase& db, Timestamp now);
HeatmapGrid heatmap(stats::StatsDatabase& db);

// Breakdowns (sections 15 to 17, 25).
std::vector<GenreShare> genre_breakdown(stats::StatsDatabase& db);
std::vector<DecadeShare> decade_breakdown(stats::StatsDatabase& db);
struct Monthly {
    std::vector<MonthlyTotal> totals;
    std::vector<DiscoveryMonth> discoveries;
};
Monthly monthly(stats::StatsDatabase& db);
std::vector<QualityShare> quality_breakdown(stats::StatsDatabase& db);

// Track rankings (sections 18 to 22).
struct Completion {
    std::vector<CompletionEntry> top;
    std::vector<CompletionEntry> bottom;
};
Completion completion(const std::vector<stats::TrackStatsRow>& top_rows);
// Both from every track row in the order of all_tracks_by_play_count.
std::vector<ReportTrack> hidden_gems(const std::vector<stats::TrackStatsRow>& rows_by_plays);
std::vector<ReportTrack> unloved(const std::vector<stats::TrackStatsRow>& rows_by_plays);
std::vector<LastPlay> last_plays(stats::StatsDatabase& db);
std::string_view reason_text(ml::PredictionReason r) noexcept;
std::vector<ReportRecommendation> recommendations(ml::MusicPredictor& predictor);

// Sound charts (sections 23, 24, 30, 31).
std::size_t bpm_bucket_index(double bpm) noexcept;
std::string_view tempo_band(double bpm) noexcept;
std::vector<BpmBucket> bpm_histogram(stats::StatsDatabase& db);
std::vector<ScatterPoint> scatter(stats::StatsDatabase& db);
std::vector<SimilarityCluster> clusters(stats::StatsDatabase& db);
std::vector<MoodShare> mood(stats::StatsDatabase& db);

// Streaks, music twin, seasons (sections 26, 27, 29).
StreakSummary streaks(stats::StatsDatabase& db);
double twin_distance(double bpm, double energy, double centroid, const SoundDna& avg) noexcept;
std::optional<ReportTrack> music_twin(stats::StatsDatabase& db, const std::optional<SoundDna>& dna,
                                      const std::vector<ReportTrack>& top);
// The statement of one season's hours and top artist, the months written into its text.
std::string season_sql(std::string_view months);
std::optional<SeasonCompare> season_compare(stats::StatsDatabase& db);

// Narrative (section 28): computes nothing from the store.
struct NarrativeInput {
    const ReportGlobal& global;
    const ReportPersona& persona;
    const std::vector<ReportArtist>& top_artists;
    const std::vector<MonthlyTotal>& monthly;
    const StreakSummary& streaks;
    const std::optional<SoundDna>& sound_dna;
};
std::vector<std::string> narrative(const NarrativeInput& in);

}  // namespace mavelin::report::sections
