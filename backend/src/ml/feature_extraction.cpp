/*
 * Turns the opening stretch of an audio file into a set of descriptive features and stores them as
 * a database row. Samples are read in chunks, folded to mono and resampled as they arrive; the
 * finished signal is then cut into overlapping windowed frames, whose spectra feed running sums, a
 * list of per-frame MFCCs and an onset envelope. Tempo, onset density and beat grid come from that
 * envelope, the key from the summed chroma, and the mood from the results before it. The order
 * therefore matters: tempo comes before the beat grid, and tempo, key and harmonic ratio before
 * the mood. Failures are thrown as Error, and results are checked for finiteness before they are
 * returned.
 */
#include "ml/feature_extraction.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "audio/audio_source.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "lib/fftw/fft.hpp"
#include "stats/analysis_tables.hpp"

namespace mavelin::ml {

namespace {

constexpr double kBinHz = 22050.0 / 2048.0;
constexpr float kSilentFrame = 1e-6f;
// Serves both as the smallest magnitude counted for flatness and as the floor that keeps the
// logarithm of an empty mel band finite.
constexpr float kPositive = 1e-10f;
constexpr float kTonalFlatness = 0.3f;
// With 32 values half the envelope is 16, above kMinLag, so tempo_of has lags to try.
constexpr std::size_t kMinOnsets = 32;
constexpr std::size_t kMinLag = 6;
// The lags reach slightly past the reported tempo range: lag 6 is 215.3 BPM and lag 22 is 58.7,
// which tempo_of clamps to 200 and 60.
constexpr std::size_t kMaxLag = 22;
constexpr float kBpmPerLag = 1291.9921875f;  // 60 × 22050 / 1024
// Two seconds at the analysis rate; the block below is one second.
constexpr std::size_t kLraMinSamples = 44100;
constexpr std::size_t kLraBlock = 22050;

// Entry 0 is the weight of the key's own tonic and entry i that of the note i semitones above it;
// detect_key does the rotating.
constexpr std::array<float, 12> kMajorProfile{6.35f, 2.23f, 3.48f, 2.33f, 4.38f, 4.09f,
                                              2.52f, 5.19f, 2.39f, 3.66f, 2.29f, 2.88f};
constexpr std::array<float, 12> kMinorProfile{6.33f, 2.68f, 3.52f, 5.38f, 2.60f, 3.53f,
                                              2.54f, 4.75f, 3.98f, 2.69f, 3.34f, 3.17f};

// The two functions must stay inverses of each other, as the band edges are spaced in mel and then
// turned back into hertz.
double mel_of(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }
double hz_of(double mel) { return 700.0 * (std::exp(mel / 1127.0) - 1.0); }

// What every frame of one call shares, made once: the plan, the window, the sparse mel
// weights, the pitch class of each bin and the DCT of the MFCC.
struct FrameTables {
    fftw::RealForwardFft fft{kFrameSize};
    std::array<float, kFrameSize> window{};
    struct Weight {
        std::uint16_t bin;
        float w;
    };
    // Only bins with a non-zero weight are kept, so summing a band visits its own triangle and not
    // the whole spectrum.
    std::array<std::vector<Weight>, kMelBands> mel;
    std::array<std::int8_t, kBins> pitch_class{};  // −1 outside 55..5000 Hz

    FrameTables() {
        for (std::size_t i = 0; i < kFrameSize; ++i)
            window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (kFrameSize - 1)));
        // Band edges evenly spaced in mel from 0 to 11025 Hz, held as fractional bin positions.
        // Band j rises from edge j to its peak at edge j + 1 and falls to edge j + 2, so
        // neighbouring bands overlap and two extra edges are needed.
        std::array<double, kMelBands + 2> edge{};
        const double top = mel_of(11025.0);
        for (std::size_t i = 0; i < edge.size(); ++i)
            edge[i] = hz_of(top * static_cast<double>(i) / (kMelBands + 1)) * kFrameSize / 22050.0;
        for (std::size_t j = 0; j < kMelBands; ++j) {
            const double lo = edge[j], c = edge[j + 1], hi = edge[j + 2];
            for (std::size_t l = 0; l < kBins; ++l) {
                const double x = static_cast<double>(l);
                double w = 0;
                if (lo <= x && x <= c)
                    w = (x - lo) / (c - lo + 1e-10);
                else if (c <= x && x <= hi)
                    w = (hi - x) / (hi - c + 1e-10);
                if (w != 0) mel[j].push_back({static_cast<std::uint16_t>(l), static_cast<float>(w)});
            }
        }
        pitch_class.fill(-1);
        for (std::size_t l = 2; l < kBins; ++l) {
            const double f = static_cast<double>(l) * kBinHz;
            if (f < 55.0 || f > 5000.0) continue;
            // The nearest semitone, with A at 440 Hz as 69. Bin 41 lies at 441.4 Hz, rounds to 69
            // and gives class 9, which is A when C is 0.
            const long midi = std::lround(12.0 * std::log2(f / 440.0) + 69.0);
            pitch_class[l] = static_cast<std::int8_t>(((midi % 12) + 12) % 12);
        }
    }
};

