#pragma once
// What the analysis and online parts compute about tracks, kept across restarts: audio
// features (track_features), the predictor's trained weights (model_weights), release
// metadata found online (discogs_cache), and how listeners turn the volume while a track
// plays (from playback_events). This store only writes and reads the rows. Each operation
// is one statement under the store's lock (volume engagement one per batch of paths), each
// write an announced one (StatsDatabase::write), and throws sqlite::Error; the poisoned
// lock reads "Lock poisoned" except for the release cache and volume engagement ("Database
// lock poisoned").
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "stats/enriched_metadata.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::stats {

// The release cache's columns beside its path and its fetch time, in table order: the one
// list its writer and the copies of its rows to a new path go by.
inline constexpr std::string_view kDiscogsCacheFields =
    "genres, styles, label, catalog_number, year, country, release_title, release_date, format, format_details, "
    "discogs_have, discogs_want, discogs_rating, discogs_rating_count, producers, writers, recorded_at, "
    "cover_image_url, thumb_url, youtube_urls, discogs_release_id, discogs_artist_id, discogs_url, "
    "musicbrainz_url, tags";

// True for a release cache row (its columns unqualified) that holds something a lookup found;
// a lookup that found nothing (offline, say) leaves a row of only its time.
inline std::string discogs_row_found_sql() { return "COALESCE(" + std::string(kDiscogsCacheFields) + ") IS NOT NULL"; }

struct FeatureRow {
    double bpm = 0.0, rms = 0.0, zcr = 0.0, centroid = 0.0, rolloff = 0.0, flatness = 0.0;
    std::string chroma;  // JSON arrays as stored, neither parsed nor checked here
    std::string mfcc;
};
MAVELIN_RECORD(FeatureRow, bpm, rms, zcr, centroid, rolloff, flatness, chroma, mfcc)

// Everything save_track_features stores, in column order.
struct TrackFeatures {
    std::int32_t version = 1;
    double duration_analyzed = 0.0;
    double bpm = 0.0, rms = 0.0, zcr = 0.0, centroid = 0.0, rolloff = 0.0, flatness = 0.0;
    std::string chroma, mfcc;
    std::optional<std::int64_t> key_index;
    std::optional<std::string> key_mode;
    std::optional<double> key_confidence, lra, onset_density, harmonic_ratio;
    std::optional<std::string> delta_mfcc_mean, delta_mfcc_std, beat_grid, mood_label;
    std::optional<double> mood_confidence;
};

struct ModelWeightsRow {
    std::string weights;  // JSON object text
    std::int64_t samples = 0;
    std::optional<double> accuracy;
    std::string trained_at;
};
MAVELIN_RECORD(ModelWeightsRow, weights, samples, accuracy, trained_at)

inline constexpr const char* kScoringWeightsName = "scoring_weights_v1";

// Replaces the path's row as a whole (absent optionals become NULL).
void save_track_features(StatsDatabase& db, const std::string& path, const TrackFeatures& f);
bool has_feature_version(StatsDatabase& db, const std::string& path, std::int32_t min_version);
std::int64_t count_features_at_version(StatsDatabase& db, std::int32_t min_version);
std::optional<FeatureRow> feature_vector_for_path(StatsDatabase& db, const std::string& path);
// The path's row when its version is at least `min_version`, none otherwise. Throws
// sqlite::RowError when its columns cannot be read.
std::optional<FeatureRow> feature_row_at_version(StatsDatabase& db, const std::string& path,
                                                 std::int32_t min_version);
// A row whose columns cannot be read (a NULL, a blob or a text where a number or a list
// belongs) is left out and counted in `unreadable`; only a failing query fails the call,
// and a poisoned lock with `poison_text`.
std::vector<std::pair<std::string, FeatureRow>> all_feature_vectors(StatsDatabase& db,
                                                                    std::size_t* unreadable = nullptr,
                                                                    const char* poison_text = kLockPoisoned);

// A damaged count, accuracy or time reads as 0, none or empty; only the weights text is
// required.
std::optional<ModelWeightsRow> load_model_weights(StatsDatabase& db, const std::string& name);
void save_model_weights(StatsDatabase& db, const std::string& name, const std::string& weights, std::int64_t samples,
                        std::optional<double> accuracy);

// Lists are stored joined (", ", video links by line feeds); absent fields as NULL. A
// record with no field at all is stored only when the path has no row yet: an earlier
// row stays. With Absent::KeepEarlier (a source could not be asked) a field of that source
// absent now keeps what an earlier row of the path holds: `discogs` for the Discogs fields,
// `musicbrainz` for musicbrainz_url and tags. A Discogs field is kept only while the record
// names no Discogs release or the one the earlier row names.
enum class Absent { Null, KeepEarlier };
void save_discogs_cache(StatsDatabase& db, const std::string& path, const EnrichedMetadata& m,
                        Absent discogs = Absent::Null, Absent musicbrainz = Absent::Null);

// The genres and the year the path's release cache row holds, as stored; none without a row,
// and none for a value of another kind (logged).
struct CachedGenresAndYear {
    std::optional<std::string> genres;
    std::optional<std::int64_t> year;
};
CachedGenresAndYear cached_genres_and_year(StatsDatabase& db, const std::string& path);

// Path -> share of upward change among its volume changes (0.5 when they cancel out);
// paths with fewer than 3 changes are absent. Takes the lock per batch of paths.
std::map<std::string, double> volume_engagement_by_path(StatsDatabase& db, std::int64_t paths_per_batch = 2000);

}  // namespace mavelin::stats
