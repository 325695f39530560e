#include "report/sections.hpp"

#include <algorithm>
#include <cmath>

#include "ml/feature_array.hpp"

namespace mavelin::report::sections {

std::size_t dominant_index(const std::vector<double>& values) noexcept {
    std::size_t best = 0;
    for (std::size_t i = 1; i < values.size(); ++i)
        if (values[i] >= values[best]) best = i;
    return best;
}

namespace {
struct DnaSums {
    double w = 0, bpm = 0, energy = 0, brightness = 0, flatness = 0;
    std::array<double, 12> chroma{};
    std::uint32_t n = 0;
    std::uint32_t unanalyzed = 0;
};
}  // namespace

std::optional<SoundDna> sound_dna(stats::StatsDatabase& db) {
    // Any expected failure of the scan leaves the whole record out rather than a biased one.
    auto sums = read_locked(db, std::optional<DnaSums>{}, [](stats::Connection& conn) -> std::optional<DnaSums> {
        DnaSums s;
        auto st = conn.prepare(
            "SELECT tf.bpm, tf.rms, tf.centroid, tf.flatness, tf.chroma, COALESCE(ts.play_count, 0) "
            "FROM track_features tf LEFT JOIN track_stats ts ON ts.path = tf.path");
        std::vector<double> chroma;
        chroma.reserve(16);
        while (st.step()) {
            const double bpm = st.f64(0), energy = st.f64(1), brightness = st.f64(2), flatness = st.f64(3);
            const std::string_view chroma_text = st.text_view(4);
            const std::int64_t plays = st.i64(5);
            // Heavily played tracks count more, dampened so a few of them cannot drown the rest.
            const double w = std::sqrt(static_cast<double>(std::max<std::int64_t>(plays, 0)) + 1.0);
            if (bpm > 0) s.bpm += bpm * w;
            s.energy += energy * w;
            s.brightness += brightness * w;
            s.flatness += flatness * w;
            s.w += w;
            ++s.n;
            chroma.clear();
            if (ml::read_number_array(chroma_text, chroma) && chroma.size() == 12)
                for (std::size_t i = 0; i < 12; ++i) s.chroma[i] += chroma[i] * w;
        }
        try {
            const auto missing = conn.query_int(
                "SELECT COUNT(*) FROM track_stats ts WHERE NOT EXISTS "
                "(SELECT 1 FROM track_features tf WHERE tf.path = ts.path)");
            s.unanalyzed = missing && *missing > 0 ? static_cast<std::uint32_t>(std::min<std::int64_t>(*missing, 0xFFFFFFFF)) : 0;
        } catch (const Error&) {
        }
        return s;
    });
    if (!sums || sums->w < 0.000001) return std::nullopt;

    SoundDna d;
    d.sample_count = sums->n;
    d.unanalyzed_count = sums->unanalyzed;
    double total = 0;
    for (double v : sums->chroma) total += v;
    if (total > 0.000001) {
        for (double v : sums->chroma) d.chroma_distribution.push_back(v / total);
    } else {
        d.chroma_distribution = ml::uniform_chroma();
    }
    const std::size_t key = dominant_index(d.chroma_distribution);
    d.dominant_key_index = static_cast<std::uint32_t>(key);
    d.dominant_key_name = std::string(kKeyNames[key]);
    const double bpm = sums->bpm / sums->w;
    if (bpm > 30.0) d.avg_bpm = bpm;
    d.avg_energy = std::clamp(sums->energy / sums->w, 0.0, 1.0);
    d.avg_brightness_hz = sums->brightness / sums->w;
    d.avg_flatness = std::clamp(sums->flatness / sums->w, 0.0, 1.0);
    return d;
}

}  // namespace mavelin::report::sections