const std::array<std::array<float, kMelBands>, kMfccCount>& dct_matrix() {
    // Built on the first call and only read afterwards; C++ makes the initialisation of a local
    // static safe across threads.
    static const auto m = [] {
        std::array<std::array<float, kMelBands>, kMfccCount> out{};
        for (std::size_t k = 0; k < kMfccCount; ++k) {
            // The smaller factor for row 0 makes the rows orthonormal.
            const double s = std::sqrt((k == 0 ? 1.0 : 2.0) / kMelBands);
            for (std::size_t n = 0; n < kMelBands; ++n)
                out[k][n] = static_cast<float>(s * std::cos(std::numbers::pi * k * (n + 0.5) / kMelBands));
        }
        return out;
    }();
    return m;
}

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// Finds the lag at which the onset envelope best matches itself and converts it to beats per
// minute; lag 10 gives 129.2. The result 0 means no tempo: too few values, an almost constant
// envelope, or no positive correlation.
float tempo_of(std::span<const float> envelope) {
    const std::size_t n = envelope.size();
    if (n < kMinOnsets) return 0;
    double mean = 0;
    for (float e : envelope) mean += e;
    mean /= static_cast<double>(n);
    std::vector<double> z(n);
    double power = 0;
    for (std::size_t i = 0; i < n; ++i) {
        z[i] = envelope[i] - mean;
        power += z[i] * z[i];
    }
    if (power / static_cast<double>(n) < 1e-10) return 0;
    std::size_t best_lag = kMinLag;
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t lag = kMinLag; lag <= std::min(n / 2, kMaxLag); ++lag) {
        double r = 0;
        for (std::size_t i = 0; i + lag < n; ++i) r += z[i] * z[i + lag];
        // Dividing by the number of overlapping pairs keeps longer lags, which have fewer pairs,
        // from scoring lower for that alone.
        r /= static_cast<double>(n - lag);
        // The strict comparison gives a tie to the shorter lag, that is, the faster tempo.
        if (std::isfinite(r) && r > best) {
            best = r;
            best_lag = lag;
        }
    }
    if (!(best > 0)) return 0;
    return std::clamp(kBpmPerLag / static_cast<float>(best_lag), 60.0f, 200.0f);
}

// Counts envelope values that exceed both their predecessor and a threshold taken from the track
// itself, per second. For 0, 0, 4, 0, 0 the median is 0 and the mean deviation 0.8, so the
// threshold is 1.2 and one peak counts. An empty envelope has no density, while one or two values
// give 0.
std::optional<float> onset_density_of(std::span<const float> e, float duration) {
    const std::size_t n = e.size();
    if (n == 0) return std::nullopt;
    if (n < 3) return 0.0f;
    std::vector<float> sorted(e.begin(), e.end());
    // A partial sort is enough for the middle element; it works on a copy because the peak search
    // needs the envelope in time order.
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n / 2), sorted.end());
    const double median = sorted[n / 2];
    double deviation = 0;
    for (float v : e) deviation += std::abs(v - median);
    const double threshold = median + 1.5 * (deviation / static_cast<double>(n));
    std::size_t peaks = 0;
    for (std::size_t i = 1; i + 1 < n; ++i)
        if (e[i] > threshold && e[i] > e[i - 1]) ++peaks;
    return static_cast<float>(static_cast<double>(peaks) / std::max(static_cast<double>(duration), 0.001));
}

