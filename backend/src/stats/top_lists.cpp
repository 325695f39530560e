#include "stats/top_lists.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "core/text.hpp"
#include "stats/audio_hash.hpp"
#include "stats/play_summaries.hpp"
#include "stats/query_rows.hpp"
#include "stats/store_snapshot.hpp"
#include "stats/time_stats.hpp"
#include "stats/track_names.hpp"

namespace mavelin::stats {

namespace {

std::vector<TrackStatsRow> track_list(StatsDatabase& db, const std::string& tail, std::int64_t a,
                                      std::optional<std::int64_t> b = std::nullopt) {
    return db.locked([&](Connection& conn) {
        auto st = conn.prepare(std::string("SELECT ") + std::string(kTrackStatsColumns) + " FROM track_stats " + tail);
        st.bind(1, a);
        if (b) st.bind(2, *b);
        return read_all_rows<TrackStatsRow>(st, [](const Statement& s) { return read_track_stats_row(s); });
    });
}

// Per artist, what the copies of its recordings beyond the first add to the plain sums
// over its rows: further rows, plays and seconds (where one copy lags, the largest row is
// the recording's).
constexpr const char* kArtistCopies =
    "SELECT artist, SUM(n - 1) AS extra_rows, SUM(plays - top_plays) AS extra_plays, "
    "SUM(secs - top_secs) AS extra_secs FROM (SELECT artist, COUNT(*) AS n, TOTAL(play_count) AS plays, "
    "MAX(CAST(play_count AS REAL)) AS top_plays, TOTAL(total_play_time) AS secs, "
    "MAX(CAST(total_play_time AS REAL)) AS top_secs FROM track_stats WHERE audio_hash IN "
    MAVELIN_RECORDING_COPY_HASHES " AND artist IS NOT NULL AND artist != '' GROUP BY audio_hash, artist HAVING COUNT(*) > 1) GROUP BY artist";

// The same per album, its copies keyed as the album ranking groups its rows: by album and
// owner (album artist, else artist), the owner standing as the album artist only where one of
// the album's rows of that owner carries an album artist.
constexpr const char* kAlbumCopies =
    "SELECT album, album_by, SUM(n - 1) AS extra_rows, SUM(plays - top_plays) AS extra_plays, "
    "SUM(secs - top_secs) AS extra_secs FROM (SELECT g.album, CASE WHEN EXISTS (SELECT 1 FROM track_stats o "
    "WHERE o.album = g.album AND o.album_artist IS NOT NULL AND o.album_artist = g.owner) THEN g.owner END "
    "AS album_by, n, plays, top_plays, secs, top_secs FROM (SELECT album, COALESCE(album_artist, artist) AS owner, "
    "COUNT(*) AS n, TOTAL(play_count) AS plays, MAX(CAST(play_count AS REAL)) AS top_plays, "
    "TOTAL(total_play_time) AS secs, MAX(CAST(total_play_time AS REAL)) AS top_secs FROM track_stats "
    "WHERE audio_hash IN " MAVELIN_RECORDING_COPY_HASHES
    " AND album IS NOT NULL AND album != '' GROUP BY audio_hash, album, owner "
    "HAVING COUNT(*) > 1) g) GROUP BY album, album_by";

json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

}  // namespace

void for_each_track_row(StatsDatabase& db, const std::function<void(TrackStatsRow&)>& visit) {
    // The rows are read a batch at a time, each batch under the lock on its own, and all
    // of them in one read transaction, so that a merge or relink between two batches
    // cannot give a list that is half before and half after it: on a snapshot reader of
    // its own, or in the transaction the caller's reader already has open. Where neither
    // is to be had (a store in memory), one batch takes every row.
    const bool in_snapshot = db.locked([](Connection& conn) { return conn.in_transaction(); });
    std::vector<StatsDatabase> own = in_snapshot ? std::vector<StatsDatabase>{} : open_snapshot_readers(db, 1);
    const bool shared = !in_snapshot && own.empty();
    StatsDatabase& source = own.empty() ? db : own.front();
    const std::int64_t kBatch = shared ? -1 : 20000;
    std::optional<std::int64_t> after;
    for (bool more = true; more;) {
        more = source.locked([&](Connection& conn) {
            auto st = conn.prepare(std::string("SELECT ") + std::string(kTrackStatsColumns) +
                                   ", rowid FROM track_stats WHERE rowid > ?1 ORDER BY rowid LIMIT ?2");
            st.bind(1, after.value_or(std::numeric_limits<std::int64_t>::min())).bind(2, kBatch);
            std::int64_t n = 0;
            while (st.step()) {
                auto row = read_track_stats_row(st);
                after = st.i64(14);
                visit(row);
                ++n;
            }
            return n == kBatch;
        });
    }
}

std::vector<TrackStatsRow> all_tracks_by_play_count(StatsDatabase& db) {
    // The play-count index holds the rows by count, then row id, but walking it costs a
    // table lookup per row: the table is read in row order and sorted stably here, which
    // gives the same order (every count that reads is an integer) in a fraction of the time.
    std::vector<TrackStatsRow> rows;
    for_each_track_row(db, [&](TrackStatsRow& row) { rows.push_back(std::move(row)); });
    // The order is found on indices and each row moved once: the rows are large.
    std::vector<std::uint32_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return rows[a].play_count > rows[b].play_count; });
    std::vector<TrackStatsRow> out;
    out.reserve(rows.size());
    for (const auto i : order) out.push_back(std::move(rows[i]));
    return out;
}

