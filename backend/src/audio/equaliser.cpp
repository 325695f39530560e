/*
 * Runs float samples, stereo or mono, through a preamp and a chain of second-order filters, one
 * per band. EqState keeps the gains and the filters computed from them behind a reader-writer lock
 * and hands out an EqCoefficients snapshot. coefficients_for_rate fits that snapshot to a
 * different stream rate, and eq_process_block applies it without a lock, keeping the signal
 * history in the caller's EqFilterMemory. Per-band version numbers tell both functions which gains
 * have changed.
 */
#include "audio/equaliser.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace mavelin::audio {

namespace {

struct Preset {
    const char* name;
    std::array<float, kEqBands> gains;
};

// Gains are in dB, in the order of kEqCentres. Keep the array size equal to the number of rows: a
// spare slot would hold a null name, which load_preset cannot compare.
constexpr std::array<Preset, 10> kPresets{{
    {"Flat", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"Rock", {4, 3, 1, -1, -2, 1, 3, 4, 4, 3}},
    {"Pop", {-1, 1, 3, 4, 3, 1, -1, -1, 2, 3}},
    {"Jazz", {3, 2, 1, 2, -2, -2, 0, 2, 3, 4}},
    {"Classical", {4, 3, 2, 1, -1, -1, 0, 2, 3, 4}},
    {"Bass Boost", {6, 5, 4, 2, 0, 0, 0, 0, 0, 0}},
    {"Treble Boost", {0, 0, 0, 0, 0, 1, 2, 4, 5, 6}},
    {"Vocal", {-2, -1, 0, 3, 4, 4, 3, 1, 0, -1}},
    {"Electronic", {5, 4, 1, 0, -2, 2, 1, 2, 4, 5}},
    {"Loudness", {4, 3, 0, -1, -2, -1, 0, 2, 3, 4}},
}};

constexpr float kPi = 3.14159265358979323846f;
constexpr float kSilentMemory = 1e-15f;

float clamp_gain(float g) noexcept { return std::clamp(g, -12.0f, 12.0f); }

}  // namespace

Biquad compute_band_filter(float f0, float fs, float gain_db) noexcept {
    Biquad c;
    if (!(f0 < fs / 2)) return c;  // at or beyond Nyquist: identity
    const float w0 = 2 * kPi * f0 / fs;
    const float cosw = std::cos(w0);
    // A nearly flat band becomes an all-pass: b0, b1, b2 mirror a2, a1, 1, so the level stays the
    // same at every frequency and only the phase shifts.
    if (std::fabs(gain_db) < 0.1f) {
        const float alpha = std::sin(w0) / (2 * 0.70710677f);
        const float a0 = 1 + alpha;
        c.b0 = (1 - alpha) / a0;
        c.b1 = (-2 * cosw) / a0;
        c.b2 = (1 + alpha) / a0;
        c.a1 = (-2 * cosw) / a0;
        c.a2 = (1 - alpha) / a0;
        return c;
    }
    const float alpha = std::sin(w0) / (2 * 1.0f);
    // Divides by 40, not 20, because A enters both numerator and denominator and the gain at the
    // centre is A squared: +12 dB gives A = 1.995 and a peak factor of 3.98.
    const float A = std::pow(10.0f, gain_db / 40.0f);
    const float a0 = 1 + alpha / A;
    c.b0 = (1 + alpha * A) / a0;
    c.b1 = (-2 * cosw) / a0;
    c.b2 = (1 - alpha * A) / a0;
    c.a1 = (-2 * cosw) / a0;
    c.a2 = (1 - alpha / A) / a0;
    return c;
}

// Returns either shared itself, when the rates lie within 1 Hz, or own, so both must outlive the
// result. Keep the same own between calls: only bands whose version moved are computed again,
// unless the rate changed.
const EqCoefficients& coefficients_for_rate(const EqCoefficients& shared, float rate, EqCoefficients& own) noexcept {
    if (!(std::fabs(shared.rate - rate) > 1.0f)) return shared;
    const bool retuned = own.rate != rate;
    for (std::size_t b = 0; b < kEqBands; ++b)
        if (retuned || own.versions[b] != shared.versions[b])
            own.bands[b] = compute_band_filter(kEqCentres[b], rate, shared.gains[b]);
    own.preamp_factor = shared.preamp_factor;
    own.versions = shared.versions;
    own.gains = shared.gains;
    own.rate = rate;
    return own;
}

