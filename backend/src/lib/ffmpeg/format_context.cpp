#include "lib/ffmpeg/format_context.hpp"

#include <mutex>
#include <new>
#include <utility>

#include "lib/ffmpeg/error.hpp"
#include "lib/ffmpeg/file_input.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

namespace mavelin::ffmpeg {

namespace {
constexpr std::size_t kFileBufferSize = 32 * 1024;

// What opening and probing may read. A demuxer chosen only by a weak match (a file of zeros
// named .flac) hands the whole input to its parser in search of a frame, and probesize is
// not asked until a packet comes out: over gigabytes that takes as long as reading them.
// Real headers, a large cover at the head and an index at the tail fit well inside this.
constexpr std::uint64_t kProbeReadBudget = 32u << 20;

// Failures reach callers as Error texts; FFmpeg's own console chatter is not wanted.
void quiet_logging() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}
}  // namespace

Packet::Packet() : pkt_(av_packet_alloc()) {
    if (!pkt_) throw std::bad_alloc();
}
Packet::~Packet() { av_packet_free(&pkt_); }
void Packet::unref() noexcept { av_packet_unref(pkt_); }

FormatContext::FormatContext(AVFormatContext* ctx, std::unique_ptr<IoContext> io) noexcept
    : ctx_(ctx), io_(std::move(io)) {}

FormatContext::FormatContext(FormatContext&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), io_(std::move(other.io_)) {}

FormatContext& FormatContext::operator=(FormatContext&& other) noexcept {
    if (this != &other) {
        if (ctx_) avformat_close_input(&ctx_);
        ctx_ = std::exchange(other.ctx_, nullptr);
        io_ = std::move(other.io_);
    }
    return *this;
}

FormatContext::~FormatContext() {
    if (ctx_) avformat_close_input(&ctx_);
}

FormatContext FormatContext::open_path(const std::string& path) {
    quiet_logging();
    // Our own reader rather than FFmpeg's, so that only a regular file is ever opened; the
    // name still goes along, as the probe weighs the extension for some formats.
    auto io = std::make_unique<IoContext>(std::make_unique<FileInput>(path), kFileBufferSize);
    AVFormatContext* ctx = avformat_alloc_context();
    if (!ctx) throw std::bad_alloc();
    ctx->pb = io->get();
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    auto* reader = io.get();
    reader->set_read_budget(kProbeReadBudget);
    check(avformat_open_input(&ctx, path.c_str(), nullptr, nullptr));
    FormatContext fc(ctx, std::move(io));
    fc.find_stream_info();
    reader->set_read_budget(std::nullopt);
    return fc;
}

FormatContext FormatContext::open_io(std::unique_ptr<IoContext> io, std::string_view format_hint) {
    quiet_logging();
    AVFormatContext* ctx = avformat_alloc_context();
    if (!ctx) throw std::bad_alloc();
    ctx->pb = io->get();
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    // On failure avformat_open_input frees the context but leaves our I/O context alone.
    const AVInputFormat* hinted = nullptr;
    if (!format_hint.empty()) hinted = av_find_input_format(std::string(format_hint).c_str());
    auto* reader = io.get();
    reader->set_read_budget(kProbeReadBudget);
    check(avformat_open_input(&ctx, nullptr, hinted, nullptr));
    FormatContext fc(ctx, std::move(io));
    fc.find_stream_info();
    reader->set_read_budget(std::nullopt);
    return fc;
}

void FormatContext::find_stream_info() { check(avformat_find_stream_info(ctx_, nullptr)); }

int FormatContext::best_audio_stream() const {
    int idx = av_find_best_stream(ctx_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (idx < 0) throw Error(idx);
    return idx;
}

AVStream* FormatContext::stream(int index) const noexcept {
    if (index < 0 || static_cast<unsigned>(index) >= ctx_->nb_streams) return nullptr;
    return ctx_->streams[index];
}

bool FormatContext::read(Packet& pkt) {
    int rc = av_read_frame(ctx_, pkt.get());
    if (rc == AVERROR_EOF) return false;
    check(rc);
    return true;
}

void FormatContext::seek_us(std::int64_t us) {
    check(av_seek_frame(ctx_, -1, us, AVSEEK_FLAG_BACKWARD));
}

const char* FormatContext::tag(const char* key, int stream_index) const noexcept {
    if (const AVDictionaryEntry* e = av_dict_get(ctx_->metadata, key, nullptr, 0)) return e->value;
    if (AVStream* s = stream(stream_index)) {
        if (const AVDictionaryEntry* e = av_dict_get(s->metadata, key, nullptr, 0)) return e->value;
    }
    return nullptr;
}

const char* FormatContext::format_name() const noexcept { return ctx_->iformat ? ctx_->iformat->name : ""; }

}  // namespace mavelin::ffmpeg
