#include "lib/ffmpeg/format_context.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/ascii.hpp"
#include "core/mp4_boxes.hpp"
#include "lib/ffmpeg/error.hpp"
#include "lib/ffmpeg/file_input.hpp"
#include "lib/ffmpeg/media_libraries.hpp"

namespace mavelin::ffmpeg {

namespace {
constexpr std::size_t kFileBufferSize = 32 * 1024;

// What opening and probing may read. A demuxer chosen only by a weak match (a file of zeros
// named .flac) hands the whole input to its parser in search of a frame, and probesize is
// not asked until a packet comes out: over gigabytes that takes as long as reading them.
// Real headers, a large cover at the head and an index at the tail fit well inside this.
constexpr std::uint64_t kProbeReadBudget = 32u << 20;
// What an input may declare beyond that for its own headers: the largest ID3v2 tag.
constexpr std::uint64_t kMaxDeclaredHeaderBytes = 256u << 20;

// Enough of the head for every signature below.
constexpr std::size_t kHeadBytes = 512;
using Head = std::span<const std::uint8_t>;

bool marked(Head head, std::size_t at, std::string_view mark) noexcept {
    return head.size() >= at + mark.size() && std::memcmp(head.data() + at, mark.data(), mark.size()) == 0;
}
unsigned be(Head head, std::size_t at, std::size_t bytes) noexcept {
    unsigned v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v = v << 8 | head[at + i];
    return v;
}

// Each test is the one by which FFmpeg's own probe gives that container its top score, so
// that a head passing it is one probing would hand to the same demuxer.
bool flac_head(Head h) noexcept {
    if (!marked(h, 0, "fLaC") || h.size() < 21) return false;
    const unsigned min_block = be(h, 8, 2), max_block = be(h, 10, 2), rate = be(h, 18, 3) >> 4;
    return (h[4] & 0x7f) == 0 && be(h, 5, 3) == 34 && min_block >= 16 && max_block >= min_block && rate > 0 &&
           rate <= 655350;
}
bool ogg_head(Head h) noexcept { return marked(h, 0, std::string_view("OggS\0", 5)) && h.size() > 5 && h[5] <= 7; }
bool wav_head(Head h) noexcept {
    if (h.size() <= 32 || !marked(h, 8, "WAVE")) return false;
    if (marked(h, 0, "RF64") || marked(h, 0, "BW64")) return marked(h, 12, "ds64");
    if (!marked(h, 0, "RIFF") && !marked(h, 0, "RIFX")) return false;
    // An ACT recording carries a plain WAV header; FFmpeg's probe prefers its own demuxer.
    const bool act = h.size() >= kHeadBytes && h[16] == 16 && h[17] == 0 && h[18] == 0 && h[19] == 0 &&
                     std::all_of(h.begin() + 44, h.begin() + 256, [](std::uint8_t b) { return b == 0; }) && h[256] == 0x84;
    return !act;
}
bool aiff_head(Head h) noexcept { return marked(h, 0, "FORM") && (marked(h, 8, "AIFF") || marked(h, 8, "AIFC")); }
bool caf_head(Head h) noexcept { return marked(h, 0, "caff") && h.size() >= 6 && be(h, 4, 2) == 1; }
bool mp4_head(Head h) noexcept {
    // JPEG 2000 and JPEG XL files share the box layout and score low there.
    return marked(h, 4, "ftyp") && be(h, 0, 4) >= 16 && !marked(h, 8, "jp2 ") && !marked(h, 8, "jpx ") &&
           !marked(h, 8, "jxl ");
}

// Reads of a seekable input at any offset, for the header checks below; each leaves the
// input wherever it read, so the caller rewinds.
class HeaderPeek {
public:
    explicit HeaderPeek(IoContext& io) : pb_(io.get()), size_(io.input().size().value_or(0)) {}
    bool operator()(std::uint64_t at, std::span<std::uint8_t> out) const {
        const auto& av = media::ffmpeg();
        return at <= size_ && size_ - at >= out.size() &&
               av.avio_seek(pb_, static_cast<std::int64_t>(at), SEEK_SET) >= 0 &&
               av.avio_read(pb_, out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size());
    }
    std::uint64_t size() const noexcept { return size_; }

private:
    AVIOContext* pb_;
    std::uint64_t size_;
};

// The length of the ID3v2 tag at the head, footer included; zero for none.
std::uint64_t id3v2_length(const HeaderPeek& peek) {
    std::array<std::uint8_t, 10> h{};
    if (!peek(0, h) || !marked(Head(h), 0, "ID3") || h[3] == 0xff || h[4] == 0xff ||
        ((h[6] | h[7] | h[8] | h[9]) & 0x80) != 0)
        return 0;
    const bool footer = (h[5] & 0x10) != 0;
    return 10 + (std::uint64_t{h[6]} << 21 | std::uint64_t{h[7]} << 14 | std::uint64_t{h[8]} << 7 | h[9]) +
           (footer ? 10 : 0);
}

// What the demuxer reads whole while it opens an input, as the input's own structure
// declares it: an ID3v2 tag at the head (up to 256 MiB), then the metadata blocks of a FLAC
// stream or the index box of an MP4 file, pictures included. Only a few headers are looked
// at. Zero when nothing is declared or the input cannot go back to its start afterwards.
std::uint64_t declared_header_bytes(IoContext& io) {
    AVIOContext* pb = io.get();
    if (!pb->seekable) return 0;
    const HeaderPeek peek(io);
    const std::uint64_t size = peek.size();
    std::array<std::uint8_t, 16> h{};
    auto read_at = [&](std::uint64_t at, std::size_t n) { return peek(at, std::span(h).first(n)); };
    std::uint64_t bytes = id3v2_length(peek);
    if (read_at(bytes, 8)) {
        if (marked(Head(h), 0, "fLaC")) {
            // Block headers: a last-block flag and a 24-bit length each.
            std::uint64_t at = bytes + 4;
            for (int i = 0; i < 128 && read_at(at, 4); ++i) {
                at += 4 + be(Head(h), 1, 3);
                if (h[0] & 0x80) break;
            }
            bytes = at;
        } else if (marked(Head(h), 4, "ftyp")) {
            // Top-level boxes up to the index; the media data between is skipped, not read.
            int seen = 0;
            std::uint64_t index = 0;
            mp4::walk(peek, bytes, size, [&](const mp4::Box& b) {
                if (mp4::is_type(b, "moov")) index = b.size;
                return index == 0 && ++seen < 64;
            });
            bytes += index;
        }
    }
    io.rewind();
    return std::min(bytes, kMaxDeclaredHeaderBytes);
}

// The most blocks a Monkey's Audio frame holds is 1179648 (insane compression); four times
// that leaves room for any encoder.
constexpr std::uint32_t kMostApeFrameBlocks = 4 * 1179648;

std::uint32_t le32(Head h, std::size_t at) noexcept {
    return std::uint32_t{h[at]} | std::uint32_t{h[at + 1]} << 8 | std::uint32_t{h[at + 2]} << 16 |
           std::uint32_t{h[at + 3]} << 24;
}

// Monkey's Audio: the demuxer sizes its frame list and seek table by the counts of the
// header before it reads a byte of them, so a damaged header of a few hundred bytes had it
// fill half a gigabyte or more. The seek table is stored in the file, and the demuxer
// refuses fewer entries than frames: a table the file cannot hold is refused here, which
// bounds the frame list by the file's size as well. The lengths are those FFmpeg computes,
// in 32 bits as it does.
void refuse_impossible_ape_tables(IoContext& io) {
    if (!io.get()->seekable) return;
    const HeaderPeek peek(io);
    const std::uint64_t at = id3v2_length(peek);
    std::array<std::uint8_t, 40> h{};
    const bool read = peek(at, h);
    io.rewind();
    if (!read || !marked(Head(h), 0, "MAC ")) return;
    const unsigned version = h[4] | unsigned{h[5]} << 8;
    std::uint32_t table = 0;
    std::uint32_t frames = 0;
    std::uint32_t frame_blocks = 0;
    std::uint32_t final_blocks = 0;
    std::uint32_t tail = 0;
    std::uint64_t table_at = at;
    std::uint64_t first_frame = 0;
    if (version >= 3980) {
        table = le32(Head(h), 16);
        tail = le32(Head(h), 32);
        // The header's fields follow the descriptor (never less than its own 52 bytes), and
        // the table follows them; the frames follow the header, the table and the WAV header,
        // each as long as the descriptor says.
        const std::uint64_t descriptor = std::max<std::uint32_t>(le32(Head(h), 8), 52);
        table_at += descriptor + 24;
        first_frame = at + std::uint64_t{le32(Head(h), 8)} + le32(Head(h), 12) + table + le32(Head(h), 20);
        std::array<std::uint8_t, 12> n{};
        if (peek(at + descriptor + 4, n)) {
            frame_blocks = le32(Head(n), 0);
            final_blocks = le32(Head(n), 4);
            frames = le32(Head(n), 8);
        }
        // Where a final frame's length cannot be told from the file's, the demuxer reserves
        // eight bytes a block for it: frames of more blocks than any encoder writes are no
        // file's.
        if (frame_blocks > kMostApeFrameBlocks) throw Error(AVERROR_INVALIDDATA, "frames of too many blocks");
    } else {
        const unsigned flags = h[8] | unsigned{h[9]} << 8;
        frames = le32(Head(h), 24);
        final_blocks = le32(Head(h), 28);
        tail = le32(Head(h), 20);
        const std::size_t seek_elements = (flags & 4) != 0 ? 36 : 32;  // after the peak level
        if ((flags & 16) != 0) {
            table = le32(Head(h), seek_elements) * 4u;
        } else {
            table = frames * 4u;
        }
        // The stored WAV header lies between the header and the table, unless the decoder
        // is to make one.
        table_at += seek_elements + ((flags & 16) != 0 ? 4 : 0) + ((flags & 32) != 0 ? 0 : le32(Head(h), 16));
        // These versions fix the blocks of a frame (the most any of them uses below), and
        // before 3930 the decoder sizes its buffers by the final frame's blocks at once.
        frame_blocks = version >= 3950 ? 73728u * 4 : 73728u;
    }
    if (final_blocks > frame_blocks) throw Error(AVERROR_INVALIDDATA, "final frame longer than a frame");
    const std::uint64_t bytes = peek.size() - std::min(peek.size(), at);
    if (table > bytes) throw Error(AVERROR_INVALIDDATA, "seek table beyond the end");
    // The WAV tail is stored at the end; one longer than the file leaves the final frame no
    // length of its own.
    if (tail > bytes) throw Error(AVERROR_INVALIDDATA, "WAV tail beyond the end");
    if (first_frame > peek.size()) throw Error(AVERROR_INVALIDDATA, "frame beyond the end of the file");
    // A frame runs from its entry to the next one, and the demuxer reserves that much for its
    // packet while the file is probed: an entry far past the end of a small file had it
    // reserve gigabytes. A frame longer than the whole file is refused; a file cut short
    // still opens, as its frames before the cut are no longer than it.
    const std::uint64_t entries = std::min<std::uint64_t>(frames, table / 4);
    std::array<std::uint8_t, 4096> chunk{};
    std::optional<std::uint32_t> previous;
    for (std::uint64_t i = 0; i < entries;) {
        const std::uint64_t n = std::min<std::uint64_t>(entries - i, chunk.size() / 4);
        const bool got = peek(table_at + i * 4, std::span(chunk).first(n * 4));
        if (!got) break;
        for (std::uint64_t k = 0; k < n; ++k) {
            const std::uint32_t entry = le32(Head(chunk), k * 4);
            if (previous && entry > *previous && entry - *previous > bytes) {
                io.rewind();
                throw Error(AVERROR_INVALIDDATA, "frame longer than the file");
            }
            // The first frame, and one that comes back from an entry before it, start
            // within the file even when it was cut short (past 4 GiB the entries wrap).
            if ((!previous || entry < *previous) && entry > peek.size()) {
                io.rewind();
                throw Error(AVERROR_INVALIDDATA, "frame beyond the end of the file");
            }
            previous = entry;
        }
        i += n;
    }
    io.rewind();
}

bool any_audio(AVCodecID) noexcept { return true; }
// PCM and ADPCM: a WAV file of anything else (an S/PDIF bitstream, MP3) is one FFmpeg's
// probe may give another demuxer.
bool wav_audio(AVCodecID id) noexcept { return id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_AMR_NB; }

struct SignedContainer {
    std::string_view extension;  // lower case
    const char* demuxer;
    bool (*head_fits)(Head) noexcept;
    bool (*codec_fits)(AVCodecID) noexcept;
};
constexpr std::array<SignedContainer, 12> kSignedContainers{{
    {"flac", "flac", flac_head, any_audio},
    {"ogg", "ogg", ogg_head, any_audio},
    {"oga", "ogg", ogg_head, any_audio},
    {"wav", "wav", wav_head, wav_audio},
    {"aiff", "aiff", aiff_head, any_audio},
    {"aif", "aiff", aiff_head, any_audio},
    {"caf", "caf", caf_head, any_audio},
    {"m4a", "mov", mp4_head, any_audio},
    {"m4b", "mov", mp4_head, any_audio},
    {"m4p", "mov", mp4_head, any_audio},
    {"mp4", "mov", mp4_head, any_audio},
    {"alac", "mov", mp4_head, any_audio},
}};

const SignedContainer* signed_container(std::string_view file_name) noexcept {
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || file_name.find('/', dot) != std::string_view::npos) return nullptr;
    const std::string_view ext = file_name.substr(dot + 1);
    const auto c = std::find_if(kSignedContainers.begin(), kSignedContainers.end(), [&](const SignedContainer& c) {
        return std::equal(ext.begin(), ext.end(), c.extension.begin(), c.extension.end(),
                          [](char a, char b) { return ascii_lower(a) == b; });
    });
    return c == kSignedContainers.end() ? nullptr : &*c;
}
}  // namespace

