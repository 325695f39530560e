#pragma once
// The listening report's content: one ReportData of 30 keys and its sub-records. Its JSON
// is the contract with the report page, which reads it back by key; the program never
// parses it back. Every record serialises compactly with its keys in declaration order,
// absent values as null, arrays always present, integral doubles keeping their ".0" and
// non-finite numbers (NaN, infinities) as null, inside arrays too.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace mavelin::report {

// The product name and the program's version as the report shows them.
inline constexpr std::string_view kAppName = "Mavelin";
inline constexpr std::string_view kAppVersion = MAVELIN_VERSION;

struct ReportMeta {
    std::string app_name = std::string(kAppName);
    std::string app_version = std::string(kAppVersion);
    std::uint32_t library_size = 0;
    std::uint32_t features_analyzed = 0;
};
MAVELIN_RECORD(ReportMeta, app_name, app_version, library_size, features_analyzed)

struct ReportPersona {
    std::string key = "Unknown";
    std::string name = "Noch unbekannt";
    std::string description = "Hör mehr Musik, damit wir dich kennenlernen";
    std::string icon = "\u2753";
    double confidence = 0.0;
    std::uint8_t peak_hour = 0;
    std::uint8_t peak_weekday = 0;
    double avg_session_minutes = 0.0;
};
MAVELIN_RECORD(ReportPersona, key, name, description, icon, confidence, peak_hour, peak_weekday, avg_session_minutes)

struct ReportGlobal {
    double total_hours = 0.0;
    std::uint64_t total_plays = 0;
    std::uint32_t unique_tracks_played = 0;
    std::uint32_t tracks_in_library = 0;
    std::uint32_t unique_artists = 0;
    std::uint32_t unique_albums = 0;
    std::optional<std::string> first_play_date;
    std::optional<std::uint32_t> days_since_first_play;
    std::int64_t completed_tracks = 0;
    double longest_session_minutes = 0.0;
};
MAVELIN_RECORD(ReportGlobal, total_hours, total_plays, unique_tracks_played, tracks_in_library, unique_artists,
               unique_albums, first_play_date, days_since_first_play, completed_tracks, longest_session_minutes)

// The averaged audio features (the same shape as the listening profile's).
struct SoundDna {
    std::uint32_t sample_count = 0;
    std::uint32_t unanalyzed_count = 0;
    std::optional<double> avg_bpm;
    std::optional<double> avg_energy;
    std::optional<double> avg_brightness_hz;
    std::optional<double> avg_flatness;
    std::vector<double> chroma_distribution;  // C, C#, ..., B
    std::optional<std::uint32_t> dominant_key_index;
    std::optional<std::string> dominant_key_name;
};
MAVELIN_RECORD(SoundDna, sample_count, unanalyzed_count, avg_bpm, avg_energy, avg_brightness_hz, avg_flatness,
               chroma_distribution, dominant_key_index, dominant_key_name)

struct ReportArtist {
    std::string name;
    std::uint32_t play_count = 0;
    std::uint32_t track_count = 0;
    double total_play_time = 0.0;
};
MAVELIN_RECORD(ReportArtist, name, play_count, track_count, total_play_time)

struct ReportAlbum {
    std::string name;
    std::optional<std::string> artist;
    std::uint32_t play_count = 0;
    std::uint32_t track_count = 0;
    double total_play_time = 0.0;
};
MAVELIN_RECORD(ReportAlbum, name, artist, play_count, track_count, total_play_time)

struct ReportTrack {
    std::string path;
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    std::uint32_t play_count = 0;
    std::uint8_t rating = 0;
    std::optional<double> duration;
    std::optional<double> completion_rate;
    double total_play_time = 0.0;
};
MAVELIN_RECORD(ReportTrack, path, title, artist, album, play_count, rating, duration, completion_rate,
               total_play_time)

// One day of listening (the same shape as the listening profile's timeline).
struct TimelineDay {
    std::string date;  // YYYY-MM-DD
    double minutes = 0.0;
    std::uint32_t play_count = 0;
};
MAVELIN_RECORD(TimelineDay, date, minutes, play_count)

struct GenreShare {
    std::string genre;
    std::uint32_t plays = 0;
    double minutes = 0.0;
};
MAVELIN_RECORD(GenreShare, genre, plays, minutes)

struct DecadeShare {
    std::string decade;  // "1980–1989"
    std::uint32_t plays = 0;
    double minutes = 0.0;
};
MAVELIN_RECORD(DecadeShare, decade, plays, minutes)

struct MonthlyTotal {
    std::string month;
    std::uint32_t plays = 0;
    double minutes = 0.0;
    std::uint32_t unique_tracks = 0;
    std::uint32_t unique_artists = 0;
};
MAVELIN_RECORD(MonthlyTotal, month, plays, minutes, unique_tracks, unique_artists)

struct DiscoveryMonth {
    std::string month;
    std::uint32_t new_artists = 0;
    std::uint32_t new_tracks = 0;
};
MAVELIN_RECORD(DiscoveryMonth, month, new_artists, new_tracks)

struct CompletionEntry {
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::uint32_t play_count = 0;
    std::uint32_t skip_count = 0;
    double completion_rate = 0.0;
};
MAVELIN_RECORD(CompletionEntry, title, artist, play_count, skip_count, completion_rate)

struct LastPlay {
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::string played_at;  // as stored
    bool was_completed = false;
    bool was_skipped = false;
};
MAVELIN_RECORD(LastPlay, title, artist, played_at, was_completed, was_skipped)

