#include "audio/pulse_output.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "audio/render_thread.hpp"
#include "audio/speaker_layout.hpp"
#include "core/panic_hook.hpp"
#include "lib/pulse/pulse.hpp"

namespace mavelin::audio {

namespace {

constexpr const char* kAppName = "Mavelin";
constexpr std::uint32_t kLatencyMs = 40;

// The stream's channels by PulseAudio's names, for a device whose own positions are
// `device_map`. Left to the library, the labels of four or six channels put the right
// channel on the centre speaker and those of seven or eight are no map at all, so such a
// device would play stereo music wrongly or not at all. A device that names no speaker,
// only numbered channels (an audio interface in its "pro audio" profile), would place
// none of ours and stay silent: there the channels go to its own in their order, the
// front pair on its first two.
std::string pulse_channel_map(std::uint16_t channels, std::string_view device_map) {
    std::string map;
    bool numbered_only = !device_map.empty();
    for (std::size_t at = 0; numbered_only && at < device_map.size();) {
        numbered_only = device_map.substr(at, 3) == "aux";
        const auto comma = device_map.find(',', at);
        at = comma == std::string_view::npos ? device_map.size() : comma + 1;
    }
    if (numbered_only) {
        for (std::uint16_t c = 0; c < channels; ++c) map += (c ? ",aux" : "aux") + std::to_string(c);
        return map;
    }
    for (Speaker s : speaker_layout(channels)) {
        if (!map.empty()) map += ',';
        switch (s) {
        case Speaker::mono: map += "mono"; break;
        case Speaker::front_left: map += "front-left"; break;
        case Speaker::front_right: map += "front-right"; break;
        case Speaker::front_centre: map += "front-center"; break;
        case Speaker::lfe: map += "lfe"; break;
        case Speaker::rear_left: map += "rear-left"; break;
        case Speaker::rear_right: map += "rear-right"; break;
        case Speaker::rear_centre: map += "rear-center"; break;
        case Speaker::side_left: map += "side-left"; break;
        case Speaker::side_right: map += "side-right"; break;
        }
    }
    return map;
}

// Wakes the stream keeper when a source is queued, or to end it.
class Bell {
public:
    void ring() {
        {
            std::lock_guard lock(mutex_);
            rung_ = true;
        }
        cv_.notify_one();
    }
    void quit() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        cv_.notify_one();
    }
    // Waits for a ring (at most `timeout`, when given); false once quit.
    bool wait(std::optional<std::chrono::milliseconds> timeout) {
        std::unique_lock lock(mutex_);
        auto woken = [&] { return quit_ || rung_; };
        if (timeout)
            cv_.wait_for(lock, *timeout, woken);
        else
            cv_.wait(lock, woken);
        rung_ = false;
        return !quit_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool rung_ = false;
    bool quit_ = false;
};

class PulseOutput final : public AudioOutput {
public:
    PulseOutput(std::unique_ptr<pulse::MainLoop> loop, std::unique_ptr<pulse::Context> ctx,
                const pulse::SinkInfo& sink, bool named, std::chrono::milliseconds idle_close)
        : AudioOutput(OutputFormat{sink.rate, static_cast<std::uint16_t>(std::clamp<int>(sink.channels, 1, 8))}),
          loop_(std::move(loop)),
          ctx_(std::move(ctx)),
          device_(named ? sink.name : std::string()),
          stream_map_(pulse_channel_map(format().channels, sink.channel_map)),
          idle_close_(idle_close),
          sink_index_(sink.index) {
        render_ = std::make_unique<RenderThread>(mixer_, format().sample_rate * kLatencyMs * 2 / 1000);
        ctx_->on_failure([this](std::string e) { report_stream_error(e, true); });
        ctx_->on_sink_removed([this](std::uint32_t idx) {
            if (idx == sink_index_.load()) report_stream_error("the output device was removed", true);
        });
        // The sinks hold the bell, and may outlive this output: ringing it then wakes no one.
        mixer_->on_sound_queued([bell = bell_] { bell->ring(); });
        keeper_ = std::thread([this] { keep_stream(); });
    }
    ~PulseOutput() override {
        bell_->quit();
        keeper_.join();
        ctx_->on_sink_removed(nullptr);
        ctx_->on_failure(nullptr);
        ctx_.reset();
        loop_.reset();
        render_.reset();
    }

private:
    using Clock = std::chrono::steady_clock;
    // How often an open stream is checked for idleness.
    static constexpr auto kIdlePoll = std::chrono::milliseconds(50);

