#include "server/file_serving.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "audio/audio_source.hpp"
#include "audio/channel_map.hpp"
#include "core/ascii.hpp"
#include "core/regular_file.hpp"
#include "lib/soxr/resampler.hpp"
#include "net/http_client.hpp"

namespace mavelin::server {

namespace beast_http = http::beast_http;

namespace {

std::optional<std::uint64_t> parse_u64(std::string_view s) noexcept { return ascii_decimal(s); }

// Closes the descriptor with the last copy of the answer's file slice.
struct OpenFile {
    explicit OpenFile(RegularFile f) : regular(std::move(f)) {}
    RegularFile regular;
};


// The 416 answer to a Range that asks for nothing of the `size` bytes there are.
void respond_range_refused(unsigned version, const http::Exchange& exchange, const std::string& error,
                           std::uint64_t size) {
    http::Response refused{http::Status::range_not_satisfiable, version};
    refused.set(beast_http::field::content_range, fmt::format("bytes */{}", size));
    refused.set(beast_http::field::content_type, "text/plain; charset=UTF-8");
    refused.body() = error;
    exchange.respond(std::move(refused));
}

// The Range of `request` over `size` bytes: none without one, or for one that is answered
// with everything; the refusal's text for one that asks for nothing there is. Under
// If-Range the Range holds only while the validator named is the answer's: its `etag`
// ("" where it has none), compared strongly, or its `last_modified` to the second. A
// download resumed after the file changed gets it whole rather than the rest of another
// file.
Result<std::optional<ByteRange>> requested_range(
    const http::Request& request, std::uint64_t size, std::string_view etag,
    std::optional<std::chrono::system_clock::time_point> last_modified = std::nullopt) {
    // Ranges are GET's: a HEAD probe learns what the whole answer holds, so a renderer that
    // probes with a Range is not told of a part, or refused one. (A Subsonic form post stands
    // for a GET and keeps its Range.)
    if (request.method() == beast_http::verb::head || request.find(beast_http::field::range) == request.end())
        return std::optional<ByteRange>();
    if (const auto cond = request.find(beast_http::field::if_range); cond != request.end()) {
        const auto named = http::trim_blanks(std::string_view(cond->value().data(), cond->value().size()));
        bool holds = false;
        if (named.starts_with('"')) {
            holds = !etag.empty() && named == etag;
        } else if (const auto date = http::parse_http_date(named); date && last_modified) {
            holds = *date == std::chrono::floor<std::chrono::seconds>(*last_modified);
        }
        if (!holds) return std::optional<ByteRange>();
    }
    auto v = request[beast_http::field::range];
    return parse_range_header(std::string_view(v.data(), v.size()), size);
}

// DLNA renderers (TVs, receivers) ask for a stream's transfer mode and features in
// headers of their own and refuse to play an answer that does not carry them back: the
// mode asked for is named again, and the features say whether byte ranges move in the
// stream (`seekable`) and whether it is converted from the file (`converted`).
void add_dlna_headers(const http::Request& request, http::Response& head, bool seekable, bool converted) {
    if (const auto mode = request.find("transferMode.dlna.org"); mode != request.end()) {
        const auto asked = http::trim_blanks(std::string_view(mode->value().data(), mode->value().size()));
        for (std::string_view known : {"Streaming", "Interactive", "Background"})
            if (equal_ignoring_ascii_case(asked, known)) head.set("transferMode.dlna.org", known);
    }
    if (const auto features = request.find("getcontentFeatures.dlna.org"); features != request.end()) {
        const auto asked = http::trim_blanks(std::string_view(features->value().data(), features->value().size()));
        if (asked == "1")
            head.set("contentFeatures.dlna.org",
                     fmt::format("DLNA.ORG_OP={};DLNA.ORG_CI={};DLNA.ORG_FLAGS=01700000000000000000000000000000",
                                 seekable ? "01" : "00", converted ? 1 : 0));
    }
}

}  // namespace

std::uint32_t wav_stream_rate(std::uint32_t rate) noexcept {
    if (rate <= kMaxWavStreamRate) return rate;
    return rate % 11025 == 0 ? 44100 : 48000;
}

Result<std::optional<ByteRange>> parse_range_header(std::string_view value, std::uint64_t size) {
    value = http::trim_blanks(value);
    // Range units compare without case; one other than bytes is not understood, and a
    // server must then ignore the header: the whole file goes out.
    if (const auto eq = value.find('='); eq != std::string_view::npos) {
        if (!equal_ignoring_ascii_case(value.substr(0, eq), "bytes")) return std::optional<ByteRange>();
        value.remove_prefix(eq + 1);
    }
    // Several ranges would need a multipart answer; the whole file is as good an answer.
    if (value.find(',') != std::string_view::npos) return std::optional<ByteRange>();
    const auto dash = value.find('-');
    if (dash == std::string_view::npos) return fail("malformed Range");
    const auto start_text = value.substr(0, dash), end_text = value.substr(dash + 1);
    if (start_text.empty() && !end_text.empty()) {
        // "-n": the last n bytes, the whole file when it is shorter.
        auto n = parse_u64(end_text);
        if (!n) return fail("bad end");
        if (*n == 0 || size == 0) return fail(fmt::format("range -{} out of bounds (file {})", *n, size));
        return std::optional(ByteRange{size - std::min(*n, size), size - 1});
    }
    auto start = parse_u64(start_text);
    if (!start) return fail("bad start");
    std::uint64_t end = size == 0 ? 0 : size - 1;
    if (!end_text.empty()) {
        auto e = parse_u64(end_text);
        if (!e) return fail("bad end");
        end = *e;
    }
    // Players ask for "0-<huge>" to mean "the rest": clip to the last byte.
    if (size > 0 && end >= size) end = size - 1;
    if (*start > end || *start >= size) return fail(fmt::format("range {}-{} out of bounds (file {})", *start, end, size));
    return std::optional(ByteRange{*start, end});
}

std::string_view content_type_for_path(const std::filesystem::path& path) noexcept {
    std::string ext;
    try {
        ext = file_extension_lower(path.string());
    } catch (...) {
        return "application/octet-stream";
    }
    if (ext == "mp3") return "audio/mpeg";
    if (ext == "wav") return "audio/wav";
    if (ext == "ogg" || ext == "oga") return "audio/ogg";
    // Every kind the library takes in has its type: a player that goes by it (as the phones'
    // own ones do) plays nothing sent as bare octets.
    if (ext == "m4a" || ext == "mp4" || ext == "aac" || ext == "m4b" || ext == "m4p" || ext == "alac")
        return "audio/mp4";
    if (ext == "aif" || ext == "aiff") return "audio/aiff";
    if (ext == "wma") return "audio/x-ms-wma";
    if (ext == "flac") return "audio/flac";
    if (ext == "opus") return "audio/opus";
    if (ext == "mka") return "audio/x-matroska";
    if (ext == "webm") return "audio/webm";
    if (ext == "ape") return "audio/x-ape";
    if (ext == "wv") return "audio/x-wavpack";
    if (ext == "mpc") return "audio/x-musepack";
    if (ext == "tta") return "audio/x-tta";
    if (ext == "dsf") return "audio/x-dsf";
    return "application/octet-stream";
}

std::optional<std::uint32_t> wav_data_bytes(std::optional<std::chrono::nanoseconds> duration, std::uint16_t channels,
                                            std::uint32_t rate) noexcept {
    if (!duration || duration->count() <= 0 || channels == 0 || rate == 0) return std::nullopt;
    // The RIFF size, 36 bytes more than the data, must fit as well.
    constexpr std::uint64_t kMaxData = 0xFFFFFFFFull - 36;
    const long double frames = std::round(static_cast<long double>(duration->count()) * rate / 1e9L);
    const std::uint64_t block = std::uint64_t{channels} * 2;
    if (frames > static_cast<long double>(kMaxData / block)) return std::nullopt;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(frames) * block);
}

