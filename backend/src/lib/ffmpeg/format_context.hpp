#pragma once
// An opened demuxer (AVFormatContext), from a path or over our own IoContext.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/ffmpeg/io_context.hpp"

struct AVFormatContext;
struct AVPacket;
struct AVStream;

namespace mavelin::ffmpeg {

// A packet buffer that is reused for every read.
class Packet {
public:
    Packet();
    ~Packet();
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;
    AVPacket* get() const noexcept { return pkt_; }
    void unref() noexcept;

private:
    AVPacket* pkt_ = nullptr;
};

class FormatContext {
public:
    // Opens the local file (only a regular file: FileInput) and probes it by content, the
    // name's extension weighing in. Throws Error, or mavelin::Error when the file cannot be
    // opened.
    static FormatContext open_path(const std::string& path);
    // Opens and probes by content over `io`, which the context then owns. Throws Error.
    // `format_hint` names a demuxer ("mp3", "ogg") to try before probing the content; an
    // unknown name is ignored.
    static FormatContext open_io(std::unique_ptr<IoContext> io, std::string_view format_hint = {});

    FormatContext(FormatContext&& other) noexcept;
    FormatContext& operator=(FormatContext&& other) noexcept;
    ~FormatContext();

    AVFormatContext* get() const noexcept { return ctx_; }
    // Index of the best audio stream; throws Error when there is none.
    int best_audio_stream() const;
    AVStream* stream(int index) const noexcept;
    // Next packet of any stream into `pkt`; false at the end of the input. Throws Error on failure.
    bool read(Packet& pkt);
    // Seeks to the key frame at or before `us` (microseconds from the start). Throws Error.
    void seek_us(std::int64_t us);
    // Container or stream metadata value (key matched without regard to case), or null.
    const char* tag(const char* key, int stream_index) const noexcept;
    // Short name of the container, such as "mp3" or "mov,mp4,m4a,3gp,3g2,mj2".
    const char* format_name() const noexcept;

private:
    FormatContext(AVFormatContext* ctx, std::unique_ptr<IoContext> io) noexcept;
    void find_stream_info();

    AVFormatContext* ctx_ = nullptr;
    std::unique_ptr<IoContext> io_;
};

}  // namespace mavelin::ffmpeg