Packet::Packet() : pkt_(media::ffmpeg().av_packet_alloc()) {
    if (!pkt_) throw std::bad_alloc();
}
Packet::~Packet() { media::ffmpeg().av_packet_free(&pkt_); }
void Packet::unref() noexcept { media::ffmpeg().av_packet_unref(pkt_); }

FormatContext::FormatContext(AVFormatContext* ctx, std::unique_ptr<IoContext> io) noexcept
    : ctx_(ctx), io_(std::move(io)) {}

FormatContext::FormatContext(FormatContext&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), io_(std::move(other.io_)) {}

FormatContext& FormatContext::operator=(FormatContext&& other) noexcept {
    if (this != &other) {
        if (ctx_) media::ffmpeg().avformat_close_input(&ctx_);
        ctx_ = std::exchange(other.ctx_, nullptr);
        io_ = std::move(other.io_);
    }
    return *this;
}

FormatContext::~FormatContext() {
    if (ctx_) media::ffmpeg().avformat_close_input(&ctx_);
}

FormatContext FormatContext::open_path(const std::string& path) {
    const auto& av = media::ffmpeg();
    // Our own reader rather than FFmpeg's, so that only a regular file is ever opened; the
    // name still goes along, as the probe weighs the extension for some formats.
    auto io = std::make_unique<IoContext>(std::make_unique<FileInput>(path), kFileBufferSize);
    refuse_impossible_ape_tables(*io);
    AVFormatContext* ctx = av.avformat_alloc_context();
    if (!ctx) throw std::bad_alloc();
    ctx->pb = io->get();
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    auto* reader = io.get();
    reader->set_read_budget(kProbeReadBudget + declared_header_bytes(*reader));
    check(av.avformat_open_input(&ctx, path.c_str(), nullptr, nullptr));
    FormatContext fc(ctx, std::move(io));
    fc.find_stream_info();
    reader->set_read_budget(std::nullopt);
    return fc;
}

