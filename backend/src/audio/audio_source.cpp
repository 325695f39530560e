/*
 * Turns a path or reference into one stream of decoded float samples. open_audio_source picks the
 * route from the prefix, the source reference, the extension and the first bytes, and a route that
 * succeeds ends in an AudioSource around one Decoder. Reading goes through refill, which borrows
 * the decoder's next block; block_ and pos_ form one cursor shared by every way of reading, so
 * these can be mixed. Errors travel as text, and their opening words later tell a failed read from
 * a file that does not decode.
 */
#include "audio/audio_source.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "audio/builtin_decoder.hpp"
#include "audio/byte_reader.hpp"
#include "audio/http_range_reader.hpp"
#include "audio/mp4_faststart.hpp"
#include "audio/peer_tracks.hpp"
#include "audio/quillet_bridge.hpp"
#include "core/ascii.hpp"
#include "lib/ffmpeg/error.hpp"
#include "lib/ffmpeg/media_libraries.hpp"
#include "sources/source_reference.hpp"

namespace mavelin::audio {

namespace {

// Extensions that only the quillet library decodes.
constexpr std::array<std::string_view, 12> kQuilletExtensions = {
    "wv", "eac3", "opus", "wma", "asf", "ape", "mpc", "mp+", "tta", "dsf", "ac3", "mka",
};

// Compared with the first 16 bytes of a local file; a match sends it to quillet whatever its
// extension says.
constexpr std::array<std::uint8_t, 16> kAsfHeaderGuid = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                                         0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

constexpr std::size_t kFileBuffer = 8 * 1024;
// Both written into errors and looked for by is_failed_read_error, so the two sides must keep
// sharing this constant.
constexpr std::string_view kFailedRead = "Failed to read: ";
constexpr std::size_t kStreamBuffer = 64 * 1024;

// A file that cannot be opened, or is shorter than 16 bytes, counts as not ASF. The built-in
// attempt that follows then reports the real reason.
bool has_asf_header(const std::string& path) {
    try {
        FileReader f(path);
        std::array<std::uint8_t, 16> head{};
        if (f.read_at(0, head) != head.size()) return false;
        return head == kAsfHeaderGuid;
    } catch (const std::exception&) {
        return false;
    }
}

// Takes no Downmix: a caller that asked for mono still has to look at channels().
Result<AudioSource> open_quillet_source(std::string_view path) {
    auto d = QuilletDecoder::open(path);
    if (!d) return fail(d.error());
    return AudioSource(AudioSource::Kind::quillet, std::move(d).value());
}

// The error's opening words depend on the step that failed: opening the file or preparing its MP4
// index, reading while the decoder probes, or decoding.
Result<AudioSource> open_builtin_local(const std::string& path, Downmix downmix) {
    std::unique_ptr<FileReader> file;
    try {
        file = std::make_unique<FileReader>(path);
    } catch (const std::exception& e) {
        return fail(std::string("Failed to open file: ") + e.what());
    }
    std::unique_ptr<ByteReader> reader;
    // Decided by the name alone, before any content is probed.
    if (is_mp4_family_path(path)) {
        // The index-first layout is presented through the reader; nothing is copied whole.
        try {
            reader = faststart_reader(std::move(file));
        } catch (const std::exception& e) {
            return fail(std::string("Failed to open file: ") + e.what());
        }
    } else {
        reader = std::move(file);
    }
    try {
        return AudioSource(AudioSource::Kind::builtin,
                           open_builtin_decoder(std::move(reader), kFileBuffer, {.file_name = path}, {}, downmix));
    } catch (const ffmpeg::ReadFailure& e) {
        // This handler has to stay above the general one, which would otherwise report a read
        // failure as a decoding failure and hide it from is_failed_read_error.
        return fail(std::string(kFailedRead) + e.what());
    } catch (const std::exception& e) {
        return fail(std::string("Failed to decode: ") + e.what());
    }
}

// A paired device's stream under a decoder: seeks move the stream, so the transfer
// fetches the part the decoder asks for next.
class PeerStreamReader final : public ByteReader {
public:
    explicit PeerStreamReader(std::unique_ptr<PeerTrackStream> s) noexcept : stream_(std::move(s)) {}
    std::size_t read(std::span<std::uint8_t> out) override { return stream_->read(out); }
    // Answers true whatever the offset; trouble with the new place can only show as an exception
    // or in a later read.
    bool seek(std::uint64_t offset) override {
        stream_->seek(offset);
        return true;
    }
    std::optional<std::uint64_t> size() const noexcept override { return stream_->announced_length(); }
    std::uint64_t position() const noexcept override { return stream_->position(); }

private:
    std::unique_ptr<PeerTrackStream> stream_;
};

Result<AudioSource> open_peer_source(std::string_view path, Downmix downmix) {
    auto stream = open_peer_track(path);
    if (!stream) return fail(stream.error());
    std::unique_ptr<PeerTrackStream> s = std::move(stream).value();
    try {
        std::unique_ptr<ByteReader> reader = std::make_unique<PeerStreamReader>(std::move(s));
        // The index is read where it lies, as in a local file: the stream fetches that
        // place first and sound starts before the rest of the file has arrived.
        if (is_mp4_family_path(path)) {
            // The inner try gives a failure while fetching the index the read prefix; the outer
            // one would call it a decoding failure.
            try {
                reader = faststart_reader(std::move(reader));
            } catch (const std::exception& e) {
                return fail(std::string(kFailedRead) + e.what());
            }
        }
        return AudioSource(AudioSource::Kind::builtin,
                           open_builtin_decoder(std::move(reader), kStreamBuffer, {}, {}, downmix));
    } catch (const std::exception& e) {
        return fail(std::string("Failed to decode: ") + e.what());
    }
}

// A source's track on its server: read in pieces, never stored (a server that sends it
// whole has it kept in an unnamed file only while it plays).
Result<AudioSource> open_remote_source(std::string_view reference, std::string url, Downmix downmix) {
    // The reader is built in a try of its own so that trouble reaching the server is told apart
    // from trouble with the data. The error for a refusal is looked up by reference, since url has
    // been moved into the reader.
    std::unique_ptr<ByteReader> reader;
    try {
        reader = std::make_unique<HttpRangeReader>(std::move(url));
    } catch (const RefusedRead& e) {
        return fail(refused_read_error(reference, e));
    } catch (const std::exception& e) {
        return fail(std::string(kFailedRead) + e.what());
    }
    try {
        return AudioSource(AudioSource::Kind::builtin,
                           open_builtin_decoder(std::move(reader), kStreamBuffer, {}, {}, downmix));
    } catch (const std::exception& e) {
        return fail(std::string("Failed to decode: ") + e.what());
    }
}

}  // namespace

AudioSource::AudioSource(Kind kind, std::unique_ptr<Decoder> decoder) noexcept
    : kind_(kind), decoder_(std::move(decoder)) {}

// Also 0 before the first read and between two blocks, so 0 does not mean the end.
std::optional<std::size_t> AudioSource::current_span_len() const noexcept {
    if (kind_ == Kind::quillet) return std::nullopt;
    return block_.size() - pos_;
}

// Replaces the block outright, so it may be called only once pos_ has reached the block's end;
// unread samples would be lost. False means the decoder gave an empty block.
bool AudioSource::refill() noexcept {
    block_ = decoder_->next_block();
    pos_ = 0;
    return !block_.empty();
}

// Crosses block borders: with 100 samples left, a next block of 576 and room for 250, it copies
// 100, refills, copies 150 and leaves pos_ at 150.
std::size_t AudioSource::read(std::span<float> out) noexcept {
    std::size_t done = 0;
    while (done < out.size()) {
        if (pos_ >= block_.size() && !refill()) break;
        std::size_t n = std::min(out.size() - done, block_.size() - pos_);
        std::copy_n(block_.data() + pos_, n, out.data() + done);
        pos_ += n;
        done += n;
    }
    return done;
}

// The rest counts as consumed as soon as it is returned: after 200 samples of a 1152-sample block
// were read, this gives 952, and the next call refills.
std::span<const float> AudioSource::take_block() noexcept {
    if (pos_ >= block_.size() && !refill()) return {};
    auto rest = block_.subspan(pos_);
    pos_ = block_.size();
    return rest;
}

// The decoder moves first. If it throws, block_ and pos_ are untouched and reading goes on where
// it was; after a successful move the old span is no longer valid and must be dropped.
void AudioSource::try_seek(Duration position) {
    decoder_->seek(position);
    block_ = {};
    pos_ = 0;
}

std::optional<std::string> AudioSource::failed_read_error() const {
    auto failure = read_failure();
    if (!failure) return std::nullopt;
    return std::string(kFailedRead) + *failure;
}

// Only the start is compared, so the joined text from open_audio_source still counts when its
// first half was a failed read.
bool is_failed_read_error(std::string_view error) noexcept { return error.starts_with(kFailedRead); }

std::string refused_read_error(std::string_view reference, const RefusedRead& refusal) {
    // Told as the file's own failure, every track of a server that no longer takes the
    // sign-in read as damaged, and the list asked the server for one after the other.
    if (auto again = sources::refused_sign_in(reference, refusal.status(), refusal.document())) return *again;
    return std::string(kFailedRead) + refusal.what();
}

bool is_mp4_family_path(std::string_view path) noexcept {
    static constexpr std::array<std::string_view, 6> kSuffixes = {".m4a", ".m4b", ".m4p", ".mp4", ".aac", ".alac"};
    auto ends_with_ci = [&](std::string_view suffix) { return ends_with_ignoring_ascii_case(path, suffix); };
    return std::any_of(kSuffixes.begin(), kSuffixes.end(), ends_with_ci);
}

// Only whether loading throws matters here. Exceptions other than LibraryError pass on to the
// caller.
std::optional<std::string> decoding_unavailable() {
    try {
        (void)media::ffmpeg();
        return std::nullopt;
    } catch (const media::LibraryError& e) {
        return std::string("Audio kann nicht dekodiert werden: ") + e.what();
    }
}

// The order of the checks matters: peer paths and source references are settled before anything
// below treats the path as a local file.
Result<AudioSource> open_audio_source(std::string_view path, Downmix downmix) {
    if (path.substr(0, 7) == "peer://") return open_peer_source(path, downmix);
    if (sources::is_source_reference(path)) {
        // The signed address lives only as long as this call.
        auto address = sources::resolve_source_address(path);
        if (!address) return fail(address.error());
        if (is_http_address(address.value())) return open_remote_source(path, std::move(address).value(), downmix);
        // An address that is not HTTP goes through the same choice again, for instance as a local
        // path. The view passed on points into address, which outlives the inner call.
        return open_audio_source(address.value(), downmix);
    }

    std::string ext = file_extension_lower(path);
    if (std::find(kQuilletExtensions.begin(), kQuilletExtensions.end(), ext) != kQuilletExtensions.end())
        return open_quillet_source(path);
    std::string p(path);
    // Catches ASF data under another extension before the built-in decoder is tried. The listed
    // extensions have already returned, so they do not pay for this extra open.
    if (has_asf_header(p)) return open_quillet_source(path);

    auto builtin = open_builtin_local(p, downmix);
    if (builtin) return builtin;
    // Tried after any built-in failure. If quillet fails too, both reasons are kept, the built-in
    // one first.
    auto q = open_quillet_source(path);
    if (q) return q;
    return fail(builtin.error() + " / " + q.error());
}

std::vector<float> collect_source_samples(AudioSource source, std::size_t n) {
    std::vector<float> out;
    // Reserves at most 4,194,304 samples, so a huge n meaning the whole track does not claim
    // memory up front; the vector grows beyond that if needed.
    out.reserve(std::min<std::size_t>(n, std::size_t{1} << 22));
    std::array<float, 4096> chunk{};
    while (out.size() < n) {
        // Keeps the result from passing n: for n = 10000 the requests are 4096, 4096 and 1808 when
        // each is filled.
        std::size_t want = std::min(chunk.size(), n - out.size());
        std::size_t got = source.read(std::span(chunk).first(want));
        if (got == 0) break;
        out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    }
    return out;
}

std::vector<std::int16_t> collect_fingerprint_samples(AudioSource source, std::size_t max_samples) {
    std::vector<std::int16_t> out;
    out.reserve(std::min<std::size_t>(max_samples, std::size_t{1} << 22));
    std::array<float, 4096> chunk{};
    {
        // Moved into a local because a by-value parameter may live until the end of the caller's
        // full expression; the local is destroyed at the closing brace.
        AudioSource s = std::move(source);
        while (out.size() < max_samples) {
            std::size_t want = std::min(chunk.size(), max_samples - out.size());
            std::size_t got = s.read(std::span(chunk).first(want));
            if (got == 0) break;
            for (std::size_t i = 0; i < got; ++i) out.push_back(fingerprint_sample(chunk[i]));
        }
    }  // the source is closed here, before the samples are handed back
    return out;
}

}  // namespace mavelin::audio