std::string wav_stream_header(std::uint16_t channels, std::uint32_t rate, std::optional<std::uint32_t> data_bytes) {
    std::string h;
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto u16 = [&](std::uint16_t v) {
        h.push_back(static_cast<char>(v & 0xFF));
        h.push_back(static_cast<char>(v >> 8));
    };
    h += "RIFF";
    u32(data_bytes ? *data_bytes + 36u : 0xFFFFFFFFu);
    h += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    u32(rate * channels * 2u);
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    h += "data";
    u32(data_bytes.value_or(0xFFFFFFFFu));
    return h;
}

Result<void> serve_file_range(const http::Request& request, const http::Exchange& exchange,
                              const std::filesystem::path& path, http::WriteDone done,
                              std::string_view disposition) {
    // Only a regular file, checked on the descriptor that is then read: a device or a FIFO
    // put in a track's place is never opened, let alone streamed.
    std::optional<RegularFile> opened;
    try {
        opened.emplace(path.string());
    } catch (const FileOpenError& e) {
        return fail(fmt::format("open {}: {}", path.string(), e.what()));
    }
    serve_file_range(request, exchange, std::move(*opened), path, std::move(done), disposition);
    return {};
}

void serve_file_range(const http::Request& request, const http::Exchange& exchange, RegularFile opened,
                      const std::filesystem::path& name, http::WriteDone done, std::string_view disposition) {
    const unsigned version = request.version();
    auto file = std::make_shared<OpenFile>(std::move(opened));
    const auto size = file->regular.size();
    const auto type = std::string(content_type_for_path(name));

    http::Response head{http::Status::ok, version};
    head.set(beast_http::field::accept_ranges, "bytes");
    head.set(beast_http::field::content_type, type);
    // A client that fetches the file in ranges learns from this whether the ranges still
    // come from one file: one rewritten to the same length (its tags saved into their
    // padding, a file renamed over it) has another.
    std::string etag;
    std::optional<std::chrono::system_clock::time_point> last_modified;
    if (struct stat st {}; ::fstat(file->regular.fd(), &st) == 0) {
        const auto id = file->regular.identity();
        const auto mtime_ns = mtime_ns_of(st);
        etag = fmt::format("\"{:x}-{:x}-{:x}\"", id.inode, size, static_cast<std::uint64_t>(mtime_ns));
        head.set(beast_http::field::etag, etag);
        // A file stamped ahead of the clock (copied from a camera, a machine with its clock
        // wrong) is given as changed now: a date later than the answer's own would have a
        // cache take its copy as current until that date comes.
        last_modified = std::min(std::chrono::system_clock::now(),
                                 std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                     std::chrono::nanoseconds(mtime_ns))));
        head.set(beast_http::field::last_modified, http::imf_fixdate(*last_modified));
    }
    if (!disposition.empty()) head.set(beast_http::field::content_disposition, disposition);
    head.set(beast_http::field::cache_control, "no-cache");
    add_dlna_headers(request, head, true, false);
    // "no-cache" has a cache or a player ask again before each use: a copy still current is
    // told so in a few bytes rather than sent again whole.
    if (http::cached_copy_is_current(request, etag, last_modified)) {
        exchange.respond(http::not_modified(head));
        if (done) done({});
        return;
    }
    // HEAD gets GET's head: a renderer or a cache probes with it and goes by what it says.
    if (request.method() == beast_http::verb::head) {
        head.content_length(size);
        exchange.respond_body(std::move(head), {}, std::move(done));
        return;
    }

    auto asked = requested_range(request, size, etag, last_modified);
    if (!asked) return respond_range_refused(version, exchange, asked.error(), size);
    const std::optional<ByteRange> range = asked.value();
    const std::uint64_t length = range ? range->end - range->start + 1 : size;

    if (range) {
        head.result(http::Status::partial_content);
        head.set(beast_http::field::content_range, fmt::format("bytes {}-{}/{}", range->start, range->end, size));
    }
    head.content_length(length);
    exchange.respond_file(std::move(head), http::FileSlice{file, file->regular.fd(), range ? range->start : 0, length},
                          std::move(done));
}

