#pragma once
// Demux + decode + convert of one audio stream into interleaved 32-bit float samples,
// in the stream's own channel order and sample rate. Used by one thread at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/ffmpeg/format_context.hpp"

struct AVCodecContext;
struct AVFrame;
struct SwrContext;

namespace mavelin::ffmpeg {

// Tags a stream carries in its own headers, in the container's order and key spelling.
using StreamTags = std::vector<std::pair<std::string, std::string>>;

class AudioDecoder {
public:
    // Picks the best audio stream of `format` and opens its decoder; the demuxer drops
    // every other stream's packets (cover art, video) unread. With `mono` the conversion
    // that already makes the floats also mixes every channel equally into one, so
    // channels() is 1 and no second pass over the samples is needed. Throws Error when
    // there is no audio stream, no decoder or no usable format.
    explicit AudioDecoder(FormatContext format, bool mono = false);
    ~AudioDecoder();
    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;

    std::uint32_t sample_rate() const noexcept { return sample_rate_; }
    std::uint16_t channels() const noexcept { return channels_; }
    // Microseconds of the played stream (the container's length only where the stream has
    // none); below 1 when unknown, as for an Ogg file of several streams joined.
    std::int64_t duration_us() const noexcept;
    // The length was guessed from the file size and the first frames' bit rate (an MP3
    // without a frame count, an ADTS AAC stream): with a variable rate it is far off,
    // either way.
    bool duration_is_estimate() const noexcept;
    // Microseconds the stream's packets span, counted by reading all that are left without
    // decoding them (a whole file's reading, no decoder's work); below 1 when they carry no
    // durations. For a stream whose headers state no length or only a guess of one. The
    // decoder is at the end afterwards.
    std::int64_t counted_duration_us();
    // Bits per second; 0 when unknown.
    std::int64_t bit_rate() const noexcept;
    // The stream's codec by kind, so that callers choose by it without FFmpeg's numbering.
    enum class CodecKind { mp3, flac, aac, alac, vorbis, pcm, adpcm, other };
    CodecKind codec_kind() const noexcept;
    const char* codec_name() const noexcept;
    const FormatContext& format() const noexcept { return format_; }
    const char* tag(const char* key) const noexcept { return format_.tag(key, stream_index_); }

    // The next decoded samples (whole frames, interleaved); empty at the end of the
    // stream. A corrupt packet is skipped; a read failure ends the stream. The span
    // stays valid until the next call.
    std::span<const float> next_block();
    // Why reading stopped, when the input failed a read rather than ran out (a transfer
    // cut, a disk gone): the input's text. None before reading stopped and after an
    // ordinary end; a seek forgets it.
    const std::optional<std::string>& read_failure() const noexcept { return read_failure_; }

    // `listener` gets the whole new set of tags each time the demuxer reads a new set of
    // the stream's headers: the first ones and every link of a chained Ogg stream. It runs
    // inside next_block, on its caller's thread, before that block's samples are decoded.
    void on_tags_changed(std::function<void(const StreamTags&)> listener) { tags_listener_ = std::move(listener); }

    // Moves to `us` microseconds from the start: the demuxer seeks to the key frame
    // before it and the samples up to `us` are dropped. Throws Error and keeps the old
    // position when the demuxer refuses.
    void seek_us(std::int64_t us);

private:
    bool convert(AVFrame* frame);
    void announce_tags();
    void drop_before_target(AVFrame* frame, std::span<const float>& out);
    void keep_packet_length(const AVFrame* frame);
    std::span<const float> decode_next();
    std::int64_t stated_start_us() const noexcept;
    std::int64_t origin_us();
    void time_by_blocks(AVPacket* pkt);

    FormatContext format_;
    int stream_index_ = -1;
    AVCodecContext* codec_ = nullptr;
    AVFrame* frame_ = nullptr;
    SwrContext* swr_ = nullptr;
    Packet packet_;
    std::vector<float> out_;
    std::uint32_t sample_rate_ = 0;
    std::uint16_t channels_ = 0;
    bool mono_ = false;
    bool trim_to_packets_ = false;  // an MP4 family file: see keep_packet_length
    // ADPCM in WAV: blocks of one size and one length, timed and sought by their place in
    // the file (see time_by_blocks). The first block's byte, the block's length on the
    // stream's clock; both learnt from the first packet, and cleared where it does not fit.
    bool by_blocks_ = false;
    std::int64_t blocks_from_ = -1;
    std::int64_t block_ticks_ = 0;
    int swr_in_format_ = -1;
    int swr_in_rate_ = 0;
    std::uint64_t swr_in_layout_hash_ = 0;
    bool draining_ = false;
    bool ended_ = false;
    std::optional<std::string> read_failure_;
    std::int64_t skip_until_us_ = -1;
    std::optional<std::int64_t> following_us_;  // after a seek, where the frame after the last one begins
    std::optional<std::int64_t> lead_seek_us_;  // where to try again if a seek lands past its place
    // Where the audio begins on the stream's clock, in microseconds: the time of the first
    // frame a decode from the start gives out. Seeks and the samples dropped after them are
    // measured from it, not from the stream's stated start, which some containers leave off
    // it by the codec's delay or a preroll (Opus in Matroska, WMA in ASF).
    std::optional<std::int64_t> origin_us_;
    // An Ogg file of several streams joined: each restarts the clock and may have its own
    // rate, so a seek decodes from the start and drops the frames up to the place, counted
    // at the rate they come out in; the length the demuxer states is the last stream's.
    bool chained_ = false;
    std::int64_t drop_frames_ = 0;
    bool untouched_ = true;        // nothing read yet: the next frame is the first
    std::span<const float> held_;  // decoded to learn the origin, not yet handed out
    std::function<void(const StreamTags&)> tags_listener_;
};

}  // namespace mavelin::ffmpeg
