#include "audio/alsa_output.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "core/panic_hook.hpp"
#include "lib/alsa/pcm.hpp"

namespace mavelin::audio {

namespace {

using Clock = std::chrono::steady_clock;

constexpr OutputFormat kFormat{48000, 2};
constexpr unsigned kLatencyUs = 100'000;
constexpr int kWaitMs = 50;

class AlsaOutput final : public AudioOutput {
public:
    explicit AlsaOutput(std::unique_ptr<alsa::Pcm> pcm) : AudioOutput(kFormat), pcm_(std::move(pcm)) {
        thread_ = std::thread([this] { run(); });
    }
    ~AlsaOutput() override {
        stop_.store(true, std::memory_order_relaxed);
        thread_.join();
    }

private:
    void run() noexcept {
        set_thread_name("mavelin-alsa");
        const std::size_t period = pcm_->period_frames();
        std::vector<float> block(period * kFormat.channels);
        // A PCM that holds nothing right after a write (a null or file PCM) takes samples
        // as fast as they come; such a device is paced by our clock instead of its own.
        auto anchor = Clock::now();
        std::uint64_t paced_frames = 0;
        try {
            while (!stop_.load(std::memory_order_relaxed)) {
                if (pcm_->room() < period) {
                    pcm_->wait(kWaitMs);
                    continue;
                }
                mixer_->render(block);
                std::size_t done = 0;
                while (done < period && !stop_.load(std::memory_order_relaxed)) {
                    const std::size_t n = pcm_->write(block.data() + done * kFormat.channels, period - done);
                    if (n == 0) pcm_->wait(kWaitMs);
                    done += n;
                }
                if (pcm_->room() >= pcm_->buffer_frames()) {
                    paced_frames += period;
                    std::this_thread::sleep_until(
                        anchor + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                     static_cast<double>(paced_frames) / kFormat.sample_rate)));
                } else {
                    anchor = Clock::now();
                    paced_frames = 0;
                }
            }
        } catch (const std::exception& e) {
            report_stream_error(e.what(), true);
        }
    }

    std::unique_ptr<alsa::Pcm> pcm_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

std::vector<std::string> AlsaBackend::device_names() { return alsa::playback_pcm_names(); }

Result<std::unique_ptr<AudioOutput>> AlsaBackend::open(const std::string* device_name) {
    auto pcm = alsa::Pcm::open(device_name ? *device_name : std::string("default"), kFormat.sample_rate,
                               kFormat.channels, kLatencyUs);
    if (!pcm) return fail(pcm.error());
    return std::unique_ptr<AudioOutput>(std::make_unique<AlsaOutput>(std::move(pcm).value()));
}

}  // namespace mavelin::audio