FormatContext FormatContext::open_with(std::unique_ptr<IoContext>& io, const AVInputFormat* format,
                                       const std::string& probe_name) {
    const auto& av = media::ffmpeg();
    refuse_impossible_ape_tables(*io);
    AVFormatContext* ctx = av.avformat_alloc_context();
    if (!ctx) throw std::bad_alloc();
    ctx->pb = io->get();
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    io->set_read_budget(kProbeReadBudget + declared_header_bytes(*io));
    // On failure avformat_open_input frees the context but leaves our I/O context alone,
    // and so does avformat_close_input.
    check(av.avformat_open_input(&ctx, probe_name.empty() ? nullptr : probe_name.c_str(), format, nullptr));
    if (const int rc = av.avformat_find_stream_info(ctx, nullptr); rc < 0) {
        av.avformat_close_input(&ctx);
        throw Error(rc);
    }
    io->set_read_budget(std::nullopt);
    return FormatContext(ctx, std::move(io));
}

FormatContext FormatContext::open_io(std::unique_ptr<IoContext> io, ContainerHint hint) {
    try {
        return open_probing(io, hint);
    } catch (const Error&) {
        // FFmpeg hears a failed read as an I/O error or as the end, and a probe cut short by
        // it reads as bytes of no known format: the input's failure is the reason.
        if (io)
            if (auto failure = io->take_read_failure()) throw ReadFailure(*failure);
        throw;
    }
}

