/*
 * Computes two records for the profile panel from the statistics store. The sound figures come
 * from one walk over the feature rows: each value is summed times its row's weight, and the sums
 * are divided by the weight total at the end. The tracks still without features are counted under
 * the same lock, with the same choice of treating copies as one recording or not. The milestones
 * are instead put together from separate statistics calls made one after another.
 */
#include "profile/sound_profile.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "core/time.hpp"
#include "ml/feature_array.hpp"
#include "profile/listening_timeline.hpp"
#include "stats/audio_hash.hpp"
#include "stats/play_totals.hpp"
#include "stats/time_stats.hpp"
#include "stats/top_lists.hpp"

namespace mavelin::profile {

using namespace std::chrono;
using stats::Connection;

namespace {

// Indexed by pitch class in the order of the chroma sums, so sound_dna can use one index for both
// the share and its name.
constexpr std::array<const char*, 12> kKeyNames = {"C",  "C#", "D",  "D#", "E",  "F",
                                                   "F#", "G",  "G#", "A",  "A#", "B"};
// Sums this small count as no data and are not divided by. One row already weighs at least 1, so a
// single sample clears it.
constexpr double kTiny = 0.000001;

double unit_range(double v) { return std::clamp(v, 0.0, 1.0); }

// The tracks still to analyse. With `copies`, one per recording none of whose copies is
// analysed: a phone's copy of a song analysed here has nothing left to analyse.
std::uint32_t unanalyzed_tracks(Connection& conn, bool copies) {
    try {
        // The 'hash:' and 'path:' prefixes keep a hash and a path from ever being counted as the
        // same value. Two unanalysed copies of one recording give 1 here, but 2 in the plain
        // query.
        auto st = conn.prepare(
            copies ? "SELECT COUNT(DISTINCT CASE WHEN s.audio_hash IN " MAVELIN_RECORDING_COPY_HASHES
                     " THEN 'hash:' || s.audio_hash ELSE 'path:' || s.path END) FROM track_stats s WHERE NOT EXISTS "
                     "(SELECT 1 FROM track_features f WHERE f.path = s.path) AND NOT (s.audio_hash IN "
                     MAVELIN_RECORDING_COPY_HASHES " AND EXISTS (SELECT 1 FROM track_stats c JOIN track_features f "
                     "ON f.path = c.path WHERE c.audio_hash = s.audio_hash))"
                   : "SELECT COUNT(*) FROM track_stats s WHERE NOT EXISTS "
                     "(SELECT 1 FROM track_features f WHERE f.path = s.path)");
        return st.step() ? st.u32(0) : 0;
    } catch (const sqlite::Error&) {
        // A failed count reads as 0, so it does not cost the caller the averages already summed.
        return 0;
    }
}

}  // namespace

SoundDna sound_dna(stats::StatsDatabase& db) {
    return db.locked(
        [&](Connection& conn) {
            std::array<double, 12> chroma{};
            double tempo = 0, energy = 0, brightness = 0, flatness = 0, weights = 0;
            std::uint32_t samples = 0;
            std::vector<double> parsed;
            parsed.reserve(16);
            // Copies of one recording carry its counters: analysed twice (a song kept in an
            // album's folder and a compilation's), it is still one track of its plays' weight.
            const bool copies = stats::prepare_recording_copies(db, conn);
            // Both queries yield the same seven columns, the last one NULL without copies, so one
            // loop reads either. The left join keeps a feature row that has no statistics row; it
            // counts as 0 plays.
            auto st = conn.prepare(copies ? "SELECT f.bpm, f.rms, f.centroid, f.flatness, f.chroma, "
                                            "COALESCE(s.play_count, 0), " MAVELIN_RECORDING_OF("s.audio_hash")
                                            " FROM track_features f LEFT JOIN track_stats s ON s.path = f.path"
                                          : "SELECT f.bpm, f.rms, f.centroid, f.flatness, f.chroma, "
                                            "COALESCE(s.play_count, 0), NULL "
                                            "FROM track_features f LEFT JOIN track_stats s ON s.path = f.path");
            std::set<std::string, std::less<>> recordings;
            while (st.step()) {
                // The first row met of a recording supplies its features and later ones are
                // skipped. A NULL recording is never skipped, so such rows each count.
                if (st.type(6) == sqlite::ColumnType::Text && !recordings.emplace(st.text_view(6)).second) continue;
                const double bpm = st.f64(0), rms = st.f64(1), centroid = st.f64(2), flat = st.f64(3);
                const auto chroma_text = st.text_view(4);
                const std::int64_t plays = std::max<std::int64_t>(st.i64(5), 0);
                // The root damps heavy rotation: 0 plays weigh 1, 3 plays weigh 2, 99 plays weigh
                // 10. Negative counts were raised to 0 above, which keeps the root real.
                const double w = std::sqrt(static_cast<double>(plays) + 1.0);
                // Emptied for each row, so the size test below concerns this row's numbers alone.
                parsed.clear();
                if (ml::read_number_array(chroma_text, parsed) && parsed.size() == chroma.size())
                    for (std::size_t i = 0; i < chroma.size(); ++i) chroma[i] += parsed[i] * w;
                energy += rms * w;
                brightness += centroid * w;
                flatness += flat * w;
                if (bpm > 0) tempo += bpm * w;
                weights += w;
                ++samples;
            }
            SoundDna d;
            d.unanalyzed_count = unanalyzed_tracks(conn, copies);
            // The unanalysed count is set before this return, so a profile without samples still
            // reports how many tracks wait.
            if (samples == 0 || weights < kTiny) return d;
            d.sample_count = samples;
            double total = 0;
            for (double c : chroma) total += c;
            // Turns the sums into shares: sums of 3 and 1 with the rest 0 become 0.75 and 0.25.
            if (total > kTiny) {
                d.chroma_distribution.reserve(chroma.size());
                for (double c : chroma) d.chroma_distribution.push_back(c / total);
            } else {
                d.chroma_distribution = ml::uniform_chroma();
            }
            std::uint32_t dominant = 0;
            for (std::uint32_t i = 1; i < d.chroma_distribution.size(); ++i)
                if (d.chroma_distribution[i] >= d.chroma_distribution[dominant]) dominant = i;
            d.dominant_key_index = dominant;
            d.dominant_key_name = kKeyNames[dominant];
            // Without any positive bpm the sum is 0, so the average stays empty instead of showing
            // a tempo of 0.
            if (const double bpm = tempo / weights; bpm > 30) d.avg_bpm = bpm;
            d.avg_energy = unit_range(energy / weights);
            d.avg_brightness_hz = brightness / weights;
            d.avg_flatness = unit_range(flatness / weights);
            return d;
        },
        kProfileLockPoisoned);
}

ListeningMilestones listening_milestones(stats::StatsDatabase& db, Timestamp now) {
    const stats::GlobalStats g = stats::get_global_stats(db);
    // The same `now` serves the streaks and the days since the first play, so both are measured
    // from one instant.
    const stats::ListeningStreaks streaks = stats::listening_streaks(db, now);
    ListeningMilestones m{.total_hours = g.total_listening_time / 3600.0,
                          .streak_days = streaks.current_streak,
                          .streak_best = streaks.longest_streak,
                          .total_unique_tracks = g.unique_tracks_played,
                          .total_plays = g.total_plays};
    // The longest play, the completed plays and the first play as the report counts them.
    const stats::PlayTotals plays = stats::play_totals(db);
    m.longest_session_seconds = plays.longest_seconds;
    m.completed_tracks = plays.completed;
    m.first_play_date = plays.first_play;
    if (m.first_play_date) {
        // A stored date that does not parse is still returned as text; only the day count stays
        // empty.
        if (const auto first = parse_rfc3339(*m.first_play_date)) {
            // Whole days, the part day dropped; a first play ahead of the clock is 0 days ago.
            const auto whole = whole_seconds_between(*first, now) / 86400;
            // 47 hours are 169200 seconds and give 1 day. The clamp comes before the cast, as a
            // negative count would otherwise wrap to a huge unsigned number.
            m.days_since_first_play =
                static_cast<std::uint32_t>(std::clamp<std::int64_t>(whole, 0, std::numeric_limits<std::uint32_t>::max()));
        }
    }
    return m;
}

}  // namespace mavelin::profile
