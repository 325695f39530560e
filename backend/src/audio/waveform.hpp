#pragma once
// The seek bar's outline of a track: 60 loudness values, each the mean RMS of one
// sixtieth of the track relative to the loudest sixtieth (0.06 .. 1.0). The whole file is
// decoded once per file version; later requests read a 60-byte cache file whose name
// identifies the path, the size and the modification time.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "audio/audio_source.hpp"
#include "core/error.hpp"

namespace mavelin::audio {

inline constexpr std::size_t kWaveformPoints = 60;
inline constexpr float kWaveformFloor = 0.06f;

using Waveform = std::array<float, kWaveformPoints>;

// Decodes `path` through open_audio_source and reduces it. Errors: the decoder's text,
// "no waveform for peer tracks", "empty signal", "panic: ..." (a crash inside the
// decoders is contained: printed to stderr, kept out of the panic log). Blocking; runs on
// the calling thread.
Result<Waveform> compute_waveform(std::string_view path);

// The reduction on its own, over an opened source (read to its end).
Result<Waveform> waveform_of(AudioSource& source);

// The 60 values from the 50 ms window RMS values (in time order); "empty signal" for none.
Result<Waveform> waveform_from_windows(std::span<const float> windows);

// As compute_waveform, served from and written to `cache_dir` (created on the first
// write). Cache trouble never fails the call: unreadable metadata skips the cache, a
// cache file of the wrong length is recomputed, a failed write is ignored. Cached values
// come back quantised to steps of 1/255; computed ones are returned unquantised. A file
// that cannot be looked at once it is decoded (its disk went away meanwhile) fails with
// "Failed to read: " + path + ": " and the system's text, one whose reading failed part-way
// with "Failed to read: " and the input's text; one changed meanwhile is not cached.
Result<Waveform> get_cached_waveform(const std::filesystem::path& cache_dir, std::string_view path);

// The cache file name for a file version: lower-case hex SHA-256 over the path's bytes,
// the size (u64 LE), the modification time's seconds (u64 LE) and its nanoseconds
// (u32 LE), plus ".wf". nullopt when the file's metadata cannot be read or its time lies
// before 1970.
std::optional<std::string> waveform_cache_name(std::string_view path);
// The same for the version `st` (the file's status, links followed) describes.
std::optional<std::string> waveform_cache_name(std::string_view path, const struct stat& st);

// The cache folder get_waveform uses: "waveforms" in the local application data folder;
// nullopt when that folder cannot be resolved.
std::optional<std::filesystem::path> waveform_cache_dir();

// After our own change of a file that leaves its sound as it was (a tag save renames a
// rewritten copy over it): the outline cached under `old_name`, the version before, is
// written under the name of the file's version now, so that it is not decoded again. Does
// nothing when there is no such outline; cache trouble is ignored. Blocking file I/O.
void keep_waveform_for_new_version(const std::filesystem::path& cache_dir, std::string_view old_name,
                                   std::string_view path) noexcept;

// round(v × 255), halves away from zero, clamped to 0..255.
std::uint8_t quantise_waveform_value(float v) noexcept;

}  // namespace mavelin::audio