FormatContext FormatContext::open_probing(std::unique_ptr<IoContext>& io, ContainerHint hint) {
    const auto& av = media::ffmpeg();
    if (!hint.demuxer.empty()) return open_with(io, av.av_find_input_format(std::string(hint.demuxer).c_str()));
    // An input that cannot go back to its start leaves the name to the probe, where the
    // extension weighs in without outweighing the content: a live stream that names the
    // wrong codec still opens as what it carries.
    if (!io->get()->seekable) return open_with(io, nullptr, std::string(hint.file_name));
    const SignedContainer* named = signed_container(hint.file_name);
    if (!named) return open_with(io, nullptr);
    // The head stays in the read buffer: the demuxer reads it from there.
    std::array<std::uint8_t, kHeadBytes> head{};
    const int got = av.avio_read(io->get(), head.data(), static_cast<int>(head.size()));
    io->rewind();
    const AVInputFormat* format = av.av_find_input_format(named->demuxer);
    if (!format || got <= 0 || !named->head_fits(Head(head.data(), static_cast<std::size_t>(got))))
        return open_with(io, nullptr);
    try {
        FormatContext fc = open_with(io, format);
        const int audio = av.av_find_best_stream(fc.ctx_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (audio >= 0 && named->codec_fits(fc.ctx_->streams[audio]->codecpar->codec_id)) return fc;
        av.avformat_close_input(&fc.ctx_);
        io = std::move(fc.io_);
    } catch (const Error&) {
        // Probing has the last word on what the content is and what its failure says.
    }
    io->rewind();
    return open_with(io, nullptr);
}

void FormatContext::find_stream_info() { check(media::ffmpeg().avformat_find_stream_info(ctx_, nullptr)); }

int FormatContext::best_audio_stream() const {
    int idx = media::ffmpeg().av_find_best_stream(ctx_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (idx < 0) throw Error(idx);
    return idx;
}

AVStream* FormatContext::stream(int index) const noexcept {
    if (index < 0 || static_cast<unsigned>(index) >= ctx_->nb_streams) return nullptr;
    return ctx_->streams[index];
}

bool FormatContext::read(Packet& pkt) {
    int rc = media::ffmpeg().av_read_frame(ctx_, pkt.get());
    if (rc == AVERROR_EOF) return false;
    check(rc);
    return true;
}

void FormatContext::seek_us(std::int64_t us) {
    check(media::ffmpeg().av_seek_frame(ctx_, -1, us, AVSEEK_FLAG_BACKWARD));
}

void FormatContext::seek_byte(std::int64_t pos) {
    check(media::ffmpeg().av_seek_frame(ctx_, -1, pos, AVSEEK_FLAG_BYTE));
}

namespace {

bool ogg_serials_differ(IoContext& io) {
    const HeaderPeek peek(io);
    constexpr std::size_t kPageHead = 27;  // "OggS", version, flags, granule, serial, ...
    auto serial_at = [](std::span<const std::uint8_t> page) {
        return std::uint32_t{page[14]} | std::uint32_t{page[15]} << 8 | std::uint32_t{page[16]} << 16 |
               std::uint32_t{page[17]} << 24;
    };
    std::array<std::uint8_t, kPageHead> head{};
    if (!peek(0, head) || !ogg_head(head)) return false;
    const std::uint64_t size = peek.size();
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(std::min<std::uint64_t>(size, 64 * 1024)));
    if (tail.size() < kPageHead || !peek(size - tail.size(), tail)) return false;
    for (std::size_t at = tail.size() - kPageHead + 1; at-- > 0;) {
        const std::span<const std::uint8_t> page = std::span(tail).subspan(at);
        if (ogg_head(page.first(kPageHead))) return serial_at(page) != serial_at(head);
    }
    return false;
}

}  // namespace

bool FormatContext::ogg_chained() {
    if (!io_ || !io_->get()->seekable) return false;
    const auto& av = media::ffmpeg();
    const std::int64_t was_at = av.avio_seek(io_->get(), 0, SEEK_CUR);
    if (was_at < 0) return false;
    const bool chained = ogg_serials_differ(*io_);
    av.avio_seek(io_->get(), was_at, SEEK_SET);
    return chained;
}

const char* FormatContext::tag(const char* key, int stream_index) const noexcept {
    const auto& av = media::ffmpeg();
    if (const AVDictionaryEntry* e = av.av_dict_get(ctx_->metadata, key, nullptr, 0)) return e->value;
    if (AVStream* s = stream(stream_index)) {
        if (const AVDictionaryEntry* e = av.av_dict_get(s->metadata, key, nullptr, 0)) return e->value;
    }
    return nullptr;
}

const char* FormatContext::format_name() const noexcept { return ctx_->iformat ? ctx_->iformat->name : ""; }

}  // namespace mavelin::ffmpeg
