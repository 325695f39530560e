#include "audio/visualizer.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <thread>

#include "audio/controller.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/panic_hook.hpp"

namespace mavelin::audio {

namespace {

std::atomic<bool> g_visible{true};

constexpr float kSilencePeak = 0.0001f;
constexpr float kHoldDecay = 0.82f;     // a band whose bins fell silent, per frame
constexpr float kSilenceDecay = 0.7f;   // every band, per frame of silence
constexpr float kSilenceFloor = 0.001f;
constexpr float kNormFloor = 0.001f;
constexpr float kHugePeak = 1e6f;

}  // namespace

void set_visualizer_visible(bool visible) noexcept { g_visible.store(visible, std::memory_order_relaxed); }
bool visualizer_visible() noexcept { return g_visible.load(std::memory_order_relaxed); }

std::array<std::uint32_t, kSpectrumBands + 1> SpectrumAnalyser::band_edges() noexcept {
    std::array<std::uint32_t, kSpectrumBands + 1> e{};
    const float ln_lo = std::log(1.0f);
    const float ln_hi = std::log(static_cast<float>(kSpectrumBins));
    for (std::size_t i = 0; i <= kSpectrumBands; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(kSpectrumBands);
        e[i] = static_cast<std::uint32_t>(std::round(std::exp(ln_lo + (ln_hi - ln_lo) * t)));
    }
    return e;
}

SpectrumAnalyser::SpectrumAnalyser() : edges_(band_edges()) {
    // The symmetric Hann window (divisor N - 1).
    for (std::size_t n = 0; n < kSpectrumSamples; ++n)
        window_[n] = 0.5f - 0.5f * std::cos(6.2831855f * static_cast<float>(n) /
                                            static_cast<float>(kSpectrumSamples - 1));
}

std::optional<SpectrumFrame> SpectrumAnalyser::analyse(std::span<const float> samples, std::uint32_t sample_rate) {
    if (samples.size() != kSpectrumSamples) return std::nullopt;
    // A sample that is not a number or is infinite counts as silence: through the transform
    // it would turn every band into NaN, and the held bands would keep that for good.
    std::array<float, kSpectrumSamples> clean;
    float peak = 0;
    for (std::size_t n = 0; n < kSpectrumSamples; ++n) {
        clean[n] = std::isfinite(samples[n]) ? samples[n] : 0.0f;
        peak = std::max(peak, std::fabs(clean[n]));
    }
    // Far beyond any real level (a float file's absurd values) the transform's sums would
    // overflow to the same NaN: such a frame is analysed at full scale instead. The bands are
    // relative to the loudest one, and the wave is clamped to -1..1 either way.
    if (peak > kHugePeak) {
        for (float& c : clean) c /= peak;
        peak = 1.0f;
    }

    SpectrumFrame frame;
    frame.sample_rate = sample_rate;
    if (peak < kSilencePeak) {
        if (std::all_of(held_.begin(), held_.end(), [](float h) { return h == 0.0f; })) return std::nullopt;
        for (float& h : held_) {
            h *= kSilenceDecay;
            if (h < kSilenceFloor) h = 0;
        }
        frame.bands.assign(held_.begin(), held_.end());
        frame.wave.assign(kSpectrumWavePoints, 0.0f);
        return frame;
    }

    if (!fft_) {
        try {
            fft_.emplace(kSpectrumSamples);
        } catch (const fftw::Error& e) {
            if (!plan_failure_logged_) log::error("[Audio] visualizer spectrum left out: {}", e.what());
            plan_failure_logged_ = true;
            return std::nullopt;
        }
    }
    auto buf = fft_->data();
    for (std::size_t n = 0; n < kSpectrumSamples; ++n) buf[n] = {clean[n] * window_[n], 0.0f};
    fft_->execute();
    std::array<float, kSpectrumBins> mag;
    for (std::size_t k = 0; k < kSpectrumBins; ++k) {
        const float re = buf[k].real(), im = buf[k].imag();
        mag[k] = std::sqrt(re * re + im * im);
    }

    std::array<float, kSpectrumBands> raw{};
    float loudest = 0;
    for (std::size_t j = 0; j < kSpectrumBands; ++j) {
        // Every band covers at least one bin, so the lowest bands share bins.
        const std::size_t lo = std::min<std::size_t>(edges_[j], kSpectrumBins);
        const std::size_t hi = std::min<std::size_t>(std::max<std::size_t>(lo + 1, edges_[j + 1]), kSpectrumBins);
        float m = 0;
        for (std::size_t k = lo; k < hi; ++k) m = std::max(m, mag[k]);
        raw[j] = std::log(1.0f + m);
        loudest = std::max(loudest, raw[j]);
    }
    const float norm = std::max(kNormFloor, loudest);
    for (std::size_t j = 0; j < kSpectrumBands; ++j) {
        const float level = std::clamp(raw[j] / norm, 0.0f, 1.0f);
        held_[j] = std::max(level, kHoldDecay * held_[j]);
    }
    frame.bands.assign(held_.begin(), held_.end());
    frame.wave.resize(kSpectrumWavePoints);
    const std::size_t stride = kSpectrumSamples / kSpectrumWavePoints;
    for (std::size_t i = 0; i < kSpectrumWavePoints; ++i) frame.wave[i] = std::clamp(clean[stride * i], -1.0f, 1.0f);
    return frame;
}

void visualizer_thread_main(App& app, SpectrumAnalyser& analyser, const SpectrumTapReader& read_tap,
                            const std::function<bool()>& exit_requested, std::chrono::nanoseconds tick) {
    bool hidden = false;
    while (!exit_requested()) {
        std::this_thread::sleep_for(tick);
        if (!visualizer_visible()) {
            hidden = true;
            continue;
        }
        auto tap = read_tap();
        if (!tap) continue;
        // The first read after a hidden spell only takes stock: the tap may hold what played
        // before the player paused or stopped meanwhile, and whether anything has reached it
        // since is known from the next read. Shown, that old sound would spring up on screen.
        if (std::exchange(hidden, false)) continue;
        if (auto frame = analyser.analyse(tap->first, tap->second)) {
            app.emit("visualizer:spectrum", json(*frame));
        }
    }
}

void spawn_visualizer_thread(App& app, std::shared_ptr<AudioController> controller,
                             std::function<bool()> exit_requested) {
    try {
        // Made before the thread starts, so a failure stops start-up instead of silently
        // ending the thread.
        auto analyser = std::make_unique<SpectrumAnalyser>();
        std::thread([&app = app, analyser = std::move(analyser), controller = std::move(controller),
                     exit_requested = std::move(exit_requested)] {
            set_thread_name("mavelin-visualizer-fft");
            SpectrumTapReader read = [&controller, last = std::optional<std::uint64_t>()]() mutable {
                std::uint64_t written = 0;
                auto tap = controller->read_sample_tap(kSpectrumSamples, &written);
                // Nothing written since the last tick: no track sounds (paused, stopped, ended,
                // or a station, which does not feed the tap). The ring still holds the last
                // sound, which would stand frozen on screen and keep frames coming from an
                // idle player; it is silence instead, and the bars fall.
                // Muted (the volume at 0, as it is here while a network target plays the
                // track): the pipeline still feeds the tap, before the volume, but nothing
                // sounds, and a meter that moves would say it does.
                if (tap && (last == written || !(controller->get_player_state().volume > 0.0f)))
                    std::fill(tap->first.begin(), tap->first.end(), 0.0f);
                if (tap) last = written;
                return tap;
            };
            visualizer_thread_main(app, *analyser, read, exit_requested);
        }).detach();
    } catch (const std::exception&) {
        throw Error("failed to spawn visualizer thread");
    }
}

}  // namespace mavelin::audio
