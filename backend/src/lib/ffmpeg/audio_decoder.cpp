#include "lib/ffmpeg/audio_decoder.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "lib/ffmpeg/error.hpp"
#include "lib/ffmpeg/media_libraries.hpp"

namespace mavelin::ffmpeg {

namespace {
constexpr std::int64_t kSeekLeadUs = 500000;

// The speakers the player's output maps a count of channels to, in FFmpeg's order (the
// engine's channel map goes by the count alone): quadraphonic for four, 5.1 with its
// surrounds at the back for six, 6.1 for seven. False for counts beyond 8.
bool player_layout(AVChannelLayout& out, int channels) noexcept {
    static constexpr std::uint64_t kMasks[] = {
        AV_CH_LAYOUT_MONO,         AV_CH_LAYOUT_STEREO,       AV_CH_LAYOUT_SURROUND, AV_CH_LAYOUT_QUAD,
        AV_CH_LAYOUT_5POINT0_BACK, AV_CH_LAYOUT_5POINT1_BACK, AV_CH_LAYOUT_6POINT1,  AV_CH_LAYOUT_7POINT1,
    };
    if (channels < 1 || channels > 8) return false;
    out = AVChannelLayout{};
    out.order = AV_CHANNEL_ORDER_NATIVE;
    out.nb_channels = channels;
    out.u.mask = kMasks[channels - 1];
    return true;
}

// Channel layouts can change between frames; a cheap fingerprint tells when to rebuild.
std::uint64_t layout_hash(const AVChannelLayout& l) noexcept {
    std::uint64_t h = static_cast<std::uint64_t>(l.order) * 1000003u + static_cast<std::uint64_t>(l.nb_channels);
    if (l.order == AV_CHANNEL_ORDER_NATIVE || l.order == AV_CHANNEL_ORDER_AMBISONIC) h = h * 31 + l.u.mask;
    return h;
}
}  // namespace

AudioDecoder::AudioDecoder(FormatContext format, bool mono) : format_(std::move(format)), mono_(mono) {
    const auto& av = media::ffmpeg();
    stream_index_ = format_.best_audio_stream();
    AVStream* st = format_.stream(stream_index_);
    for (unsigned i = 0; i < format_.get()->nb_streams; ++i)
        if (static_cast<int>(i) != stream_index_) format_.get()->streams[i]->discard = AVDISCARD_ALL;
    const AVCodec* codec = av.avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) throw Error(std::string("no decoder for codec ") + av.avcodec_get_name(st->codecpar->codec_id));
    codec_ = av.avcodec_alloc_context3(codec);
    if (!codec_) throw std::bad_alloc();
    try {
        check(av.avcodec_parameters_to_context(codec_, st->codecpar));
        codec_->pkt_timebase = st->time_base;
        check(av.avcodec_open2(codec_, codec, nullptr));
        frame_ = av.av_frame_alloc();
        if (!frame_) throw std::bad_alloc();
    } catch (...) {
        av.av_frame_free(&frame_);
        av.avcodec_free_context(&codec_);
        throw;
    }
    int channels = codec_->ch_layout.nb_channels;
    if (codec_->sample_rate <= 0 || channels <= 0 || channels > 64) {
        av.av_frame_free(&frame_);
        av.avcodec_free_context(&codec_);
        throw Error("no usable audio format");
    }
    sample_rate_ = static_cast<std::uint32_t>(codec_->sample_rate);
    channels_ = mono_ ? 1 : static_cast<std::uint16_t>(channels);
    trim_to_packets_ = std::string_view(format_.format_name()) == "mov,mp4,m4a,3gp,3g2,mj2";
    by_blocks_ = std::string_view(format_.format_name()) == "wav" && codec_kind() == CodecKind::adpcm &&
                 st->codecpar->block_align > 0;
    chained_ = std::string_view(format_.format_name()) == "ogg" && format_.ogg_chained();
    // A look at the far end while opening that failed is none of the stream's reading, which
    // moved back from there. One that ended the read-ahead of the opening is: the demuxer
    // hands out what it read before and then the end, and the stream stops at that failure.
    if (!format_.input_stopped()) (void)format_.take_read_failure();
}