Result<void> serve_wav_transcode(const http::Request& request, const http::Exchange& exchange,
                                 const std::filesystem::path& path, const FileIdentity& expected,
                                 http::WriteDone done) {
    // The decoders open files by name (their kind goes by the extension), so the name is
    // checked on both sides of that open: only decoded audio leaves, and only of this file.
    { RegularFile before(path.string(), expected); }
    auto opened = audio::open_audio_source(path.string());
    if (!opened) return fail("decode: " + opened.error());
    { RegularFile after(path.string(), expected); }

    struct Transcode {
        explicit Transcode(audio::AudioSource s) : source(std::move(s)) {}
        audio::AudioSource source;
        std::string header;
        // The next byte of the whole stream (header first) to go out, and the end of what
        // goes out; no end: open-ended, until the decoder ends.
        std::uint64_t offset = 0;
        std::optional<std::uint64_t> end;
        // Bytes of the first decoded frame that lie before a range's start.
        std::uint64_t skip = 0;
        std::vector<float> samples;
        std::string pcm;
        std::size_t pcm_used = 0;
        // Set when the file's rate is above what renderers take: the decoded samples (`in`,
        // taken up to `in_used`) pass through it on their way out.
        soxr::Resampler resampler;
        std::vector<float> in;
        std::size_t in_used = 0;
        bool in_ended = false;
        // The channels sent: the file's, folded into two where it has more.
        std::uint16_t channels = 0;
        std::optional<audio::ChannelMap> fold;
        std::vector<float> raw;

        // The next decoded frames, in the channels sent, into `to`; 0 at the end.
        std::size_t decode(std::vector<float>& to) {
            const std::size_t ch = source.channels();
            if (!fold) {
                to.resize(2048 / ch * ch);
                to.resize(source.read(to) / ch * ch);
                return to.size();
            }
            raw.resize(2048 / ch * ch);
            raw.resize(source.read(raw) / ch * ch);
            const std::size_t frames = raw.size() / ch;
            to.assign(frames * 2, 0.0f);
            fold->add(raw.data(), to.data(), frames);
            return to.size();
        }

        // The next interleaved samples at the stream's rate, whole frames, into `samples`;
        // 0 at the end.
        std::size_t pull() {
            if (!resampler) return decode(samples);
            const std::size_t frames = 2048 / channels + 1;
            samples.resize(frames * channels);
            for (;;) {
                if (in_used == in.size() && !in_ended) {
                    decode(in);
                    in_used = 0;
                    in_ended = in.empty();
                }
                // Without input left the resampler gives out what it still holds.
                const auto [taken, made] = in_ended ? resampler.process(nullptr, 0, samples.data(), frames)
                                                    : resampler.process(in.data() + in_used,
                                                                        (in.size() - in_used) / channels,
                                                                        samples.data(), frames);
                in_used += taken * channels;
                if (made > 0) return made * channels;
                if (in_ended) return 0;
            }
        }
    };
    auto state = std::make_shared<Transcode>(std::move(opened).value());
    auto& source = state->source;
    // A renderer refuses a WAV stream above 48 kHz (Sonos and AirPlay receivers, the DLNA
    // PCM profiles) and then plays nothing: a high-resolution file goes out at the rate of
    // its family that every one of them plays.
    const std::uint32_t rate = wav_stream_rate(source.sample_rate());
    // Nor does any of them take a PCM stream of more than two channels: a surround file is
    // folded into stereo, as the engine folds it for a stereo device, but with no soft clip
    // after it: each side's weights sum to one.
    state->channels = std::min<std::uint16_t>(source.channels(), 2);
    if (source.channels() > 2) state->fold.emplace(source.channels(), 2, audio::ChannelMap::Headroom::none);
    const std::uint16_t channels = state->channels;
    if (rate != source.sample_rate()) {
        try {
            state->resampler = soxr::Resampler(source.sample_rate(), rate, channels);
        } catch (const soxr::Error& e) {
            return fail(std::string("decode: ") + e.what());
        }
    }
    // A renderer shows the data size over the byte rate as the track's length: left open it
    // reads as hours. The body then ends where the header says, as a WAV file does, so a
    // length guessed from the bit rate is not written: short, it would cut the track.
    const auto data_bytes = source.duration_is_estimate()
                                ? std::nullopt
                                : wav_data_bytes(source.total_duration(), channels, rate);
    state->header = wav_stream_header(channels, rate, data_bytes);

    http::Response head{http::Status::ok, request.version()};
    head.set(beast_http::field::content_type, "audio/wav");
    head.set(beast_http::field::cache_control, "no-cache");
    add_dlna_headers(request, head, data_bytes.has_value(), true);
    if (data_bytes) {
        // With its length known the stream is a file like any other, and a renderer seeks in
        // it by asking for the bytes from the new place on: that range is decoded from the
        // time it stands for. Without ranges it would play on from where it was.
        const std::uint64_t size = state->header.size() + *data_bytes;
        auto asked = requested_range(request, size, {});
        if (!asked) {
            respond_range_refused(request.version(), exchange, asked.error(), size);
            return {};
        }
        std::optional<ByteRange> range = asked.value();
        if (range && range->start > state->header.size()) {
            const std::uint64_t block = std::uint64_t{channels} * 2;
            const std::uint64_t into_data = range->start - state->header.size();
            const std::uint64_t frame = into_data / block;
            try {
                source.try_seek(
                    audio::Duration(static_cast<std::int64_t>(static_cast<long double>(frame) * 1e9L / rate)));
                state->resampler.clear();
                state->skip = into_data % block;
            } catch (const Error&) {
                // A decoder that cannot move answers the whole stream, as a server may.
                range.reset();
            }
        }
        state->offset = range ? range->start : 0;
        state->end = range ? range->end + 1 : size;
        head.set(beast_http::field::accept_ranges, "bytes");
        if (range) {
            head.result(http::Status::partial_content);
            head.set(beast_http::field::content_range, fmt::format("bytes {}-{}/{}", range->start, range->end, size));
        }
        head.content_length(*state->end - state->offset);
    } else {
        head.set(beast_http::field::accept_ranges, "none");
    }
    exchange.respond_body(
        std::move(head),
        [state](std::span<char> out) -> std::size_t {
            auto& s = *state;
            std::size_t room = out.size();
            if (s.end) {
                if (s.offset >= *s.end) return 0;
                room = static_cast<std::size_t>(std::min<std::uint64_t>(room, *s.end - s.offset));
            }
            if (s.offset < s.header.size()) {
                const auto n = std::min<std::size_t>(room, s.header.size() - s.offset);
                std::memcpy(out.data(), s.header.data() + s.offset, n);
                s.offset += n;
                return n;
            }
            while (s.pcm_used == s.pcm.size()) {
                // 4096 bytes at a time: the decoder runs only as far as the peer reads.
                const auto got = s.pull();
                if (got == 0) {
                    if (!s.end) return 0;
                    // A decoder that ends early: the length announced is kept, in silence.
                    std::memset(out.data(), 0, room);
                    s.offset += room;
                    return room;
                }
                s.pcm.clear();
                for (std::size_t i = 0; i < got; ++i) {
                    const auto v = static_cast<std::uint16_t>(audio::fingerprint_sample(s.samples[i]));
                    s.pcm.push_back(static_cast<char>(v & 0xFF));
                    s.pcm.push_back(static_cast<char>(v >> 8));
                }
                s.pcm_used = static_cast<std::size_t>(std::min<std::uint64_t>(s.skip, s.pcm.size()));
                s.skip -= s.pcm_used;
            }
            const auto n = std::min(room, s.pcm.size() - s.pcm_used);
            std::memcpy(out.data(), s.pcm.data() + s.pcm_used, n);
            s.pcm_used += n;
            s.offset += n;
            return n;
        },
        std::move(done));
    return {};
}

}  // namespace mavelin::server
