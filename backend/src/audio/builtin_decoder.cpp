/*
 * Fits FFmpeg's audio decoder to the Decoder interface and admits only the listed containers and
 * known codecs. Opening passes the reader through an IoContext and a FormatContext, checks the
 * container, builds the AudioDecoder and checks its codec before wrapping it. builtin_stream_info
 * takes a shorter way from a path and keeps only the stream's description.
 */
#include "audio/builtin_decoder.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "lib/ffmpeg/audio_decoder.hpp"
#include "lib/ffmpeg/error.hpp"

namespace mavelin::audio {

namespace {

// Containers whose demuxers count as built in, by FFmpeg's short name.
constexpr std::array<std::string_view, 8> kContainers = {
    "mp3", "flac", "mov,mp4,m4a,3gp,3g2,mj2", "ogg", "wav", "aiff", "caf", "aac",
};

// Every kind but other is accepted, so a value added to CodecKind is admitted without a change
// here.
bool builtin_codec(ffmpeg::AudioDecoder::CodecKind kind) noexcept {
    return kind != ffmpeg::AudioDecoder::CodecKind::other;
}

class BuiltinDecoder final : public Decoder {
public:
    explicit BuiltinDecoder(std::unique_ptr<ffmpeg::AudioDecoder> d) noexcept : d_(std::move(d)) {
        std::int64_t us = d_->duration_us();
        // A length of zero or less means unknown and leaves duration_ empty.
        if (us > 0) duration_ = std::chrono::microseconds(us);
    }
    std::uint16_t channels() const noexcept override { return d_->channels(); }
    std::uint32_t sample_rate() const noexcept override { return d_->sample_rate(); }
    std::optional<Duration> total_duration() const noexcept override { return duration_; }
    bool duration_is_estimate() const noexcept override { return d_->duration_is_estimate(); }
    std::span<const float> next_block() noexcept override {
        try {
            return d_->next_block();
        } catch (...) {
            // An exception leaving this noexcept method would end the process, so it becomes an
            // empty block, which readers take as the end of the stream.
            return {};
        }
    }
    void seek(Duration position) override {
        // Cuts to whole microseconds: 1,500,999 ns becomes 1500 µs. Exceptions pass through to the
        // caller.
        d_->seek_us(std::chrono::duration_cast<std::chrono::microseconds>(position).count());
    }
    std::optional<std::string> read_failure() const override { return d_->read_failure(); }

private:
    std::unique_ptr<ffmpeg::AudioDecoder> d_;
    std::optional<Duration> duration_;
};

}  // namespace

std::unique_ptr<Decoder> open_builtin_decoder(std::unique_ptr<ByteReader> reader, std::size_t buffer_size,
                                              ffmpeg::ContainerHint hint,
                                              std::function<void(const ffmpeg::StreamTags&)> on_tags,
                                              Downmix downmix) {
    auto io = std::make_unique<ffmpeg::IoContext>(std::move(reader), buffer_size);
    auto format = ffmpeg::FormatContext::open_io(std::move(io), hint);
    std::string_view container = format.format_name();
    bool known = false;
    // The whole name must match, so FFmpeg's comma-separated MP4 name is one entry, not six.
    for (auto c : kContainers) known = known || c == container;
    if (!known) throw ffmpeg::Error("unsupported container " + std::string(container));
    auto d = std::make_unique<ffmpeg::AudioDecoder>(std::move(format), downmix == Downmix::mono);
    if (!builtin_codec(d->codec_kind())) throw ffmpeg::Error(std::string("unsupported codec ") + d->codec_name());
    // Set only after both checks, so a refused file never gets the callback.
    if (on_tags) d->on_tags_changed(std::move(on_tags));
    return std::make_unique<BuiltinDecoder>(std::move(d));
}

// Checks the container but not the codec: a stream of another codec in a listed container comes
// back with CodecKind::other.
std::optional<BuiltinStreamInfo> builtin_stream_info(const std::string& path) noexcept {
    try {
        auto format = ffmpeg::FormatContext::open_path(path);
        std::string_view container = format.format_name();
        if (std::find(kContainers.begin(), kContainers.end(), container) == kContainers.end()) return std::nullopt;
        const ffmpeg::AudioDecoder d(std::move(format));
        return BuiltinStreamInfo{d.codec_kind(), d.codec_name(), d.channels(), d.sample_rate()};
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace mavelin::audio