    // The stream keeper's thread: the only one that opens or closes the stream. Without a
    // stream it sleeps until a source is queued.
    void keep_stream() noexcept {
        set_thread_name("mavelin-pulse-idle");
        std::unique_ptr<pulse::PlaybackStream> stream;
        auto last_sound = Clock::now();
        for (;;) {
            if (!bell_->wait(stream ? std::optional(kIdlePoll) : std::nullopt)) break;
            const auto now = Clock::now();
            const bool sound = mixer_->has_sound();
            if (sound) last_sound = now;
            if (sound && !stream && !device_lost()) {
                try {
                    stream = std::make_unique<pulse::PlaybackStream>(
                        *ctx_, "Mavelin playback", format().sample_rate, static_cast<std::uint8_t>(format().channels),
                        stream_map_, device_, kLatencyMs,
                        [r = render_.get()](float* data, std::size_t n) { r->pull(std::span<float>(data, n)); },
                        [this](std::string e) { report_stream_error(e, true); });
                    // A stream on the default follows it to other sinks: the removal of
                    // one it has left is no loss of this output.
                    stream->on_moved([this](std::uint32_t idx) {
                        sink_index_.store(idx);
                        moved_.store(true);
                        bell_->ring();
                    });
                    sink_index_.store(stream->sink_index());
                } catch (const std::exception& e) {
                    report_stream_error(e.what(), true);
                }
            } else if (!sound && stream && now - last_sound >= idle_close_) {
                stream.reset();
            }
            if (moved_.exchange(false)) follow_move();
        }
    }

    // The stream went with the default to another sink. Its channels are placed by the
    // names they had for the sink it was opened on: from speakers to an interface of
    // numbered channels, or back, they reach none of the new sink's and the music plays
    // on in silence. The output then counts as gone, and the engine opens the new default
    // with its own layout.
    void follow_move() noexcept {
        try {
            for (const auto& s : ctx_->sinks()) {
                if (s.index != sink_index_.load()) continue;
                if (pulse_channel_map(format().channels, s.channel_map) != stream_map_)
                    report_stream_error("the new output device places its channels otherwise", true);
                return;
            }
        } catch (const std::exception& e) {
            report_stream_error(e.what(), true);
        }
    }

    std::unique_ptr<pulse::MainLoop> loop_;
    std::unique_ptr<pulse::Context> ctx_;
    std::unique_ptr<RenderThread> render_;
    const std::string device_;  // empty: the server's default, which the stream follows
    const std::string stream_map_;
    const std::chrono::milliseconds idle_close_;
    std::atomic<std::uint32_t> sink_index_;
    std::atomic<bool> moved_{false};  // the stream was moved; the keeper looks at its new sink
    std::shared_ptr<Bell> bell_ = std::make_shared<Bell>();
    std::thread keeper_;
};

// The sinks' display names in the server's order. Two devices of one model (a pair of
// identical headsets) share a description: the second is shown as "Name (2)", the third
// "Name (3)", so that each can be chosen, and chosen again after a restart. A device keeps
// its number for as long as the program runs, by the server's key of it: numbered by their
// place in the list, the one left behind when its twin is unplugged took the twin's name,
// so the twin's lost output was reopened on the other headset, and a choice of the one
// left behind no longer found it.
std::vector<std::string> display_names(const std::vector<pulse::SinkInfo>& sinks) {
    static std::mutex mutex;
    // Per description, the keys of the devices seen with it, in the order first seen.
    static std::map<std::string, std::vector<std::string>> seen;
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    auto taken = [&](const std::string& n) { return std::find(out.begin(), out.end(), n) != out.end(); };
    for (const auto& s : sinks) {
        const std::string base = s.description.empty() ? s.name : s.description;
        auto& keys = seen[base];
        auto it = std::find(keys.begin(), keys.end(), s.name);
        if (it == keys.end()) it = keys.insert(keys.end(), s.name);
        int k = static_cast<int>(it - keys.begin()) + 1;
        std::string name = k == 1 ? base : base + " (" + std::to_string(k) + ")";
        // A device whose own description reads like a number given here.
        while (taken(name)) name = base + " (" + std::to_string(++k) + ")";
        out.push_back(std::move(name));
    }
    return out;
}

}  // namespace

std::vector<std::string> PulseBackend::device_names() {
    pulse::MainLoop loop;
    auto ctx = pulse::Context::connect(loop, kAppName);
    if (!ctx) throw pulse::Error(ctx.error());
    return display_names(ctx.value()->sinks());
}

Result<std::unique_ptr<AudioOutput>> PulseBackend::open(const std::string* device_name) {
    auto loop = std::make_unique<pulse::MainLoop>();
    auto connected = pulse::Context::connect(*loop, kAppName);
    if (!connected) return fail(connected.error());
    // What fails past the connection (the server's answers) is rare; its text comes back
    // the same way.
    return worded("", [&]() -> std::unique_ptr<AudioOutput> {
        return open_on(std::move(loop), std::move(connected).value(), device_name);
    });
}

std::unique_ptr<AudioOutput> PulseBackend::open_on(std::unique_ptr<pulse::MainLoop> loop,
                                                   std::unique_ptr<pulse::Context> ctx, const std::string* device_name) {
    pulse::SinkInfo chosen;
    bool found = false;
    if (device_name) {
        const auto sinks = ctx->sinks();
        const auto names = display_names(sinks);
        for (std::size_t i = 0; i < sinks.size(); ++i) {
            if (names[i] == *device_name) {
                chosen = sinks[i];
                found = true;
                break;
            }
        }
        if (!found) throw pulse::Error(pulse::error_text(5 /* PA_ERR_NOENTITY */));
    } else {
        std::string def = ctx->default_sink_name();
        if (def.empty()) throw pulse::Error("no default output device");
        chosen = ctx->sink(def);
    }
    return std::make_unique<PulseOutput>(std::move(loop), std::move(ctx), chosen, device_name != nullptr, idle_close_);
}

}  // namespace mavelin::audio
