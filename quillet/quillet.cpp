// The quillet library: any container and codec FFmpeg knows, behind nine C functions.
// No exception crosses the C boundary.
#define QUILLET_BUILD 1
#include "quillet.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <string>

#include "lib/ffmpeg/audio_decoder.hpp"
#include "lib/ffmpeg/error.hpp"
#include "lib/ffmpeg/media_libraries.hpp"

namespace {

struct Handle {
    std::unique_ptr<mavelin::ffmpeg::AudioDecoder> decoder;
    std::span<const float> pending;
    bool ended = false;
    // Below 0 once reading stopped because the file could not be read any further: what
    // every read answers from then on, until a seek.
    int32_t failure = 0;
};

void put_error(char* err, uint32_t size, const char* text) {
    if (!err || size == 0) return;
    std::size_t n = std::min<std::size_t>(std::strlen(text), size - 1);
    std::memcpy(err, text, n);
    err[n] = '\0';
}

Handle* as_handle(void* h) { return static_cast<Handle*>(h); }

}  // namespace

extern "C" {

void* quillet_open(const char* path, char* err, uint32_t err_size) {
    if (!path) {
        put_error(err, err_size, "no path");
        return nullptr;
    }
    try {
        auto h = std::make_unique<Handle>();
        h->decoder = std::make_unique<mavelin::ffmpeg::AudioDecoder>(mavelin::ffmpeg::FormatContext::open_path(path));
        return h.release();
    } catch (const std::exception& e) {
        put_error(err, err_size, e.what());
    } catch (...) {
        put_error(err, err_size, "unknown failure");
    }
    return nullptr;
}

uint32_t quillet_sample_rate(void* handle) { return handle ? as_handle(handle)->decoder->sample_rate() : 0; }

uint16_t quillet_channels(void* handle) { return handle ? as_handle(handle)->decoder->channels() : 0; }

int64_t quillet_duration_us(void* handle) { return handle ? as_handle(handle)->decoder->duration_us() : 0; }

int64_t quillet_bit_rate(void* handle) { return handle ? as_handle(handle)->decoder->bit_rate() : 0; }

const char* quillet_tag(void* handle, const char* key) {
    if (!handle || !key) return nullptr;
    return as_handle(handle)->decoder->tag(key);
}

int32_t quillet_read(void* handle, float* buf, int32_t frames) {
    if (!handle || !buf || frames <= 0) return -1;
    Handle* h = as_handle(handle);
    const std::size_t channels = h->decoder->channels();
    const std::size_t want = static_cast<std::size_t>(frames) * channels;
    std::size_t written = 0;
    try {
        while (written < want && !h->ended) {
            if (h->pending.empty()) {
                h->pending = h->decoder->next_block();
                if (h->pending.empty()) {
                    h->ended = true;
                    // The decoder stops alike at the end and where the file failed a read
                    // (a disk or share gone, a file cut while playing); only the second is
                    // answered as a failure, the code FFmpeg had from the reader for it.
                    if (h->decoder->read_failure()) h->failure = AVERROR(EIO);
                    break;
                }
            }
            std::size_t n = std::min(want - written, h->pending.size());
            std::memcpy(buf + written, h->pending.data(), n * sizeof(float));
            written += n;
            h->pending = h->pending.subspan(n);
        }
    } catch (...) {
        h->ended = true;
    }
    // The frames read before a failure go out first; the next read answers the failure.
    if (written == 0 && h->failure < 0) return h->failure;
    return static_cast<int32_t>(written / channels);
}

int32_t quillet_seek(void* handle, int64_t us) {
    if (!handle) return -1;
    Handle* h = as_handle(handle);
    try {
        h->decoder->seek_us(us);
        h->pending = {};
        h->ended = false;
        h->failure = 0;
        return 0;
    } catch (const mavelin::ffmpeg::Error& e) {
        return e.code() < 0 ? e.code() : -1;
    } catch (...) {
        return -1;
    }
}

void quillet_close(void* handle) { delete as_handle(handle); }

}  // extern "C"
