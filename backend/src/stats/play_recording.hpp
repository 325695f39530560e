#pragma once
// The store's main write path: a play session per playback, the per-track counters, the
// listening-session grouping of consecutive plays, the small breakdown tables and the
// playback event log. Each operation holds the statistics lock and the file's write lock
// from its first statement to its last, sync hooks included (StatsDatabase::write: another
// connection's writer is waited for, never a reason to refuse the play), and throws
// sqlite::Error / PoisonedError ("Database lock poisoned").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/time.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::stats {

struct PlayStart {
    std::string path;
    std::optional<std::string> title, artist, album;
    double duration = 0.0;
    std::optional<std::string> genre;
    std::optional<std::int32_t> year, bitrate, sample_rate;
    std::optional<std::string> album_artist;
    std::optional<bool> shuffle_mode;
    std::optional<std::string> repeat_mode, playlist_name;
    std::optional<std::int32_t> track_position, channels;
    std::optional<std::string> file_format;
};

// Consecutive plays whose starts lie at most this far apart share a listening session.
inline constexpr std::int64_t kListeningSessionGapSeconds = 900;

inline constexpr std::string_view kNoOpenPlayText = "no play start is open for this track";

// A start leaves either all of its rows or none.
void start_play_session(StatsDatabase& db, const PlayStart& play, Timestamp now = now_utc());

// Closes the newest session of the track that this program opened (the one the position
// table names; a paired device's open row of the same track, or one an earlier version left,
// stays as it is; failing one under this path, one started under it whose rows moved to
// another name since) and adds the play to the counters, all or nothing. Without such a session
// nothing is counted and Error(kNoOpenPlayText) is thrown. `played` below zero or not finite
// counts as 0 seconds. A natural end is never a skip, and neither is a play heard to the
// completion share: whatever the caller says, a row is never skipped and completed at once.
void finish_play(StatsDatabase& db, const std::string& path, double played, double total, bool was_skipped,
                 bool naturally_ended, Timestamp now = now_utc());

// True when finish_play would find a session of `path` to close. Takes the statistics
// lock for one read; throws as finish_play.
bool play_is_open(StatsDatabase& db, const std::string& path);

// How one play session ends, as its row and the counters take it.
struct PlayClose {
    double played = 0;  // seconds, already made fit (>= 0, finite)
    double total = 0;
    bool skipped = false;
    bool completed = false;
    bool naturally_ended = false;
    // The data quality flag's skip: the caller's, before a completion overruled it.
    bool reported_skip = false;
    std::string ended_at;
};

// When a play that began at `start` and sounded `played` seconds ended: `now`, unless the
// clock was set back since it began (a time service after a wake, the user), where the
// time heard from its start is all that is known of it. No start known: `now`.
Timestamp play_end_time(const std::optional<std::string>& started_at, double played, Timestamp now);

// Closes session `id` of the stored `path` and counts `how` on the track's row, its hash
// twins and the sync store, under the caller's hold of the lock and in one savepoint. The
// session's entry in the position table goes with it. Throws sqlite::Error.
void close_play_session(Connection& conn, std::int64_t id, const std::string& path, const PlayClose& how);

void insert_playback_event(StatsDatabase& db, const std::string& path, const std::string& event_type,
                           double track_position, std::optional<double> value_before, std::optional<double> value_after,
                           Timestamp now = now_utc());

// "Low (≤128 kbps)" … "Lossless (>320 kbps)"; the bitrate compared as unsigned 32-bit.
std::string quality_bucket(std::int32_t kbps);

// Takes the plays recorded under `path` off the genre, year and quality breakdowns as their
// starts counted them (a play folded in from another device names none of the three and was
// never counted); an entry left without plays goes. For a purge, before the sessions go; the
// caller holds the write transaction. Throws sqlite::Error.
void uncount_plays_in_breakdowns(sqlite::Connection& conn, const std::string& path);

// "ls-" + the UTC time as %Y%m%dT%H%M%S and three digits of milliseconds.
std::string listening_session_id(Timestamp t);

// 'likely_misclick', 'edge' or 'ok'.
std::string data_quality_flag(double played, double total, bool skipped);

}  // namespace mavelin::stats