// Lays evenly spaced beats through the strongest onset, in seconds. With the anchor at 1.2 s and
// 120 BPM the period is 0.5 s: the backward walk gives 0.7 and 0.2, which are reversed, then come
// 1.2, 1.7 and so on up to the duration. A tempo of 0, tempo_of's "none", yields no grid.
std::optional<std::vector<float>> beat_grid_of(std::span<const float> e, float bpm, float duration) {
    if (!(bpm > 30) || e.empty()) return std::nullopt;
    std::size_t peak = 0;
    for (std::size_t i = 1; i < e.size(); ++i)
        if (e[i] >= e[peak]) peak = i;
    const double anchor = static_cast<double>(peak) / kFramesPerSecond;
    const double period = 60.0 / bpm;
    std::vector<float> grid;
    for (double t = anchor - period; t >= 0; t -= period) grid.push_back(static_cast<float>(t));
    std::reverse(grid.begin(), grid.end());
    grid.push_back(static_cast<float>(anchor));
    for (double t = anchor + period; t <= duration; t += period) grid.push_back(static_cast<float>(t));
    return grid;
}

void check_finite(float v) {
    if (!std::isfinite(v)) throw Error("Analysis gave a non-finite value (samples out of range)");
}

// Folds interleaved samples into mono as they are read and interpolates the mono signal
// to 22050 Hz on the way, so memory holds only the analysed signal. Works a read at a
// time: per-sample calls cost as much as decoding the minute did.
class MonoResampler {
public:
    // `expected` mono samples at the source rate size the output once.
    MonoResampler(std::uint16_t channels, std::uint32_t rate, std::uint64_t expected = 0)
        : channels_(channels), identity_(rate == kAnalysisRate),
          ratio_(static_cast<float>(rate) / static_cast<float>(kAnalysisRate)) {
        // Both the channel count and the rate must be at least 1, since the class divides by the
        // first and by a ratio made from the second.
        out_.reserve(static_cast<std::size_t>(static_cast<double>(expected) / ratio_) + 1);
    }

    // Throws mavelin::Error on a non-finite sample. A channel group may span two calls.
    void push_interleaved(std::span<const float> samples) {
        mono_.clear();
        std::size_t i = 0;
        while (in_group_ > 0 && i < samples.size()) add_to_group(samples[i++]);
        const std::size_t groups = (samples.size() - i) / channels_;
        const float* s = samples.data() + i;
        if (channels_ == 1) {
            mono_.assign(s, s + groups);
        } else if (channels_ == 2) {
            mono_.resize(groups);
            for (std::size_t g = 0; g < groups; ++g)
                mono_[g] = static_cast<float>((static_cast<double>(s[2 * g]) + s[2 * g + 1]) / 2);
        } else {
            mono_.reserve(groups);
            for (std::size_t g = 0; g < groups; ++g) {
                double sum = 0;
                for (std::size_t c = 0; c < channels_; ++c) sum += s[g * channels_ + c];
                mono_.push_back(static_cast<float>(sum / channels_));
            }
        }
        i += groups * channels_;
        while (i < samples.size()) add_to_group(samples[i++]);
        push_mono();
    }

    std::vector<float> finish() && {
        if (in_group_ > 0) {
            // The buffer still holds the previous run, which push_mono has already counted, so it
            // must be emptied or those samples would enter the output twice.
            mono_.clear();
            // An incomplete last group is still divided by the full channel count, so its absent
            // channels count as silence.
            flush_group();
            push_mono();
        }
        if (!identity_) {
            // Caps the length at the input length divided by the ratio. Five samples at 66150 Hz
            // have ratio 3 and give outputs at positions 0 and 3, but floor(5 / 3) is 1, so the
            // second is cut.
            const auto limit = static_cast<std::uint64_t>(std::floor(static_cast<float>(mono_count_) / ratio_));
            if (out_.size() > limit) out_.resize(limit);
        }
        return std::move(out_);
    }

private:
    void add_to_group(float s) {
        sum_ += s;
        if (++in_group_ == channels_) flush_group();
    }

    void flush_group() {
        mono_.push_back(static_cast<float>(sum_ / channels_));
        sum_ = 0;
        in_group_ = 0;
    }

    // A sum of finite floats never overflows a double, so a non-finite input shows in
    // its group's mean.
    void push_mono() {
        bool finite = true;
        // The whole run is checked before any of it reaches the output.
        for (float m : mono_) finite &= std::isfinite(m);
        if (!finite) throw Error("Audio contains non-finite samples");
        if (mono_.empty()) return;
        if (identity_) {
            out_.insert(out_.end(), mono_.begin(), mono_.end());
            mono_count_ += mono_.size();
            return;
        }
        // Output i lies between x[k] and x[k + 1] (k = ⌊i·ratio⌋) and is due once x[k + 1]
        // has arrived; x[first − 1] is the last sample of the previous run.
        const std::uint64_t first = mono_count_;
        mono_count_ += mono_.size();
        // Handles the gap between the previous run's last sample and this run's first. It loops
        // because a source below 22050 Hz puts several outputs in one gap.
        while (first > 0 && next_k_ + 1 == first) {
            out_.push_back((1.0f - next_t_) * prev_ + next_t_ * mono_[0]);
            advance();
        }
        // Here next_k_ is at least `first`: the previous run went on until next_k_ + 1 reached its
        // end, and the loop above used up the case of equality. The subtraction therefore cannot
        // wrap, and one saved sample is enough history.
        while (next_k_ + 1 < mono_count_) {
            const float* x = mono_.data() + (next_k_ - first);
            out_.push_back((1.0f - next_t_) * x[0] + next_t_ * x[1]);
            advance();
        }
        prev_ = mono_.back();
    }

