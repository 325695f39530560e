/*
 * Builds the report's sound charts from the analysed tracks: a tempo histogram, scatter points,
 * clusters by tempo band and key, and mood shares. The histogram and the clusters fold a SoundRows
 * already in memory, in which a song's copies are folded once; their database overloads read one
 * first. The scatter and the moods run their own statement under the statistics lock and sort out
 * copies themselves. There a row that does not read is skipped, and an error midway keeps what was
 * gathered so far.
 */
#include "report/sections.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <unordered_map>

#include "ml/feature_array.hpp"
#include "stats/audio_hash.hpp"
#include "stats/top_lists.hpp"

namespace mavelin::report::sections {

std::size_t bpm_bucket_index(double bpm) noexcept {
    // A NaN would pass through floor and clamp unchanged, and converting it to an integer is
    // undefined.
    if (std::isnan(bpm)) return 0;
    // Clamped as a double first: a huge tempo must not overflow the conversion.
    const double i = std::clamp(std::floor((bpm - 60.0) / 10.0), 0.0, static_cast<double>(kBpmBucketCount - 1));
    // 128 BPM gives floor(6.8), bucket 6; 45 BPM gives -2, raised to bucket 0, which so holds
    // everything below 70.
    return static_cast<std::size_t>(i);
}

// The bounds apply to the unrounded tempo, so 99.6 still falls in the 80 band. The views point at
// literals and stay valid for the whole run, which lets clusters() keep them in its keys.
std::string_view tempo_band(double bpm) noexcept {
    if (bpm < 80) return "<80";
    if (bpm < 100) return "80\u201399";
    if (bpm < 120) return "100\u2013119";
    if (bpm < 140) return "120\u2013139";
    return "\u2265140";
}

std::vector<BpmBucket> bpm_histogram(stats::StatsDatabase& db) { return bpm_histogram(read_sound_rows(db)); }

std::vector<BpmBucket> bpm_histogram(const SoundRows& rows) {
    // Every row with a tempo above 0 that reads as a number.
    if (!rows.read) return {};
    BpmCounts counts{};
    for (const TempoRow& t : rows.by_tempo) ++counts[bpm_bucket_index(t.bpm)];
    return bpm_buckets(counts);
}

std::vector<ScatterPoint> scatter(stats::StatsDatabase& db) {
    return read_locked(db, std::vector<ScatterPoint>{}, [&](stats::Connection& conn) {
        // A song analysed in two of its folders (copies share one audio hash) is one point, its
        // first copy's, and the points stay as many tracks as the chart may hold.
        constexpr std::size_t kPoints = 300;
        const bool copies = stats::prepare_recording_copies(db, conn);
        // With copies the statement has no LIMIT, since SQL would count copies that the loop then
        // drops; the loop stops at kPoints itself. Without copies the seventh column is NULL, so
        // both forms read alike.
        auto st = conn.prepare(copies ? "SELECT tf.bpm, tf.rms, tf.centroid, ts.title, ts.artist, ts.play_count, "
                                        MAVELIN_RECORDING_OF("ts.audio_hash")
                                        " FROM track_features tf LEFT JOIN track_stats ts ON ts.path = tf.path "
                                        "WHERE tf.bpm > 0"
                                      : "SELECT tf.bpm, tf.rms, tf.centroid, ts.title, ts.artist, ts.play_count, NULL "
                                        "FROM track_features tf LEFT JOIN track_stats ts ON ts.path = tf.path "
                                        "WHERE tf.bpm > 0 LIMIT 300");
        std::vector<ScatterPoint> out;
        // Owns its texts, because a column's view does not outlive the next step.
        std::set<std::string, std::less<>> recordings;
        try {
            for (std::size_t rows = 0; rows < kPoints && st.step();) {
                // A repeated recording is skipped before it is counted, so it takes no place among
                // the 300; a row without one is never a duplicate.
                if (st.type(6) == sqlite::ColumnType::Text && !recordings.emplace(st.text_view(6)).second) continue;
                // Counted before the columns are read: a row that then fails to read still uses up
                // a place.
                ++rows;
                try {
                    out.push_back({st.f64(0), st.f64(1), st.f64(2), st.opt_text(3), st.opt_text(4),
                                   st.opt_u32(5).value_or(0)});
                } catch (const sqlite::RowError&) {
                }
            }
        } catch (const Error&) {
        }
        return out;
    });
}

namespace {
struct ClusterKey {
    std::string_view band;
    std::string_view key;
    bool operator==(const ClusterKey&) const = default;
};
struct ClusterKeyHash {
    std::size_t operator()(const ClusterKey& k) const noexcept {
        return std::hash<std::string_view>{}(k.band) * 31 + std::hash<std::string_view>{}(k.key);
    }
};
constexpr std::size_t kExampleArtists = 3;
constexpr std::size_t kClusterCount = 12;
}  // namespace

std::vector<SimilarityCluster> clusters(stats::StatsDatabase& db) { return clusters(read_sound_rows(db)); }

std::vector<SimilarityCluster> clusters(const SoundRows& rows) {
    // In the order `bpm > 0` is delivered by the tempo index: the first example artists of a
    // cluster are its slowest tracks.
    std::unordered_map<ClusterKey, SimilarityCluster, ClusterKeyHash> table;
    for (const TempoRow& t : rows.by_tempo) {
        // No readable chroma means no dominant pitch class, and -1 must not index kKeyNames.
        if (t.key < 0) continue;
        if (!t.artist_readable) continue;
        // A track at 124 BPM with key 9 lands in the cluster "120–139" / "A".
        const ClusterKey key{tempo_band(t.bpm), kKeyNames[static_cast<std::size_t>(t.key)]};
        auto [it, fresh] = table.try_emplace(key);
        auto& c = it->second;
        if (fresh) {
            c.bpm_bucket = std::string(key.band);
            c.key_bucket = std::string(key.key);
        }
        ++c.track_count;
        // A track without an artist still counts towards its cluster; it only adds no example.
        const std::string* artist = rows.artist_of(t);
        if (artist && c.example_artists.size() < kExampleArtists &&
            std::find(c.example_artists.begin(), c.example_artists.end(), *artist) == c.example_artists.end())
            c.example_artists.push_back(*artist);
    }
    std::vector<SimilarityCluster> out;
    out.reserve(table.size());
    for (auto& [k, c] : table) out.push_back(std::move(c));
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.track_count > b.track_count; });
    // Cut only after the sort, so the largest clusters remain of the at most 60 that five bands
    // and twelve keys can form.
    if (out.size() > kClusterCount) out.resize(kClusterCount);
    return out;
}

