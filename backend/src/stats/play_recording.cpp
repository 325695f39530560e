#include "stats/play_recording.hpp"

#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/time.hpp"
#include "stats/audio_hash.hpp"
#include "stats/store_changes.hpp"
#include "stats/track_names.hpp"

namespace mavelin::stats {

using namespace std::chrono;

namespace {

// The row a play is counted on. The exact path comes first: where names compare with
// case a variant differing only in case is another file.
std::string resolve_play_path(Connection& conn, const std::string& path) {
    try {
        auto st = conn.prepare(
            "SELECT path FROM track_stats WHERE path = ?1 COLLATE NOCASE ORDER BY path = ?1 DESC LIMIT 1");
        st.bind(1, path);
        if (st.step()) return st.text(0);
    } catch (const sqlite::Error&) {
        sqlite::rethrow_if_transaction_lost(conn);
    }
    return path;
}

// The session id and stored path of the newest play of `given_path` this program opened
// and has not closed. The end closes the start it belongs to; without one (the start failed,
// was closed already, or went with a purge of the track) there is no play to count. The
// position table's few rows lead (CROSS JOIN), not the track's sessions. A play whose rows
// went with its file to another name meanwhile (a rename, a move) is still found under the
// name it was started with, and counted where it is now.
struct OpenPlayRow {
    std::int64_t id = 0;
    std::string path;
    std::optional<std::string> started_at;
};
std::optional<OpenPlayRow> open_play_of(Connection& conn, const std::string& given_path) {
    const std::string path = resolve_play_path(conn, given_path);
    auto st = conn.prepare(
        "SELECT s.id, s.path, s.started_at FROM open_play_positions p CROSS JOIN play_sessions s ON s.id = "
        "p.session_id WHERE s.ended_at IS NULL AND (s.path = ?1 OR p.played_as = ?2) ORDER BY s.path = ?1 DESC, "
        "s.id DESC LIMIT 1");
    st.bind(1, path).bind(2, given_path);
    if (!st.step()) return std::nullopt;
    return OpenPlayRow{st.i64(0), st.text(1), st.opt_text(2)};
}

std::optional<std::string> row_hash(Connection& conn, const std::string& path) {
    auto st = conn.prepare("SELECT audio_hash FROM track_stats WHERE path = ?1");
    st.bind(1, path);
    if (!st.step()) return std::nullopt;
    return st.opt_text(0);
}

// Copies the given counters of the row at `path` to the other rows with its audio hash
// (copies of one recording count as one). A hash of a block of digital silence names no
// one recording: every song of that length that ends so has it, so of such a hash only a
// paired device's copy follows. Best effort: a failure leaves the twins as they were and
// the play itself recorded.
void copy_to_hash_twins(Connection& conn, const std::string& path, std::string_view columns) {
    try {
        if (auto hash = row_hash(conn, path)) {
            auto st = conn.prepare(fmt::format("UPDATE track_stats SET ({0}) = (SELECT {0} FROM track_stats WHERE "
                                               "path = ?1) WHERE audio_hash = ?2 AND path <> ?1{1}",
                                               columns, audio_hash_of_uniform_block(*hash) ? kOnlyRemoteCopies : ""));
            st.bind(1, path).bind(2, *hash);
            st.run();
        }
    } catch (const sqlite::Error&) {
        sqlite::rethrow_if_transaction_lost(conn);
    }
}

bool completed(double played, double total) { return total > 0 && played / total >= 0.8; }

}  // namespace

std::string quality_bucket(std::int32_t kbps) {
    auto b = static_cast<std::uint32_t>(kbps);
    if (b <= 128) return "Low (≤128 kbps)";
    if (b <= 256) return "Medium (129-256 kbps)";
    if (b <= 320) return "High (257-320 kbps)";
    return "Lossless (>320 kbps)";
}

std::string listening_session_id(Timestamp t) {
    auto ms = floor<milliseconds>(t);
    auto secs = floor<seconds>(ms);
    auto day = floor<days>(secs);
    year_month_day ymd{day};
    hh_mm_ss<seconds> hms{secs - day};
    return fmt::format("ls-{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}", int(ymd.year()), unsigned(ymd.month()),
                       unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                       (ms - secs).count());
}

std::string data_quality_flag(double played, double total, bool skipped) {
    if (played < 2.0) return "likely_misclick";
    if (total > 0 && skipped && played / total > 0.95) return "edge";
    return "ok";
}

namespace {

// Where a new play falls in the listening sessions (steps of start_play_session).
struct SessionPlace {
    std::string id;
    std::int64_t position = 1;
    std::optional<double> since_prev;
};

// The newest play's session continues when that play started at most
// kListeningSessionGapSeconds ago; otherwise (or when it cannot be read) a new one begins.
// Only this device's own plays count: a paired device's plays are stored when they are
// merged, after the plays here, with their own times and listening sessions, so the newest
// of them says nothing of the play before this one.
SessionPlace place_in_listening_session(Connection& conn, Timestamp now) {
    SessionPlace place;
    bool fresh = true;
    try {
        auto st = conn.prepare(
            "SELECT started_at, listening_session_id, position_in_session FROM play_sessions "
            "WHERE origin_device IS NULL ORDER BY id DESC LIMIT 1");
        if (st.step()) {
            auto prev_start = st.opt_text(0);
            auto prev_id = st.opt_text(1).value_or("");
            auto prev_pos = st.opt_i64(2).value_or(0);
            std::int64_t gap = kListeningSessionGapSeconds + 1;
            if (auto t = prev_start ? parse_rfc3339(*prev_start) : std::nullopt) gap = whole_seconds_between(*t, now);
            place.since_prev = static_cast<double>(gap);
            if (gap <= kListeningSessionGapSeconds && !prev_id.empty()) {
                place.id = prev_id;
                place.position = prev_pos + 1;
                fresh = false;
            }
        }
    } catch (const sqlite::Error&) {
        sqlite::rethrow_if_transaction_lost(conn);
        place.since_prev.reset();
    }
    if (fresh) place.id = listening_session_id(now);
    return place;
}

// One play more on the track's row, created when missing, with what the play knows of it.
void count_play_on_track(Connection& conn, const std::string& path, const PlayStart& p, const std::string& started) {
    // A duration of 0 is the front end's "unknown": it never replaces a known length. The
    // album artist goes with the album (a play naming the album without one names an
    // album of no album artist); a blank one is none, as in the library. A copy of a
    // recording heard before under another path (it carries the recording's counters, but
    // no first play of its own) was first played when the recording was: its first play
    // here is no first listening.
    auto st = conn.prepare(
        "INSERT INTO track_stats (path, title, artist, album, album_artist, duration, play_count, first_played, "
        "last_played, bitrate, sample_rate, channels, file_format) "
        "VALUES (?1, ?2, ?3, ?4, NULLIF(TRIM(?11), ''), ?5, 1, COALESCE((SELECT MIN(o.first_played) FROM "
        "track_stats o WHERE o.audio_hash = (SELECT h.audio_hash FROM track_stats h WHERE h.path = ?1)), ?6), ?6, "
        "?7, ?8, ?9, ?10) "
        "ON CONFLICT(path) DO UPDATE SET title = COALESCE(excluded.title, title), "
        "artist = COALESCE(excluded.artist, artist), album = COALESCE(excluded.album, album), "
        "album_artist = CASE WHEN excluded.album IS NULL THEN album_artist ELSE excluded.album_artist END, "
        "duration = CASE WHEN excluded.duration > 0 OR duration IS NULL THEN excluded.duration "
        "ELSE duration END, "
        "play_count = COALESCE(play_count, 0) + 1, first_played = COALESCE(first_played, excluded.first_played), "
        "last_played = excluded.last_played, bitrate = COALESCE(excluded.bitrate, bitrate), "
        "sample_rate = COALESCE(excluded.sample_rate, sample_rate), "
        "channels = COALESCE(excluded.channels, channels), "
        "file_format = COALESCE(excluded.file_format, file_format)");
    st.bind_all(path, p.title, p.artist, p.album, p.duration, started, p.bitrate, p.sample_rate, p.channels,
                p.file_format, p.album_artist);
    st.run();
}

void insert_play_session(Connection& conn, const std::string& path, const PlayStart& p, const std::string& started,
                         Timestamp now, const SessionPlace& place) {
    const auto [hour, weekday] = utc_hour_and_weekday(now);
    auto st = conn.prepare(
        "INSERT INTO play_sessions (path, started_at, play_hour, play_weekday, genre, year, bitrate, "
        "sample_rate, album_artist, shuffle_mode, repeat_mode, playlist_name, track_position, channels, "
        "file_format, listening_session_id, position_in_session, seconds_since_prev_play) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)");
    std::optional<int> shuffle;
    if (p.shuffle_mode) shuffle = *p.shuffle_mode ? 1 : 0;
    st.bind_all(path, started, hour, weekday, p.genre, p.year, p.bitrate, p.sample_rate, p.album_artist, shuffle,
                p.repeat_mode, p.playlist_name, p.track_position, p.channels, p.file_format, place.id, place.position,
                place.since_prev);
    st.run();
}

// The genre, year and quality breakdowns, each counted when the play names one.
void count_play_in_breakdowns(Connection& conn, const PlayStart& p, const std::string& started) {
    if (p.genre && !p.genre->empty()) {
        auto st = conn.prepare(
            "INSERT INTO genre_stats (genre, track_count, total_plays, first_played, last_played) "
            "VALUES (?1, 1, 1, ?2, ?2) ON CONFLICT(genre) DO UPDATE SET total_plays = total_plays + 1, "
            "last_played = excluded.last_played");
        st.bind(1, *p.genre).bind(2, started);
        st.run();
    }
    if (p.year && *p.year > 0) {
        auto st = conn.prepare(
            "INSERT INTO year_stats (year, track_count, total_plays) VALUES (?1, 1, 1) "
            "ON CONFLICT(year) DO UPDATE SET total_plays = total_plays + 1");
        st.bind(1, *p.year);
        st.run();
    }
    if (p.bitrate) {
        auto st = conn.prepare(
            "INSERT INTO quality_stats (bitrate_range, play_count) VALUES (?1, 1) "
            "ON CONFLICT(bitrate_range) DO UPDATE SET play_count = play_count + 1");
        st.bind(1, quality_bucket(*p.bitrate));
        st.run();
    }
}

}  // namespace

void uncount_plays_in_breakdowns(Connection& conn, const std::string& path) {
    // Each key as a text, with the plays to take off it.
    using Counts = std::vector<std::pair<std::string, std::int64_t>>;
    auto tally = [&](const char* sql) {
        Counts out;
        auto st = conn.prepare(sql);
        st.bind(1, path);
        while (st.step()) out.emplace_back(st.text(0), st.i64(1));
        return out;
    };
    auto take_off = [&](const char* update, const char* drop, const Counts& counts) {
        auto less = conn.prepare(update);
        auto gone = conn.prepare(drop);
        for (const auto& [key, n] : counts) {
            less.reset();
            less.bind(1, key).bind(2, n);
            less.run();
            gone.reset();
            gone.bind(1, key);
            gone.run();
        }
    };
    take_off("UPDATE genre_stats SET total_plays = total_plays - ?2 WHERE genre = ?1",
             "DELETE FROM genre_stats WHERE genre = ?1 AND total_plays <= 0",
             tally("SELECT genre, COUNT(*) FROM play_sessions WHERE path = ?1 AND typeof(genre) = 'text' AND "
                   "genre <> '' GROUP BY genre"));
    take_off("UPDATE year_stats SET total_plays = total_plays - ?2 WHERE year = CAST(?1 AS INTEGER)",
             "DELETE FROM year_stats WHERE year = CAST(?1 AS INTEGER) AND total_plays <= 0",
             tally("SELECT CAST(year AS TEXT), COUNT(*) FROM play_sessions WHERE path = ?1 AND "
                   "typeof(year) = 'integer' AND year > 0 GROUP BY year"));
    std::map<std::string, std::int64_t> buckets;
    {
        auto st = conn.prepare(
            "SELECT bitrate, COUNT(*) FROM play_sessions WHERE path = ?1 AND typeof(bitrate) = 'integer' "
            "GROUP BY bitrate");
        st.bind(1, path);
        while (st.step()) buckets[quality_bucket(static_cast<std::int32_t>(st.i64(0)))] += st.i64(1);
    }
    take_off("UPDATE quality_stats SET play_count = play_count - ?2 WHERE bitrate_range = ?1",
             "DELETE FROM quality_stats WHERE bitrate_range = ?1 AND play_count <= 0",
             Counts(buckets.begin(), buckets.end()));
}

void start_play_session(StatsDatabase& db, const PlayStart& given, Timestamp now) {
    const std::string started = rfc3339_utc(now);
    // The names as the statistics keep them: one artist (or genre) spelt with a trailing
    // blank or a decomposed accent by one writer is still the one entry of the rankings.
    PlayStart p = given;
    p.title = stored_track_name(given.title);
    p.artist = stored_track_name(given.artist);
    p.album = stored_track_name(given.album);
    p.album_artist = stored_track_name(given.album_artist);
    p.genre = stored_track_name(given.genre);
    // A start is whole or absent: a counted play without its session row (a full disk
    // between the two) would be a play no end can close, counted all the same.
    db.write([&](Connection& conn) {
        const SessionPlace place = place_in_listening_session(conn, now);
        const std::string path = resolve_play_path(conn, p.path);
        notify_store_change(conn, PlayStarted{path, started});
        count_play_on_track(conn, path, p, started);
        copy_to_hash_twins(conn, path, "play_count, last_played");
        insert_play_session(conn, path, p, started, now, place);
        // The position table is this program's record of the plays it opened itself: only
        // those are its to close, at their end, at exit or at the next start.
        {
            auto own = conn.prepare(
                "INSERT OR REPLACE INTO open_play_positions (session_id, position, played_as) VALUES (?1, 0, ?2)");
            own.bind(1, conn.last_insert_rowid()).bind(2, p.path);
            own.run();
        }
        count_play_in_breakdowns(conn, p, started);
    });
}

Timestamp play_end_time(const std::optional<std::string>& started_at, double played, Timestamp now) {
    const auto start = started_at ? parse_rfc3339(*started_at) : std::nullopt;
    if (!start || now >= *start) return now;
    // A length past what the clock's type holds (no track's) ends at the start.
    const double room = duration<double>(Timestamp::duration::max()).count() -
                        duration<double>(start->time_since_epoch()).count();
    if (!(played >= 0 && played < room)) return *start;
    return *start + duration_cast<Timestamp::duration>(duration<double>(played));
}

void close_play_session(Connection& conn, std::int64_t id, const std::string& path, const PlayClose& how) {
    sqlite::Savepoint whole(conn, "play_end");
    notify_store_change(conn, PlayEnded{path, how.skipped, how.completed, how.played});
    {
        auto st = conn.prepare(
            // A counter an upgrade or an import left NULL counts from none: NULL + 1 stayed
            // NULL, and every later play of the track went uncounted.
            "UPDATE track_stats SET skip_count = COALESCE(skip_count, 0) + ?2, "
            "complete_count = COALESCE(complete_count, 0) + ?3, "
            "total_play_time = COALESCE(total_play_time, 0) + ?4 WHERE path = ?1");
        st.bind_all(path, how.skipped ? 1 : 0, how.completed ? 1 : 0, how.played);
        st.run();
    }
    copy_to_hash_twins(conn, path, "play_count, skip_count, complete_count, total_play_time, last_played");
    std::optional<double> skip_pos;
    if (how.skipped) skip_pos = how.played;
    {
        auto st = conn.prepare(
            "UPDATE play_sessions SET ended_at = ?2, played_duration = ?3, was_skipped = ?4, was_completed = ?5, "
            "naturally_ended = ?6, skip_position_seconds = ?7, data_quality_flag = ?8 WHERE id = ?1");
        st.bind_all(id, how.ended_at, how.played, how.skipped ? 1 : 0, how.completed ? 1 : 0,
                    how.naturally_ended ? 1 : 0, skip_pos, data_quality_flag(how.played, how.total, how.reported_skip));
        st.run();
    }
    auto gone = conn.prepare("DELETE FROM open_play_positions WHERE session_id = ?1");
    gone.bind(1, id);
    gone.run();
    whole.release();
}

void finish_play(StatsDatabase& db, const std::string& given_path, double played, double total, bool was_skipped,
                 bool naturally_ended, Timestamp now) {
    // Seconds listened never lower the counters: a negative or broken value counts as none.
    if (!std::isfinite(played) || played < 0) played = 0.0;
    const bool done = completed(played, total);
    // A track that ran out by itself was not left, whatever came after it; one heard to the
    // completion share was not left early either.
    PlayClose how{.played = played,
                  .total = total,
                  .skipped = was_skipped && !naturally_ended && !done,
                  .completed = done,
                  .naturally_ended = naturally_ended,
                  .reported_skip = was_skipped && !naturally_ended};
    db.write([&](Connection& conn) {
        auto open = open_play_of(conn, given_path);
        if (!open) throw mavelin::Error(std::string(kNoOpenPlayText));
        how.ended_at = rfc3339_utc(play_end_time(open->started_at, played, now));
        close_play_session(conn, open->id, open->path, how);
    });
}

bool play_is_open(StatsDatabase& db, const std::string& path) {
    return db.locked([&](Connection& conn) { return open_play_of(conn, path).has_value(); });
}

void insert_playback_event(StatsDatabase& db, const std::string& path, const std::string& event_type,
                           double track_position, std::optional<double> before, std::optional<double> after,
                           Timestamp now) {
    db.write([&](Connection& conn) {
        // The event belongs to the row its play was counted on, found as the play's start and
        // end find it: a case variant of the path when the path's own row could not be made
        // as the play began. Under the path as given, with no row, the event was refused.
        const std::string stored = resolve_play_path(conn, path);
        auto st = conn.prepare(
            "INSERT INTO playback_events (path, event_type, event_time, track_position, value_before, value_after) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        st.bind_all(stored, event_type, rfc3339_utc(now), track_position, before, after);
        st.run();
        if (event_type == "seek" && before && after && *before != *after) {
            try {
                auto up = conn.prepare(*before < *after
                                           ? "UPDATE track_stats SET seek_forward_count = seek_forward_count + 1 "
                                             "WHERE path = ?1"
                                           : "UPDATE track_stats SET seek_backward_count = seek_backward_count + 1 "
                                             "WHERE path = ?1");
                up.bind(1, stored);
                up.run();
            } catch (const sqlite::Error&) {
                sqlite::rethrow_if_transaction_lost(conn);
            }
        }
    });
}

}  // namespace mavelin::stats