bool has_recording_copies(StatsDatabase& db, Connection& conn) {
    const auto marks = sqlite::change_marks(conn);
    auto& kept = db.kept_global_stats();
    if (kept.copies && kept.copies_marks == marks) return *kept.copies;
    bool copies = false;
    if (conn.has_column("track_stats", "audio_hash")) {
        // A hash of a block of digital silence is shared by songs that only end alike; of
        // those there are at most a few hundred, so the first other shared hash comes soon.
        auto st = conn.prepare(
            "SELECT audio_hash FROM track_stats WHERE audio_hash IS NOT NULL GROUP BY audio_hash HAVING COUNT(*) > 1");
        while (!copies && st.step()) copies = !audio_hash_of_uniform_block(st.text_view(0));
    }
    kept.copies = copies;
    kept.copies_marks = marks;
    return copies;
}

bool prepare_recording_copies(StatsDatabase& db, Connection& conn) {
    const bool copies = has_recording_copies(db, conn);
    if (copies) define_uniform_block_hash(conn);
    return copies;
}

std::vector<TrackStatsRow> top_tracks(StatsDatabase& db, std::uint32_t limit) {
    return track_list(db, "ORDER BY play_count DESC LIMIT ?1", limit);
}

namespace {

// The rows another copy of their recording stands for. Every copy of a recording (a file kept
// in two folders, a paired device's or phone's copy of a file here) carries the recording's
// counters and stars, so that, listed each, the one song took a place per copy. The copy with
// the most plays stands for it, a file here before a copy elsewhere of equal plays, then the
// first row. A hash of a block of digital silence names no one recording: its rows stay apart.
std::set<std::string> stood_for(StatsDatabase& db, Connection& conn) {
    std::set<std::string> out;
    if (!has_recording_copies(db, conn)) return out;
    // Only the hashes held more than once are looked at: in a hashed library that is a few rows.
    define_uniform_block_hash(conn);
    auto st = conn.prepare("SELECT audio_hash, path FROM track_stats WHERE audio_hash IN " MAVELIN_RECORDING_COPY_HASHES
                           " ORDER BY audio_hash, play_count DESC, instr(path, '://') > 0, rowid");
    std::string group;
    while (st.step()) {
        std::string hash = st.text(0);
        if (hash == group) out.insert(st.text(1));
        else group = std::move(hash);
    }
    return out;
}

// The first `limit` rows in the order of `tail` (whose ?1 is the row count), passing over
// those in `left_out`.
std::vector<TrackStatsRow> listed_once(StatsDatabase& db, const std::string& tail, std::uint32_t limit,
                                       const std::set<std::string>& left_out) {
    auto rows = track_list(db, tail, static_cast<std::int64_t>(limit) + static_cast<std::int64_t>(left_out.size()));
    std::erase_if(rows, [&](const TrackStatsRow& r) { return left_out.contains(r.path); });
    if (rows.size() > limit) rows.resize(limit);
    return rows;
}

}  // namespace

std::set<std::string> copies_stood_for(StatsDatabase& db) {
    return db.locked([&](Connection& conn) { return stood_for(db, conn); });
}

std::set<std::string> copies_stood_for(StatsDatabase& db, Connection& conn) { return stood_for(db, conn); }