    void advance() {
        ++next_i_;
        // The position is computed anew from the output index rather than by adding the ratio each
        // time, so rounding errors do not build up. From 48000 Hz the ratio is about 2.177, so
        // output 1 lies 0.177 of the way from sample 2 to sample 3.
        const float p = static_cast<float>(next_i_) * ratio_;
        next_k_ = static_cast<std::uint64_t>(p);
        next_t_ = p - static_cast<float>(next_k_);
    }

    std::uint16_t channels_;
    bool identity_;
    float ratio_;
    double sum_ = 0;
    std::uint16_t in_group_ = 0;
    std::vector<float> mono_;  // this run's mono samples
    // Mono samples received in all runs, so next_k_ can be an index into the whole input although
    // only the current run is held.
    std::uint64_t mono_count_ = 0;
    float prev_ = 0;
    std::uint64_t next_i_ = 0;
    std::uint64_t next_k_ = 0;
    float next_t_ = 0;
    std::vector<float> out_;
};

std::string array_text(std::span<const float> values) { return dump(json(std::vector<float>(values.begin(), values.end()))); }

}  // namespace

// Sends the whole signal through the resampler as one run, so it gets the same interpolation and
// finiteness check as decoded audio. The rate must not be 0.
std::vector<float> resample_to_analysis_rate(std::span<const float> mono, std::uint32_t rate) {
    MonoResampler r(1, rate, mono.size());
    r.push_interleaved(mono);
    return std::move(r).finish();
}

TrackFeatures extract_features(std::string_view path) {
    auto opened = audio::open_audio_source(path);
    if (!opened.ok()) throw Error(opened.error());
    audio::AudioSource source = std::move(opened).value();
    // A source that reports 0 channels or a rate of 0 is treated as having 1, because both are
    // used as divisors.
    const std::uint16_t channels = std::max<std::uint16_t>(source.channels(), 1);
    const std::uint32_t rate = std::max<std::uint32_t>(source.sample_rate(), 1);
    // Counts interleaved samples, hence the factor for the channels.
    const std::uint64_t limit = std::uint64_t{channels} * rate * kAnalysedSeconds;

    MonoResampler mono(channels, rate, std::uint64_t{rate} * kAnalysedSeconds);
    std::uint64_t read = 0;
    std::array<float, 4096> chunk{};
    while (read < limit) {
        // The last request is shortened so that reading never passes the limit.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), limit - read));
        const std::size_t got = source.read(std::span(chunk).first(want));
        if (got == 0) {
            // Features of the part before a read failed would stand for the whole track.
            if (auto failed = source.failed_read_error()) throw Error(std::move(*failed));
            break;
        }
        mono.push_interleaved(std::span(chunk).first(got));
        read += got;
    }
    { [[maybe_unused]] audio::AudioSource closed = std::move(source); }
    if (read < rate) throw Error("Audio too short");
    const std::vector<float> x = std::move(mono).finish();
    return analyse_signal(x);
}

