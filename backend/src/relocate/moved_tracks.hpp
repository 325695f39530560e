#pragma once
// Moved-track relocation: finds the rated or played tracks whose file is gone, looks for
// each among the library's tracks by audio fingerprint, audio hash, or file name and
// duration, and moves the statistics to the new path (relink_path). Only stats.db is
// rewritten. Candidates are the library's tracks only; no folder is walked.
//
// A path on a volume that is not attached (an unplugged drive) is never judged missing,
// and paired-device, network and phone paths never are either.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/path_argument.hpp"
#include "ipc/app_handle.hpp"
#include "core/json.hpp"
#include "library/library_database.hpp"
#include "library/library_records.hpp"
#include "stats/fingerprint.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::relocate {

struct RelinkPair {
    StoredPathArgument old_path;
    StoredPathArgument new_path;
    bool operator==(const RelinkPair&) const = default;
};
MAVELIN_RECORD(RelinkPair, old_path, new_path)

struct MovedTrackMatch {
    std::string old_path;
    std::string new_path;
    std::string method;  // "fingerprint" and "hash" are certain; "name" only probable
    std::uint8_t rating = 0;
    std::uint32_t play_count = 0;
    std::optional<std::string> title;
    std::optional<std::string> artist;
};
MAVELIN_RECORD(MovedTrackMatch, old_path, new_path, method, rating, play_count, title, artist)

struct MissingTrack {
    std::string path;
    std::uint8_t rating = 0;
    std::uint32_t play_count = 0;
    std::optional<std::string> title;
    std::optional<std::string> artist;
};
MAVELIN_RECORD(MissingTrack, path, rating, play_count, title, artist)

struct MovedTracksResult {
    std::vector<MovedTrackMatch> found;
    std::vector<MissingTrack> missing;
};
MAVELIN_RECORD(MovedTracksResult, found, missing)

using ReachableTest = std::function<bool(const std::string&)>;

// True when the file can be examined, or when its volume is not attached (so that the
// file is not judged gone).
bool path_is_reachable(const std::string& path);
// True when the file is there to be played now: a track on a disk or share that is away is
// not gone (its history stays), but no list should offer it until the disk is back.
bool path_is_playable(const std::string& path);

// A local absolute path (not a URL, not a phone's "/storage/" path) that is not reachable.
bool is_missing_track(const std::string& path, const ReachableTest& reachable);

// Touches no database; reads files only to compute audio hashes of candidates that share
// a missing track's file size or file name (each at most once per run).
MovedTracksResult match_moved_track(const std::vector<stats::KnownTrack>& known,
                                    const std::vector<library::LibraryTrack>& library, const ReachableTest& reachable,
                                    const std::map<std::string, std::string>& fingerprints);

// Throws the failing statistics or library query's error (a fingerprint table that cannot
// be read only disables the fingerprint step).
MovedTracksResult find_moved_tracks(stats::StatsDatabase& stats, library::LibraryDatabase& library);

// The match for one stored path (ASCII case ignored), or none. A "hash" match is relinked
// before returning; a failed relink throws.
std::optional<MovedTrackMatch> locate_moved_track(stats::StatsDatabase& stats, library::LibraryDatabase& library,
                                                  const std::string& path);

// Relinks each pair in order (stats::relink_paths); a failing pair is logged ("[relocate]
// old -> new: error") and left out. Returns the pairs relinked.
std::vector<RelinkPair> relink_track(stats::StatsDatabase& stats, const std::vector<RelinkPair>& pairs);

// Has what is kept under the paths the statistics store moves (stats::announce_path_moves:
// a relink, a rename and its undo, a moved file's first play or rating, a duplicate merge)
// follow them: the guests of the featured-artist index and the feature views in memory.
// Set once at start-up, for the store `stats`; `app` must outlive it.
void follow_store_moves(App& app, const stats::StatsDatabase& stats);

// Relinks each pair as relink_track does and, when any was relinked, emits "tracks_relinked"
// with `count` and `pairs`.
std::vector<RelinkPair> relink_and_announce(const std::vector<RelinkPair>& pairs, stats::StatsDatabase& stats, App& app);

// relink_and_announce of the certain matches.
std::vector<RelinkPair> auto_relink_moved(const std::vector<MovedTrackMatch>& matches, stats::StatsDatabase& stats,
                                          App& app);

// One detached pass of find + auto-relink on a new thread; returns at once. The
// application handle must outlive the thread (it lives as long as the program).
void spawn_moved_track_scan(App& app, std::shared_ptr<stats::StatsDatabase> stats,
                            std::shared_ptr<library::LibraryDatabase> library);

}  // namespace mavelin::relocate
