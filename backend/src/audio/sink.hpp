#pragma once
// A playback sink: a queue of sources played one after the other into an output's mixer,
// with the controls the engine sets (volume, pause, stop, skip, seek, speed). The engine
// thread writes the controls; the mixer thread takes them over every 5 ms of audio, so a
// control takes effect at most 5 ms of audio later. Each source gets its own channel
// mapping and, when its rate (times speed) differs from the output's, its own resampler.
// A source that ends on a fault, or that its own check finds cut short, ends the queue: the
// sources after it are dropped unplayed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "audio/pcm_source.hpp"

namespace mavelin::audio {

struct OutputFormat {
    std::uint32_t sample_rate = 48000;
    std::uint16_t channels = 2;
};

class SourcePlayer;  // one source's conversion to the output format (sink.cpp)

// Asked on the mixer thread as a source runs out while another waits after it, with where
// it ran out (seconds into the source): whether that was no end of it but its input cut
// short under it (its file gone with its disk). Handed on, the next source began as after
// one played through.
using CutShortCheck = std::function<bool(double ran_out_at)>;

class Sink {
public:
    Sink();
    ~Sink();
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // Engine side. None of these wait for the mixer thread.
    // With `gain`, the sink's volume becomes that gain at the very sample the source
    // starts (a gapless next track plays at its own gain from its first sample). Returns
    // the source's number in this sink, counting from 1. `starts_at` is where in the source
    // its first sample lies (a start offset already sought), for `cut_short` to be told.
    std::uint64_t append(std::unique_ptr<PcmSource> source, std::optional<float> gain = std::nullopt,
                         CutShortCheck cut_short = {}, double starts_at = 0);
    // Called after every append, on the appending thread; set once, before the first
    // append (the mixer sets it when the sink is attached).
    void on_append(std::function<void()> listener) { appended_ = std::move(listener); }
    void set_volume(float v) noexcept { volume_.store(v, std::memory_order_relaxed); }
    // Changes the gain that source `number` (as `append` answered) starts at, while it is
    // still queued; false once it has begun or when it was appended without one.
    bool set_queued_gain(std::uint64_t number, float gain);
    // Takes source `number`, the last one appended, off the queue before it begins; false
    // once the mixer has taken it (or when another was appended after it).
    bool withdraw(std::uint64_t number);
    float volume() const noexcept { return volume_.load(std::memory_order_relaxed); }
    void set_speed(float s) noexcept { speed_.store(s, std::memory_order_relaxed); }
    void pause() noexcept { paused_.store(true, std::memory_order_relaxed); }
    void play() noexcept { paused_.store(false, std::memory_order_relaxed); }
    bool is_paused() const noexcept { return paused_.load(std::memory_order_relaxed); }
    // Marks the sink stopped; the mixer drops it at its next pass.
    void stop() noexcept { stopped_.store(true, std::memory_order_relaxed); }
    bool stopped() const noexcept { return stopped_.load(std::memory_order_relaxed); }
    // Sources not yet finished, the playing one included.
    std::size_t len() const noexcept { return unfinished_.load(std::memory_order_acquire); }
    // Sources the mixer has taken off the queue (to play, or dropped by a skip or a failed
    // start): source number n has begun once this reaches n. Unlike `len`, this tells a
    // source that began apart from one appended just after the one before ran out.
    std::uint64_t taken() const noexcept { return taken_.load(std::memory_order_acquire); }
    void skip_one() noexcept { pending_skips_.fetch_add(1, std::memory_order_relaxed); }
    // What ended the source that finished last, when it ended on a fault (its input failed
    // a read) rather than at its end or by a skip; set before `len` counts it finished.
    std::optional<std::string> fault() const {
        std::lock_guard lock(fault_mutex_);
        return last_fault_;
    }
    // Seconds of output the mixer has played from this sink's sources so far, pauses and
    // gaps not counted: how far the output got, which the engine's clock cannot tell.
    double played_seconds() const noexcept {
        const auto rate = played_rate_.load(std::memory_order_relaxed);
        return rate ? double(played_frames_.load(std::memory_order_relaxed)) / rate : 0.0;
    }
    // Asks the mixer thread to seek the playing source and waits up to `timeout` for the
    // answer. Throws mavelin::Error with the source's text, "no source to seek" or, when
    // the output does not pull within the time-out (a stalled device), "seek timed out";
    // a seek that was not yet taken is then withdrawn.
    void try_seek(double seconds, std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

    // Mixer thread: adds `frames` frames of `fmt` into `out`. Plays silence while paused or
    // empty. Allocates only when a new source starts.
    void mix_into(std::span<float> out, OutputFormat fmt) noexcept;

private:
    struct SeekRequest {
        double seconds;
        std::promise<void> done;
    };
    void refresh() noexcept;
    void finish_current() noexcept;
    void drop_queued() noexcept;
    void hand_over(OutputFormat fmt) noexcept;
    bool queue_ends_with_current() noexcept;

    std::atomic<float> volume_{1.0f};
    std::atomic<float> speed_{1.0f};
    std::atomic<bool> paused_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<int> pending_skips_{0};
    std::atomic<std::size_t> unfinished_{0};
    std::atomic<std::uint64_t> taken_{0};
    std::atomic<std::uint64_t> played_frames_{0};
    std::atomic<std::uint32_t> played_rate_{0};
    std::uint64_t appended_count_ = 0;  // under queue_mutex_
    std::function<void()> appended_;

    std::mutex queue_mutex_;  // held for a push or pop only
    struct Queued {
        std::unique_ptr<PcmSource> source;
        std::optional<float> gain;
        CutShortCheck cut_short;
        double starts_at = 0;
    };
    std::deque<Queued> queue_;
    Queued pop_front_locked();

    mutable std::mutex fault_mutex_;
    std::optional<std::string> last_fault_;  // under fault_mutex_

    std::mutex seek_mutex_;  // held to hand a request over, never across the seek itself
    std::shared_ptr<SeekRequest> seek_;

    // Mixer-thread state.
    std::unique_ptr<SourcePlayer> current_;
    std::int64_t refresh_countdown_ = 0;  // output frames until the next control refresh
    float applied_volume_ = 1.0f;
    float applied_speed_ = 1.0f;
    bool applied_paused_ = false;
    bool finished_ = false;
};

}  // namespace mavelin::audio
