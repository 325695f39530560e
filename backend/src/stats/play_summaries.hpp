#pragma once
// Small tables that hold what the time statistics and the windowed top lists would
// otherwise count over every play session, kept exact by triggers on play_sessions:
//   session_hour_counts  sessions per (play_weekday, play_hour), the stored values as they
//                        are (NULL and out-of-range values included, so every filter of the
//                        plain counts gives the same answer here);
//   session_day_plays    ended plays (played_duration > 0) per (first ten characters of
//                        started_at, path);
//   session_path_plays   ended plays per path ignoring letter case (a NOCASE key, in
//                        NOCASE order);
// and, kept by triggers on track_stats,
//   artist_totals, album_totals  the artist and album rankings' aggregates per named
//                        artist and per named album, recomputed for each group a row
//                        leaves or joins.
// The triggers follow every insert, every delete and every update of the columns that
// matter (of play_sessions: path, started_at, played_duration, play_hour, play_weekday;
// of track_stats: path, artist, album and the counters and times the rankings read),
// whoever writes: play recording, relinks, renames, merges, purges, another process on
// the same file. Each kind is filled once per file at opening; a row of summary_meta
// records that, so later openings only check that the triggers are there.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "stats/stats_database.hpp"

namespace mavelin::stats {

// Creates the tables and triggers and fills the tables once per file, each kind in one
// immediate transaction (two processes opening at once fill them once). A file whose
// triggers had gone missing is filled again. Never throws: a failure is logged
// ("[stats] ...") and the queries keep reading play_sessions and track_stats.
void ensure_summaries(Connection& conn) noexcept;

// True when the session summaries (or the artist and album totals) of this file are
// complete and kept by their triggers. Neither throws (a failing check reads as not ready).
bool play_summaries_ready(Connection& conn) noexcept;
bool track_summaries_ready(Connection& conn) noexcept;

// SQLite's NOCASE folding: ASCII letters only. The second form reuses `out`.
std::string fold_ascii_case(std::string_view s);
void fold_ascii_case_into(std::string& out, std::string_view s);

// Counts per text folded as NOCASE folds it, each key also keeping the unfolded text it
// was first added under; one arena and one open-addressed slot table rather than a node
// and a string per key (the windowed lists hold up to one key per track).
class FoldedCounts {
public:
    void reserve(std::size_t keys);
    void add(std::string_view raw, std::int64_t n);
    // Appends a key known to be new without indexing it (the next find indexes all).
    void append_distinct(std::string_view raw, std::int64_t n);
    // The index of the key equal to `raw` ignoring ASCII case, or npos. After
    // append_distinct the first find builds the index again (not safe beside another find).
    std::size_t find(std::string_view raw) const;
    std::size_t size() const noexcept { return entries_.size(); }
    std::string_view folded(std::size_t i) const noexcept;
    std::string_view first_text(std::size_t i) const noexcept;
    std::int64_t count(std::size_t i) const noexcept { return entries_[i].n; }
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

private:
    struct Entry {
        std::size_t at = 0;  // folded text, then the unfolded one, in the arena
        std::uint32_t len = 0;
        std::int64_t n = 0;
    };
    struct Slot {
        std::uint32_t entry = 0;  // entry index + 1; 0 is empty
        std::uint32_t hash = 0;   // low bits of the key's hash, compared before the text
    };
    std::size_t slot_of(std::string_view folded, std::size_t hash) const;
    void grow();
    std::string arena_;
    std::vector<Entry> entries_;
    std::vector<Slot> slots_;
    mutable std::string scratch_;
};

// The ended plays (played_duration > 0) with started_at >= `cutoff` (text comparison, as
// the stored texts are), per path folded by fold_ascii_case; paths without such plays
// are absent. Reads the day summary on the side of the cut-off that holds fewer days and
// the sessions of the cut-off's own day from play_sessions. When the window reaches back
// near the earliest plays, the counts are the per-path totals less the days before the
// cut-off, streamed in NOCASE order by next() without being held (sorted()); otherwise
// they are read at construction into counts(), in no order, a count possibly 0. Needs
// play_summaries_ready; holds statements of `conn`, so it must not outlive the lock.
// Throws sqlite::Error.
class WindowPlays {
public:
    WindowPlays(Connection& conn, const std::string& cutoff);
    bool sorted() const noexcept { return sorted_; }
    const FoldedCounts& counts() const noexcept { return counts_; }
    // Sorted only: the next key (folded; valid until the next call) with a count above 0.
    bool next(std::string_view& folded, std::int64_t& n);

private:
    bool sorted_ = false;
    FoldedCounts counts_;  // unsorted: the counts; sorted: the corrections to the totals
    Statement totals_;
    std::string key_;
};

}  // namespace mavelin::stats