AudioDecoder::~AudioDecoder() {
    const auto& av = media::ffmpeg();
    av.swr_free(&swr_);
    av.av_frame_free(&frame_);
    av.avcodec_free_context(&codec_);
}

std::int64_t AudioDecoder::duration_us() const noexcept {
    const auto& av = media::ffmpeg();
    // The played stream's own length first: the container's spans every stream, so a music
    // video's picture track or a second, longer audio stream would stand for the track's.
    if (chained_) return 0;  // the last stream's length, on the first one's clock
    AVStream* st = format_.stream(stream_index_);
    if (st && st->duration != AV_NOPTS_VALUE && st->duration > 0)
        return av.av_rescale_q(st->duration, st->time_base, AVRational{1, 1000000});
    AVFormatContext* fc = format_.get();
    if (fc->duration != AV_NOPTS_VALUE && fc->duration > 0) return fc->duration;
    return 0;
}

bool AudioDecoder::duration_is_estimate() const noexcept {
    return format_.get()->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
}

std::int64_t AudioDecoder::counted_duration_us() {
    const auto& av = media::ffmpeg();
    AVStream* st = format_.stream(stream_index_);
    std::int64_t sum = 0;
    for (;;) {
        bool have = false;
        try {
            have = format_.read(packet_);
        } catch (const Error&) {
            have = false;  // a read failure ends the count as it ends decoding
        }
        if (!have) break;
        const AVPacket* p = packet_.get();
        if (p->stream_index == stream_index_ && p->duration > 0) sum += p->duration;
        packet_.unref();
    }
    draining_ = ended_ = true;
    if (!st || sum <= 0) return 0;
    return av.av_rescale_q(sum, st->time_base, AVRational{1, 1000000});
}

std::int64_t AudioDecoder::bit_rate() const noexcept {
    AVFormatContext* fc = format_.get();
    if (fc->bit_rate > 0) return fc->bit_rate;
    AVStream* st = format_.stream(stream_index_);
    if (st && st->codecpar->bit_rate > 0) return st->codecpar->bit_rate;
    return 0;
}

AudioDecoder::CodecKind AudioDecoder::codec_kind() const noexcept {
    const auto id = codec_->codec_id;
    switch (id) {
        case AV_CODEC_ID_MP3: return CodecKind::mp3;
        case AV_CODEC_ID_FLAC: return CodecKind::flac;
        case AV_CODEC_ID_AAC: return CodecKind::aac;
        case AV_CODEC_ID_ALAC: return CodecKind::alac;
        case AV_CODEC_ID_VORBIS: return CodecKind::vorbis;
        default:
            // FFmpeg numbers every PCM codec, then every ADPCM codec, each in one block.
            if (id >= AV_CODEC_ID_PCM_S16LE && id < AV_CODEC_ID_ADPCM_IMA_QT) return CodecKind::pcm;
            if (id >= AV_CODEC_ID_ADPCM_IMA_QT && id < AV_CODEC_ID_AMR_NB) return CodecKind::adpcm;
            return CodecKind::other;
    }
}
const char* AudioDecoder::codec_name() const noexcept { return media::ffmpeg().avcodec_get_name(codec_->codec_id); }

