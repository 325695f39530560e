#pragma once
// The audio fingerprint, a track's third identity beside its path and audio hash: a
// Chromaprint fingerprint of the first 120 seconds, reduced for comparison to fp_id (the
// SHA-256 of the raw values), and its storage in track_fingerprints and track_stats.fp_id.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::stats {

inline constexpr int FP_VERSION = 1;

struct AudioFingerprint {
    std::string fp_id;               // 64 lower-case hex digits
    std::vector<std::uint32_t> raw;  // never empty
    std::uint32_t duration = 0;      // whole seconds fingerprinted, at most 120
};

struct KnownTrack {
    std::string path;
    std::optional<std::string> audio_hash;
    std::uint8_t rating = 0;
    std::uint32_t play_count = 0;
    double duration = 0.0;  // NULL reads as 0.0
    std::optional<std::string> title, artist;
    std::optional<std::string> fp_id;
};

// Decodes and fingerprints a file; touches no database and may run on several threads at
// once. Failures (open, decode, fingerprinter, an escaping exception) are the error text.
// The decoding is the audio area's: it registers the fingerprinter from a static
// initialiser, so every program that links the core has it.
Result<AudioFingerprint> compute_audio_fingerprint(const std::string& path);
using AudioFingerprinter = Result<AudioFingerprint> (*)(const std::string& path);
bool set_audio_fingerprinter(AudioFingerprinter fingerprinter) noexcept;

// The SHA-256 of the raw values as 4 little-endian bytes each, in hex.
std::string fingerprint_id(const std::vector<std::uint32_t>& raw);
// The raw values as stored (`track_fingerprints.raw`): 4 little-endian bytes each, and back
// (a trailing partial value is dropped).
std::vector<std::uint8_t> raw_fingerprint_bytes(const std::vector<std::uint32_t>& raw);
std::vector<std::uint32_t> raw_fingerprint_values(const std::vector<std::uint8_t>& bytes);

// Whether equal fingerprints mean one recording. Chroma features of a steady tone, of
// silence or of a test signal hardly change over time, so such a file's values are nearly all
// one value, and two different files of that kind (tones an octave apart, two silent tracks)
// get the same fp_id; such a fingerprint is kept but never lends a track another's history.
bool fingerprint_identifies_recording(const std::vector<std::uint32_t>& raw);
// The same of the raw values a row holds in column `col`. Raw values that are no blob (a
// number put in by a database editor or another program) identify nothing, and a log line
// names `path`: read strictly, one such row failed every search through the fingerprints.
bool stored_fingerprint_identifies_recording(const Statement& st, int col, std::string_view path);

// The version of a file a fingerprint attempt saw: a file that failed is tried again only
// once it differs (or the fingerprint's version does).
struct FileVersion {
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileVersion&) const = default;
};
// nullopt when the file cannot be examined.
std::optional<FileVersion> file_version(const std::string& path) noexcept;

// Database operations: each holds the lock for its whole run ("Database lock poisoned")
// and throws sqlite::Error.

// Upserts the fingerprint row and copies fp_id into the path's track_stats row (NULL there
// when the fingerprint does not identify a recording), and forgets an earlier failed
// attempt of the path, in one savepoint. A path whose stored fingerprint is another one holds
// other audio than when it was analysed: its track_features row goes too.
void store_fingerprint(StatsDatabase& db, const std::string& path, const AudioFingerprint& fp);
// The files at `paths` changed since they were fingerprinted: their rows count as of an
// earlier version, still what the tracks are found by until the next pass computes them
// again. Paths without a fingerprint are left alone.
void mark_fingerprints_outdated(StatsDatabase& db, const std::vector<std::string>& paths);
// Discards the fingerprints of the files that are there (their fp_id in track_stats too),
// for the next pass to compute again, and keeps those of paths whose file is not (gone, or on
// a disk that is away), which no pass can compute, as of an earlier version: they still
// match, and a pass computes each again once its file is there. Also forgets every failed
// attempt: a rebuild tries every file again. Stats each fingerprinted path, without the lock.
void clear_fingerprints(StatsDatabase& db);
// Remembers that `path`, as it was at `version`, could not be fingerprinted.
void record_fingerprint_failure(StatsDatabase& db, const std::string& path, const FileVersion& version,
                                std::string_view error);
// The failed attempts of FP_VERSION among `paths` whose file is still the version that
// failed (its size and modification time read now), in their order; none whose stored
// error `cause_gone` answers true for (what failed it then was the machine's, and is mended
// now). Stats each path.
std::vector<std::string> failed_unchanged_paths(StatsDatabase& db, const std::vector<std::string>& paths,
                                                const std::function<bool(std::string_view error)>& cause_gone = {});
// Rows whose path has a fingerprint with this fp_id, newest last_played first.
std::vector<KnownTrack> tracks_with_fingerprint(StatsDatabase& db, const std::string& fp_id);
// The candidates without a fingerprint of FP_VERSION, in their order.
std::vector<std::string> unfingerprinted_paths(StatsDatabase& db, const std::vector<std::string>& candidates);
std::map<std::string, std::string> all_fingerprints(StatsDatabase& db);
// Every rated or played row with its fp_id (absent without a fingerprint row, and for a
// fingerprint that names no recording: a steady signal's).
std::vector<KnownTrack> known_tracks_with_fingerprints(StatsDatabase& db);
// The paths of the rows known_tracks_with_fingerprints returns, by rating and then play
// count, both descending, ties in the order the store returns them: where the fingerprint
// candidates begin. Reads these three columns only.
std::vector<std::string> rated_and_played_paths(StatsDatabase& db);

}  // namespace mavelin::stats