std::vector<MoodShare> mood(stats::StatsDatabase& db) {
    return read_locked(db, std::vector<MoodShare>{}, [&](stats::Connection& conn) {
        // Copies of one song (rows of one audio hash) analysed twice are one track of its mood.
        const bool copies = stats::prepare_recording_copies(db, conn);
        // Copies count by recording, other rows by row id: a NULL recording makes the whole
        // 'hash:' text NULL, and COALESCE moves on to 'row:'. The prefixes keep a hash from ever
        // equalling a row id. Two copies and one single track under a label count as 2.
        auto st = conn.prepare(
            copies ? "SELECT tf.mood_label, COUNT(DISTINCT COALESCE('hash:' || " MAVELIN_RECORDING_OF("ts.audio_hash")
                     ", 'row:' || tf.rowid)) AS n FROM track_features tf LEFT JOIN track_stats ts ON ts.path = tf.path "
                     "WHERE tf.mood_label IS NOT NULL GROUP BY tf.mood_label ORDER BY n DESC"
                   : "SELECT mood_label, COUNT(*) FROM track_features WHERE mood_label IS NOT NULL "
                     "GROUP BY mood_label ORDER BY COUNT(*) DESC");
        std::vector<std::pair<std::string, std::uint32_t>> rows;
        try {
            while (st.step()) {
                try {
                    rows.emplace_back(st.text(0), st.u32(1));
                } catch (const sqlite::RowError&) {
                }
            }
        } catch (const Error&) {
        }
        // Summed over the rows that read, so the shares add up to 1 among the moods shown: counts
        // of 3 and 1 give 0.75 and 0.25.
        std::uint64_t total = 0;
        for (const auto& r : rows) total += r.second;
        const double divisor = total < 2 ? 1.0 : static_cast<double>(total);
        std::vector<MoodShare> out;
        out.reserve(rows.size());
        for (auto& [label, count] : rows) out.push_back({std::move(label), count, count / divisor});
        return out;
    });
}

}  // namespace mavelin::report::sections
