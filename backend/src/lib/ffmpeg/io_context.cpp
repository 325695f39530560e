/*
 * Bridges FFmpeg's C read and seek callbacks to an Input object. The constructor hands FFmpeg a
 * buffer and this object's address; from then on the demuxer calls read_cb and seek_cb, which pass
 * the work to the input and turn its results and exceptions into FFmpeg error codes. The read
 * budget and the kept failure text are the state shared between these callbacks and the owner,
 * with no locking.
 */
#include "lib/ffmpeg/io_context.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <new>

#include "lib/ffmpeg/error.hpp"
#include "lib/ffmpeg/media_libraries.hpp"

namespace mavelin::ffmpeg {

IoContext::IoContext(std::unique_ptr<Input> input, std::size_t buffer_size) : input_(std::move(input)) {
    const auto& av = media::ffmpeg();
    auto* buffer = static_cast<std::uint8_t*>(av.av_malloc(buffer_size));
    if (!buffer) throw std::bad_alloc();
    // FFmpeg keeps `this` for both callbacks, so the object has to stay at one address while ctx_
    // lives.
    ctx_ = av.avio_alloc_context(buffer, static_cast<int>(buffer_size), 0, this, &IoContext::read_cb, nullptr,
                                 &IoContext::seek_cb);
    if (!ctx_) {
        av.av_free(buffer);
        throw std::bad_alloc();
    }
    // Decided once, here: an input of unknown size is presented as a stream that cannot seek.
    ctx_->seekable = input_->size() ? AVIO_SEEKABLE_NORMAL : 0;
}

IoContext::~IoContext() {
    if (ctx_) {
        const auto& av = media::ffmpeg();
        // Frees the buffer the context holds now, since FFmpeg may have replaced the one given at
        // construction; avio_context_free leaves it to the caller.
        av.av_freep(&ctx_->buffer);
        av.avio_context_free(&ctx_);
    }
}

void IoContext::rewind() {
    // avio_seek clears the end mark but not a stored error. The budget and the kept failure text
    // stay as they are.
    ctx_->error = 0;
    if (const std::int64_t rc = media::ffmpeg().avio_seek(ctx_, 0, SEEK_SET); rc < 0) throw Error(static_cast<int>(rc));
}

bool IoContext::stopped() const noexcept { return ctx_->eof_reached != 0; }

void IoContext::keep_failure(const char* text) noexcept {
    try {
        // Copying the text can itself run out of memory; the read then still reports EIO, only
        // without a text.
        failure_ = text;
    } catch (...) {
        failure_.reset();
    }
}

int IoContext::read_cb(void* opaque, std::uint8_t* buf, int size) noexcept {
    auto* self = static_cast<IoContext*>(opaque);
    try {
        auto want = static_cast<std::size_t>(size);
        // With a budget of 10 and a size of 4096, 10 bytes are asked for; once they are delivered,
        // the next call returns the end without touching the input.
        if (self->budget_) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *self->budget_));
        if (want == 0) return AVERROR_EOF;
        std::size_t n = self->input_->read(std::span(buf, want));
        if (self->budget_) *self->budget_ -= n;
        return n == 0 ? AVERROR_EOF : static_cast<int>(n);
    } catch (const std::exception& e) {
        self->keep_failure(e.what());
        return AVERROR(EIO);
    } catch (...) {
        self->keep_failure("read failed");
        return AVERROR(EIO);
    }
}

std::int64_t IoContext::seek_cb(void* opaque, std::int64_t offset, int whence) noexcept {
    auto* self = static_cast<IoContext*>(opaque);
    try {
        Input& in = *self->input_;
        // AVSEEK_FORCE is a flag bit mixed into whence and would defeat the comparisons below.
        whence &= ~AVSEEK_FORCE;
        if (whence == AVSEEK_SIZE) {
            auto size = in.size();
            if (!size || *size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return AVERROR(ENOSYS);
            return static_cast<std::int64_t>(*size);
        }
        std::int64_t base = 0;
        if (whence == SEEK_CUR) {
            base = static_cast<std::int64_t>(in.position());
        } else if (whence == SEEK_END) {
            auto size = in.size();
            if (!size) return AVERROR(ENOSYS);
            base = static_cast<std::int64_t>(*size);
        } else if (whence != SEEK_SET) {
            return AVERROR(EINVAL);
        }
        // The first test keeps the addition in the second from overflowing. From position 100, a
        // SEEK_CUR by -150 gives -50 and is refused.
        if ((offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) || base + offset < 0)
            return AVERROR(EINVAL);
        auto target = static_cast<std::uint64_t>(base + offset);
        // An input that refuses by throwing refuses all the same: not an I/O failure.
        try {
            if (!in.seek(target)) return AVERROR(ENOSYS);
        } catch (const std::exception&) {
            return AVERROR(ENOSYS);
        }
        return static_cast<std::int64_t>(target);
    } catch (...) {
        return AVERROR(EIO);
    }
}

}  // namespace mavelin::ffmpeg
