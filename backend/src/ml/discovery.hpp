#pragma once
// The "for you" lists that rank by sound and novelty rather than habit: tracks that sound
// like a given one, a discovery list of rarely played tracks that sound like the user's
// favourites, and the user's answers to the cards (ignores, impressions).
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "ml/predictor.hpp"
#include "ml/recommendations.hpp"

namespace mavelin::ml {

// The up to `n` tracks most like `path` by feature similarity, best first, as SimilarSound
// tracks scored by their similarity, with the leaving out and filling of places of
// offered_sound_neighbours; with `keep`, of the tracks it holds true for only (see
// top_similar_by_features). Throws Error "feature store locked".
std::vector<ScoredTrack> similar_tracks(MusicPredictor& p, std::string_view path, std::size_t n,
                                        const HiddenTracks& hidden = {},
                                        const std::function<bool(const std::string&)>& keep = {});

// The factor (0.92..1.08, single precision) by which discovery shakes a score: FNV-1a of
// the path's bytes started from the offset basis XOR `seed`.
float discovery_jitter(std::uint64_t seed, std::string_view path) noexcept;

// Rarely played (below 3 plays, or never counted) tracks like the favourites, neither a
// seed nor ignored, best first, at most `limit`. Throws Error: "feature store locked" or
// the database's text.
std::vector<ScoredTrack> discover_recommendations(MusicPredictor& p, std::size_t limit,
                                                  const std::set<std::string>& ignored, std::uint64_t seed);

// The discovery list as the card records, with the prediction statistics' confidence.
std::vector<Prediction> recommendations_discover(MusicPredictor& p, std::size_t limit, Timestamp now = now_utc());

// Hides a track until now + `days` days. Throws Error with the store's text, or for a day
// count that leaves the range of times the store can write.
void ignore_track_for_days(stats::StatsDatabase& db, const std::string& path, std::int32_t days,
                           Timestamp now = now_utc());

// One card action: "Queued" and "Clicked" count as a click, "Skipped" as a skip. Throws
// Error "lock" for a poisoned store lock, else "Impression write failed: " plus the text.
void record_impression(stats::StatsDatabase& db, const std::string& path, std::string_view action,
                       Timestamp now = now_utc());

}  // namespace mavelin::ml
