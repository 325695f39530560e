#pragma once
// Small tables that hold what the time statistics and the windowed top lists would
// otherwise count over every play session, kept exact by triggers on play_sessions:
//   session_hour_counts  sessions per (play_weekday, play_hour), the stored values as they
//                        are (NULL and out-of-range values included, so every filter of the
//                        plain counts gives the same answer here);
//   session_path_plays   ended plays per path ignoring letter case (a NOCASE key, in
//                        NOCASE order), each such path with a small integer id, its key;
//   session_day_plays    ended plays (played_duration > 0) per (first ten characters of
//                        started_at, key), those characters held as the number YYYYMMDD
//                        where they are a date's digits;
//   session_play_days    sessions per UTC day (DATE(started_at)), the days the streaks read;
//   session_totals       one row: the completed plays (was_completed = 1) and the longest
//                        play (MAX(played_duration)), the latter marked stale when its row
//                        goes or shrinks and recomputed at the next opening;
//   artist_month_plays, artist_year_plays, recent_artist_names  ended plays per artist
//                        spelling per month (substr(started_at, 1, 7)), per year (the
//                        first four characters) and in all, kept by triggers on both
//                        tables (a play, a tag edit, a relink or a merge moves them);
// and, kept by triggers on track_stats,
//   artist_totals, album_totals  the artist and album rankings' aggregates per named
//                        artist and per named album, recomputed for each artist a row
//                        leaves or joins and for every group of each album it does.
// The triggers follow every insert, every delete and every update of the columns that
// matter (of play_sessions: path, started_at, played_duration, was_completed, play_hour,
// play_weekday; of track_stats: path, artist, album and the counters and times the
// rankings read),
// whoever writes: play recording, relinks, renames, merges, purges, another process on
// the same file. Each kind is filled once per file at opening; a row of summary_meta
// records that, so later openings only check that the triggers are there.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text_map.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::stats {

// The album ranking's groups of the named albums of track_stats (`also` narrows the rows),
// with the columns album, album_by (the album artist they count under), artist (who names
// the album), track_count, total_plays, total_play_time, first_played, last_played. A row
// counts under its album artist where tagged, else under that of a tagged row of the same
// album whose album artist is its artist, else under none: the untagged tracks of a title
// are one album, named by the greatest of their artists. So an album tagged on some of its
// tracks only (a bonus track, a part tagged again later) is one album, as the library files
// it. The rows are grouped by album and album artist or artist first, in one pass, and
// those groups joined: a lookup per row read the whole table each time while no index on
// the album was there (before the background build).
#define MAVELIN_ALBUM_GROUPS(also)                                                                              \
    "SELECT album, CASE WHEN tagged THEN owner END AS album_by, "                                                \
    "COALESCE(CASE WHEN tagged THEN owner END, MAX(untagged_artist)) AS artist, SUM(n) AS track_count, "       \
    "SUM(plays) AS total_plays, SUM(play_time) AS total_play_time, MIN(first_at) AS first_played, "             \
    "MAX(last_at) AS last_played FROM (SELECT album, COALESCE(album_artist, artist) AS owner, "                 \
    "MAX(album_artist IS NOT NULL) AS tagged, MAX(CASE WHEN album_artist IS NULL THEN artist END) AS "          \
    "untagged_artist, COUNT(path) AS n, SUM(play_count) AS plays, SUM(total_play_time) AS play_time, "          \
    "MIN(first_played) AS first_at, MAX(last_played) AS last_at FROM track_stats "                              \
    "WHERE album IS NOT NULL AND album != ''" also " GROUP BY album, owner) GROUP BY album, album_by"

// Creates the tables and triggers and fills the tables once per file, each kind in one
// immediate transaction (two processes opening at once fill them once). A file whose
// triggers had gone missing is filled again. Never throws: a failure is logged
// ("[stats] ...") and the queries keep reading play_sessions and track_stats. `stop` is
// asked before each kind; once it says true a failing (interrupted) step is not logged.
// The hour counts are a kind of their own (one pass over two columns of the sessions),
// which ensure_hour_summaries fills alone, as the background build does first.
void ensure_summaries(Connection& conn, const std::function<bool()>& stop = {}) noexcept;
void ensure_hour_summaries(Connection& conn, const std::function<bool()>& stop = {}) noexcept;