struct ReportRecommendation {
    std::optional<std::string> title;
    std::optional<std::string> artist;
    double score = 0.0;
    std::string reason;
};
MAVELIN_RECORD(ReportRecommendation, title, artist, score, reason)

struct BpmBucket {
    std::string range_label;  // "60–69"
    double bucket_mid = 0.0;
    std::uint32_t count = 0;
};
MAVELIN_RECORD(BpmBucket, range_label, bucket_mid, count)

struct ScatterPoint {
    double bpm = 0.0;
    double energy = 0.0;
    double brightness = 0.0;
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::uint32_t play_count = 0;
};
MAVELIN_RECORD(ScatterPoint, bpm, energy, brightness, title, artist, play_count)

struct QualityShare {
    std::string label;
    std::uint32_t plays = 0;
};
MAVELIN_RECORD(QualityShare, label, plays)

struct StreakSummary {
    std::uint32_t current = 0;
    std::uint32_t longest = 0;
    std::uint32_t total_days_active = 0;
};
MAVELIN_RECORD(StreakSummary, current, longest, total_days_active)

struct SeasonCompare {
    double summer_hours = 0.0;
    double winter_hours = 0.0;
    std::optional<double> summer_avg_bpm;
    std::optional<double> winter_avg_bpm;
    std::optional<std::string> summer_top_artist;
    std::optional<std::string> winter_top_artist;
};
MAVELIN_RECORD(SeasonCompare, summer_hours, winter_hours, summer_avg_bpm, winter_avg_bpm, summer_top_artist,
               winter_top_artist)

struct SimilarityCluster {
    std::string bpm_bucket;
    std::string key_bucket;
    std::uint32_t track_count = 0;
    std::vector<std::string> example_artists;
};
MAVELIN_RECORD(SimilarityCluster, bpm_bucket, key_bucket, track_count, example_artists)

struct MoodShare {
    std::string label;
    std::uint32_t count = 0;
    double share = 0.0;
};
MAVELIN_RECORD(MoodShare, label, count, share)

// Plays per weekday (0 = Monday) and hour (0 to 23).
using HeatmapGrid = std::array<std::array<std::uint32_t, 24>, 7>;

inline constexpr std::size_t kBpmBucketCount = 20;
using BpmCounts = std::array<std::uint32_t, kBpmBucketCount>;

struct ReportData {
    std::string generated_at;  // RFC 3339 UTC, "+00:00"
    ReportMeta meta;
    ReportPersona persona;
    ReportGlobal global;
    std::optional<SoundDna> sound_dna;
    std::vector<ReportArtist> top_artists;
    std::vector<ReportAlbum> top_albums;
    std::vector<ReportTrack> top_tracks;
    std::vector<TimelineDay> timeline_365;
    std::optional<TimelineDay> biggest_day;
    HeatmapGrid heatmap_hour_weekday{};
    std::vector<GenreShare> genre_breakdown;
    std::vector<DecadeShare> decade_breakdown;
    std::vector<MonthlyTotal> monthly_totals;
    std::vector<DiscoveryMonth> discovery_curve;
    std::vector<CompletionEntry> completion_ranking_top;
    std::vector<CompletionEntry> completion_ranking_bottom;
    std::vector<ReportTrack> hidden_gems;
    std::vector<ReportTrack> unloved;
    std::vector<LastPlay> last_plays;
    std::vector<ReportRecommendation> recommendations;
    std::vector<BpmBucket> bpm_histogram;
    std::vector<ScatterPoint> energy_brightness_scatter;
    std::vector<QualityShare> quality_breakdown;
    StreakSummary streaks;
    std::optional<ReportTrack> musik_zwilling;
    std::vector<std::string> narrative;
    std::optional<SeasonCompare> season_compare;
    std::vector<SimilarityCluster> similarity_clusters;
    std::vector<MoodShare> mood_distribution;
};
MAVELIN_RECORD(ReportData, generated_at, meta, persona, global, sound_dna, top_artists, top_albums, top_tracks,
               timeline_365, biggest_day, heatmap_hour_weekday, genre_breakdown, decade_breakdown, monthly_totals,
               discovery_curve, completion_ranking_top, completion_ranking_bottom, hidden_gems, unloved, last_plays,
               recommendations, bpm_histogram, energy_brightness_scatter, quality_breakdown, streaks, musik_zwilling,
               narrative, season_compare, similarity_clusters, mood_distribution)

// The compact JSON text of the record, the form the report page embeds. Invalid UTF-8 in
// a text is replaced, never thrown on; throws only for allocation.
std::string report_data_json(const ReportData& data);

// Builders the aggregation shares.

// The 20 tempo buckets: "60–69" with middle 65.0 up to "250–259" with 255.0.
std::vector<BpmBucket> bpm_buckets(const BpmCounts& counts);

// Decade labels by the year they begin with, so that a year of other than four digits (a
// tag typed as 198 or 19987) still takes its place on the time axis; then by text.
struct DecadeOrder {
    bool operator()(std::string_view a, std::string_view b) const noexcept;
};
// Plays and seconds per decade label.
using DecadeTotals = std::map<std::string, std::pair<std::uint32_t, double>, DecadeOrder>;

// One DecadeShare per (label, (plays, seconds)), oldest decade first; minutes unrounded.
std::vector<DecadeShare> decade_shares(const DecadeTotals& per_label);

// The label of the decade of `year`: "1980–1989" for 1987.
std::string decade_label(std::int32_t year);

}  // namespace mavelin::report