TrackFeatures analyse_signal(std::span<const float> x) {
    const std::size_t n = x.size();
    // Also protects the frame count below, whose unsigned subtraction would wrap for a shorter
    // signal.
    if (n < kFrameSize) throw Error("Signal too short after resampling");
    TrackFeatures f;

    double energy = 0;
    std::size_t crossings = 0;
    for (std::size_t i = 0; i < n; ++i) {
        energy += static_cast<double>(x[i]) * x[i];
        // Zero counts as positive, so a run of zeros after a positive sample adds no crossing. The
        // sum is later scaled to crossings per second: a steady 440 Hz tone gives about 880.
        if (i > 0 && ((x[i - 1] < 0) != (x[i] < 0))) ++crossings;
    }
    f.rms = static_cast<float>(std::sqrt(energy / static_cast<double>(n)));
    f.zcr = static_cast<float>(static_cast<double>(crossings) / static_cast<double>(n) * kAnalysisRate);
    f.duration_analyzed = static_cast<float>(static_cast<double>(n) / kAnalysisRate);

    // Made per call because the transform's input and output buffers are written for every frame.
    FrameTables tables;
    std::array<float, kBins> mag{};
    std::array<float, kBins> previous{};
    bool have_previous = false;
    double centroid_sum = 0, rolloff_sum = 0, flatness_sum = 0;
    std::array<double, 12> chroma{};
    std::array<double, kMelBands> log_mel_sum{};
    std::vector<std::array<float, kMfccCount>> frame_mfcc;
    std::vector<float> onsets;
    std::size_t analysed = 0, tonal = 0;

    // Samples at the end that do not fill a whole frame are left out.
    const std::size_t frames = (n - kFrameSize) / kHop + 1;
    frame_mfcc.reserve(frames);
    onsets.reserve(frames);
    for (std::size_t k = 0; k < frames; ++k) {
        const float* frame = x.data() + k * kHop;
        auto in = tables.fft.input();
        for (std::size_t i = 0; i < kFrameSize; ++i) in[i] = frame[i] * tables.window[i];
        tables.fft.execute();
        const auto spectrum = tables.fft.output();
        // |X| without std::abs's overflow-safe hypot: the bins of a frame of samples in
        // −1..1 stay far below where squaring a float overflows.
        float total = 0;
        for (std::size_t l = 0; l < kBins; ++l) {
            const float re = spectrum[l].real(), im = spectrum[l].imag();
            mag[l] = std::sqrt(re * re + im * im);
            total += mag[l];
        }
        // A silent frame still takes its place in the onset envelope: the tempo's lags and
        // the beat grid's anchor count envelope positions as hops, so dropping the silence
        // between the hits of a sparse track, or a lead-in, would shift both.
        float flux = 0;
        for (std::size_t l = 0; l < kBins; ++l) flux += std::max(mag[l] - previous[l], 0.0f);
        // The first frame has only zeros to compare with, so its flux would look like a huge
        // onset; it is dropped, and the envelope is one shorter than the frame count.
        if (have_previous) onsets.push_back(flux);
        previous = mag;
        have_previous = true;
        // Must come after the onset step. From here on only sounding frames count, so the
        // averages, the tonal share and the MFCC list ignore silence.
        if (total < kSilentFrame) continue;

        float weighted = 0;
        for (std::size_t l = 0; l < kBins; ++l) weighted += static_cast<float>(l) * mag[l];
        // The magnitude-weighted mean bin, in hertz. Magnitude 1 at bin 10 and 3 at bin 20 give
        // bin 17.5, about 188 Hz.
        centroid_sum += static_cast<double>(weighted) / total * kBinHz;

        const float target = 0.85f * total;
        float running = 0;
        std::size_t roll = kBins;
        for (std::size_t l = 0; l < kBins; ++l) {
            running += mag[l];
            if (running >= target) {
                roll = l;
                break;
            }
        }
        // With NaN magnitudes the comparison above never holds, so roll stays at kBins and adds
        // nothing.
        if (roll < kBins) rolloff_sum += static_cast<double>(roll) * kBinHz;

        // The geometric mean through sums of logarithms of short products: one logarithm per
        // sixteen magnitudes (each in 1e-10..1e4, so a product stays well inside a double).
        double log_sum = 0, lin_sum = 0, product = 1;
        std::size_t positive = 0, in_product = 0;
        for (std::size_t l = 0; l < kBins; ++l) {
            if (!(mag[l] > kPositive)) continue;
            ++positive;
            lin_sum += mag[l];
            product *= mag[l];
            if (++in_product == 16) {
                log_sum += std::log(product);
                product = 1;
                in_product = 0;
            }
        }
        if (in_product > 0) log_sum += std::log(product);
        bool is_tonal = true;
        if (positive > 0) {
            const double count = static_cast<double>(positive);
            // Flatness is the geometric mean over the arithmetic one: magnitudes 1 and 4 give 2 /
            // 2.5 = 0.8, noise-like, while a spectrum with one strong peak comes close to 0 and
            // counts as tonal. The cap removes rounding above 1.
            const double flat = std::min(std::exp(log_sum / count) / (lin_sum / count + 1e-10), 1.0);
            flatness_sum += flat;
            is_tonal = flat < kTonalFlatness;
        }
        if (is_tonal) ++tonal;

        // Squared magnitudes are summed over all frames without scaling each frame, so loud
        // passages weigh more in the chroma than quiet ones.
        for (std::size_t l = 2; l < kBins; ++l)
            if (tables.pitch_class[l] >= 0) chroma[static_cast<std::size_t>(tables.pitch_class[l])] += mag[l] * mag[l];

        std::array<float, kMelBands> log_mel{};
        for (std::size_t b = 0; b < kMelBands; ++b) {
            float e = 0;
            for (const auto& w : tables.mel[b]) e += w.w * mag[w.bin];
            log_mel[b] = std::log(e + kPositive);
            log_mel_sum[b] += log_mel[b];
        }
        frame_mfcc.push_back(compute_mfcc(log_mel));
        ++analysed;
    }
    // Nothing but silence has no onsets at all.
    if (analysed == 0) onsets.clear();

    // At least 1, so an entirely silent signal gets zeros instead of a division by zero.
    const double d = static_cast<double>(std::max<std::size_t>(analysed, 1));
    double chroma_total = 0;
    for (double c : chroma) chroma_total += c;
    // Scales the chroma to a sum of 1; without tonal energy it stays near zero, and the key search
    // below is skipped.
    for (std::size_t i = 0; i < 12; ++i)
        f.chroma[i] = static_cast<float>(chroma_total > 1e-10 ? chroma[i] / chroma_total : chroma[i]);
    f.centroid = static_cast<float>(centroid_sum / d);
    f.rolloff = static_cast<float>(rolloff_sum / d);
    f.flatness = static_cast<float>(flatness_sum / d);
    if (analysed > 0) {
        std::array<float, kMelBands> mean_log{};
        for (std::size_t b = 0; b < kMelBands; ++b) mean_log[b] = static_cast<float>(log_mel_sum[b] / d);
        // As the transform is linear, this equals the mean of the frames' MFCCs apart from
        // rounding.
        f.mfcc = compute_mfcc(mean_log);
        f.harmonic_ratio = static_cast<float>(static_cast<double>(tonal) / static_cast<double>(analysed));
    }

    f.bpm = tempo_of(onsets);

    float chroma_sum = 0;
    for (float c : f.chroma) chroma_sum += c;
    if (chroma_sum >= 1e-6f) {
        float best = -std::numeric_limits<float>::infinity();
        for (int r = 0; r < 12; ++r) {
            for (KeyMode mode : {KeyMode::major, KeyMode::minor}) {
                const float c = detect_key(f.chroma, mode, r);
                // The first candidate is taken whatever its score, and ties keep the earlier one.
                // A perfectly flat chroma scores 0 everywhere and thus ends as C major with
                // confidence 0.5.
                if (!f.key_index || c > best) {
                    best = c;
                    f.key_index = static_cast<std::uint8_t>(r);
                    f.key_mode = mode == KeyMode::major ? "major" : "minor";
                }
            }
        }
        // Maps a correlation of -1..1 to 0..1, so 0.8 becomes 0.9.
        f.key_confidence = clamp01((best + 1.0f) * 0.5f);
    }

    f.lra = loudness_range(x);
    f.onset_density = onset_density_of(onsets, f.duration_analyzed);

    // Three frames give two differences, the fewest accepted for a spread. Silent frames are not
    // in the list, so a difference can join the sounding frames on either side of a gap.
    if (frame_mfcc.size() >= 3) {
        const std::size_t m = frame_mfcc.size() - 1;
        std::array<double, kMfccCount> mean{}, sq{};
        for (std::size_t i = 1; i <= m; ++i)
            for (std::size_t c = 0; c < kMfccCount; ++c) mean[c] += frame_mfcc[i][c] - frame_mfcc[i - 1][c];
        for (auto& v : mean) v /= static_cast<double>(m);
        for (std::size_t i = 1; i <= m; ++i)
            for (std::size_t c = 0; c < kMfccCount; ++c) {
                const double dev = (frame_mfcc[i][c] - frame_mfcc[i - 1][c]) - mean[c];
                sq[c] += dev * dev;
            }
        std::array<float, kMfccCount> mean_f{}, std_f{};
        for (std::size_t c = 0; c < kMfccCount; ++c) {
            mean_f[c] = static_cast<float>(mean[c]);
            std_f[c] = static_cast<float>(std::sqrt(sq[c] / static_cast<double>(m)));
        }
        f.delta_mfcc_mean = mean_f;
        f.delta_mfcc_std = std_f;
    }

    f.beat_grid = beat_grid_of(onsets, f.bpm, f.duration_analyzed);

    // Runs after its inputs are set. The harmonic ratio is absent for a silent signal, which then
    // counts as 0.5.
    auto [label, confidence] = classify_mood(f.bpm, f.rms, f.key_mode, f.centroid, f.harmonic_ratio.value_or(0.5f));
    f.mood_label = std::move(label);
    f.mood_confidence = confidence;

    // Finite samples can still be large enough to overflow on the way, and JSON cannot express
    // infinity or NaN. The loudness range may be dereferenced because it was set unconditionally
    // above.
    for (float v : {f.duration_analyzed, f.bpm, f.rms, f.zcr, f.centroid, f.rolloff, f.flatness, *f.lra}) check_finite(v);
    for (float v : f.chroma) check_finite(v);
    for (float v : f.mfcc) check_finite(v);
    // Mean and deviation are set together, so testing one covers both.
    if (f.delta_mfcc_mean)
        for (std::size_t c = 0; c < kMfccCount; ++c) {
            check_finite((*f.delta_mfcc_mean)[c]);
            check_finite((*f.delta_mfcc_std)[c]);
        }
    if (f.onset_density) check_finite(*f.onset_density);
    if (f.key_confidence) check_finite(*f.key_confidence);
    return f;
}

