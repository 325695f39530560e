#pragma once
// The one decoded-sample source of the system. Every consumer of decoded audio (the
// player's pipeline, waveforms, fingerprints, feature extraction) reads an AudioSource
// made by open_audio_source; behind it sits one Decoder of one kind (built-in FFmpeg
// formats, or the quillet library).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace mavelin::audio {

using Duration = std::chrono::nanoseconds;

// One decoder kind. Operation order: the kind's factory opens and probes (and throws
// mavelin::Error with the failure text); the format (channels, sample_rate,
// total_duration) is fixed from then on; next_block and seek follow in any order from
// one thread at a time; destruction closes everything the decoder holds.
class Decoder {
public:
    virtual ~Decoder() = default;
    // At least 1 each.
    virtual std::uint16_t channels() const noexcept = 0;
    virtual std::uint32_t sample_rate() const noexcept = 0;
    virtual std::optional<Duration> total_duration() const noexcept = 0;
    // total_duration is a guess from the bit rate, not the stream's own count.
    virtual bool duration_is_estimate() const noexcept { return false; }
    // The next run of interleaved samples (whole frames, −1..1); empty at the end. The
    // span belongs to the decoder and stays valid until the next call of next_block or
    // seek. Never throws: a decoding failure in mid-stream ends the stream.
    virtual std::span<const float> next_block() noexcept = 0;
    // Moves so that the next block starts at `position`. Throws mavelin::Error with the
    // kind's text when the move is refused; the old position is kept then.
    virtual void seek(Duration position) = 0;
    // Once the stream has ended: the input's text when it ended because a read failed (a
    // transfer cut, a disk gone) rather than at the end of the data.
    virtual std::optional<std::string> read_failure() const { return std::nullopt; }
};

class AudioSource {
public:
    enum class Kind { builtin, quillet };

    AudioSource(Kind kind, std::unique_ptr<Decoder> decoder) noexcept;
    AudioSource(AudioSource&&) noexcept = default;
    AudioSource& operator=(AudioSource&&) noexcept = default;

    Kind kind() const noexcept { return kind_; }
    std::uint16_t channels() const noexcept { return decoder_->channels(); }
    std::uint32_t sample_rate() const noexcept { return decoder_->sample_rate(); }
    std::optional<Duration> total_duration() const noexcept { return decoder_->total_duration(); }
    bool duration_is_estimate() const noexcept { return decoder_->duration_is_estimate(); }
    // Samples left in the block now being read (built-in kind); none for quillet.
    std::optional<std::size_t> current_span_len() const noexcept;

    // One interleaved sample, or none at the end.
    std::optional<float> next_sample() noexcept {
        if (pos_ < block_.size()) return block_[pos_++];
        return refill() ? std::optional<float>(block_[pos_++]) : std::nullopt;
    }
    // Copies up to out.size() samples; fewer only at the end (0 once ended).
    std::size_t read(std::span<float> out) noexcept;
    // The samples left in the block now being read, else the next block; empty at the
    // end. Nothing is copied: the span stays valid until the next call on the source. Whole
    // frames, unless next_sample or read took part of one before.
    std::span<const float> take_block() noexcept;
    // Throws mavelin::Error when refused (the source keeps its position).
    void try_seek(Duration position);
    // See Decoder::read_failure.
    std::optional<std::string> read_failure() const { return decoder_->read_failure(); }
    // For a reader that took the source to its end: the error it answers instead of what it
    // computed, when that end was a read that failed ("Failed to read: " and the input's
    // text). What such a reading gave is the first part of the track only.
    std::optional<std::string> failed_read_error() const;

private:
    bool refill() noexcept;

    Kind kind_;
    std::unique_ptr<Decoder> decoder_;
    std::span<const float> block_;
    std::size_t pos_ = 0;
};

// What the built-in kind does with the channels: hands them out as stored, or mixes them
// equally into one while it converts the decoded samples (mono), so no caller needs a pass
// of its own for that. The quillet kind always keeps the file's channels.
enum class Downmix { none, mono };

// Opens `path` for decoding: quillet first for its formats, else the built-in decoders
// with quillet as the fallback; "peer://" paths are streamed from the paired device and
// "source://" references opened at the address their source signs for this call.
// The error is a text ("Failed to open file: ...", "Failed to read: ...",
// "Failed to decode: ...", the quillet texts, or both joined by " / "). Runs on the
// calling thread; blocking file I/O.
Result<AudioSource> open_audio_source(std::string_view path, Downmix downmix = Downmix::none);

// Why no file at all decodes on this machine: "Audio kann nicht dekodiert werden: " and the
// loader's reason when FFmpeg's libraries cannot be opened; nothing when they can. For the
// callers that would otherwise blame each file in turn.
std::optional<std::string> decoding_unavailable();

class RefusedRead;
// What opening a remote source's track whose server answered `refusal` fails with: a
// refused sign-in in the source's words, else "Failed to read: " and the answer.
std::string refused_read_error(std::string_view reference, const RefusedRead& refusal);

// The lower-cased path ends with .m4a, .m4b, .m4p, .mp4, .aac or .alac.
bool is_mp4_family_path(std::string_view path) noexcept;

// Whether `error` is one of failed_read_error's: the reading failed (a disk or share that
// stopped answering), not the file, which a later attempt may read whole.
bool is_failed_read_error(std::string_view error) noexcept;

// Takes the source over and returns its first `n` samples (fewer when it ends first).
std::vector<float> collect_source_samples(AudioSource source, std::size_t n);

// As collect_source_samples, each sample as 16-bit: clamp to −1..1, times 32767, clamp,
// truncate toward zero. Never fails; the source is closed before it returns.
std::vector<std::int16_t> collect_fingerprint_samples(AudioSource source, std::size_t max_samples);

// Inline: it runs once for every sample of every fingerprint.
inline std::int16_t fingerprint_sample(float s) noexcept {
    if (std::isnan(s)) return 0;
    float c = std::clamp(s, -1.0f, 1.0f) * 32767.0f;
    c = std::clamp(c, -32768.0f, 32767.0f);
    return static_cast<std::int16_t>(c);  // conversion truncates toward zero
}

}  // namespace mavelin::audio
