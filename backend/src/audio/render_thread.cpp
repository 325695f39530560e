/*
 * Renders ahead of the device in blocks of 256 frames and passes the samples on through a ring.
 * head_ and tail_ count samples written and taken, so their difference is the fill level; masking
 * with capacity_ - 1 gives the index. Each side stores its own counter with release and loads the
 * other's with acquire, so samples are in place before the count that announces them.
 */
#include "audio/render_thread.hpp"

#include <algorithm>
#include <chrono>

#include "core/panic_hook.hpp"

namespace mavelin::audio {

namespace {
constexpr std::size_t kBlockFrames = 256;
std::size_t next_pow2(std::size_t n) {
    std::size_t p = 1;
    while (p < n) p <<= 1;
    return p;
}
}  // namespace

// The ring holds at least two blocks: 1000 stereo frames are 2000 samples, rounded up to 2048.
RenderThread::RenderThread(std::shared_ptr<Mixer> mixer, std::size_t buffer_frames)
    : mixer_(std::move(mixer)),
      channels_(mixer_->format().channels),
      capacity_(next_pow2(std::max(buffer_frames, 2 * kBlockFrames) * channels_)),
      ring_(capacity_, 0.0f) {
    thread_ = std::thread([this] { run(); });
}

RenderThread::~RenderThread() {
    stop_.store(true, std::memory_order_relaxed);
    // run() uses the members, so they must outlive it.
    thread_.join();
}

void RenderThread::run() noexcept {
    set_thread_name("mavelin-mixer");
    std::vector<float> block(kBlockFrames * channels_);
    while (!stop_.load(std::memory_order_relaxed)) {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        const std::size_t tail = tail_.load(std::memory_order_acquire);
        if (capacity_ - (head - tail) < block.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        mixer_->render(block);
        for (std::size_t i = 0; i < block.size(); ++i) ring_[(head + i) & (capacity_ - 1)] = block[i];
        head_.store(head + block.size(), std::memory_order_release);
    }
}

void RenderThread::pull(std::span<float> out) noexcept {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t head = head_.load(std::memory_order_acquire);
    std::size_t avail = head - tail;
    // Whole frames only: 5 stereo samples count as 4, or the channels would swap.
    avail -= avail % channels_;
    const std::size_t n = std::min(avail, out.size());
    for (std::size_t i = 0; i < n; ++i) out[i] = ring_[(tail + i) & (capacity_ - 1)];
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), 0.0f);
    tail_.store(tail + n, std::memory_order_release);
}

}  // namespace mavelin::audio
