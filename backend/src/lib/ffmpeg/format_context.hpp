#pragma once
// An opened demuxer (AVFormatContext), from a path or over our own IoContext.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/ffmpeg/io_context.hpp"

struct AVFormatContext;
struct AVInputFormat;
struct AVPacket;
struct AVStream;

namespace mavelin::ffmpeg {

// What is known of an input's container before its content is read.
struct ContainerHint {
    // A demuxer's name ("mp3", "ogg") used as it stands, without probing; an unknown
    // name is ignored.
    std::string_view demuxer;
    // The name of the file the input reads. When its extension names a container whose
    // files begin with a signature of their own (FLAC, Ogg, WAV, AIFF, CAF, MP4) and the
    // content begins with it, that demuxer opens the input without probing. An input that
    // cannot seek is probed with the name, its extension counting for little beside the
    // content.
    std::string_view file_name;
};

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
    // Opens over `io`, which the context then owns, and probes by content unless `hint`
    // chooses the demuxer. Throws Error. An open by the file name's extension gives what
    // probing gives: an input that cannot seek, a head without the container's signature
    // (or behind an ID3v2 tag), a failed open or one without an audio stream of a codec
    // the container's files carry goes back to the start and probes. Probing asks every
    // demuxer FFmpeg has, which keeps most of libavformat's code resident; opening by
    // name asks one. Throws ReadFailure when the open failed while the input failed a read.
    static FormatContext open_io(std::unique_ptr<IoContext> io, ContainerHint hint = {});

    FormatContext(FormatContext&& other) noexcept;
    FormatContext& operator=(FormatContext&& other) noexcept;
    ~FormatContext();

    AVFormatContext* get() const noexcept { return ctx_; }
    // Index of the best audio stream; throws Error when there is none.
    int best_audio_stream() const;
    AVStream* stream(int index) const noexcept;
    // Next packet of any stream into `pkt`; false at the end of the input. Throws Error on failure.
    bool read(Packet& pkt);
    // See IoContext::take_read_failure.
    std::optional<std::string> take_read_failure() noexcept {
        return io_ ? io_->take_read_failure() : std::nullopt;
    }
    // See IoContext::stopped; false for an input FFmpeg opened itself.
    bool input_stopped() const noexcept { return io_ && io_->stopped(); }
    // Seeks to the key frame at or before `us` (microseconds from the start). Throws Error.
    void seek_us(std::int64_t us);
    // Moves the reading to byte `pos` of the file; the packets from there carry no times.
    // Throws Error.
    void seek_byte(std::int64_t pos);
    // An Ogg input of several streams joined one after another: its first and last pages
    // belong to streams of different serial numbers. Reads the head and the last 64 KiB,
    // then goes back to where the demuxer was. False when the input cannot seek.
    bool ogg_chained();
    // Container or stream metadata value (key matched without regard to case), or null.
    const char* tag(const char* key, int stream_index) const noexcept;
    // Short name of the container, such as "mp3" or "mov,mp4,m4a,3gp,3g2,mj2".
    const char* format_name() const noexcept;

private:
    FormatContext(AVFormatContext* ctx, std::unique_ptr<IoContext> io) noexcept;
    // Opens over `io` with `format`, or by probing (with `probe_name`'s extension weighing
    // in) when it is null, and reads the stream information. Takes `io` only on success;
    // throws Error otherwise.
    static FormatContext open_with(std::unique_ptr<IoContext>& io, const AVInputFormat* format,
                                   const std::string& probe_name = {});
    // open_io's choice between opening by name and probing; takes `io` only on success.
    static FormatContext open_probing(std::unique_ptr<IoContext>& io, ContainerHint hint);
    void find_stream_info();

    AVFormatContext* ctx_ = nullptr;
    std::unique_ptr<IoContext> io_;
};

}  // namespace mavelin::ffmpeg