std::vector<TrackStatsRow> recordings_listed_once(StatsDatabase& db, const std::string& tail, std::uint32_t limit) {
    return listed_once(db, tail, limit, copies_stood_for(db));
}

std::vector<TrackStatsRow> top_recordings(StatsDatabase& db, std::uint32_t limit) {
    return recordings_listed_once(db, "ORDER BY play_count DESC LIMIT ?1", limit);
}

std::vector<TrackStatsRow> get_most_skipped(StatsDatabase& db, std::uint32_t limit) {
    return recordings_listed_once(db, "WHERE skip_count > 0 ORDER BY skip_count DESC LIMIT ?1", limit);
}

std::vector<TrackStatsRow> tracks_with_min_rating(StatsDatabase& db, std::uint8_t min_rating, std::uint32_t limit) {
    return track_list(db, "WHERE rating >= ?1 ORDER BY rating DESC, play_count DESC LIMIT ?2", min_rating,
                      static_cast<std::int64_t>(limit));
}

void for_each_top_artist(StatsDatabase& db, std::uint32_t limit, const std::function<void(ArtistStats&)>& visit) {
    db.locked([&](Connection& conn) {
        // Equal totals by name, on either path: the sound profile's eight artists are then the
        // same ones before and after the background build has made the kept totals.
        // path is the table's unique key, so COUNT(path) counts the distinct paths without
        // a distinct pass per group. The kept totals hold the same aggregates per artist.
        const char* totals =
            track_summaries_ready(conn)
                ? "SELECT artist, track_count, total_plays, total_play_time, avg_completion_rate, first_played, "
                  "last_played FROM artist_totals"
                : "SELECT artist, COUNT(path) AS track_count, SUM(play_count) AS total_plays, "
                  "SUM(total_play_time) AS total_play_time, "
                  "AVG(CAST(complete_count AS REAL) / MAX(play_count, 1)) AS avg_completion_rate, "
                  "MIN(first_played) AS first_played, MAX(last_played) AS last_played "
                  "FROM track_stats WHERE artist IS NOT NULL AND artist != '' GROUP BY artist";
        // Copies of one recording (rows of one audio hash) each hold the recording's counters:
        // the artist's plays, time and tracks take the recording once, as the global totals
        // do. Without copies the ranking is read as it stands, through the plays' index.
        const bool copies = prepare_recording_copies(db, conn);
        auto st = conn.prepare(
            copies
                ? fmt::format(
                      "SELECT t.artist, t.track_count - COALESCE(c.extra_rows, 0), "
                      "CAST(t.total_plays - COALESCE(c.extra_plays, 0) AS INTEGER) AS plays, "
                      "t.total_play_time - COALESCE(c.extra_secs, 0), t.avg_completion_rate, t.first_played, "
                      "t.last_played FROM ({}) t LEFT JOIN ({}) c ON c.artist = t.artist "
                      "ORDER BY plays DESC, t.artist LIMIT ?1",
                      totals, kArtistCopies)
                : fmt::format("{} ORDER BY total_plays DESC, artist LIMIT ?1", totals));
        st.bind(1, static_cast<std::int64_t>(limit));
        while (st.step()) {
            ArtistStats a{st.text(0), st.u32(1), st.u32(2), st.f64(3), st.f64(4), st.opt_text(5), st.opt_text(6)};
            visit(a);
        }
    });
}

std::vector<ArtistStats> get_top_artists(StatsDatabase& db, std::uint32_t limit) {
    std::vector<ArtistStats> out;
    for_each_top_artist(db, limit, [&](ArtistStats& a) { out.push_back(std::move(a)); });
    return out;
}