// The triggers an earlier shape of the summaries left under names the current one no
// longer has, which would fail every write they fire on once their tables are gone: the
// opening drops them before its first write (and so within its pre-upgrade backup), the
// fill of their kind later only if one came back. Those of a kind a newer build filled are
// its own and stay. The question throws sqlite::Error; the drop logs its failure
// ("[stats] ...") and leaves them to that fill.
bool retired_summary_triggers_present(Connection& conn);
void drop_retired_summary_triggers(Connection& conn) noexcept;

// True when session_hour_counts (or the other session summaries, the artist and album
// totals, or the recent artist plays) of this file are complete and kept by their triggers. None throws (a failing
// check reads as not ready).
bool hour_summaries_ready(Connection& conn) noexcept;
bool play_summaries_ready(Connection& conn) noexcept;
bool track_summaries_ready(Connection& conn) noexcept;
bool artist_summaries_ready(Connection& conn) noexcept;

// Counts per text folded as NOCASE folds it, each key also keeping the unfolded text it
// was first added under.
class FoldedCounts {
public:
    void reserve(std::size_t keys);
    // Returns the index of the key `raw` was counted under.
    std::size_t add(std::string_view raw, std::int64_t n);
    // The index of the key equal to `raw` ignoring ASCII case, or npos.
    std::size_t find(std::string_view raw) const;
    std::size_t size() const noexcept { return entries_.size(); }
    std::string_view folded(std::size_t i) const noexcept { return keys_.text(i); }
    std::string_view first_text(std::size_t i) const noexcept { return entries_[i].first; }
    std::int64_t count(std::size_t i) const noexcept { return entries_[i].n; }
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

private:
    struct Entry {
        std::string first;
        std::int64_t n = 0;
    };
    TextNumbers keys_;  // the folded texts, numbered as the entries
    std::vector<Entry> entries_;
    mutable std::string scratch_;
    std::string last_raw_;  // the text of the last add, and its entry
    std::size_t last_ = npos;
};

// The ended plays (played_duration > 0) with `cutoff` <= started_at < `end` (text
// comparison, as the stored texts are), per key of session_path_plays. Reads the day summary on the side
// of the cut-off that holds fewer days (the keys' totals less the days before the cut-off
// when the window reaches back near the earliest plays) and the sessions of the cut-off's
// own day from play_sessions. Needs play_summaries_ready; throws sqlite::Error.
class WindowPlays {
public:
    // With Totals::Deferred a window read from the totals leaves them out of counts() (it
    // holds the corrections alone, totals_deferred() true), for a caller that passes over
    // the keys anyway and adds each key's total itself.
    enum class Totals { Included, Deferred };
    // Empty when the keys are not the small ids the triggers hand out (a file written by
    // hand): the caller then counts over the sessions themselves.
    static std::optional<WindowPlays> read(Connection& conn, const std::string& cutoff, const std::string& end,
                                           Totals totals = Totals::Included);
    // Indexed by key; 0 where the key has no play in the window (or is no key).
    const std::vector<std::int64_t>& counts() const noexcept { return counts_; }
    bool totals_deferred() const noexcept { return deferred_; }
    // How many keys have plays in the window (not known while the totals are deferred).
    std::size_t keys_with_plays() const noexcept { return with_plays_; }

private:
    WindowPlays() = default;
    std::vector<std::int64_t> counts_;
    std::size_t with_plays_ = 0;
    bool deferred_ = false;
};

// The ended plays with `cutoff` <= started_at < `end` per artist spelling (the id of its
// recent_artist_names row), each counted once per named track row equal to its path
// ignoring letter case. Reads the years after the cut-off's, then the months after its
// month within that year (each as it is, or as the wider bucket less the buckets up to
// the cut-off's, whichever reads fewer), then the days after its day within that month
// from the kept plays per day and key (or the month less the days up to it), and the
// sessions of the cut-off's own day. Needs artist_summaries_ready; throws sqlite::Error.
class WindowArtistPlays {
public:
    // Empty when the ids are not the small rowids SQLite hands out (a file written by hand).
    static std::optional<WindowArtistPlays> read(Connection& conn, const std::string& cutoff, const std::string& end);
    // Indexed by spelling id; 0 where it has no play in the window.
    const std::vector<std::int64_t>& counts() const noexcept { return counts_; }

private:
    WindowArtistPlays() = default;
    std::vector<std::int64_t> counts_;
};

// The path text of keys by id; a key whose stored path is not text has none.
class KeyPaths {
public:
    explicit KeyPaths(Connection& conn);
    std::optional<std::string> path(std::int64_t key);

private:
    Statement st_;
};

// Every key as (id, path, total plays) in NOCASE order of the paths, texts before other
// values.
Statement keys_in_path_order(Connection& conn);

}  // namespace mavelin::stats