bool AudioDecoder::convert(AVFrame* frame) {
    const auto& av = media::ffmpeg();
    if (frame->nb_samples <= 0) return false;
    std::uint64_t hash = layout_hash(frame->ch_layout);
    if (!swr_ || swr_in_format_ != frame->format || swr_in_rate_ != frame->sample_rate ||
        swr_in_layout_hash_ != hash) {
        av.swr_free(&swr_);
        AVChannelLayout in_layout{};
        const int in_count = frame->ch_layout.nb_channels > 0 ? frame->ch_layout.nb_channels : channels_;
        if (frame->ch_layout.nb_channels > 0 && frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
            av.av_channel_layout_copy(&in_layout, &frame->ch_layout);
        else if (!player_layout(in_layout, in_count))  // unnamed channels keep their order
            av.av_channel_layout_default(&in_layout, in_count);
        // Speakers named by a layout the player's order does not give their count (a 4.0 or
        // 6.0 file) are mapped onto the one it does; ambisonic and custom orders pass as
        // stored.
        AVChannelLayout out_layout{};
        if (in_layout.order != AV_CHANNEL_ORDER_NATIVE || !player_layout(out_layout, channels_)) {
            av.av_channel_layout_default(&out_layout, channels_);
            if (codec_->ch_layout.nb_channels == channels_ && codec_->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
                av.av_channel_layout_copy(&out_layout, &codec_->ch_layout);
        }
        int rc = av.swr_alloc_set_opts2(&swr_, &out_layout, AV_SAMPLE_FMT_FLT, static_cast<int>(sample_rate_),
                                     &in_layout, static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0,
                                     nullptr);
        const int in_channels = in_layout.nb_channels;
        av.av_channel_layout_uninit(&out_layout);
        av.av_channel_layout_uninit(&in_layout);
        if (rc >= 0 && mono_ && in_channels > 1) {
            // The plain mean of the channels rather than the library's weighted downmix
            // (which drops the LFE and lets a loud stereo pair exceed full scale).
            std::vector<double> row(static_cast<std::size_t>(in_channels), 1.0 / in_channels);
            rc = av.swr_set_matrix(swr_, row.data(), in_channels);
        }
        if (rc < 0 || av.swr_init(swr_) < 0) {
            av.swr_free(&swr_);
            return false;
        }
        swr_in_format_ = frame->format;
        swr_in_rate_ = frame->sample_rate;
        swr_in_layout_hash_ = hash;
    }
    int capacity = av.swr_get_out_samples(swr_, frame->nb_samples);
    if (capacity <= 0) return false;
    out_.resize(static_cast<std::size_t>(capacity) * channels_);
    auto* dst = reinterpret_cast<std::uint8_t*>(out_.data());
    int got = av.swr_convert(swr_, &dst, capacity, const_cast<const std::uint8_t**>(frame->extended_data),
                          frame->nb_samples);
    if (got <= 0) return false;
    out_.resize(static_cast<std::size_t>(got) * channels_);
    return true;
}

// The MP4 demuxer gives the last packet the length the edit list leaves of it, but the
// decoder still hands out a whole frame (1024 samples of AAC): the encoder's padding, heard
// as a gap between the tracks of a gapless album. A frame longer than its packet is cut to it.
void AudioDecoder::keep_packet_length(const AVFrame* frame) {
    const auto& av = media::ffmpeg();
    if (!trim_to_packets_ || frame->pkt_duration <= 0) return;
    AVStream* st = format_.stream(stream_index_);
    if (!st) return;
    const std::int64_t keep =
        av.av_rescale_q(frame->pkt_duration, st->time_base, AVRational{1, static_cast<int>(sample_rate_)});
    if (keep > 0 && static_cast<std::size_t>(keep) * channels_ < out_.size())
        out_.resize(static_cast<std::size_t>(keep) * channels_);
}

// The WAV demuxer times a packet after a seek, and places the seek, by the header's byte
// rate: a rounded figure for ADPCM, and one some encoders write far off (the bit rate they
// were set to), which put the audio after a seek up to a packet or more away from its place.
// Every block holds as many samples as the next, so a packet's time is that of the blocks
// before it in the file.
void AudioDecoder::time_by_blocks(AVPacket* pkt) {
    if (!by_blocks_) return;
    const std::int64_t align = format_.stream(stream_index_)->codecpar->block_align;
    if (blocks_from_ < 0) {
        const std::int64_t blocks = pkt->size / align;
        if (pkt->pos < 0 || blocks <= 0 || pkt->size % align != 0 || pkt->duration <= 0 ||
            pkt->duration % blocks != 0) {
            by_blocks_ = false;
            return;
        }
        blocks_from_ = pkt->pos;
        block_ticks_ = pkt->duration / blocks;
    }
    if (pkt->pos < blocks_from_ || (pkt->pos - blocks_from_) % align != 0) return;
    pkt->pts = pkt->dts = (pkt->pos - blocks_from_) / align * block_ticks_;
}

void AudioDecoder::drop_before_target(AVFrame* frame, std::span<const float>& out) {
    const auto& av = media::ffmpeg();
    if (skip_until_us_ < 0) return;
    std::int64_t ts = frame->best_effort_timestamp;
    AVStream* st = format_.stream(stream_index_);
    std::size_t frames = out.size() / channels_;
    std::int64_t start_us = 0;
    if (ts != AV_NOPTS_VALUE && st) {
        start_us = av.av_rescale_q(ts, st->time_base, AVRational{1, 1000000}) - origin_us_.value_or(stated_start_us());
    } else if (following_us_) {
        // A packet of several frames (ADPCM's blocks in WAV) times only its first one: the
        // others follow it.
        start_us = *following_us_;
    } else {
        skip_until_us_ = -1;
        return;
    }
    following_us_ = start_us + av.av_rescale(static_cast<std::int64_t>(frames), 1000000, sample_rate_);
    if (start_us > skip_until_us_ && lead_seek_us_) {
        // Landed past the place (ASF goes by its packets' times, which run ahead of the
        // audio; Matroska's index may start after the first packet): once more from half a
        // second before it, never before the audio's own start, and what comes before the
        // place is decoded and dropped.
        const std::int64_t lead = *std::exchange(lead_seek_us_, std::nullopt);
        try {
            format_.seek_us(lead);
            following_us_.reset();
            av.avcodec_flush_buffers(codec_);
            draining_ = false;
            out = {};
            return;
        } catch (const Error&) {
            // the landing place stands
        }
    }
    lead_seek_us_.reset();
    if (start_us >= skip_until_us_) {
        skip_until_us_ = -1;
        return;
    }
    std::int64_t drop = av.av_rescale(skip_until_us_ - start_us, sample_rate_, 1000000);
    if (drop >= static_cast<std::int64_t>(frames)) {
        out = {};
        return;
    }
    out = out.subspan(static_cast<std::size_t>(drop) * channels_);
    skip_until_us_ = -1;
}

void AudioDecoder::announce_tags() {
    const auto& av = media::ffmpeg();
    if (!tags_listener_) return;
    std::size_t size = 0;
    const std::uint8_t* packed = av.av_packet_get_side_data(packet_.get(), AV_PKT_DATA_METADATA_UPDATE, &size);
    if (!packed) return;
    AVDictionary* dict = nullptr;
    const int rc = av.av_packet_unpack_dictionary(packed, size, &dict);
    StreamTags tags;
    try {
        if (rc >= 0)
            for (const AVDictionaryEntry* e = nullptr; (e = av.av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX));)
                tags.emplace_back(e->key, e->value);
    } catch (...) {
        av.av_dict_free(&dict);
        throw;
    }
    av.av_dict_free(&dict);
    if (rc >= 0) tags_listener_(tags);
}

std::span<const float> AudioDecoder::next_block() {
    if (!held_.empty()) return std::exchange(held_, {});
    return decode_next();
}

std::span<const float> AudioDecoder::decode_next() {
    const auto& av = media::ffmpeg();
    while (!ended_) {
        int rc = av.avcodec_receive_frame(codec_, frame_);
        if (rc == 0) {
            bool ok = convert(frame_);
            if (ok) keep_packet_length(frame_);
            if (ok && untouched_) {
                untouched_ = false;
                AVStream* st = format_.stream(stream_index_);
                if (frame_->best_effort_timestamp != AV_NOPTS_VALUE && st)
                    origin_us_ = av.av_rescale_q(frame_->best_effort_timestamp, st->time_base, AVRational{1, 1000000});
            }
            std::span<const float> out(out_);
            if (ok) drop_before_target(frame_, out);
            if (ok && drop_frames_ > 0) {
                const std::size_t drop = std::min<std::size_t>(static_cast<std::size_t>(drop_frames_), out.size() / channels_);
                out = out.subspan(drop * channels_);
                drop_frames_ -= static_cast<std::int64_t>(drop);
            }
            av.av_frame_unref(frame_);
            if (!ok || out.empty()) continue;
            return out;
        }
        if (rc == AVERROR_EOF) {
            ended_ = true;
            break;
        }
        // Any other answer than "more input" means the data just sent did not decode (a
        // damaged stretch of the file): it is dropped as a refused packet is, and decoding
        // goes on with the next packets. Every turn reads one, so only the end of the input
        // ends the stream.
        if (draining_) {
            ended_ = true;
            break;
        }
        bool have = false;
        try {
            have = format_.read(packet_);
        } catch (const Error&) {
            have = false;
        }
        if (!have) {
            read_failure_ = format_.take_read_failure();
            draining_ = true;
            av.avcodec_send_packet(codec_, nullptr);
            continue;
        }
        if (packet_.get()->stream_index == stream_index_) {
            announce_tags();
            time_by_blocks(packet_.get());
            // Invalid data in one packet is skipped; the next packet may decode.
            av.avcodec_send_packet(codec_, packet_.get());
        }
        packet_.unref();
    }
    return {};
}

std::int64_t AudioDecoder::stated_start_us() const noexcept {
    AVStream* st = format_.stream(stream_index_);
    if (!st || st->start_time == AV_NOPTS_VALUE) return 0;
    return media::ffmpeg().av_rescale_q(st->start_time, st->time_base, AVRational{1, 1000000});
}

std::int64_t AudioDecoder::origin_us() {
    // A seek before anything was read (a track started part-way in): the first frame is
    // decoded now to learn where the audio begins, and kept for a seek that fails.
    if (!origin_us_ && untouched_ && !ended_) held_ = decode_next();
    return origin_us_.value_or(stated_start_us());
}

void AudioDecoder::seek_us(std::int64_t us) {
    const auto& av = media::ffmpeg();
    if (us < 0) us = 0;
    const std::int64_t origin = origin_us();
    drop_frames_ = 0;
    if (chained_) {
        // By time to before the first part's start, so that the demuxer takes it for the
        // start and trims the codec's delay off its first frames as a decode from the start.
        format_.seek_us(std::min(origin, stated_start_us()) - kSeekLeadUs);
        lead_seek_us_.reset();
    } else if (by_blocks_ && blocks_from_ >= 0) {
        // Lands on the block that holds the place: never past it.
        AVStream* st = format_.stream(stream_index_);
        const std::int64_t block = av.av_rescale_q(us + origin, AVRational{1, 1000000}, st->time_base) / block_ticks_;
        format_.seek_byte(blocks_from_ + block * st->codecpar->block_align);
        lead_seek_us_.reset();
    } else {
        format_.seek_us(us + origin);
        lead_seek_us_ = std::max(us + origin - kSeekLeadUs, std::min(origin, stated_start_us()));
    }
    untouched_ = false;
    held_ = {};
    following_us_.reset();
    av.avcodec_flush_buffers(codec_);
    draining_ = false;
    ended_ = false;
    // Reading starts afresh from the new place (a transfer reconnects there).
    (void)format_.take_read_failure();
    read_failure_.reset();
    if (chained_) {
        // What the first part's frames hold before the audio's start (Opus's pre-skip,
        // which the demuxer trims only on a decode from the start) goes by their times; the
        // rest is dropped by count, as each part's clock starts anew.
        skip_until_us_ = 0;
        drop_frames_ = av.av_rescale(us, sample_rate_, 1000000);
    } else {
        skip_until_us_ = us;
    }
}

}  // namespace mavelin::ffmpeg
