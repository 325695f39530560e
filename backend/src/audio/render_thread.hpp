#pragma once
// Keeps a device callback away from decoding: a thread of ours renders the mixer into a
// single-producer single-consumer ring, and the callback only copies out of it, taking no
// lock and allocating nothing. An empty ring plays silence.
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "audio/mixer.hpp"

namespace mavelin::audio {

class RenderThread {
public:
    // `buffer_frames` is the most the ring holds ahead of the device.
    RenderThread(std::shared_ptr<Mixer> mixer, std::size_t buffer_frames);
    ~RenderThread();
    RenderThread(const RenderThread&) = delete;
    RenderThread& operator=(const RenderThread&) = delete;

    // Device callback: fills all of `out`, silence for what is not rendered yet.
    void pull(std::span<float> out) noexcept;

private:
    void run() noexcept;

    std::shared_ptr<Mixer> mixer_;
    std::uint16_t channels_;
    std::size_t capacity_;  // samples, a power of two
    std::vector<float> ring_;
    std::atomic<std::size_t> head_{0};  // written by the render thread
    std::atomic<std::size_t> tail_{0};  // written by the callback
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace mavelin::audio