std::array<float, kMfccCount> compute_mfcc(std::span<const float, kMelBands> log_energies) {
    const auto& dct = dct_matrix();
    std::array<float, kMfccCount> out{};
    for (std::size_t k = 0; k < kMfccCount; ++k) {
        float c = 0;
        for (std::size_t n = 0; n < kMelBands; ++n) c += log_energies[n] * dct[k][n];
        out[k] = c;
    }
    return out;
}

// Applies the same strict threshold as the flatness loop in analyse_signal; NaN fails the
// comparison and is dropped too.
std::vector<float> keep_positive_magnitudes(std::span<const float> magnitudes) {
    std::vector<float> out;
    for (float m : magnitudes)
        if (m > kPositive) out.push_back(m);
    return out;
}

// The Pearson correlation between the chroma and a key profile whose tonic is moved `rotation`
// semitones above C. It ignores the chroma's overall scale.
float detect_key(std::span<const float, 12> chroma, KeyMode mode, int rotation) {
    const auto& profile = mode == KeyMode::major ? kMajorProfile : kMinorProfile;
    double mx = 0, my = 0;
    for (std::size_t i = 0; i < 12; ++i) {
        mx += chroma[i];
        my += profile[i];
    }
    mx /= 12;
    my /= 12;
    double sxy = 0, sxx = 0, syy = 0;
    for (int i = 0; i < 12; ++i) {
        const double a = chroma[static_cast<std::size_t>(i)] - mx;
        // For rotation 7, a tonic of G, class 7 reads entry 0 and class 2 reads entry 7. The
        // second modulo is needed because C++ keeps the sign: (2 - 7) % 12 is -5.
        const double b = profile[static_cast<std::size_t>(((i - rotation) % 12 + 12) % 12)] - my;
        sxy += a * b;
        sxx += a * a;
        syy += b * b;
    }
    const double denom = std::sqrt(sxx * syy);
    // A flat chroma has no variance to correlate, so it scores a neutral 0.
    if (denom < 1e-10) return 0;
    return static_cast<float>(sxy / denom);
}

