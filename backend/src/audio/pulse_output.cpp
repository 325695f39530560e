#include "audio/pulse_output.hpp"

#include <algorithm>

#include "audio/render_thread.hpp"
#include "lib/pulse/pulse.hpp"

namespace mavelin::audio {

namespace {

constexpr const char* kAppName = "Mavelin";
constexpr std::uint32_t kLatencyMs = 40;

class PulseOutput final : public AudioOutput {
public:
    PulseOutput(std::unique_ptr<pulse::MainLoop> loop, std::unique_ptr<pulse::Context> ctx,
                const pulse::SinkInfo& sink, bool named)
        : AudioOutput(OutputFormat{sink.rate, static_cast<std::uint16_t>(std::clamp<int>(sink.channels, 1, 8))}),
          loop_(std::move(loop)),
          ctx_(std::move(ctx)) {
        render_ = std::make_unique<RenderThread>(mixer_, format().sample_rate * kLatencyMs * 2 / 1000);
        ctx_->on_failure([this](std::string e) { report_stream_error(e, true); });
        stream_ = std::make_unique<pulse::PlaybackStream>(
            *ctx_, "Mavelin playback", format().sample_rate, static_cast<std::uint8_t>(format().channels),
            named ? sink.name : std::string(), kLatencyMs,
            [r = render_.get()](float* data, std::size_t n) { r->pull(std::span<float>(data, n)); },
            [this](std::string e) { report_stream_error(e, true); });
        sink_index_ = stream_->sink_index();
        ctx_->on_sink_removed([this](std::uint32_t idx) {
            if (idx == sink_index_) report_stream_error("the output device was removed", true);
        });
    }
    ~PulseOutput() override {
        ctx_->on_sink_removed(nullptr);
        ctx_->on_failure(nullptr);
        stream_.reset();
        ctx_.reset();
        loop_.reset();
        render_.reset();
    }

private:
    std::unique_ptr<pulse::MainLoop> loop_;
    std::unique_ptr<pulse::Context> ctx_;
    std::unique_ptr<RenderThread> render_;
    std::unique_ptr<pulse::PlaybackStream> stream_;
    std::uint32_t sink_index_ = 0;
};

}  // namespace

std::vector<std::string> PulseBackend::device_names() {
    pulse::MainLoop loop;
    pulse::Context ctx(loop, kAppName);
    std::vector<std::string> out;
    for (auto& s : ctx.sinks()) out.push_back(s.description.empty() ? s.name : s.description);
    return out;
}

std::unique_ptr<AudioOutput> PulseBackend::open(const std::string* device_name) {
    auto loop = std::make_unique<pulse::MainLoop>();
    auto ctx = std::make_unique<pulse::Context>(*loop, kAppName);
    pulse::SinkInfo chosen;
    bool found = false;
    if (device_name) {
        for (auto& s : ctx->sinks()) {
            if ((s.description.empty() ? s.name : s.description) == *device_name) {
                chosen = s;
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
    return std::make_unique<PulseOutput>(std::move(loop), std::move(ctx), chosen, device_name != nullptr);
}

}  // namespace mavelin::audio
