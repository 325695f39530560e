/* quillet: audio decoding over FFmpeg behind a small C interface, loaded at run time.
 * A handle is used by one thread at a time. Samples are 32-bit floats, interleaved in
 * the file's channel order, at quillet_sample_rate. */
#ifndef QUILLET_H
#define QUILLET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QUILLET_BUILD)
#define QUILLET_API __attribute__((visibility("default")))
#else
#define QUILLET_API
#endif

/* Opens a file (NUL-terminated UTF-8 path). Null on failure, with a NUL-terminated
 * message left in err (err_size bytes, 256 by convention). */
QUILLET_API void* quillet_open(const char* path, char* err, uint32_t err_size);
/* 0 when there is no audio stream. */
QUILLET_API uint32_t quillet_sample_rate(void* handle);
QUILLET_API uint16_t quillet_channels(void* handle);
/* Below 1: unknown. */
QUILLET_API int64_t quillet_duration_us(void* handle);
/* Bits per second; 0 or less: unknown. */
QUILLET_API int64_t quillet_bit_rate(void* handle);
/* A UTF-8 text owned by the handle (valid until quillet_close), or null when absent. */
QUILLET_API const char* quillet_tag(void* handle, const char* key);
/* Writes up to `frames` frames into buf (channels x frames floats). Returns the frames
 * written; 0 at the end; below 0 when the file could not be read any further (an FFmpeg
 * error code, AVERROR(EIO) for a failed read of the file), the frames read before the
 * failure having come with the call before. Every read until a seek answers the same. */
QUILLET_API int32_t quillet_read(void* handle, float* buf, int32_t frames);
/* 0 or more on success; the next read starts at the new position. */
QUILLET_API int32_t quillet_seek(void* handle, int64_t us);
QUILLET_API void quillet_close(void* handle);

typedef void* (*quillet_open_fn)(const char*, char*, uint32_t);
typedef uint32_t (*quillet_sample_rate_fn)(void*);
typedef uint16_t (*quillet_channels_fn)(void*);
typedef int64_t (*quillet_duration_us_fn)(void*);
typedef int64_t (*quillet_bit_rate_fn)(void*);
typedef const char* (*quillet_tag_fn)(void*, const char*);
typedef int32_t (*quillet_read_fn)(void*, float*, int32_t);
typedef int32_t (*quillet_seek_fn)(void*, int64_t);
typedef void (*quillet_close_fn)(void*);

#ifdef __cplusplus
}
#endif

#endif