// The spread in decibels between the quiet and loud one-second blocks of a signal. It is 0 when
// the signal is under two seconds or fewer than three blocks are usable.
float loudness_range(std::span<const float> x) {
    if (x.size() < kLraMinSamples) return 0;
    std::vector<double> levels;
    for (std::size_t start = 0; start < x.size(); start += kLraBlock) {
        const std::size_t len = std::min(kLraBlock, x.size() - start);
        // A last block under half a second is dropped, as too short to stand beside the full ones.
        if (len < kLraBlock / 2) continue;
        double sum = 0;
        for (std::size_t i = start; i < start + len; ++i) sum += static_cast<double>(x[i]) * x[i];
        const double rms = std::sqrt(sum / static_cast<double>(len));
        // Skips blocks at or below -120 dB, which also keeps a zero out of the logarithm.
        if (rms > 1e-6) levels.push_back(20.0 * std::log10(rms));
    }
    if (levels.size() < 3) return 0;
    std::sort(levels.begin(), levels.end());
    const std::size_t count = levels.size();
    // Takes levels near the 10th and 95th percentiles, so a few extreme blocks do not set the
    // range. Ten levels give indices 1 and 9.
    const double low = levels[static_cast<std::size_t>(0.1 * static_cast<double>(count))];
    const double high = levels[std::min(static_cast<std::size_t>(0.95 * static_cast<double>(count)), count - 1)];
    return static_cast<float>(std::max(high - low, 0.0));
}

