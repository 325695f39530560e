#pragma once
// The ten-band graphic equaliser. `EqState` holds the gains and the coefficients that
// every playing track shares; the filter memory belongs to each track's own stage
// (`EqFilterMemory`), so two tracks fading into each other never run through one set of
// filter states. The audio side only ever tries the lock, shared, to copy coefficients.
#include <array>
#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace mavelin::audio {

inline constexpr std::size_t kEqBands = 10;
inline constexpr std::array<float, kEqBands> kEqCentres{31, 62, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};

// Normalised coefficients of one second-order section (direct form I).
struct Biquad {
    float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};

// Cookbook sections: all-pass (|gain| < 0.1 dB, Q 1/sqrt 2), peaking (Q 1), identity at or
// beyond Nyquist.
Biquad compute_band_filter(float centre, float sample_rate, float gain_db) noexcept;

struct EqBand {
    float centre = 0;
    float gain_db = 0;
    Biquad coeffs;
    // Bumped whenever the gain changes; a stage that sees a new version fades that change in
    // over its next block. A retune to another rate keeps it: the band still does what it
    // did, and a track playing on meanwhile (the other side of a fade) must not click.
    std::uint32_t version = 0;
};

// What a pipeline stage copies out of the shared state once per block.
struct EqCoefficients {
    float preamp_factor = 1;
    std::array<Biquad, kEqBands> bands{};
    std::array<std::uint32_t, kEqBands> versions{};
    std::array<float, kEqBands> gains{};
    float rate = 0;  // what `bands` were computed for
};

// The coefficients for a track of `rate`: `shared` itself when it was computed for that
// rate, else `own`, brought to the same gains for `rate` (a band is recomputed only when
// its gain changed since). Two tracks of different rates play at once in a fade, and a
// gapless next track starts before the engine retunes the shared state to it.
const EqCoefficients& coefficients_for_rate(const EqCoefficients& shared, float rate, EqCoefficients& own) noexcept;

// Per-track filter memory: x1, x2, y1, y2 of each band and channel, and the settings the
// track's last block ran with.
struct EqFilterMemory {
    struct Section {
        float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    };
    std::array<std::array<Section, 2>, kEqBands> sections{};
    EqCoefficients applied{};
    bool primed = false;
};

// Runs one frame through the ten bands of both channels (preamp first). No clipping here:
// the clipper sits after the track's volume (see soft_clip).
void eq_process_frame(const EqCoefficients& c, EqFilterMemory& m, float& left, float& right) noexcept;

// Runs `frames` interleaved frames of one or two channels (mono through the left sections).
// When a band or the preamp changed since the track's last block, the block fades from what
// the old settings give into what the new ones give, both run on from the same memory:
// restarting a band's memory, or switching at one sample, was heard as a click on every
// step of a slider (a flat band is an all-pass, which turns a tone at its centre upside
// down). Allocates nothing.
void eq_process_block(const EqCoefficients& c, EqFilterMemory& m, float* samples, std::size_t frames,
                      std::size_t channels) noexcept;

// sign(x) (0.9 + 0.1 tanh((|x| - 0.9) / 0.1)) from 0.9 up; below passes; NaN stays NaN.
float soft_clip(float x) noexcept;

struct EqSettingsView {
    bool enabled = true;
    float preamp = 0;
    std::vector<float> bands;
    std::uint64_t clip_count = 0;
};
MAVELIN_RECORD(EqSettingsView, enabled, preamp, bands, clip_count)

// Blocks in which the output exceeded full scale; never reset.
std::atomic<std::uint64_t>& eq_clip_count() noexcept;

class EqState {
public:
    explicit EqState(float sample_rate = 44100.0f);

    // Commands (any thread; take the write lock briefly). A band index of 10 or more is
    // ignored; gains and preamp are clamped to -12..12; a change of 0.01 dB or less is none.
    void set_band(std::size_t band, float gain_db);
    void set_preamp(float preamp_db);
    // Exact, case-sensitive preset name; false when there is none (nothing changes).
    bool load_preset(std::string_view name);
    EqSettingsView settings() const;

    // Engine thread: recomputes every band when `rate` differs by more than 1 Hz. Waits for
    // the lock.
    void retune(float rate);
    float sample_rate() const;

    // Audio thread: copies the coefficients without waiting; false when the lock is busy
    // (the block then keeps the coefficients it had).
    bool try_copy(EqCoefficients& out) const noexcept;
    // The same, waiting for the lock: for a stage being built, off the audio thread.
    EqCoefficients coefficients() const;

private:
    void set_band_locked(std::size_t band, float gain_db);
    void copy_locked(EqCoefficients& out) const noexcept;

    mutable std::shared_mutex mutex_;
    std::array<EqBand, kEqBands> bands_{};
    float preamp_db_ = 0;
    float sample_rate_;
    bool enabled_ = true;
};

// The preset names in their fixed order.
std::vector<std::string> eq_preset_names();

}  // namespace mavelin::audio