// Each band filters the previous band's output, with separate memory per channel. The older sample
// must be moved to x2 and y2 before x1 and y1 are overwritten.
void eq_process_frame(const EqCoefficients& c, EqFilterMemory& m, float& left, float& right) noexcept {
    float l = left * c.preamp_factor;
    float r = right * c.preamp_factor;
    for (std::size_t b = 0; b < kEqBands; ++b) {
        const Biquad& q = c.bands[b];
        auto& sl = m.sections[b][0];
        const float yl = q.b0 * l + q.b1 * sl.x1 + q.b2 * sl.x2 - q.a1 * sl.y1 - q.a2 * sl.y2;
        sl.x2 = sl.x1;
        sl.x1 = l;
        sl.y2 = sl.y1;
        sl.y1 = yl;
        l = yl;
        auto& sr = m.sections[b][1];
        const float yr = q.b0 * r + q.b1 * sr.x1 + q.b2 * sr.x2 - q.a1 * sr.y1 - q.a2 * sr.y2;
        sr.x2 = sr.x1;
        sr.x1 = r;
        sr.y2 = sr.y1;
        sr.y1 = yr;
        r = yr;
    }
    left = l;
    right = r;
}

void eq_process_block(const EqCoefficients& c, EqFilterMemory& m, float* s, std::size_t frames,
                      std::size_t channels) noexcept {
    // The first block has no earlier settings to fade from. The preamp is compared by value
    // because set_preamp raises no version.
    const bool changed =
        m.primed && (m.applied.versions != c.versions || m.applied.preamp_factor != c.preamp_factor);
    const std::size_t step = channels == 2 ? 2 : 1;
    if (!changed) {
        for (std::size_t f = 0; f < frames; ++f) {
            float& l = s[f * step];
            // For mono, the right channel is a copy of the left and its result is dropped.
            float r = step == 2 ? s[f * step + 1] : l;
            eq_process_frame(c, m, l, r);
            if (step == 2) s[f * step + 1] = r;
        }
    } else {
        EqFilterMemory before = m;  // runs on with the old settings for this block only
        const float n = static_cast<float>(frames);
        for (std::size_t f = 0; f < frames; ++f) {
            // Reaches exactly 1 on the last frame, so the next block carries on from m without a
            // step: 4 frames give 0.25, 0.5, 0.75, 1.
            const float t = static_cast<float>(f + 1) / n;
            float lo = s[f * step], ro = step == 2 ? s[f * step + 1] : lo;
            float ln = lo, rn = ro;
            eq_process_frame(m.applied, before, lo, ro);
            eq_process_frame(c, m, ln, rn);
            s[f * step] = lo + t * (ln - lo);
            if (step == 2) s[f * step + 1] = ro + t * (rn - ro);
        }
    }
    // Must follow the loop, which still reads the old settings from here.
    m.applied = c;
    m.primed = true;
    // After the music stops the memory decays towards zero and into the subnormal range,
    // where every operation costs many times a normal one on many processors: the silence
    // between tracks loaded the audio thread most. Below about -300 dB it is zero.
    for (auto& band : m.sections)
        for (auto& sec : band)
            for (float* v : {&sec.x1, &sec.x2, &sec.y1, &sec.y2})
                if (std::fabs(*v) < kSilentMemory) *v = 0.0f;
}

// Leaves levels below 0.9 alone and bends the rest smoothly towards 1.0: 1.0 becomes about 0.976,
// and 2.0 about 1.0.
float soft_clip(float x) noexcept {
    const float a = std::fabs(x);
    if (!(a >= 0.9f)) return x;  // also NaN
    const float y = 0.9f + 0.1f * std::tanh((a - 0.9f) / 0.1f);
    return x < 0 ? -y : y;
}

