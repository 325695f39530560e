/*
 * Divides the play-weighted sums of the analysed rows by their total weight to get one averaged
 * record. Both entry points end in the same arithmetic, one of them after reading the rows itself.
 * The key comes from the chroma once it is scaled to sum to one.
 */
#include "report/sections.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "ml/feature_array.hpp"

namespace mavelin::report::sections {

namespace {
// A tie goes to the later index: 0.2, 0.5, 0.5 gives 2. Empty input gives 0, so a caller indexing
// with the result needs at least one value.
std::size_t last_largest(std::span<const double> values) noexcept {
    std::size_t best = 0;
    for (std::size_t i = 1; i < values.size(); ++i)
        if (values[i] >= values[best]) best = i;
    return best;
}
}  // namespace

std::size_t dominant_index(const std::vector<double>& values) noexcept { return last_largest(values); }
std::size_t dominant_index(const std::array<double, 12>& values) noexcept { return last_largest(values); }

std::optional<SoundDna> sound_dna(stats::StatsDatabase& db) { return sound_dna(read_sound_rows(db)); }

std::optional<SoundDna> sound_dna(const SoundRows& rows) {
    // Any row that does not read leaves the whole record out rather than a biased one.
    if (!rows.read || !rows.dna.complete) return std::nullopt;
    const DnaSums& s = rows.dna;
    // Each row summed weighs at least 1, so this means no rows; the averages below would divide by
    // zero.
    if (s.w < 0.000001) return std::nullopt;

    SoundDna d;
    d.sample_count = s.n;
    d.unanalyzed_count = rows.unanalyzed;
    double total = 0;
    for (double v : s.chroma) total += v;
    if (total > 0.000001) {
        for (double v : s.chroma) d.chroma_distribution.push_back(v / total);
    } else {
        d.chroma_distribution = ml::uniform_chroma();
    }
    const std::size_t key = dominant_index(d.chroma_distribution);
    d.dominant_key_index = static_cast<std::uint32_t>(key);
    d.dominant_key_name = std::string(kKeyNames[key]);
    const double bpm = s.bpm / s.w;
    if (bpm > 30.0) d.avg_bpm = bpm;
    d.avg_energy = std::clamp(s.energy / s.w, 0.0, 1.0);
    d.avg_brightness_hz = s.brightness / s.w;
    d.avg_flatness = std::clamp(s.flatness / s.w, 0.0, 1.0);
    return d;
}

}  // namespace mavelin::report::sections
