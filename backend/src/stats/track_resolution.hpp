#pragma once
// How a path finds "its" track_stats row: the exact path, the path ignoring letter case,
// the audio fingerprint, the audio hash and last the same file name in another folder.
// Writers make sure a row exists before statistics land on it; readers find the best row
// without writing.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "stats/stats_database.hpp"

namespace mavelin::stats {

// The seven counters of a list view, in this order.
struct BatchCounters {
    std::uint32_t play_count = 0;
    std::uint8_t rating = 0;
    double total_play_time = 0.0;
    std::uint32_t skip_count = 0, complete_count = 0, seek_forward_count = 0, seek_backward_count = 0;
};

// A path the fingerprint stage may decode: local, absolute, an existing regular file.
bool is_local_file(const std::string& path);

// After success a row with exactly this path exists. `duration` is the track's length
// when the caller knows it (0 or absent: unknown); a donor found only by file name must
// agree with it within 2 s, or its own file must be gone. Decodes without the lock.
// Throws sqlite::Error / PoisonedError ("Database lock poisoned"). With `read_files` false
// the path is a key only: the file is neither fingerprinted nor hashed (a path a remote
// caller names that is no library track must not make us open it).
void ensure_track_row(StatsDatabase& db, const std::string& path, std::optional<double> duration = std::nullopt,
                      bool read_files = true);
// ensure_track_row of an unknown length on a connection the caller holds locked, for a
// path that some row already names ignoring letter case (no fingerprint stage is needed
// then): returns false, having done nothing, when none does. `audio_hash` is the file's
// (compute_audio_hash), read by the caller before it took the lock: a file slow to open
// would otherwise hold every other user of the store waiting. Throws sqlite::Error.
bool ensure_known_track_row(Connection& conn, const std::string& path, const std::optional<std::string>& audio_hash);

// On a connection the caller holds locked: takes the rating, the missing titles, the hash
// and, unless a lookup found release data for this path, the release cache of `source`.
// Errors are ignored.
void inherit_track_metadata(Connection& conn, const std::string& path, const std::string& source,
                            const std::optional<std::string>& audio_hash) noexcept;

// Rows for a paired device's tracks, by the identities that device sent.
void register_track_identity(StatsDatabase& db, const std::string& path, const std::optional<std::string>& audio_hash,
                             const std::optional<std::string>& fp_id);

// Whether a row is keyed by exactly `path`; false on any failure (a poisoned lock too).
bool has_track_row(const StatsDatabase& db, const std::string& path) noexcept;

// The row path that tag and rank operations act on; the given path when none fits, also
// when the lock is poisoned. Reads the file for its hash under the lock, unless
// `read_files` is false (the hash step is left out then).
std::string resolve_stats_path(StatsDatabase& db, const std::string& path, bool read_files = true) noexcept;

// The best row for a path, or none. Throws sqlite::Error (a row that does not read is one).
// `read_files` as for resolve_stats_path.
std::optional<TrackStatsRow> track_stats_for_path(StatsDatabase& db, const std::string& path, bool read_files = true);

// Counters for many paths, keyed by the path asked for; reads no files ("Lock poisoned").
std::map<std::string, BatchCounters> track_stats_for_paths(StatsDatabase& db, const std::vector<std::string>& paths);

// Mirrors tag edits into the row(s) of the path; returns the rows changed.
std::uint64_t update_track_titles(StatsDatabase& db, const std::string& path, const std::optional<std::string>& title,
                                  const std::optional<std::string>& artist, const std::optional<std::string>& album);
// Mirrors an artist or album item taken out of the file (the undo of a write that added
// it) into the row(s) of the path: the value becomes NULL. Returns the rows changed.
std::uint64_t clear_track_names(StatsDatabase& db, const std::string& path, bool artist, bool album);

// A row's file name as the same-name lookups compare it: the path after its last '/' or
// '\', ASCII letters lowered (other letters keep their case), NULL without a separator.
// An expression of track_stats.path that an index holds (ensure_query_indexes), so that a
// path new to the store finds its same-named rows without reading every path; a lookup
// compares it with ascii_lower of the name, in exactly this text, for the index to serve it.
extern const char* const kFileNameKey;

}  // namespace mavelin::stats
