#pragma once
// One audio file turned into its feature record: the first minute, downmixed to mono and
// linearly interpolated to 22050 Hz, measured as a whole and frame by frame (2048-point
// Hann frames, hop 1024). The constants below fix what every stored number means; a row
// written with other constants would not compare with the rows already stored.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stats/stats_database.hpp"

namespace mavelin::ml {

inline constexpr std::uint32_t kAnalysisRate = 22050;
inline constexpr std::size_t kFrameSize = 2048;
inline constexpr std::size_t kHop = 1024;
inline constexpr std::size_t kBins = kFrameSize / 2 + 1;
inline constexpr double kFramesPerSecond = 22050.0 / 1024.0;
inline constexpr std::uint64_t kAnalysedSeconds = 60;
inline constexpr std::size_t kMelBands = 26;
inline constexpr std::size_t kMfccCount = 13;
inline constexpr std::int32_t kFeatureVersion = 1;

struct TrackFeatures {
    float duration_analyzed = 0;
    float bpm = 0;
    float rms = 0;
    float zcr = 0;
    float centroid = 0;
    float rolloff = 0;
    float flatness = 0;
    std::array<float, 12> chroma{};
    std::array<float, kMfccCount> mfcc{};
    std::optional<std::uint8_t> key_index;
    std::optional<std::string> key_mode;
    std::optional<float> key_confidence;
    std::optional<float> lra;
    std::optional<float> onset_density;
    std::optional<float> harmonic_ratio;
    std::optional<std::array<float, kMfccCount>> delta_mfcc_mean;
    std::optional<std::array<float, kMfccCount>> delta_mfcc_std;
    std::optional<std::vector<float>> beat_grid;
    std::optional<std::string> mood_label;
    std::optional<float> mood_confidence;
};

// Decodes the first 60 s of `path` and analyses them. Throws mavelin::Error with the
// source layer's text, "Audio too short", "Signal too short after resampling", or a text
// naming an unusable stream (absurd rate, non-finite samples). Reads the file and nothing
// else; several calls may run at once on different threads.
TrackFeatures extract_features(std::string_view path);

// The analysis after decoding: `x` is the mono signal at 22050 Hz. Throws
// "Signal too short after resampling" below 2048 samples, and a mavelin::Error when a
// measure comes out non-finite (samples too large to square).
TrackFeatures analyse_signal(std::span<const float> x);

// Linear interpolation of mono samples at `rate` to 22050 Hz, without a low-pass filter;
// the identity at 22050 Hz.
std::vector<float> resample_to_analysis_rate(std::span<const float> mono, std::uint32_t rate);

// Writes the row (version 1, the current UTC time). Throws mavelin::Error
// "DB save failed: <error>"; takes the statistics lock for the one statement.
void store_track_features(stats::StatsDatabase& db, const std::string& path, const TrackFeatures& f);

// The arousal/valence rules; mode is "major", "minor" or none.
std::pair<std::string, float> classify_mood(float bpm, float rms, const std::optional<std::string>& key_mode,
                                            float centroid, float harmonic_ratio);

enum class KeyMode { major, minor };
// Pearson correlation of `chroma` with the mode's profile rotated to tonic `rotation`.
float detect_key(std::span<const float, 12> chroma, KeyMode mode, int rotation);

// 13 coefficients: orthonormal DCT-II of 26 log mel energies.
std::array<float, kMfccCount> compute_mfcc(std::span<const float, kMelBands> log_energies);

// The magnitudes above 1e-10, in order.
std::vector<float> keep_positive_magnitudes(std::span<const float> magnitudes);

// Loudness range in dB of the signal at 22050 Hz (0 when it cannot be measured).
float loudness_range(std::span<const float> x);

}  // namespace mavelin::ml