// One counter for the whole process, shared by every EqState.
std::atomic<std::uint64_t>& eq_clip_count() noexcept {
    static std::atomic<std::uint64_t> count{0};
    return count;
}

EqState::EqState(float sample_rate) : sample_rate_(sample_rate) {
    for (std::size_t b = 0; b < kEqBands; ++b) {
        bands_[b].centre = kEqCentres[b];
        bands_[b].coeffs = compute_band_filter(kEqCentres[b], sample_rate_, 0);
    }
}

// The caller must hold mutex_ exclusively.
void EqState::set_band_locked(std::size_t band, float gain_db) {
    if (band >= kEqBands) return;
    const float g = clamp_gain(gain_db);
    EqBand& b = bands_[band];
    // Measured from the stored gain, so small steps add up until one is taken. A NaN gain also
    // returns here.
    if (!(std::fabs(g - b.gain_db) > 0.01f)) return;
    b.gain_db = g;
    b.coeffs = compute_band_filter(b.centre, sample_rate_, g);
    ++b.version;
}

void EqState::set_band(std::size_t band, float gain_db) {
    std::unique_lock lock(mutex_);
    set_band_locked(band, gain_db);
}

void EqState::set_preamp(float preamp_db) {
    std::unique_lock lock(mutex_);
    preamp_db_ = clamp_gain(preamp_db);
}

bool EqState::load_preset(std::string_view name) {
    auto it = std::find_if(kPresets.begin(), kPresets.end(), [&](const Preset& p) { return name == p.name; });
    if (it == kPresets.end()) return false;
    // One lock covers all bands, so no reader sees a half-loaded preset. Calling set_band here
    // would lock mutex_ twice. The preamp is left as it was.
    std::unique_lock lock(mutex_);
    for (std::size_t b = 0; b < kEqBands; ++b) set_band_locked(b, it->gains[b]);
    return true;
}

EqSettingsView EqState::settings() const {
    EqSettingsView v;
    // Reserved before locking, so that push_back does not allocate while the lock is held.
    v.bands.reserve(kEqBands);
    {
        std::shared_lock lock(mutex_);
        v.enabled = enabled_;
        v.preamp = preamp_db_;
        for (const auto& b : bands_) v.bands.push_back(b.gain_db);
    }
    v.clip_count = eq_clip_count().load(std::memory_order_relaxed);
    return v;
}

// Versions stay put, since they count gain changes and the gains are kept.
void EqState::retune(float rate) {
    std::unique_lock lock(mutex_);
    if (!(std::fabs(sample_rate_ - rate) > 1.0f)) return;
    sample_rate_ = rate;
    for (auto& b : bands_) b.coeffs = compute_band_filter(b.centre, rate, b.gain_db);
}

float EqState::sample_rate() const {
    std::shared_lock lock(mutex_);
    return sample_rate_;
}

// Does not wait: if the lock is not obtained, it returns false and leaves out untouched, so the
// caller can go on with its previous copy.
bool EqState::try_copy(EqCoefficients& out) const noexcept {
    std::shared_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    copy_locked(out);
    return true;
}

EqCoefficients EqState::coefficients() const {
    EqCoefficients out;
    std::shared_lock lock(mutex_);
    copy_locked(out);
    return out;
}

// The caller must hold mutex_, at least shared, so that filters, versions, gains and rate belong
// together.
void EqState::copy_locked(EqCoefficients& out) const noexcept {
    out.preamp_factor = std::pow(10.0f, preamp_db_ / 20.0f);
    for (std::size_t b = 0; b < kEqBands; ++b) {
        out.bands[b] = bands_[b].coeffs;
        out.versions[b] = bands_[b].version;
        out.gains[b] = bands_[b].gain_db;
    }
    out.rate = sample_rate_;
}

std::vector<std::string> eq_preset_names() {
    std::vector<std::string> out;
    for (const auto& p : kPresets) out.emplace_back(p.name);
    return out;
}

}  // namespace mavelin::audio