// Places the track by arousal and valence, each 0 to 1, and picks the first matching rule. With
// 120 BPM, rms 0.15, major, centroid 2000 and harmonic ratio 0.8, arousal is 0.5 and valence 0.78:
// "happy", 0.058 from its centre, so confidence is about 0.96.
std::pair<std::string, float> classify_mood(float bpm, float rms, const std::optional<std::string>& key_mode,
                                            float centroid, float harmonic_ratio) {
    const float loudness = clamp01(rms / 0.3f);
    const float tempo = clamp01((bpm - 60.0f) / 120.0f);
    const float brightness = clamp01(centroid / 4000.0f);
    const float harmonic = clamp01(harmonic_ratio);
    const float arousal = 0.4f * loudness + 0.4f * tempo + 0.2f * brightness;
    const bool major = key_mode == "major", minor = key_mode == "minor";
    // A minor key reaches at most 0.5, below the 0.55 and 0.6 that "calm", "happy" and "energetic"
    // ask for.
    float valence = major   ? 0.35f + 0.35f * harmonic + 0.3f * brightness
                    : minor ? 0.1f + 0.2f * harmonic + 0.2f * brightness
                            : 0.3f + 0.2f * harmonic + 0.2f * brightness;
    valence = clamp01(valence);

    struct Rule {
        bool when;
        const char* label;
        float a, v;
    };
    // The order decides overlaps: whatever fits "aggressive" also fits "tense", and whatever fits
    // "calm" also fits "happy", so the narrower rule has to come first.
    const Rule rules[] = {
        {arousal >= 0.65f && valence >= 0.6f, "energetic", 0.85f, 0.8f},
        {loudness > 0.6f && minor && arousal >= 0.7f && valence < 0.35f, "aggressive", 0.9f, 0.2f},
        {arousal >= 0.6f && valence < 0.4f, "tense", 0.8f, 0.25f},
        {arousal < 0.4f && valence < 0.4f && minor, "melancholic", 0.25f, 0.25f},
        {arousal < 0.4f && valence >= 0.55f, "calm", 0.25f, 0.75f},
        {valence >= 0.55f, "happy", 0.55f, 0.75f},
        {true, "neutral", 0.5f, 0.5f},
    };
    for (const auto& r : rules) {
        if (!r.when) continue;
        // The distance to the label's centre is divided by roughly the diagonal of the unit
        // square, the farthest two points can be apart.
        const float distance = std::hypot(arousal - r.a, valence - r.v);
        return {r.label, clamp01(1.0f - distance / 1.414f)};
    }
    return {"neutral", 0.0f};  // unreachable: the last rule always holds
}

// Copies the features into a table row, with lists as JSON text. Optional values that the analysis
// left out stay unset in the row instead of being stored as zeros.
void store_track_features(stats::StatsDatabase& db, const std::string& path, const TrackFeatures& f) {
    stats::TrackFeatures row;
    row.version = kFeatureVersion;
    row.duration_analyzed = f.duration_analyzed;
    row.bpm = f.bpm;
    row.rms = f.rms;
    row.zcr = f.zcr;
    row.centroid = f.centroid;
    row.rolloff = f.rolloff;
    row.flatness = f.flatness;
    row.chroma = array_text(f.chroma);
    row.mfcc = array_text(f.mfcc);
    if (f.key_index) row.key_index = *f.key_index;
    row.key_mode = f.key_mode;
    row.key_confidence = f.key_confidence;
    row.lra = f.lra;
    row.onset_density = f.onset_density;
    row.harmonic_ratio = f.harmonic_ratio;
    if (f.delta_mfcc_mean) row.delta_mfcc_mean = array_text(*f.delta_mfcc_mean);
    if (f.delta_mfcc_std) row.delta_mfcc_std = array_text(*f.delta_mfcc_std);
    if (f.beat_grid) row.beat_grid = array_text(*f.beat_grid);
    row.mood_label = f.mood_label;
    row.mood_confidence = f.mood_confidence;
    try {
        stats::save_track_features(db, path, row);
    } catch (const Error& e) {
        throw Error(std::string("DB save failed: ") + e.what());
    }
}

}  // namespace mavelin::ml