void for_each_top_album(StatsDatabase& db, std::uint32_t limit, const std::function<void(AlbumStats&)>& visit) {
    db.locked([&](Connection& conn) {
        const char* totals =
            track_summaries_ready(conn)
                ? "SELECT album, album_artist AS album_by, artist, track_count, total_plays, total_play_time, "
                  "first_played, last_played FROM album_totals"
                : "SELECT album, album_by, artist, track_count, total_plays, total_play_time, first_played, "
                  "last_played FROM (" MAVELIN_ALBUM_GROUPS("") ")";
        // Each recording once, as for the artists.
        const bool copies = prepare_recording_copies(db, conn);
        auto st = conn.prepare(
            copies
                ? fmt::format(
                      "SELECT t.album, t.artist, t.track_count - COALESCE(c.extra_rows, 0), "
                      "CAST(t.total_plays - COALESCE(c.extra_plays, 0) AS INTEGER) AS plays, "
                      "t.total_play_time - COALESCE(c.extra_secs, 0), t.first_played, t.last_played "
                      "FROM ({}) t LEFT JOIN ({}) c ON c.album = t.album AND c.album_by IS t.album_by "
                      "ORDER BY plays DESC, t.album LIMIT ?1",
                      totals, kAlbumCopies)
                : fmt::format("SELECT album, artist, track_count, total_plays, total_play_time, first_played, "
                              "last_played FROM ({}) ORDER BY total_plays DESC, album LIMIT ?1",
                              totals));
        st.bind(1, static_cast<std::int64_t>(limit));
        while (st.step()) {
            AlbumStats a{st.text(0), st.opt_text(1), st.u32(2), st.u32(3), st.f64(4), st.opt_text(5), st.opt_text(6)};
            visit(a);
        }
    });
}

std::vector<AlbumStats> get_top_albums(StatsDatabase& db, std::uint32_t limit) {
    std::vector<AlbumStats> out;
    for_each_top_album(db, limit, [&](AlbumStats& a) { out.push_back(std::move(a)); });
    return out;
}

std::vector<GenreStats> get_genre_stats(StatsDatabase& db, std::uint32_t limit) {
    std::vector<GenreStats> rows = db.locked([&](Connection& conn) {
        auto st = conn.prepare(
            "SELECT genre, track_count, total_plays, total_play_time, first_played, last_played FROM genre_stats "
            "WHERE genre IS NOT NULL AND genre != '' ORDER BY total_plays DESC");
        return read_all_rows<GenreStats>(st, [](const Statement& s) {
            return GenreStats{s.text(0), s.u32(1), s.u32(2), s.f64(3), s.opt_text(4), s.opt_text(5)};
        });
    });
    // The rows keep each genre as a play's tag spelt it: "Rock" and "rock", an accent written
    // decomposed, a blank at either end from before the names were tidied. One genre is one
    // entry, as in the library's genres list, named as its most played spelling; a genre of
    // blanks only is none.
    std::vector<GenreStats> out;
    std::unordered_map<std::string, std::size_t> at;
    for (GenreStats& r : rows) {
        const std::optional<std::string> name = stored_track_name(std::string_view(r.genre));
        if (!name) continue;
        auto [it, fresh] = at.try_emplace(to_lower_unicode(*name), out.size());
        if (fresh) {
            r.genre = *name;
            out.push_back(std::move(r));
            continue;
        }
        GenreStats& g = out[it->second];
        g.track_count += r.track_count;
        g.total_plays += r.total_plays;
        g.total_play_time += r.total_play_time;
        if (r.first_played && (!g.first_played || *r.first_played < *g.first_played)) g.first_played = r.first_played;
        if (r.last_played && (!g.last_played || *r.last_played > *g.last_played)) g.last_played = r.last_played;
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const GenreStats& a, const GenreStats& b) { return a.total_plays > b.total_plays; });
    if (out.size() > limit) out.resize(limit);
    return out;
}

std::vector<YearStats> get_year_stats(StatsDatabase& db) {
    return db.locked([&](Connection& conn) {
        auto st = conn.prepare(
            "SELECT year, track_count, total_plays, total_play_time FROM year_stats WHERE year > 0 ORDER BY year DESC");
        return read_all_rows<YearStats>(
            st, [](const Statement& s) { return YearStats{s.i32(0), s.u32(1), s.u32(2), s.f64(3)}; });
    });
}

std::vector<QualityStats> get_quality_stats(StatsDatabase& db) {
    return db.locked([&](Connection& conn) {
        auto st = conn.prepare(
            "SELECT bitrate_range, play_count, total_play_time FROM quality_stats ORDER BY play_count DESC");
        return read_all_rows<QualityStats>(
            st, [](const Statement& s) { return QualityStats{s.text(0), s.u32(1), s.f64(2)}; });
    });
}

json batch_stats_json(const std::map<std::string, BatchCounters>& counters) {
    json out = json::object();
    for (const auto& [path, c] : counters)
        out[path] = json::array({c.play_count, c.rating, finite_or_null(c.total_play_time), c.skip_count,
                                 c.complete_count, c.seek_forward_count, c.seek_backward_count});
    return out;
}

}  // namespace mavelin::stats
