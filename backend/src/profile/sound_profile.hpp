#pragma once
// The listening profile's lasting figures: how the played music sounds (the audio features
// of the analysed tracks, each weighted by the square root of its plays + 1) and the
// lifetime milestones. Both only read.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::profile {

struct SoundDna {
    std::uint32_t sample_count = 0;
    std::uint32_t unanalyzed_count = 0;
    std::optional<double> avg_bpm;
    std::optional<double> avg_energy;
    std::optional<double> avg_brightness_hz;
    std::optional<double> avg_flatness;
    std::vector<double> chroma_distribution;  // C .. B, summing to 1; empty without samples
    std::optional<std::uint32_t> dominant_key_index;
    std::optional<std::string> dominant_key_name;
};
MAVELIN_RECORD(SoundDna, sample_count, unanalyzed_count, avg_bpm, avg_energy, avg_brightness_hz, avg_flatness,
               chroma_distribution, dominant_key_index, dominant_key_name)

struct ListeningMilestones {
    double total_hours = 0.0;
    double longest_session_seconds = 0.0;
    std::int64_t completed_tracks = 0;
    std::uint32_t streak_days = 0;
    std::uint32_t streak_best = 0;
    std::uint32_t total_unique_tracks = 0;
    std::uint32_t total_plays = 0;
    std::optional<std::string> first_play_date;  // as stored
    std::optional<std::uint32_t> days_since_first_play;
};
MAVELIN_RECORD(ListeningMilestones, total_hours, longest_session_seconds, completed_tracks, streak_days, streak_best,
               total_unique_tracks, total_plays, first_play_date, days_since_first_play)

// One pass over every feature row with running sums, under the statistics lock for the
// whole read ("lock poisoned"). A feature row whose numbers or play count cannot be read
// fails the call with the storage error; a chroma text that is not an array of exactly 12
// numbers only leaves the pitch classes out. Ties of the dominant key go to the higher
// index, so the uniform distribution (no usable chroma) names "B".
SoundDna sound_dna(stats::StatsDatabase& db);

// The global totals and the streaks through their own operations (each locking the store
// once, "Database lock poisoned", and failing with their errors), then three single-row
// reads under one more lock ("lock poisoned") whose failures give 0, 0 and no first play.
// Other writers may change the store between these steps.
ListeningMilestones listening_milestones(stats::StatsDatabase& db, Timestamp now = now_utc());

}  // namespace mavelin::profile
