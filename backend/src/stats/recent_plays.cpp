#include "stats/recent_plays.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/saturating.hpp"
#include "core/text_map.hpp"
#include "stats/audio_hash.hpp"
#include "stats/play_summaries.hpp"
#include "stats/query_rows.hpp"
#include "stats/start_day.hpp"
#include "stats/stats_schema.hpp"
#include "stats/time_stats.hpp"
#include "stats/top_lists.hpp"

namespace mavelin::stats {

using namespace std::chrono;

std::string window_cutoff(std::uint32_t days_back, Timestamp now) {
    const auto whole = floor<seconds>(now);
    const sys_seconds cutoff = whole - seconds(static_cast<std::int64_t>(days_back) * 86400);
    if (cutoff < sys_seconds(sys_days(year(1) / 1 / 1)))
        throw mavelin::Error(fmt::format("a window of {} days reaches before the first representable date", days_back));
    const auto day = floor<days>(cutoff);
    const year_month_day ymd{day};
    // The fraction of `now` carries over unchanged; take it from the stored form of now.
    const std::string now_text = rfc3339_utc(now);
    const std::string fraction = now_text.substr(19, now_text.size() - 19 - 6);
    const hh_mm_ss<seconds> hms{cutoff - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", int(ymd.year()), unsigned(ymd.month()),
                       unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                       fraction);
}

// The page's sessions in the order of their stored starts' texts, ties newest recorded
// first. The start-time index holds the dated starts by their day, then every other text
// (and bytes) by its first characters, which a text's order interleaves with the dates: so
// each of its three ranges (the dated starts, the other texts and bytes, the numbers) gives
// its newest `limit + offset` off the index, and only those few are put in the texts' order.
// Without the index, one pass over the sessions in that order.
namespace {

#define MAVELIN_KEY MAVELIN_START_DAY("started_at")
#define MAVELIN_SESSION_COLUMNS "SELECT id, path, started_at, played_duration, was_skipped, was_completed FROM play_sessions "
constexpr const char* kIndexedPage =
    "SELECT * FROM (" MAVELIN_SESSION_COLUMNS "WHERE " MAVELIN_KEY " < '' ORDER BY " MAVELIN_NEWEST_FIRST("started_at")
    ", id DESC LIMIT ?3) UNION ALL SELECT * FROM (" MAVELIN_SESSION_COLUMNS "WHERE " MAVELIN_KEY
    " >= '' ORDER BY started_at DESC, id DESC LIMIT ?3) UNION ALL SELECT * FROM (" MAVELIN_SESSION_COLUMNS
    "WHERE " MAVELIN_KEY " IS NULL ORDER BY started_at DESC, id DESC LIMIT ?3) ORDER BY started_at DESC, id DESC "
    "LIMIT ?1 OFFSET ?2";
constexpr const char* kPlainPage = MAVELIN_SESSION_COLUMNS "ORDER BY started_at DESC, id DESC LIMIT ?1 OFFSET ?2";
#undef MAVELIN_SESSION_COLUMNS
#undef MAVELIN_KEY

}  // namespace

std::vector<RecentPlay> recent_plays(StatsDatabase& db, std::uint32_t limit, std::uint32_t offset) {
    return db.locked([&](Connection& conn) {
        // The page is cut before the join: a path has at most one track row, so the join
        // changes no row of it, and before the start-time index is built the order is found
        // in one pass over the sessions alone rather than with a track lookup per session.
        // Equal starts (whole seconds from earlier versions and other devices, a quick run of
        // skips) come newest recorded first like the rest of the list: the other way round the
        // report listed them backwards and the predictor learnt each such pair reversed.
        const bool indexed = start_index_built(conn);
        auto st = conn.prepare(fmt::format(
            "SELECT ps.path, ts.title, ts.artist, ps.started_at, ps.played_duration, ps.was_skipped, "
            "ps.was_completed FROM ({}) ps LEFT JOIN track_stats ts ON ps.path = ts.path "
            "ORDER BY ps.started_at DESC, ps.id DESC",
            indexed ? kIndexedPage : kPlainPage));
        st.bind(1, static_cast<std::int64_t>(limit)).bind(2, static_cast<std::int64_t>(offset));
        if (indexed) st.bind(3, static_cast<std::int64_t>(limit) + offset);
        return read_all_rows<RecentPlay>(st, [](const Statement& s) {
            return RecentPlay{s.text(0), s.opt_text(1), s.opt_text(2), s.text(3), f64_or_zero(s, 4), s.i32(5) == 1,
                              s.i32(6) == 1};
        });
    });
}

namespace {

// Without the summaries: sessions are counted per stored path first, then per path
// ignoring letter case; only then are track rows joined. The join compares ignoring case,
// so a track row takes the plays of all of its case variants. The track rows are read once
// and each looks up its key (CROSS JOIN keeps that order): before the background build
// there is no case-blind index of the paths, and the other order read every track row once
// per key. The window is read from the start-time index (+path: the path index's order
// would save the grouping's sort at the price of a visit to every session).
std::string window_counts() {
    return "WITH per_path AS (SELECT path, COUNT(*) AS n FROM play_sessions"
           " WHERE " MAVELIN_STARTED_BETWEEN("started_at", "?1", "?3") " AND played_duration > 0 GROUP BY +path), "
           "per_key AS (SELECT path AS key, SUM(n) AS n FROM per_path GROUP BY path COLLATE NOCASE) ";
}

// Indices with a count above 0, busiest first, equal counts in the order of `before`
// (by default the lower index first); only as many are ordered as asked for, more on demand.
// `before` is a type of its own, not a std::function: it is called on every comparison of
// the heap, and a top list of a long window compares a great many.
template <class Before = std::less<std::size_t>>
class BusiestFirst {
    using Entry = std::pair<std::int64_t, std::size_t>;
    Before before_;
    std::vector<Entry> heap_;
    // The heap's "less": the entry that comes out after the other.
    auto later() const {
        return [this](const Entry& a, const Entry& b) {
            return a.first != b.first ? a.first < b.first : before_(b.second, a.second);
        };
    }

public:
    template <class Count>
    BusiestFirst(std::size_t n, Count&& count, Before before = {}) : before_(std::move(before)) {
        for (std::size_t i = 0; i < n; ++i)
            if (count(i) > 0) heap_.push_back({count(i), i});
        std::make_heap(heap_.begin(), heap_.end(), later());
    }
    bool next(std::size_t& out) {
        if (heap_.empty()) return false;
        std::pop_heap(heap_.begin(), heap_.end(), later());
        out = heap_.back().second;
        heap_.pop_back();
        return true;
    }

};

// The track rows of the window's keys busiest first, each key taking every row equal to
// its path ignoring letter case, until the list is full (a key without a track row takes
// no place).
std::vector<TrackStatsRow> top_tracks_from_summary(Connection& conn, const WindowPlays& window,
                                                   std::uint32_t limit) {
    std::vector<TrackStatsRow> out;
    if (limit == 0) return out;
    const auto& plays = window.counts();
    KeyPaths paths(conn);
    auto rows = conn.prepare(std::string("SELECT ") + std::string(kTrackStatsColumns) +
                             " FROM track_stats WHERE path = ?1 COLLATE NOCASE ORDER BY path");
    BusiestFirst<> order(plays.size(), [&](std::size_t k) { return plays[k]; });
    // Keys of one count are taken together and put in the order of their paths, as the
    // statement without the summary orders its ties: the overview's six tracks of a week of
    // single plays are then the same ones whether or not the background build has finished.
    const auto add_rows = [&](std::string_view path, std::int64_t n) {
        rows.reset();
        rows.bind(1, path);
        while (out.size() < limit && rows.step()) {
            auto row = read_track_stats_row(rows);
            row.play_count = static_cast<std::uint32_t>(n);
            out.push_back(std::move(row));
        }
    };
    std::size_t k = 0;
    bool more = order.next(k);
    std::vector<std::size_t> run;
    std::vector<std::pair<std::string, std::size_t>> tied;  // (key's path, key)
    while (out.size() < limit && more) {
        const std::int64_t n = plays[k];
        const std::size_t room = limit - out.size();
        run.clear();
        do run.push_back(k);
        while ((more = order.next(k)) && plays[k] == n && run.size() <= room);
        if (run.size() > room) {
            // The run goes past the list's end (most keys of a long window have one or two
            // plays): its first keys by path, from one walk of the keys in that order that
            // stops as soon as the list is full, not a look-up of every key of the run.
            auto walk = keys_in_path_order(conn);
            while (out.size() < limit && walk.step()) {
                if (walk.type(0) != sqlite::ColumnType::Integer || walk.type(1) != sqlite::ColumnType::Text) continue;
                const auto id = walk.i64(0);
                if (id < 0 || id >= static_cast<std::int64_t>(plays.size()) || plays[static_cast<std::size_t>(id)] != n)
                    continue;
                add_rows(walk.text(1), n);
            }
            break;
        }
        tied.clear();
        for (const auto key : run)
            if (auto path = paths.path(static_cast<std::int64_t>(key))) tied.emplace_back(std::move(*path), key);
        std::sort(tied.begin(), tied.end(), [](const auto& x, const auto& y) {
            const int c = compare_ignoring_ascii_case(x.first, y.first);
            return c != 0 ? c < 0 : x.first < y.first;
        });
        for (const auto& entry : tied) add_rows(entry.first, n);
    }
    return out;
}

// A song heard here and from a paired device or phone is one recording of several rows (one
// audio hash), its plays stored under each row's path: the window's list counts them as one
// entry, under a file here where there is one. A hash of a block of digital silence names no
// one recording.
struct WindowCopies {
    TextMap<std::int64_t> paths;         // every row of such a recording, its plays in the window
    std::vector<TrackStatsRow> entries;  // one per recording with plays, its window's count
    std::uint32_t rows_with_plays = 0;   // places the rows may take in the plain ranking
};

WindowCopies window_copies(Connection& conn, const std::string& cutoff, const std::string& end) {
    WindowCopies out;
    if (!conn.has_column("track_stats", "audio_hash")) return out;
    // Paths alone, from one pass over the track rows (a look-up of each row held under a
    // shared hash cost more than reading them all): a short window's plays fall on few of
    // the recordings, and only the row that names each of those is read whole.
    std::vector<std::vector<std::string>> recordings;
    {
        struct Held {
            int type;  // a hash of another type is another hash, as SQLite groups them
            std::string hash, path;
            auto operator<=>(const Held&) const = default;
        };
        std::vector<Held> held;
        auto st = conn.prepare("SELECT audio_hash, path FROM track_stats WHERE +audio_hash IS NOT NULL");
        while (st.step()) held.push_back({static_cast<int>(st.type(0)), st.text(0), st.text(1)});
        std::sort(held.begin(), held.end());
        for (std::size_t i = 0, j = 0; i < held.size(); i = j) {
            for (j = i + 1; j < held.size() && held[j].type == held[i].type && held[j].hash == held[i].hash;) ++j;
            if (j - i < 2 || audio_hash_of_uniform_block(held[i].hash)) continue;
            auto& paths = recordings.emplace_back();
            for (std::size_t k = i; k < j; ++k) paths.push_back(std::move(held[k].path));
        }
    }
    if (recordings.empty()) return out;
    // The copies' plays in one pass over the window off the start-time index, as the plain
    // window read takes it, each session's path looked up beside it: a user with thousands
    // of copies paid one look-up of the sessions per row on every call, a week's list too.
    auto& window_plays = out.paths;
    for (const auto& paths : recordings)
        for (const auto& path : paths) window_plays.emplace(path, 0);
    {
        auto plays = conn.prepare("SELECT path FROM play_sessions WHERE " MAVELIN_STARTED_BETWEEN(
            "started_at", "?1", "?2") " AND played_duration > 0");
        plays.bind(1, cutoff).bind(2, end);
        while (plays.step()) {
            if (plays.type(0) != sqlite::ColumnType::Text) continue;  // never equal to a text path
            if (auto found = window_plays.find(plays.text_view(0)); found != window_plays.end()) ++found->second;
        }
    }
    const auto remote = [](const std::string& path) { return path.find("://") != std::string::npos; };
    auto whole = conn.prepare("SELECT " + track_stats_columns("") + " FROM track_stats WHERE path = ?1");
    for (auto& paths : recordings) {
        std::int64_t n = 0;
        for (const auto& path : paths) {
            const auto found = window_plays.find(std::string_view(path));
            if (found->second > 0) {
                n += found->second;
                ++out.rows_with_plays;
            }
        }
        const auto here = std::find_if(paths.begin(), paths.end(), [&](const std::string& p) { return !remote(p); });
        const std::string& named = here != paths.end() ? *here : paths.front();
        if (n > 0) {
            whole.reset();
            whole.bind(1, named);
            if (whole.step()) {
                TrackStatsRow row = read_track_stats_row(whole);
                row.play_count = static_cast<std::uint32_t>(std::min<std::int64_t>(n, UINT32_MAX));
                out.entries.push_back(std::move(row));
            }
        }
    }
    return out;
}

// `ranking`: the window's rows, `limit` plus the copies' places long, so that the tracks the
// copies pushed out are in it; the copies give way to their recordings' entries.
std::vector<TrackStatsRow> with_copies_as_one(std::vector<TrackStatsRow> ranking, WindowCopies copies,
                                              std::uint32_t limit) {
    if (copies.paths.empty()) return ranking;
    std::erase_if(ranking, [&](const TrackStatsRow& r) { return copies.paths.contains(std::string_view(r.path)); });
    for (auto& r : copies.entries) ranking.push_back(std::move(r));
    // The order of both readings: most plays first, ties by path ignoring letter case.
    std::stable_sort(ranking.begin(), ranking.end(), [](const TrackStatsRow& a, const TrackStatsRow& b) {
        if (a.play_count != b.play_count) return a.play_count > b.play_count;
        const int c = compare_ignoring_ascii_case(a.path, b.path);
        return c != 0 ? c < 0 : a.path < b.path;
    });
    if (ranking.size() > limit) ranking.resize(limit);
    return ranking;
}

// Artists of equal counts by their names ignoring ASCII case, as NOCASE orders them.
auto busiest_artists(const FoldedCounts& artists) {
    return BusiestFirst(
        artists.size(), [&](std::size_t a) { return artists.count(a); },
        [&](std::size_t a, std::size_t b) { return artists.folded(a) < artists.folded(b); });
}

// Below this many keys with plays their track rows are looked up one by one; above it
// one ordered pass over the track rows beside the keys is cheaper.
constexpr std::size_t kArtistLookupKeys = 4000;

constexpr const char* kNamedArtist = "artist IS NOT NULL AND TRIM(artist) != ''";

// The named test as SQLite's TRIM applies it (a text of spaces alone is blank), for rows
// read without a TRIM per row.
bool named(std::string_view artist) { return artist.find_first_not_of(' ') != std::string_view::npos; }

// The track rows and the keys, both in NOCASE order of their paths: each row takes the
// count of the key equal to its path ignoring case. The texts are compared where SQLite
// holds them (a key's text stays valid until its statement steps again).
void artists_by_merge(Connection& conn, const WindowPlays& window, FoldedCounts& artists) {
    const auto& plays = window.counts();
    const bool add_totals = window.totals_deferred();
    auto keys = keys_in_path_order(conn);
    std::string_view key;
    std::int64_t n = 0;
    auto next_key = [&] {
        while (keys.step()) {
            if (keys.type(0) != sqlite::ColumnType::Integer || keys.type(1) != sqlite::ColumnType::Text) continue;
            const auto id = keys.i64(0);
            if (id < 0 || id >= static_cast<std::int64_t>(plays.size())) continue;
            n = plays[static_cast<std::size_t>(id)] + (add_totals ? keys.i64(2) : 0);
            if (n <= 0) continue;
            key = keys.text_view(1);
            return true;
        }
        return false;
    };
    auto rows = conn.prepare("SELECT path, artist FROM track_stats WHERE artist IS NOT NULL ORDER BY path COLLATE NOCASE");
    bool more = next_key();
    while (more && rows.step()) {
        if (rows.type(0) != sqlite::ColumnType::Text) continue;  // never equal to a text path
        const auto path = rows.text_view(0);
        int order = compare_ignoring_ascii_case(key, path);
        while (more && order < 0) {
            more = next_key();
            if (more) order = compare_ignoring_ascii_case(key, path);
        }
        if (!more || order != 0) continue;
        const auto artist = rows.text_view(1);
        if (named(artist)) artists.add(artist, n);
    }
}

std::vector<ArtistPlays> top_artists_from_summary(Connection& conn, const WindowPlays& window, std::uint32_t limit) {
    const auto& plays = window.counts();
    // Artists folded as NOCASE folds them; each keeps the text of one of its rows.
    FoldedCounts artists;
    if (window.totals_deferred() || window.keys_with_plays() > kArtistLookupKeys) {
        artists_by_merge(conn, window, artists);
    } else {
        // In path order, as the merge meets them: an artist spelt two ways is named by the
        // first spelling that order gives, not by whichever track's key was handed out first.
        KeyPaths paths(conn);
        std::vector<std::pair<std::string, std::size_t>> keys;  // (key's path, key)
        for (std::size_t k = 0; k < plays.size(); ++k) {
            if (plays[k] <= 0) continue;
            if (auto path = paths.path(static_cast<std::int64_t>(k))) keys.emplace_back(std::move(*path), k);
        }
        std::sort(keys.begin(), keys.end(), [](const auto& x, const auto& y) {
            const int c = compare_ignoring_ascii_case(x.first, y.first);
            return c != 0 ? c < 0 : x.first < y.first;
        });
        auto st = conn.prepare(fmt::format("SELECT artist FROM track_stats WHERE path = ?1 COLLATE NOCASE AND {}",
                                           kNamedArtist));
        for (const auto& [path, k] : keys) {
            st.reset();
            st.bind(1, path);
            while (st.step()) artists.add(st.text_view(0), plays[k]);
        }
    }
    // Ordered on the 64-bit sums, as the statement orders them; the 32-bit field comes last.
    std::vector<ArtistPlays> out;
    auto order = busiest_artists(artists);
    for (std::size_t a = 0; out.size() < limit && order.next(a);)
        out.push_back(ArtistPlays{std::string(artists.first_text(a)), static_cast<std::uint32_t>(artists.count(a))});
    return out;
}

// From the plays kept per artist spelling: the spellings' counts folded as NOCASE folds
// them. An artist whose plays in the window all carry one spelling is named by it, as the
// pass over the keys names it; one whose window holds several is named by the first of
// its rows in path order among those with plays, which only that pass knows: empty then
// (when such an artist makes the list), and the caller takes that pass.
std::optional<std::vector<ArtistPlays>> top_artists_from_spellings(Connection& conn, const std::string& cutoff,
                                                                   const std::string& end, std::uint32_t limit) {
    auto window = WindowArtistPlays::read(conn, cutoff, end);
    if (!window) return std::nullopt;
    const auto& plays = window->counts();
    FoldedCounts artists;
    std::vector<std::uint32_t> spellings;  // per folded artist, its spellings with plays
    auto names = conn.prepare("SELECT id, artist FROM recent_artist_names");
    while (names.step()) {
        const auto id = names.i64(0);
        if (id < 0 || id >= static_cast<std::int64_t>(plays.size()) || plays[static_cast<std::size_t>(id)] <= 0)
            continue;
        const auto a = artists.add(names.text_view(1), plays[static_cast<std::size_t>(id)]);
        if (a == spellings.size()) spellings.push_back(0);
        ++spellings[a];
    }
    std::vector<ArtistPlays> out;
    auto order = busiest_artists(artists);
    for (std::size_t a = 0; out.size() < limit && order.next(a);) {
        if (spellings[a] > 1) return std::nullopt;
        out.push_back(ArtistPlays{std::string(artists.first_text(a)), static_cast<std::uint32_t>(artists.count(a))});
    }
    return out;
}

}  // namespace

std::vector<TrackStatsRow> get_top_tracks_last_n_days(StatsDatabase& db, std::uint32_t days_back,
                                                      std::uint32_t limit, Timestamp now) {
    const std::string cutoff = window_cutoff(days_back, now);
    const std::string end = day_after_today(now);
    return db.locked([&](Connection& conn) {
        if (play_summaries_ready(conn)) {
            // One snapshot for the summary's several statements: another process may
            // record a play between them.
            sqlite::Savepoint snapshot(conn, "window_read");
            if (auto window = WindowPlays::read(conn, cutoff, end)) {
                auto copies = limit == 0 || !has_recording_copies(db, conn) ? WindowCopies{} : window_copies(conn, cutoff, end);
                auto ranking = top_tracks_from_summary(conn, *window, saturating_add(limit, copies.rows_with_plays));
                return with_copies_as_one(std::move(ranking), std::move(copies), limit);
            }
        }
        sqlite::Savepoint snapshot(conn, "window_read");
        auto copies = limit == 0 || !has_recording_copies(db, conn) ? WindowCopies{} : window_copies(conn, cutoff, end);
        // Joined before the limit: a key without a track row (a relink can leave one) takes
        // no place in the list.
        auto st = conn.prepare(window_counts() +
            "SELECT ts.path, ts.title, ts.artist, ts.album, k.n AS recent_plays, ts.skip_count, ts.complete_count, "
            "ts.total_play_time, ts.duration, ts.first_played, ts.last_played, ts.rating, ts.seek_forward_count, "
            "ts.seek_backward_count FROM track_stats ts CROSS JOIN per_key k ON k.key = ts.path COLLATE NOCASE "
            "ORDER BY recent_plays DESC, ts.path COLLATE NOCASE, ts.path LIMIT ?2");
        st.bind(1, cutoff).bind(2, static_cast<std::int64_t>(limit) + copies.rows_with_plays).bind(3, end);
        auto rows = read_all_rows<TrackStatsRow>(st, [](const Statement& s) {
            auto row = read_track_stats_row(s);
            row.play_count = static_cast<std::uint32_t>(s.i64(4));
            return row;
        });
        return with_copies_as_one(std::move(rows), std::move(copies), limit);
    });
}

std::vector<ArtistPlays> top_artists_since(StatsDatabase& db, std::uint32_t days_back, std::uint32_t limit,
                                           Timestamp now) {
    const std::string cutoff = window_cutoff(days_back, now);
    const std::string end = day_after_today(now);
    return db.locked([&](Connection& conn) {
        if (artist_summaries_ready(conn)) {
            sqlite::Savepoint snapshot(conn, "window_read");
            if (auto top = top_artists_from_spellings(conn, cutoff, end, limit)) return std::move(*top);
        }
        if (play_summaries_ready(conn)) {
            sqlite::Savepoint snapshot(conn, "window_read");
            if (auto window = WindowPlays::read(conn, cutoff, end, WindowPlays::Totals::Deferred))
                return top_artists_from_summary(conn, *window, limit);
        }
        auto st = conn.prepare(window_counts() +
                               "SELECT ts.artist AS artist, SUM(k.n) AS plays FROM track_stats ts "
                               "CROSS JOIN per_key k ON k.key = ts.path COLLATE NOCASE "
                               "WHERE ts.artist IS NOT NULL AND TRIM(ts.artist) != '' "
                               "GROUP BY ts.artist COLLATE NOCASE ORDER BY plays DESC, artist COLLATE NOCASE LIMIT ?2");
        st.bind(1, cutoff).bind(2, static_cast<std::int64_t>(limit)).bind(3, end);
        return read_all_rows<ArtistPlays>(st, [](const Statement& s) {
            return ArtistPlays{s.text(0), static_cast<std::uint32_t>(s.i64(1))};
        });
    });
}

std::vector<TrackStatsRow> recent_tracks(StatsDatabase& db, std::uint32_t limit) {
    // A play's time goes to every copy of its recording, so listed per row a song kept in two
    // folders stood twice for one play, once under a copy never played.
    return recordings_listed_once(db, "WHERE last_played IS NOT NULL ORDER BY last_played DESC LIMIT ?1", limit);
}

}  // namespace mavelin::stats
