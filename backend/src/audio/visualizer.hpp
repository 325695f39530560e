#pragma once
// The visualizer: every 50 ms, while the front end is visible, the newest 2048 tap
// samples become a 64-band spectrum on a logarithmic scale (peak hold with decay) and a
// 128-point waveform, sent to all windows as "visualizer:spectrum". The levels are
// relative: the loudest band of a frame is 1.0. An idle player sends nothing.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ipc/app_handle.hpp"
#include "core/json.hpp"
#include "lib/fftw/fft.hpp"

namespace mavelin::audio {

class AudioController;

inline constexpr std::size_t kSpectrumSamples = 2048;
inline constexpr std::size_t kSpectrumBins = kSpectrumSamples / 2;
inline constexpr std::size_t kSpectrumBands = 64;
inline constexpr std::size_t kSpectrumWavePoints = 128;

// VISUALIZER_VISIBLE (initially true): relaxed accesses on both sides.
void set_visualizer_visible(bool visible) noexcept;
bool visualizer_visible() noexcept;

struct SpectrumFrame {
    std::vector<float> bands;  // 64 levels 0..1, lowest frequency first
    std::vector<float> wave;   // 128 points -1..1, oldest first
    std::uint32_t sample_rate = 0;
};
MAVELIN_RECORD(SpectrumFrame, bands, wave, sample_rate)

// The thread's private state: the Hann window, the FFT plan and the band edges, made once,
// and the held bands carried from frame to frame. Not thread-safe; one thread uses it. The
// plan is made at the first frame with sound: planning walks the whole FFT library, whose
// pages would otherwise stay resident in a program that never plays.
class SpectrumAnalyser {
public:
    SpectrumAnalyser();

    // One tick. `samples` must hold kSpectrumSamples values (else nothing is sent). Returns
    // the frame to send, or nullopt in silence once every held band has reached 0. A frame
    // with sound whose transform cannot be planned is skipped (logged once); the next one
    // tries again.
    std::optional<SpectrumFrame> analyse(std::span<const float> samples, std::uint32_t sample_rate);

    const std::array<float, kSpectrumBands>& held() const noexcept { return held_; }
    // The 65 bin edges of the bands: round(1024^(i/64)) in single precision.
    static std::array<std::uint32_t, kSpectrumBands + 1> band_edges() noexcept;

private:
    std::array<float, kSpectrumSamples> window_{};
    std::array<std::uint32_t, kSpectrumBands + 1> edges_{};
    std::array<float, kSpectrumBands> held_{};
    std::optional<fftw::ForwardFft> fft_;
    bool plan_failure_logged_ = false;
};

// The newest kSpectrumSamples tap samples and their rate; nullopt skips the tick.
using SpectrumTapReader = std::function<std::optional<std::pair<std::vector<float>, std::uint32_t>>()>;

// The thread's loop: until `exit_requested` answers true, sleeps one `tick`, then (while
// visible) reads the tap and emits each frame through `app`; the first read after a hidden
// spell sends nothing. Returns within one tick of the request.
void visualizer_thread_main(App& app, SpectrumAnalyser& analyser, const SpectrumTapReader& read_tap,
                            const std::function<bool()>& exit_requested,
                            std::chrono::nanoseconds tick = std::chrono::milliseconds(50));

// Starts the detached "mavelin-visualizer-fft" thread over the controller's sample tap;
// `app` must outlive it (it lives as long as the process). Throws mavelin::Error
// "failed to spawn visualizer thread" when the thread cannot be set up.
void spawn_visualizer_thread(App& app, std::shared_ptr<AudioController> controller,
                             std::function<bool()> exit_requested);

}  // namespace mavelin::audio
