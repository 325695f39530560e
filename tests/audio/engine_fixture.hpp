#pragma once
// A controller playing into WAV files (real-time pace) and helpers to wait for events
// and to measure what was captured.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "audio/controller.hpp"
#include "audio/wav_capture_output.hpp"
#include "support/audio_fixtures.hpp"
#include "support/wait_until.hpp"
#include "support/temp_dir.hpp"

namespace mavelin::audio::test {

struct EngineRig {
    mavelin::test::TempDir dir;
    std::shared_ptr<WavCaptureBackend> backend;
    std::unique_ptr<AudioController> controller;
    std::vector<PlayerEvent> seen;

    explicit EngineRig(OutputFormat fmt = {48000, 2}, std::vector<std::string> devices = {"WAV capture"},
                       RadioSpawner radio = {}, TrackReader reader = {}) {
        backend = std::make_shared<WavCaptureBackend>(dir.path(), fmt, std::move(devices));
        EngineDeps deps;
        deps.backend = backend;
        deps.spawn_radio = std::move(radio);
        deps.reader = std::move(reader);
        controller = std::make_unique<AudioController>(std::move(deps));
    }

    std::string tone(const std::string& name, double seconds, double freq = 440, int rate = 44100) {
        auto p = dir / name;
        mavelin::test::ToneSpec tone;
        tone.seconds = seconds;
        tone.frequency = freq;
        tone.sample_rate = rate;
        mavelin::test::write_wav(p, tone);
        return p.string();
    }

    // Waits up to `ms` for an event matching `pred`; every drained event lands in `seen`.
    // A short `ms` only drains: a test that expects nothing more then looks at `seen`.
    template <class E>
    const E* wait_for(int ms = int(mavelin::test::kPatience.count()), std::function<bool(const E&)> pred = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::size_t checked = 0;
        for (;;) {
            for (auto& e : controller->drain_player_events()) seen.push_back(std::move(e));
            for (; checked < seen.size(); ++checked)
                if (auto* v = std::get_if<E>(&seen[checked]); v && (!pred || pred(*v))) return v;
            if (std::chrono::steady_clock::now() > deadline) return nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    template <class E>
    const E* wait_for(std::function<bool(const E&)> pred) {
        return wait_for<E>(int(mavelin::test::kPatience.count()), std::move(pred));
    }
    // Returns once the engine has handled every command posted before: it answers in turn.
    bool settled() {
        auto reply = std::make_shared<mavelin::Channel<PlayerState>>();
        return controller->post(cmd::GetState{reply}) && reply->receive_for(mavelin::test::kPatience).has_value();
    }
    template <class E>
    std::size_t count() const {
        std::size_t n = 0;
        for (auto& e : seen) n += std::holds_alternative<E>(e);
        return n;
    }

    std::vector<float> capture(std::size_t index = 0, OutputFormat* fmt = nullptr) const {
        return read_float_wav(backend->captures().at(index), fmt);
    }

    // Waits until the first capture holds a sample louder than `threshold` on `channel`:
    // that the output has played it, which no engine event says (a command the test sends
    // next may otherwise reach the sink before the output has rendered anything). The file
    // is read while the output writes it; its header comes with the first block.
    bool wait_heard(int channel = 0, float threshold = 1e-3f) const {
        return mavelin::test::wait_until([&] {
            const auto files = backend->captures();
            std::error_code ec;
            if (files.empty() || std::filesystem::file_size(files.front(), ec) <= 44 || ec) return false;
            OutputFormat fmt;
            const auto s = read_float_wav(files.front(), &fmt);
            for (std::size_t i = std::size_t(channel); i < s.size(); i += fmt.channels)
                if (std::fabs(s[i]) > threshold) return true;
            return false;
        });
    }
};

// Root mean square of one channel over frames [from, to).
inline double rms(const std::vector<float>& s, int channels, int channel, std::size_t from, std::size_t to) {
    double acc = 0;
    std::size_t n = 0;
    for (std::size_t f = from; f < to && (f * channels + channel) < s.size(); ++f, ++n) {
        const double x = s[f * channels + channel];
        acc += x * x;
    }
    return n ? std::sqrt(acc / double(n)) : 0.0;
}

// First and one past the last frame whose magnitude on `channel` exceeds `threshold`; (0, 0)
// when none does.
inline std::pair<std::size_t, std::size_t> sounding_span(const std::vector<float>& s, int channels, int channel = 0,
                                                          float threshold = 1e-3f) {
    std::size_t first = SIZE_MAX, last = 0;
    for (std::size_t f = 0; f * channels + channel < s.size(); ++f)
        if (std::fabs(s[f * channels + channel]) > threshold) {
            first = std::min(first, f);
            last = f + 1;
        }
    return {first == SIZE_MAX ? 0 : first, last};
}

// The longest run of frames in [from, to) whose channel-0 magnitude stays under
// `threshold`: its length and its first frame.
inline std::pair<std::size_t, std::size_t> longest_silence(const std::vector<float>& s, int channels,
                                                           std::size_t from, std::size_t to,
                                                           float threshold = 1e-3f) {
    std::size_t run = 0, worst = 0, at = from;
    for (std::size_t f = from; f < to && f * channels < s.size(); ++f) {
        run = std::fabs(s[f * channels]) < threshold ? run + 1 : 0;
        if (run > worst) worst = run, at = f + 1 - run;
    }
    return {worst, at};
}

}  // namespace mavelin::audio::test
