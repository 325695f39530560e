#include "audio/alsa_output.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "audio/speaker_layout.hpp"
#include "core/panic_hook.hpp"
#include "lib/alsa/pcm.hpp"

namespace mavelin::audio {

namespace {

using Clock = std::chrono::steady_clock;

// What the output asks for; a device that takes only other rates or counts gets its own
// nearest ones, and the sinks resample and map the channels to them.
constexpr OutputFormat kWanted{48000, 2};
constexpr unsigned kLatencyUs = 100'000;
constexpr int kWaitMs = 50;

// Where each channel of the mixer's layout (speaker_layout.hpp) goes in a device frame:
// ALSA's surround devices take the rear pair before the centre and the LFE. Empty when
// the orders agree, or for a layout with a speaker outside ALSA's order.
std::vector<std::size_t> device_slots(std::uint16_t channels) {
    using S = Speaker;
    constexpr S kAlsaOrder[] = {S::front_left,   S::front_right, S::rear_left,  S::rear_right,
                                S::front_centre, S::lfe,         S::side_left, S::side_right};
    const auto ours = speaker_layout(channels);
    std::vector<std::size_t> slots(ours.size());
    std::size_t next = 0;
    for (S a : kAlsaOrder) {
        const auto it = std::find(ours.begin(), ours.end(), a);
        if (it != ours.end()) slots[static_cast<std::size_t>(it - ours.begin())] = next++;
    }
    bool same = true;
    for (std::size_t i = 0; i < slots.size(); ++i) same = same && slots[i] == i;
    if (next != ours.size() || same) slots.clear();
    return slots;
}

class AlsaOutput final : public AudioOutput {
public:
    explicit AlsaOutput(std::unique_ptr<alsa::Pcm> pcm)
        : AudioOutput(OutputFormat{pcm->rate(), static_cast<std::uint16_t>(pcm->channels())}),
          pcm_(std::move(pcm)),
          slots_(device_slots(format().channels)) {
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
        const std::size_t channels = format().channels;
        const double rate = format().sample_rate;
        std::vector<float> block(period * channels), reordered(slots_.empty() ? 0 : block.size());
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
                const float* frames = block.data();
                if (!slots_.empty()) {
                    for (std::size_t f = 0; f < period; ++f)
                        for (std::size_t c = 0; c < channels; ++c)
                            reordered[f * channels + slots_[c]] = block[f * channels + c];
                    frames = reordered.data();
                }
                std::size_t done = 0;
                while (done < period && !stop_.load(std::memory_order_relaxed)) {
                    const std::size_t n = pcm_->write(frames + done * channels, period - done);
                    if (n == 0) pcm_->wait(kWaitMs);
                    done += n;
                }
                if (pcm_->room() >= pcm_->buffer_frames()) {
                    paced_frames += period;
                    std::this_thread::sleep_until(
                        anchor + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                     static_cast<double>(paced_frames) / rate)));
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
    const std::vector<std::size_t> slots_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

std::vector<std::string> AlsaBackend::device_names() { return alsa::playback_pcm_names(); }

Result<std::unique_ptr<AudioOutput>> AlsaBackend::open(const std::string* device_name) {
    auto pcm = alsa::Pcm::open(device_name ? *device_name : std::string("default"), kWanted.sample_rate,
                               kWanted.channels, kLatencyUs);
    if (!pcm) return fail(pcm.error());
    return std::unique_ptr<AudioOutput>(std::make_unique<AlsaOutput>(std::move(pcm).value()));
}

}  // namespace mavelin::audio
