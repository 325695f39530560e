#pragma once
// The mixer of one output: the sinks attached to it, summed frame by frame. The engine
// thread adds sinks; the output's mixer thread renders and drops stopped ones. The list's
// lock is held for an insert or for copying the list's pointers, never across rendering.
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "audio/sink.hpp"

namespace mavelin::audio {

class Mixer {
public:
    explicit Mixer(OutputFormat fmt) : fmt_(fmt) {}

    OutputFormat format() const noexcept { return fmt_; }
    void add(std::shared_ptr<Sink> sink);
    std::size_t sink_count() const;
    // True while some attached sink has a source left to play, paused ones included.
    bool has_sound() const;
    // Called whenever a sink of this mixer gets a source, on the appending thread; set once,
    // before the first add (the output that owns the mixer sets it).
    void on_sound_queued(std::function<void()> listener) { queued_ = std::move(listener); }

    // Mixer thread: overwrites `out` (whole frames) with the sum of every sink.
    void render(std::span<float> out) noexcept;

private:
    static constexpr std::size_t kMaxSinks = 16;
    OutputFormat fmt_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Sink>> sinks_;
    std::function<void()> queued_;
};

}  // namespace mavelin::audio
