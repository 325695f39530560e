#pragma once
// The stages every track passes on its way to a sink, innermost first: the decoder, the
// equaliser (in blocks of up to 1024 frames, with this track's own filter memory), the
// stereo balance and the spectrum tap. The sink then applies the volume and the soft
// clipper. The stages run on the output's mixer thread; there they only try locks and
// read atomics, so a command never stalls the audio.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "audio/audio_source.hpp"
#include "audio/equaliser.hpp"
#include "audio/output_device.hpp"
#include "audio/pcm_source.hpp"

namespace mavelin::audio {

// The newest samples for the visualizer: mono (stereo averaged), at `sample_rate`.
struct SampleTap {
    static constexpr std::size_t kSize = 4096;
    std::mutex mutex;  // the audio side only tries it
    std::array<float, kSize> ring{};
    std::size_t write_pos = 0;
    std::uint32_t sample_rate = 44100;
    // Samples ever written: a reader tells new sound from the ring's last contents by it.
    std::uint64_t written = 0;
};

// Copies the newest out.size() (at most 4096) samples, oldest first. Caller holds the lock.
void read_tap_latest(const SampleTap& tap, std::span<float> out) noexcept;

// -1 (left) .. 1 (right); read by every stage once per block.
using BalanceCell = std::atomic<float>;

struct StageShared {
    std::shared_ptr<EqState> eq;
    std::shared_ptr<BalanceCell> balance;
    std::shared_ptr<SampleTap> tap;
};

// The decoder as a PCM source. `skipped` seconds were discarded at the start (a start
// offset that could not be sought), so seeks are shifted by them.
std::unique_ptr<PcmSource> decoder_stage(AudioSource source);

// Builds the equaliser, balance and tap stages around `source`; first discards `skip`
// seconds when above 0 (the start offset of a source whose seek failed). The tap takes the
// source's sample rate with the first samples it writes from it.
std::unique_ptr<PcmSource> wrap_track_source(std::unique_ptr<PcmSource> source, double skip,
                                             const StageShared& shared);

// The player's equaliser alone (in blocks of up to 1024 frames), for a source that plays
// outside the track path (a radio station).
std::unique_ptr<PcmSource> equaliser_stage(std::unique_ptr<PcmSource> source, std::shared_ptr<EqState> eq);

// The source's rate as the equaliser and the tap use it (never 0).
float source_rate(const PcmSource& s) noexcept;

// The decoder's own length of the source in seconds, which may differ from the one its
// tags state; 0 when it has none (or no finite positive one).
double decoded_seconds(const PcmSource& s) noexcept;

// Opens `path`, retunes the equaliser to its rate, creates a sink on `output` at `gain`,
// applies the start offset (a seek, or a skip when the seek fails; NaN, infinite or
// negative offsets count as 0) and appends the wrapped source. Throws mavelin::Error with
// the text of open_audio_source. With `decoded_length`, that gets the decoder's own length
// of the file in seconds (0 when it has none), which may differ from the one its tags state.
// With `paused` the sink is paused before the source goes in: the output may take its sound
// as soon as it is queued. `cut_short` goes with the source into the sink (Sink::append).
std::shared_ptr<Sink> build_track_source(std::string_view path, AudioOutput& output, const StageShared& shared,
                                         float gain, std::optional<double> start_offset,
                                         double* decoded_length = nullptr, bool paused = false,
                                         CutShortCheck cut_short = {});

}  // namespace mavelin::audio
