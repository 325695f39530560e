#include "stats/play_summaries.hpp"

#include <chrono>
#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>
#include <span>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "lib/sqlite/row_source.hpp"
#include "stats/hour_grid.hpp"
#include "stats/play_totals.hpp"
#include "stats/start_day.hpp"
#include "stats/utc_day.hpp"

namespace mavelin::stats {

namespace {

constexpr const char* kMetaTable = R"SQL(
CREATE TABLE IF NOT EXISTS summary_meta (
    name TEXT PRIMARY KEY,
    version INTEGER NOT NULL
);
)SQL";

constexpr const char* kHourTables = R"SQL(
CREATE TABLE IF NOT EXISTS session_hour_counts (
    play_weekday INTEGER,
    play_hour INTEGER,
    n INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_session_hour_counts ON session_hour_counts(play_weekday, play_hour);
)SQL";

constexpr const char* kSessionTables = R"SQL(
CREATE TABLE IF NOT EXISTS session_path_plays (
    path TEXT COLLATE NOCASE PRIMARY KEY NOT NULL,
    id INTEGER NOT NULL UNIQUE,
    n INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS session_day_plays (
    day NOT NULL,
    key INTEGER NOT NULL,
    n INTEGER NOT NULL,
    PRIMARY KEY (day, key)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS session_play_days (
    day TEXT PRIMARY KEY NOT NULL,
    n INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS session_totals (
    completed INTEGER NOT NULL,
    longest,
    longest_stale INTEGER NOT NULL
);
)SQL";

// NULL hour or weekday values are keys like any other, hence IS rather than = and an
// insert of the missing key before the count goes up.
#define MAVELIN_HOUR_KEY(row) "play_weekday IS " row ".play_weekday AND play_hour IS " row ".play_hour"
#define MAVELIN_HOUR_ADD(row)                                                                              \
    "INSERT INTO session_hour_counts (play_weekday, play_hour, n) SELECT " row ".play_weekday, " row       \
    ".play_hour, 0 WHERE NOT EXISTS (SELECT 1 FROM session_hour_counts WHERE " MAVELIN_HOUR_KEY(row) "); " \
    "UPDATE session_hour_counts SET n = n + 1 WHERE " MAVELIN_HOUR_KEY(row) "; "
#define MAVELIN_HOUR_REMOVE(row)                                                      \
    "UPDATE session_hour_counts SET n = n - 1 WHERE " MAVELIN_HOUR_KEY(row) "; "      \
    "DELETE FROM session_hour_counts WHERE " MAVELIN_HOUR_KEY(row) " AND n <= 0; "

// An ended play is one the windowed lists count: played_duration > 0, exactly the test
// of their plain statement.
#define MAVELIN_ENDED(row) row ".played_duration > 0 AND " row ".started_at IS NOT NULL"
// A play's day: the first ten characters of its start, as the number YYYYMMDD where they
// are a date's digits (the stored form), in a third of the text's bytes and the same order
// among themselves; any other value as substr gives it. The column has no affinity, so
// neither kind turns into the other.
#define MAVELIN_PLAY_DAY(row)                                                                         \
    "(CASE WHEN " MAVELIN_START_IS_DATED(row ".started_at") " THEN " MAVELIN_START_DAY_NUMBER(row ".started_at") \
    " ELSE substr(" row ".started_at, 1, 10) END)"
// A path's key is the id of its session_path_plays row, which lives while the path has
// ended plays; its day rows hold those plays per day, so the row goes only when they are
// gone. A new row takes the id after the largest (ids stay small and dense).
#define MAVELIN_KEY_OF(row) "(SELECT id FROM session_path_plays WHERE path = " row ".path)"
#define MAVELIN_PLAYS_ADD(row)                                                                          \
    "INSERT INTO session_path_plays (path, id, n) SELECT " row ".path, "                                \
    "COALESCE((SELECT MAX(id) FROM session_path_plays), 0) + 1, 1 WHERE " MAVELIN_ENDED(row)            \
    " ON CONFLICT (path) DO UPDATE SET n = n + 1; "                                                     \
    "INSERT INTO session_day_plays (day, key, n) SELECT " MAVELIN_PLAY_DAY(row) ", "                   \
    MAVELIN_KEY_OF(row) ", 1 WHERE " MAVELIN_ENDED(row) " ON CONFLICT (day, key) DO UPDATE SET n = n + 1; "
#define MAVELIN_PLAYS_REMOVE(row)                                                                        \
    "UPDATE session_day_plays SET n = n - 1 WHERE " MAVELIN_ENDED(row) " AND day = " MAVELIN_PLAY_DAY(row) \
    " AND key = " MAVELIN_KEY_OF(row) "; "                                                                  \
    "DELETE FROM session_day_plays WHERE day = " MAVELIN_PLAY_DAY(row) " AND key = " MAVELIN_KEY_OF(row)   \
    " AND n <= 0; "                                                                  \
    "UPDATE session_path_plays SET n = n - 1 WHERE " MAVELIN_ENDED(row) " AND path = " row ".path; "    \
    "DELETE FROM session_path_plays WHERE path = " row ".path AND n <= 0; "

// The sessions per UTC day (DATE() of the start, as the streaks read the days), a row
// while the day has any.
#define MAVELIN_DAY_ADD(row)                                                                               \
    "INSERT INTO session_play_days (day, n) SELECT DATE(" row ".started_at), 1 WHERE DATE(" row            \
    ".started_at) IS NOT NULL ON CONFLICT (day) DO UPDATE SET n = n + 1; "
#define MAVELIN_DAY_REMOVE(row)                                                                        \
    "UPDATE session_play_days SET n = n - 1 WHERE day = DATE(" row ".started_at); "                    \
    "DELETE FROM session_play_days WHERE day = DATE(" row ".started_at) AND n <= 0; "
// The completed plays (was_completed = 1, the report's test) and the longest play, the
// greatest played_duration as MAX() compares. A value above it raises it; the row holding
// it going (or its value falling) leaves it unknown, marked stale rather than recomputed per
// row, so that a bulk delete costs no pass per deleted row; the next build recomputes it,
// and until then the totals are counted over the sessions.
#define MAVELIN_COMPLETED(row, op) \
    "UPDATE session_totals SET completed = completed " op " 1 WHERE " row ".was_completed = 1; "
#define MAVELIN_LONGEST_ADD(row)                                                                          \
    "UPDATE session_totals SET longest = " row ".played_duration WHERE longest_stale = 0 AND " row         \
    ".played_duration IS NOT NULL AND (longest IS NULL OR " row ".played_duration > longest); "
#define MAVELIN_LONGEST_REMOVE(row, also)                                                               \
    "UPDATE session_totals SET longest_stale = 1, longest = NULL WHERE longest_stale = 0 AND " row       \
    ".played_duration = longest" also "; "

struct Trigger {
    const char* name;
    const char* sql;
};

// The hour counts are a kind of their own, the first thing the background build fills:
// four of the statistics panel's figures and the predictor read them.
constexpr Trigger kHourTriggers[] = {
    {"trg_summary_hours_insert",
     "CREATE TRIGGER IF NOT EXISTS trg_summary_hours_insert AFTER INSERT ON play_sessions BEGIN " MAVELIN_HOUR_ADD(
         "NEW") "END"},
    {"trg_summary_hours_delete",
     "CREATE TRIGGER IF NOT EXISTS trg_summary_hours_delete AFTER DELETE ON play_sessions BEGIN " MAVELIN_HOUR_REMOVE(
         "OLD") "END"},
    {"trg_summary_sessions_hour",
     "CREATE TRIGGER IF NOT EXISTS trg_summary_sessions_hour AFTER UPDATE OF play_weekday, play_hour ON play_sessions "
     "WHEN OLD.play_weekday IS NOT NEW.play_weekday OR OLD.play_hour IS NOT NEW.play_hour "
     "BEGIN " MAVELIN_HOUR_REMOVE("OLD") MAVELIN_HOUR_ADD("NEW") "END"},
};

constexpr Trigger kSessionTriggers[] = {
    {"trg_summary_sessions_insert",
     "CREATE TRIGGER IF NOT EXISTS trg_summary_sessions_insert AFTER INSERT ON play_sessions BEGIN " MAVELIN_PLAYS_ADD(
         "NEW") MAVELIN_DAY_ADD("NEW") MAVELIN_COMPLETED("NEW", "+") MAVELIN_LONGEST_ADD("NEW") "END"},
    {"trg_summary_sessions_delete",
     "CREATE TRIGGER IF NOT EXISTS trg_summary_sessions_delete AFTER DELETE ON play_sessions BEGIN " MAVELIN_PLAYS_REMOVE(
         "OLD") MAVELIN_DAY_REMOVE("OLD") MAVELIN_COMPLETED("OLD", "-") MAVELIN_LONGEST_REMOVE("OLD", "") "END"},
    {"trg_summary_sessions_plays",
     "CREATE TRIGGER IF NOT EXISTS trg_summary_sessions_plays AFTER UPDATE OF path, started_at, played_duration "
     "ON play_sessions WHEN OLD.path IS NOT NEW.path OR OLD.started_at IS NOT NEW.started_at "
     "OR (" MAVELIN_ENDED("OLD") ") IS NOT (" MAVELIN_ENDED("NEW") ") "
     "BEGIN " MAVELIN_PLAYS_REMOVE("OLD") MAVELIN_PLAYS_ADD("NEW") "END"},
    {"trg_summary_sessions_days",
     "CREATE TRIGGER IF NOT EXISTS trg_summary_sessions_days AFTER UPDATE OF started_at ON play_sessions "
     "WHEN DATE(OLD.started_at) IS NOT DATE(NEW.started_at) "
     "BEGIN " MAVELIN_DAY_REMOVE("OLD") MAVELIN_DAY_ADD("NEW") "END"},
    // The new value first: a play that grows past the longest (the longest itself, too)
    // leaves it known.
    {"trg_summary_sessions_totals",
     "CREATE TRIGGER IF NOT EXISTS trg_summary_sessions_totals AFTER UPDATE OF played_duration, was_completed "
     "ON play_sessions WHEN OLD.played_duration IS NOT NEW.played_duration "
     "OR OLD.was_completed IS NOT NEW.was_completed "
     "BEGIN " MAVELIN_COMPLETED("OLD", "-") MAVELIN_COMPLETED("NEW", "+") MAVELIN_LONGEST_ADD("NEW")
         MAVELIN_LONGEST_REMOVE("OLD", " AND OLD.played_duration IS NOT NEW.played_duration") "END"},
};

#undef MAVELIN_HOUR_KEY
#undef MAVELIN_HOUR_ADD
#undef MAVELIN_HOUR_REMOVE
#undef MAVELIN_KEY_OF
#undef MAVELIN_PLAYS_ADD
#undef MAVELIN_PLAYS_REMOVE
#undef MAVELIN_DAY_ADD
#undef MAVELIN_DAY_REMOVE
#undef MAVELIN_COMPLETED
#undef MAVELIN_LONGEST_ADD
#undef MAVELIN_LONGEST_REMOVE

constexpr const char* kSessionFill = R"SQL(
DELETE FROM session_day_plays;
DELETE FROM session_path_plays;
DELETE FROM session_play_days;
DELETE FROM session_totals;
)SQL";

// Keys are the row ids SQLite hands out, one above the largest; far beyond any library's
// count of paths means the table was written by other hands.
constexpr std::int64_t kMaxKey = std::int64_t{1} << 24;

// The first n characters of a text, as substr(t, 1, n) counts them (UTF-8 lead bytes).
std::string_view first_chars(std::string_view t, std::size_t n) noexcept {
    std::size_t chars = 0, i = 0;
    for (; i < t.size(); ++i) {
        if ((static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) continue;
        if (chars == n) break;
        ++chars;
    }
    return t.substr(0, i);
}

// A day text's number as MAVELIN_PLAY_DAY stores it, where it has one.
std::optional<std::int64_t> day_number(std::string_view day) noexcept {
    if (day.size() != 10 || day[4] != '-' || day[7] != '-') return std::nullopt;
    std::int64_t n = 0;
    for (std::size_t i = 0; i < day.size(); ++i) {
        if (i == 4 || i == 7) continue;
        if (day[i] < '0' || day[i] > '9') return std::nullopt;
        n = n * 10 + (day[i] - '0');
    }
    return n;
}

// An ended play as the windowed lists test it: played_duration > 0 (a text or blob is
// greater than any number) and a start.
bool ended_play(const Statement& rows, int duration, int start) {
    if (rows.is_null(start)) return false;
    switch (rows.type(duration)) {
        case sqlite::ColumnType::Null: return false;
        case sqlite::ColumnType::Integer:
        case sqlite::ColumnType::Real: return rows.f64(duration) > 0;
        default: return true;
    }
}

// was_completed = 1: an INTEGER column holds 1 as an integer whatever form it was given in.
bool completed_play(const Statement& rows, int col) {
    switch (rows.type(col)) {
        case sqlite::ColumnType::Integer: return rows.i64(col) == 1;
        case sqlite::ColumnType::Real: return rows.f64(col) == 1.0;
        default: return false;
    }
}

// A summary table written whole, in key order, packed as an index build packs its pages:
// rows inserted one by one leave the pages of a key-ordered table about an eighth empty (a
// split keeps room for rows that never come), a few megabytes on a long history. The rows
// go to a scratch copy in memory first, which SQLite then copies into the empty table
// page by page. The table's own statement makes the copy, so it matches it column for column.
// The rows come from memory in one statement: a statement per row cost more than the
// rows' own insertion.
class PackedFill {
public:
    PackedFill(Connection& conn, std::string table, std::vector<std::string> columns)
        : conn_(conn), table_(std::move(table)), columns_(std::move(columns)) {
        auto st = conn.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1");
        st.bind(1, table_);
        if (!st.step() || st.type(0) != sqlite::ColumnType::Text) throw sqlite::Error("no table " + table_);
        std::string sql = st.text(0);
        const std::string head = "CREATE TABLE " + table_;
        if (!sql.starts_with(head)) throw sqlite::Error("unexpected statement of " + table_);
        conn_.exec("DROP TABLE IF EXISTS temp." + scratch());
        conn_.exec("CREATE TEMP TABLE " + scratch() + sql.substr(head.size()));
        sqlite::define_row_source(conn_, source_name().c_str(), columns_);
    }
    PackedFill(const PackedFill&) = delete;
    PackedFill& operator=(const PackedFill&) = delete;
    ~PackedFill() {
        try {
            conn_.exec("DROP TABLE IF EXISTS temp." + scratch());
        } catch (const std::exception&) {
        }
    }

    // The rows in the table's key order, each column as named at construction.
    void write(const sqlite::RowSource& rows) {
        std::string list;
        for (const auto& c : columns_) list += (list.empty() ? "" : ", ") + c;
        auto st = conn_.prepare("INSERT INTO temp." + scratch() + " (" + list + ") SELECT " + list + " FROM " +
                                source_name() + "(?1) ORDER BY rowid");
        sqlite::bind_rows(st, 1, rows);
        st.run();
    }
    // The table must be empty here (its fill cleared it).
    void finish() { conn_.exec("INSERT INTO main." + table_ + " SELECT * FROM temp." + scratch()); }

private:
    std::string scratch() const { return table_ + "_fill"; }
    std::string source_name() const { return table_ + "_rows"; }
    Connection& conn_;
    std::string table_;
    std::vector<std::string> columns_;
};

// The hour counts from one pass over the sessions (HourGrid): the integer and NULL values,
// which are all an INTEGER column holds but for texts and fractions; those, distinct from
// every integer to GROUP BY as well, are grouped by SQL when there are any. Triggers of
// the earlier shape, in which the session summaries' own kept the hour counts too, go
// first: beside this kind's they would count every later play twice.
void fill_hour_counts(Connection& conn) {
    for (const char* name : {"trg_summary_sessions_insert", "trg_summary_sessions_delete"}) {
        auto st = conn.prepare(
            "SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = ?1 AND sql LIKE '%session_hour_counts%'");
        st.bind(1, name);
        if (st.step()) conn.exec(std::string("DROP TRIGGER ") + name);
    }

    HourGrid hours;
    bool odd_hours = false;
    auto rows = conn.prepare("SELECT play_weekday, play_hour FROM play_sessions");
    while (rows.step())
        if (!hours.add(rows, 0, 1)) odd_hours = true;
    rows.reset();
    auto insert_hours = conn.prepare("INSERT INTO session_hour_counts (play_weekday, play_hour, n) VALUES (?1, ?2, ?3)");
    hours.for_each([&](HourGrid::Value w, HourGrid::Value h, std::int64_t n) {
        insert_hours.reset();
        insert_hours.bind(1, w).bind(2, h).bind(3, n);
        insert_hours.run();
    });
    if (odd_hours)
        conn.exec(
            "INSERT INTO session_hour_counts (play_weekday, play_hour, n) SELECT play_weekday, play_hour, COUNT(*) "
            "FROM play_sessions WHERE typeof(play_weekday) NOT IN ('integer', 'null') "
            "OR typeof(play_hour) NOT IN ('integer', 'null') GROUP BY play_weekday, play_hour");
}

// What the triggers keep, from one pass over the sessions in row-id order (no index read,
// no sorted record per session as the grouped statements write, and each summary from
// the same rows): grouped in memory, then written in each table's own key order.
//   path keys: the ended plays per path ignoring ASCII case (as NOCASE folds), numbered in
//     that order; a group is named by the spelling of its first play in row-id order, the
//     one the insert trigger would have kept had the plays come in that order.
//   plays per day and key: a rank per distinct day text and the key per play, sorted and
//     counted as pairs of numbers.
//   play days: DATE() of every start, through UtcDay (the stored form is its own day).
//   totals: the completed plays and the greatest duration.
// A path or start that is not a text (written by other hands) is left to SQL, which
// compares and cuts it as the triggers do.
void fill_session_summaries(Connection& conn) {
    bool odd_plays = false;
    FoldedCounts groups;
    std::map<std::string, std::uint32_t, std::less<>> text_days;  // a day's text to its first-seen number
    std::vector<std::pair<std::uint32_t, std::uint32_t>> plays;    // (day, group), one per ended play
    DayCounts utc_days;
    std::int64_t completed = 0;
    LongestPlay longest;
    UtcDay utc_day(conn);

    auto rows = conn.prepare("SELECT path, started_at, played_duration, was_completed FROM play_sessions");
    // Rows in row-id order mostly repeat the day of the row before.
    std::string last_text_day;
    std::uint32_t last_text_day_number = 0;
    while (rows.step()) {
        if (const auto day = utc_day.of(rows, 1)) utc_days.add(*day);
        if (completed_play(rows, 3)) ++completed;
        longest.add(rows, 2);
        if (!ended_play(rows, 2, 1)) continue;
        if (rows.type(0) != sqlite::ColumnType::Text) {
            odd_plays = true;
            continue;
        }
        const auto group = static_cast<std::uint32_t>(groups.add(rows.text_view(0), 1));
        if (rows.type(1) != sqlite::ColumnType::Text) {
            odd_plays = true;
            continue;
        }
        const auto text_day = first_chars(rows.text_view(1), 10);
        if (plays.empty() || text_day != last_text_day) {
            last_text_day.assign(text_day);
            last_text_day_number =
                text_days.try_emplace(last_text_day, static_cast<std::uint32_t>(text_days.size())).first->second;
        }
        plays.emplace_back(last_text_day_number, group);
    }
    rows.reset();

    // The keys in the case-blind order (the folded texts' byte order is NOCASE's).
    std::vector<std::uint32_t> by_text(groups.size());
    for (std::uint32_t i = 0; i < by_text.size(); ++i) by_text[i] = i;
    std::sort(by_text.begin(), by_text.end(),
              [&](std::uint32_t a, std::uint32_t b) { return groups.folded(a) < groups.folded(b); });
    std::vector<std::uint32_t> key_of(groups.size());
    for (std::uint32_t r = 0; r < by_text.size(); ++r) key_of[by_text[r]] = r + 1;
    PackedFill packed_keys(conn, "session_path_plays", {"path", "id", "n"});
    packed_keys.write(sqlite::RowsOf(by_text.size(), [&](std::size_t r, int col, sqlite::ColumnResult& out) {
        switch (col) {
            case 0: out.text(groups.first_text(by_text[r])); break;
            case 1: out.integer(static_cast<std::int64_t>(r + 1)); break;
            default: out.integer(groups.count(by_text[r]));
        }
    }));

    // The days' numbers become their ranks in the table's key order, so that the pairs sort
    // as its key does: the days stored as numbers first, whose order is their texts' (the
    // map's byte order, which is SQLite's BINARY), then the other texts in that order.
    std::vector<std::uint32_t> rank(text_days.size());
    std::vector<const std::string*> text_of(text_days.size());
    std::vector<std::optional<std::int64_t>> number_of(text_days.size());
    std::uint32_t r = 0;
    for (const bool numbers : {true, false})
        for (const auto& [text, first_seen] : text_days) {
            const auto number = day_number(text);
            if (number.has_value() != numbers) continue;
            rank[first_seen] = r;
            number_of[r] = number;
            text_of[r++] = &text;
        }
    for (auto& play : plays) play = {rank[play.first], key_of[play.second]};
    std::sort(plays.begin(), plays.end());
    packed_keys.finish();
    // Each run of equal pairs is a row: its first play's place and the run's length.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    for (std::size_t i = 0; i < plays.size();) {
        std::size_t j = i + 1;
        while (j < plays.size() && plays[j] == plays[i]) ++j;
        runs.emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j - i));
        i = j;
    }
    PackedFill packed_days(conn, "session_day_plays", {"day", "key", "n"});
    packed_days.write(sqlite::RowsOf(runs.size(), [&](std::size_t r, int col, sqlite::ColumnResult& out) {
        const auto& play = plays[runs[r].first];
        switch (col) {
            case 0:
                if (number_of[play.first])
                    out.integer(*number_of[play.first]);
                else
                    out.text(*text_of[play.first]);
                break;
            case 1: out.integer(play.second); break;
            default: out.integer(runs[r].second);
        }
    }));
    packed_days.finish();
    if (odd_plays) {
        // Keys after the texts' (a blob sorts after every text), then the plays per day of
        // whatever a text's day was not counted for above.
        auto odd_keys = conn.prepare(
            "INSERT INTO session_path_plays (path, id, n) SELECT path, ?1 + row_number() OVER (ORDER BY path), n "
            "FROM (SELECT path, COUNT(*) AS n FROM play_sessions WHERE typeof(path) != 'text' "
            "AND played_duration > 0 AND started_at IS NOT NULL GROUP BY path)");
        odd_keys.bind(1, static_cast<std::int64_t>(groups.size()));
        odd_keys.run();
        conn.exec(
            "INSERT INTO session_day_plays (day, key, n) SELECT " MAVELIN_PLAY_DAY("s") ", k.id, COUNT(*) "
            "FROM play_sessions s JOIN session_path_plays k ON k.path = s.path WHERE s.played_duration > 0 "
            "AND s.started_at IS NOT NULL AND (typeof(s.path) != 'text' OR typeof(s.started_at) != 'text') "
            "GROUP BY 1, 2 ON CONFLICT (day, key) DO UPDATE SET n = n + excluded.n");
    }

    auto insert_day = conn.prepare("INSERT INTO session_play_days (day, n) VALUES (?1, ?2)");
    for (const auto& [day, n] : utc_days.counts()) {
        insert_day.reset();
        insert_day.bind(1, day).bind(2, n);
        insert_day.run();
    }
    auto totals = conn.prepare("INSERT INTO session_totals (completed, longest, longest_stale) VALUES (?1, ?2, 0)");
    totals.bind(1, completed);
    longest.bind(totals, 2);
    totals.run();
}

#undef MAVELIN_PLAY_DAY

// The artist and album rankings: one row per named artist and per named album with the
// ranking's own aggregates, recomputed for the group a track row leaves and the one it
// joins (over the covering indexes, in the order the ranking's statement reads them).
constexpr const char* kTrackTables = R"SQL(
CREATE TABLE IF NOT EXISTS artist_totals (
    artist PRIMARY KEY,
    track_count,
    total_plays,
    total_play_time,
    avg_completion_rate,
    first_played,
    last_played
);
CREATE INDEX IF NOT EXISTS idx_artist_totals_plays ON artist_totals(total_plays DESC);
CREATE TABLE IF NOT EXISTS album_totals (
    album NOT NULL,
    album_artist,
    artist,
    track_count,
    total_plays,
    total_play_time,
    first_played,
    last_played
);
CREATE INDEX IF NOT EXISTS idx_album_totals_key ON album_totals(album, album_artist);
CREATE INDEX IF NOT EXISTS idx_album_totals_plays ON album_totals(total_plays DESC);
)SQL";

#define MAVELIN_ARTIST_AGGREGATES                                                                  \
    "SELECT artist, COUNT(path), SUM(play_count), SUM(total_play_time), "                          \
    "AVG(CAST(complete_count AS REAL) / MAX(play_count, 1)), MIN(first_played), MAX(last_played) " \
    "FROM track_stats WHERE artist IS NOT NULL AND artist != ''"
#define MAVELIN_ARTIST_COLUMNS \
    "artist_totals (artist, track_count, total_plays, total_play_time, avg_completion_rate, first_played, last_played)"
#define MAVELIN_ALBUM_COLUMNS                                                                          \
    "album_totals (album, album_artist, artist, track_count, total_plays, total_play_time, first_played, " \
    "last_played)"
// `also` narrows both statements further (the second group of an update, when it differs).
#define MAVELIN_ARTIST_REDO(v, also)                                                                        \
    "DELETE FROM artist_totals WHERE artist = " v also "; INSERT INTO " MAVELIN_ARTIST_COLUMNS " "          \
    MAVELIN_ARTIST_AGGREGATES " AND artist = " v also " GROUP BY artist; "
// A row's album artist decides which group of its album the album's other untagged rows
// count under, so every group of the album is computed again.
#define MAVELIN_ALBUM_REDO(v, also)                                                              \
    "DELETE FROM album_totals WHERE album = " v also "; INSERT INTO " MAVELIN_ALBUM_COLUMNS " "    \
    MAVELIN_ALBUM_GROUPS(" AND album = " v also) "; "

constexpr Trigger kTrackTriggers[] = {
    {"trg_totals_tracks_insert",
     "CREATE TRIGGER IF NOT EXISTS trg_totals_tracks_insert AFTER INSERT ON track_stats BEGIN " MAVELIN_ARTIST_REDO(
         "NEW.artist", "") MAVELIN_ALBUM_REDO("NEW.album", "") "END"},
    {"trg_totals_tracks_delete",
     "CREATE TRIGGER IF NOT EXISTS trg_totals_tracks_delete AFTER DELETE ON track_stats BEGIN " MAVELIN_ARTIST_REDO(
         "OLD.artist", "") MAVELIN_ALBUM_REDO("OLD.album", "") "END"},
    {"trg_totals_tracks_artist",
     "CREATE TRIGGER IF NOT EXISTS trg_totals_tracks_artist AFTER UPDATE OF artist, path, play_count, "
     "total_play_time, complete_count, first_played, last_played ON track_stats "
     "WHEN OLD.artist IS NOT NEW.artist OR OLD.path IS NOT NEW.path OR OLD.play_count IS NOT NEW.play_count "
     "OR OLD.total_play_time IS NOT NEW.total_play_time OR OLD.complete_count IS NOT NEW.complete_count "
     "OR OLD.first_played IS NOT NEW.first_played OR OLD.last_played IS NOT NEW.last_played "
     "BEGIN " MAVELIN_ARTIST_REDO("OLD.artist", "") MAVELIN_ARTIST_REDO(
         "NEW.artist", " AND NEW.artist IS NOT OLD.artist") "END"},
    {"trg_totals_tracks_album",
     "CREATE TRIGGER IF NOT EXISTS trg_totals_tracks_album AFTER UPDATE OF album, album_artist, artist, path, "
     "play_count, total_play_time, first_played, last_played ON track_stats "
     "WHEN OLD.album IS NOT NEW.album OR OLD.album_artist IS NOT NEW.album_artist OR OLD.artist IS NOT NEW.artist "
     "OR OLD.path IS NOT NEW.path OR OLD.play_count IS NOT NEW.play_count "
     "OR OLD.total_play_time IS NOT NEW.total_play_time "
     "OR OLD.first_played IS NOT NEW.first_played OR OLD.last_played IS NOT NEW.last_played "
     "BEGIN " MAVELIN_ALBUM_REDO("OLD.album", "") MAVELIN_ALBUM_REDO("NEW.album", " AND NEW.album IS NOT OLD.album") "END"},
};

constexpr const char* kTrackFill = "DELETE FROM artist_totals; DELETE FROM album_totals; "
                                   "INSERT INTO " MAVELIN_ARTIST_COLUMNS " " MAVELIN_ARTIST_AGGREGATES
                                   " GROUP BY artist; "
                                   "INSERT INTO " MAVELIN_ALBUM_COLUMNS " " MAVELIN_ALBUM_GROUPS("") ";";

#undef MAVELIN_ARTIST_AGGREGATES
#undef MAVELIN_ARTIST_COLUMNS
#undef MAVELIN_ALBUM_COLUMNS
#undef MAVELIN_ARTIST_REDO
#undef MAVELIN_ALBUM_REDO

// The recent artist ranking: ended plays per artist spelling (the text as stored; the
// ranking folds the spellings itself) per month, per year and in all, a play counted once
// for each named track row whose path equals its own ignoring letter case, as the
// ranking joins them. A spelling's id is the rowid of its row, which stays while the file
// does, so that the bucket rows never need renumbering.
constexpr const char* kArtistTables = R"SQL(
CREATE TABLE IF NOT EXISTS recent_artist_names (
    id INTEGER PRIMARY KEY,
    artist TEXT NOT NULL UNIQUE,
    n INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS artist_month_plays (
    month TEXT NOT NULL,
    artist INTEGER NOT NULL,
    n INTEGER NOT NULL,
    PRIMARY KEY (month, artist)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS artist_year_plays (
    year TEXT NOT NULL,
    artist INTEGER NOT NULL,
    n INTEGER NOT NULL,
    PRIMARY KEY (year, artist)
) WITHOUT ROWID;
)SQL";

#define MAVELIN_NAMED(v) v " IS NOT NULL AND TRIM(" v ") != ''"
// The spellings of the track rows a play of `path` counts for, each with its number of rows.
#define MAVELIN_SPELLINGS_OF(path)                                                                 \
    "(SELECT a.id AS id, COUNT(*) AS w FROM track_stats t JOIN recent_artist_names a ON a.artist = " \
    "t.artist WHERE t.path = " path " COLLATE NOCASE AND " MAVELIN_NAMED("t.artist") " GROUP BY a.id)"
// One play in or out of a table of buckets (`col`: the first `len` characters of the start).
#define MAVELIN_BUCKET_PLAY_ADD(row, table, col, len)                                                    \
    "INSERT INTO " table " (" col ", artist, n) SELECT substr(" row ".started_at, 1, " len "), c.id, c.w " \
    "FROM " MAVELIN_SPELLINGS_OF(row ".path") " c WHERE " MAVELIN_ENDED(row)                               \
    " ON CONFLICT (" col ", artist) DO UPDATE SET n = n + excluded.n; "
#define MAVELIN_BUCKET_PLAY_REMOVE(row, table, col, len)                                                  \
    "UPDATE " table " SET n = n - c.w FROM " MAVELIN_SPELLINGS_OF(row ".path") " c WHERE "               \
    MAVELIN_ENDED(row) " AND " col " = substr(" row ".started_at, 1, " len ") AND artist = c.id; "       \
    "DELETE FROM " table " WHERE " col " = substr(" row ".started_at, 1, " len ") AND n <= 0 AND artist IN " \
    "(SELECT id FROM " MAVELIN_SPELLINGS_OF(row ".path") "); "
#define MAVELIN_ARTIST_PLAY_ADD(row)                                                                          \
    "INSERT INTO recent_artist_names (artist, n) SELECT artist, 0 FROM track_stats WHERE path = " row         \
    ".path COLLATE NOCASE AND " MAVELIN_NAMED("artist") " AND " MAVELIN_ENDED(row)                          \
    " ON CONFLICT (artist) DO NOTHING; "                                                                     \
    "UPDATE recent_artist_names SET n = n + c.w FROM " MAVELIN_SPELLINGS_OF(row ".path") " c "               \
    "WHERE recent_artist_names.id = c.id AND " MAVELIN_ENDED(row) "; "                                        \
    MAVELIN_BUCKET_PLAY_ADD(row, "artist_month_plays", "month", "7")                                           \
    MAVELIN_BUCKET_PLAY_ADD(row, "artist_year_plays", "year", "4")
#define MAVELIN_ARTIST_PLAY_REMOVE(row)                                                                      \
    "UPDATE recent_artist_names SET n = n - c.w FROM " MAVELIN_SPELLINGS_OF(row ".path") " c "              \
    "WHERE recent_artist_names.id = c.id AND " MAVELIN_ENDED(row) "; "                                       \
    MAVELIN_BUCKET_PLAY_REMOVE(row, "artist_month_plays", "month", "7")                                       \
    MAVELIN_BUCKET_PLAY_REMOVE(row, "artist_year_plays", "year", "4")

// The ended plays per day of the sessions a track row at `path` counts: those of the path
// itself through the index of the paths, and only when the key's total says there are
// more (a case variant of the path), the variants, which no index finds. The test stands
// in a one-row table of its own, joined first (LIMIT keeps it from being merged into the
// scan's own test, which SQLite would then make per session).
#define MAVELIN_SESSION_ENDED "played_duration > 0 AND started_at IS NOT NULL"
#define MAVELIN_DAYS_OF(p)                                                                                   \
    "(SELECT day, SUM(w) AS w FROM (SELECT substr(started_at, 1, 10) AS day, COUNT(*) AS w FROM play_sessions " \
    "WHERE path = " p " AND " MAVELIN_SESSION_ENDED " GROUP BY 1 UNION ALL SELECT substr(s.started_at, 1, 10), " \
    "COUNT(*) FROM (SELECT 1 WHERE (SELECT n FROM session_path_plays WHERE path = " p ") > (SELECT COUNT(*) "   \
    "FROM play_sessions WHERE path = " p " AND " MAVELIN_SESSION_ENDED ") LIMIT 1) CROSS JOIN play_sessions s " \
    "WHERE s.path = " p " COLLATE NOCASE AND s.path != " p " AND s.played_duration > 0 AND s.started_at IS NOT " \
    "NULL GROUP BY 1) GROUP BY day)"
// The same, per bucket of `len` characters (a prefix of the day's).
#define MAVELIN_BUCKETS_OF(p, len) \
    "(SELECT substr(day, 1, " len ") AS b, SUM(w) AS w FROM " MAVELIN_DAYS_OF(p) " GROUP BY 1)"
#define MAVELIN_SPELLING_ID(v) "(SELECT id FROM recent_artist_names WHERE artist = " v ")"
#define MAVELIN_BUCKET_ROW_ADD(row, table, col, len)                                                          \
    "INSERT INTO " table " (" col ", artist, n) SELECT d.b, " MAVELIN_SPELLING_ID(row ".artist") ", d.w FROM " \
    MAVELIN_BUCKETS_OF(row ".path", len) " d WHERE " MAVELIN_NAMED(row ".artist")                              \
    " ON CONFLICT (" col ", artist) DO UPDATE SET n = n + excluded.n; "
#define MAVELIN_BUCKET_ROW_REMOVE(row, table, col, len)                                                        \
    "UPDATE " table " SET n = n - d.w FROM " MAVELIN_BUCKETS_OF(row ".path", len) " d WHERE "                 \
    MAVELIN_NAMED(row ".artist") " AND " table "." col " = d.b AND " table ".artist = "                       \
    MAVELIN_SPELLING_ID(row ".artist") "; "                                                                    \
    "DELETE FROM " table " WHERE artist = " MAVELIN_SPELLING_ID(row ".artist") " AND n <= 0 AND " col " IN "  \
    "(SELECT b FROM " MAVELIN_BUCKETS_OF(row ".path", len) "); "
#define MAVELIN_ARTIST_ROW_ADD(row)                                                                           \
    "INSERT INTO recent_artist_names (artist, n) SELECT " row ".artist, 0 WHERE " MAVELIN_NAMED(row ".artist")  \
    " ON CONFLICT (artist) DO NOTHING; "                                                                      \
    MAVELIN_BUCKET_ROW_ADD(row, "artist_month_plays", "month", "7")                                            \
    MAVELIN_BUCKET_ROW_ADD(row, "artist_year_plays", "year", "4")                                              \
    "UPDATE recent_artist_names SET n = n + (SELECT COALESCE(SUM(w), 0) FROM " MAVELIN_DAYS_OF(row ".path")   \
    ") WHERE artist = " row ".artist AND " MAVELIN_NAMED(row ".artist") "; "
#define MAVELIN_ARTIST_ROW_REMOVE(row)                                                                         \
    MAVELIN_BUCKET_ROW_REMOVE(row, "artist_month_plays", "month", "7")                                          \
    MAVELIN_BUCKET_ROW_REMOVE(row, "artist_year_plays", "year", "4")                                            \
    "UPDATE recent_artist_names SET n = n - (SELECT COALESCE(SUM(w), 0) FROM " MAVELIN_DAYS_OF(row ".path")    \
    ") WHERE artist = " row ".artist AND " MAVELIN_NAMED(row ".artist") "; "

// The play side in a trigger per row image, each only when that image is an ended play:
// the start of a play (not yet ended) and its end run no more than they must.
#define MAVELIN_PLAY_MOVED                                                                        \
    "(OLD.path IS NOT NEW.path OR OLD.started_at IS NOT NEW.started_at OR (" MAVELIN_ENDED("OLD") \
    ") IS NOT (" MAVELIN_ENDED("NEW") "))"
constexpr Trigger kArtistTriggers[] = {
    {"trg_artist_plays_insert",
     "CREATE TRIGGER IF NOT EXISTS trg_artist_plays_insert AFTER INSERT ON play_sessions WHEN " MAVELIN_ENDED("NEW")
     " BEGIN " MAVELIN_ARTIST_PLAY_ADD("NEW") "END"},
    {"trg_artist_plays_delete",
     "CREATE TRIGGER IF NOT EXISTS trg_artist_plays_delete AFTER DELETE ON play_sessions WHEN " MAVELIN_ENDED("OLD")
     " BEGIN " MAVELIN_ARTIST_PLAY_REMOVE("OLD") "END"},
    {"trg_artist_plays_update_old",
     "CREATE TRIGGER IF NOT EXISTS trg_artist_plays_update_old AFTER UPDATE OF path, started_at, played_duration "
     "ON play_sessions WHEN " MAVELIN_PLAY_MOVED " AND " MAVELIN_ENDED("OLD")
     " BEGIN " MAVELIN_ARTIST_PLAY_REMOVE("OLD") "END"},
    {"trg_artist_plays_update_new",
     "CREATE TRIGGER IF NOT EXISTS trg_artist_plays_update_new AFTER UPDATE OF path, started_at, played_duration "
     "ON play_sessions WHEN " MAVELIN_PLAY_MOVED " AND " MAVELIN_ENDED("NEW")
     " BEGIN " MAVELIN_ARTIST_PLAY_ADD("NEW") "END"},
    {"trg_artist_rows_insert",
     "CREATE TRIGGER IF NOT EXISTS trg_artist_rows_insert AFTER INSERT ON track_stats BEGIN "
     MAVELIN_ARTIST_ROW_ADD("NEW") "END"},
    {"trg_artist_rows_delete",
     "CREATE TRIGGER IF NOT EXISTS trg_artist_rows_delete AFTER DELETE ON track_stats BEGIN "
     MAVELIN_ARTIST_ROW_REMOVE("OLD") "END"},
    {"trg_artist_rows_update",
     "CREATE TRIGGER IF NOT EXISTS trg_artist_rows_update AFTER UPDATE OF path, artist ON track_stats "
     "WHEN OLD.path IS NOT NEW.path OR OLD.artist IS NOT NEW.artist "
     "BEGIN " MAVELIN_ARTIST_ROW_REMOVE("OLD") MAVELIN_ARTIST_ROW_ADD("NEW") "END"},
};

// The fill clears the tables and names every spelling of a named track row; the rest,
// from the kept plays per day and key (each key's day rows go to the spellings of the
// track rows equal to its path ignoring case), is fill_artist_plays. The statements below
// do the same for a file whose texts are not all texts (a blob sorts and compares as SQL
// says). A day kept as the number YYYYMMDD stands for a date's text, whose month is
// "YYYY-MM"; any other day is the start's own first ten characters.
constexpr const char* kArtistFill =
    "DELETE FROM artist_month_plays; DELETE FROM artist_year_plays; "
    "DELETE FROM recent_artist_names; "
    "INSERT INTO recent_artist_names (artist, n) SELECT artist, 0 FROM track_stats WHERE " MAVELIN_NAMED("artist")
    " GROUP BY artist;";
constexpr const char* kArtistFillInSql =
    "DELETE FROM artist_month_plays; DELETE FROM artist_year_plays; "
    "INSERT INTO artist_month_plays (month, artist, n) SELECT CASE WHEN typeof(d.day) = 'integer' THEN "
    "printf('%04d-%02d', d.day / 10000, d.day / 100 % 100) ELSE substr(d.day, 1, 7) END, a.id, SUM(d.n) "
    "FROM session_day_plays d JOIN session_path_plays k ON k.id = d.key "
    "JOIN track_stats t ON t.path = k.path COLLATE NOCASE "
    "JOIN recent_artist_names a ON a.artist = t.artist WHERE " MAVELIN_NAMED("t.artist") " GROUP BY 1, 2; "
    "INSERT INTO artist_year_plays (year, artist, n) SELECT substr(month, 1, 4), artist, SUM(n) "
    "FROM artist_month_plays GROUP BY 1, 2;";

// Counts per spelling (an index into the spellings' ids) per bucket text. The day rows come
// in the key order of their table, so that one bucket takes run after run of rows: it is
// counted in a dense array, and only the spellings it touched are kept per bucket when
// another begins (the text days, after all the numbers, may reopen one).
class BucketRows {
public:
    explicit BucketRows(std::size_t spellings) : dense_(spellings, 0), seen_(spellings, 0) {}
    void add(std::string_view bucket, std::uint32_t spelling, std::int64_t n) {
        if (!open_ || bucket != open_text_) {
            close_bucket();
            open_text_.assign(bucket);
            open_ = true;
        }
        if (!seen_[spelling]) {
            seen_[spelling] = 1;
            touched_.push_back(spelling);
        }
        dense_[spelling] += n;
    }
    // Every bucket in text order, each with its spellings' counts.
    const std::map<std::string, std::map<std::uint32_t, std::int64_t>, std::less<>>& buckets() {
        close_bucket();
        return buckets_;
    }

private:
    void close_bucket() {
        if (!open_) return;
        auto& rows = buckets_[open_text_];
        for (const auto s : touched_) {
            rows[s] += dense_[s];
            dense_[s] = 0;
            seen_[s] = 0;
        }
        touched_.clear();
        open_ = false;
    }
    std::vector<std::int64_t> dense_;
    std::vector<char> seen_;
    std::vector<std::uint32_t> touched_;
    std::string open_text_;
    bool open_ = false;
    std::map<std::string, std::map<std::uint32_t, std::int64_t>, std::less<>> buckets_;
};

// A bucket table written whole, in its key order: (text, spelling id, n).
void write_buckets(Connection& conn, const char* table, const char* column,
                   const std::vector<std::tuple<const std::string*, std::int64_t, std::int64_t>>& rows) {
    PackedFill packed(conn, table, {column, "artist", "n"});
    packed.write(sqlite::RowsOf(rows.size(), [&](std::size_t r, int col, sqlite::ColumnResult& out) {
        switch (col) {
            case 0: out.text(*std::get<0>(rows[r])); break;
            case 1: out.integer(std::get<1>(rows[r])); break;
            default: out.integer(std::get<2>(rows[r]));
        }
    }));
    packed.finish();
}

// What kArtistFillInSql writes, from one ordered pass over the keys beside the track rows
// (the spellings of each key) and one over the day rows, with no join or sort per row;
// the years from the months.
void fill_artist_plays(Connection& conn) {
    std::map<std::string, std::uint32_t, std::less<>> spelling_of;  // text to index into ids
    std::vector<std::int64_t> ids;
    auto names = conn.prepare("SELECT id, artist FROM recent_artist_names ORDER BY id");
    while (names.step()) {
        if (names.type(1) != sqlite::ColumnType::Text) return conn.exec(kArtistFillInSql);
        spelling_of.emplace(names.text(1), static_cast<std::uint32_t>(ids.size()));
        ids.push_back(names.i64(0));
    }
    // Each key's spellings, once per track row: the keys and the rows both in NOCASE order.
    std::vector<std::pair<std::int64_t, std::uint32_t>> spellings;  // (key, spelling)
    auto keys = keys_in_path_order(conn);
    auto rows = conn.prepare("SELECT path, artist FROM track_stats ORDER BY path COLLATE NOCASE");
    bool more = keys.step();
    while (rows.step()) {
        if (rows.type(0) != sqlite::ColumnType::Text) return conn.exec(kArtistFillInSql);
        if (rows.is_null(1)) continue;
        if (rows.type(1) != sqlite::ColumnType::Text) return conn.exec(kArtistFillInSql);
        const auto path = rows.text_view(0);
        int order = 0;
        while (more) {
            if (keys.type(1) != sqlite::ColumnType::Text || keys.type(0) != sqlite::ColumnType::Integer)
                return conn.exec(kArtistFillInSql);
            order = compare_ignoring_ascii_case(keys.text_view(1), path);
            if (order >= 0) break;
            more = keys.step();
        }
        if (!more || order != 0) continue;
        const auto artist = rows.text_view(1);
        if (artist.find_first_not_of(' ') == std::string_view::npos) continue;
        if (const auto it = spelling_of.find(artist); it != spelling_of.end())
            spellings.emplace_back(keys.i64(0), it->second);
    }
    keys.reset();
    rows.reset();
    std::sort(spellings.begin(), spellings.end());
    // The spellings of key k are spellings[first[k] .. first[k + 1]).
    const std::int64_t keys_end = spellings.empty() ? 0 : spellings.back().first + 1;
    if (keys_end > kMaxKey || (!spellings.empty() && spellings.front().first < 0))
        return conn.exec(kArtistFillInSql);
    std::vector<std::uint32_t> first(static_cast<std::size_t>(keys_end) + 1, 0);
    for (const auto& [key, s] : spellings) ++first[static_cast<std::size_t>(key) + 1];
    for (std::size_t k = 1; k < first.size(); ++k) first[k] += first[k - 1];

    BucketRows months(ids.size());
    std::int64_t month_number = -1;  // the last numbered day's month, and its text
    std::string month_text;
    auto plays = conn.prepare("SELECT day, key, n FROM session_day_plays");
    while (plays.step()) {
        if (plays.type(1) != sqlite::ColumnType::Integer) {
            plays.reset();
            return conn.exec(kArtistFillInSql);
        }
        const auto key = plays.i64(1);
        if (key < 0 || key >= keys_end || first[key] == first[key + 1]) continue;
        std::string_view month;
        switch (plays.type(0)) {
            case sqlite::ColumnType::Integer: {
                const auto day = plays.i64(0);
                if (day / 100 != month_number) {
                    month_number = day / 100;
                    month_text = fmt::format("{:04}-{:02}", day / 10000, day / 100 % 100);
                }
                month = month_text;
                break;
            }
            case sqlite::ColumnType::Text: month = first_chars(plays.text_view(0), 7); break;
            default: plays.reset(); return conn.exec(kArtistFillInSql);
        }
        const auto n = plays.i64(2);
        for (auto i = first[key]; i < first[key + 1]; ++i) months.add(month, spellings[i].second, n);
    }
    plays.reset();

    // The buckets in text order, each one's spellings in the order of their ids (the
    // indices follow the ids): the tables' key order.
    std::vector<std::tuple<const std::string*, std::int64_t, std::int64_t>> out;
    BucketRows years(ids.size());
    for (const auto& [text, counts] : months.buckets()) {
        const auto year = first_chars(text, 4);
        for (const auto& [s, n] : counts) {
            out.emplace_back(&text, ids[s], n);
            years.add(year, s, n);
        }
    }
    write_buckets(conn, "artist_month_plays", "month", out);
    out.clear();
    for (const auto& [text, counts] : years.buckets())
        for (const auto& [s, n] : counts) out.emplace_back(&text, ids[s], n);
    write_buckets(conn, "artist_year_plays", "year", out);
}

// The totals from the years, after either fill.
void fill_artist_summaries(Connection& conn) {
    fill_artist_plays(conn);
    conn.exec("UPDATE recent_artist_names SET n = m.n FROM (SELECT artist, SUM(n) AS n FROM artist_year_plays "
              "GROUP BY artist) m WHERE recent_artist_names.id = m.artist");
}

#undef MAVELIN_NAMED
#undef MAVELIN_ENDED
#undef MAVELIN_SPELLINGS_OF
#undef MAVELIN_ARTIST_PLAY_ADD
#undef MAVELIN_ARTIST_PLAY_REMOVE
#undef MAVELIN_BUCKET_PLAY_ADD
#undef MAVELIN_BUCKET_PLAY_REMOVE
#undef MAVELIN_BUCKETS_OF
#undef MAVELIN_BUCKET_ROW_ADD
#undef MAVELIN_BUCKET_ROW_REMOVE
#undef MAVELIN_PLAY_MOVED
#undef MAVELIN_SESSION_ENDED
#undef MAVELIN_DAYS_OF
#undef MAVELIN_SPELLING_ID
#undef MAVELIN_ARTIST_ROW_ADD
#undef MAVELIN_ARTIST_ROW_REMOVE

// One kind of summary: its meta row, tables, triggers and fill. The version is raised
// whenever the tables or triggers change shape: a file filled under another version is
// filled again.
struct SummarySet {
    const char* name;
    std::int64_t version;
    const char* tables;
    const char* drop_tables;
    std::span<const Trigger> triggers;
    const char* fill;
    void (*fill_rest)(Connection&) = nullptr;  // after `fill`, what SQL does slowly
    // What the triggers leave to be recomputed: `stale` answers 1 when there is such a
    // part, `refresh` recomputes it (at an opening whose summaries are otherwise complete).
    const char* stale = nullptr;
    const char* refresh = nullptr;
    // Triggers of an earlier shape under names this one no longer has: left behind, one
    // that names a dropped table fails every write it fires on.
    std::span<const char* const> retired_triggers = {};
};

constexpr SummarySet kHourSummaries{"session_hours", 1, kHourTables, "DROP TABLE IF EXISTS session_hour_counts;",
                                    kHourTriggers, "DELETE FROM session_hour_counts;", fill_hour_counts};
constexpr SummarySet kSessionSummaries{
    "play_sessions", 7, kSessionTables,
    "DROP TABLE IF EXISTS session_day_plays; "
    "DROP TABLE IF EXISTS session_path_plays; DROP TABLE IF EXISTS session_play_days; "
    "DROP TABLE IF EXISTS session_totals;",
    kSessionTriggers, kSessionFill, fill_session_summaries,
    "SELECT longest_stale FROM session_totals",
    "UPDATE session_totals SET longest = (SELECT MAX(played_duration) FROM play_sessions), longest_stale = 0 "
    "WHERE longest_stale = 1"};
// The earlier shape also kept the plays per day and spelling, as many rows as the day rows
// of the sessions: that table goes with the others.
// The first shape moved a play's counts by one update trigger, which named the day table.
constexpr const char* kRetiredArtistTriggers[] = {"trg_artist_plays_update"};
constexpr SummarySet kArtistSummaries{"recent_artists", 3, kArtistTables,
                                      "DROP TABLE IF EXISTS artist_day_plays; DROP TABLE IF EXISTS "
                                      "artist_month_plays; DROP TABLE IF EXISTS artist_year_plays; "
                                      "DROP TABLE IF EXISTS recent_artist_names;",
                                      kArtistTriggers, kArtistFill, fill_artist_summaries, nullptr, nullptr,
                                      kRetiredArtistTriggers};
constexpr SummarySet kTrackSummaries{"track_stats", 3, kTrackTables,
                                     "DROP TABLE IF EXISTS artist_totals; DROP TABLE IF EXISTS album_totals;",
                                     kTrackTriggers, kTrackFill};

bool trigger_exists(Connection& conn, const char* name) {
    auto st = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = ?1");
    st.bind(1, name);
    return st.step();
}

std::optional<std::int64_t> stored_version(Connection& conn, const SummarySet& set) {
    auto st = conn.prepare("SELECT version FROM summary_meta WHERE name = ?1");
    st.bind(1, set.name);
    if (!st.step()) return std::nullopt;
    return st.i64(0);
}

bool retired_present(Connection& conn, const SummarySet& set) {
    for (const char* name : set.retired_triggers)
        if (trigger_exists(conn, name)) return true;
    return false;
}

// Filled by a newer build, in a shape of its own: those tables and triggers are that
// build's to keep, and this one answers from the sessions (they are not `ready`).
// Replaced by this shape, they would be filled again by the newer build at its next start,
// and each build would undo the other's on a data folder they share.
bool filled_by_newer(Connection& conn, const SummarySet& set) {
    if (!conn.has_table("summary_meta")) return false;
    const auto version = stored_version(conn, set);
    return version && *version > set.version;
}

constexpr const SummarySet* kAllSummaries[] = {&kHourSummaries, &kSessionSummaries, &kTrackSummaries,
                                               &kArtistSummaries};

// The day a number of MAVELIN_PLAY_DAY stands for, as its text.
std::optional<std::string> edge_day(Connection& conn, const char* sql) {
    auto st = conn.prepare(sql);
    if (!st.step() || st.type(0) != sqlite::ColumnType::Integer) return std::nullopt;
    const auto n = st.i64(0);
    return fmt::format("{:04}-{:02}-{:02}", n / 10000, n / 100 % 100, n % 100);
}

}  // namespace

void FoldedCounts::reserve(std::size_t keys) {
    keys_.reserve(keys);
    entries_.reserve(keys);
}

std::size_t FoldedCounts::add(std::string_view raw, std::int64_t n) {
    // Rows read in path order mostly repeat the text of the row before (a folder's tracks
    // share their artist): that needs no folding or hashing.
    if (last_ != npos && raw == last_raw_) {
        entries_[last_].n += n;
        return last_;
    }
    ascii_lower_into(scratch_, raw);
    last_raw_.assign(raw);
    last_ = keys_.add(scratch_);
    if (last_ == entries_.size()) entries_.push_back(Entry{std::string(raw), 0});
    entries_[last_].n += n;
    return last_;
}

std::size_t FoldedCounts::find(std::string_view raw) const {
    ascii_lower_into(scratch_, raw);
    return keys_.find(scratch_);
}

namespace {

void ensure(Connection& conn, const SummarySet& set, const std::function<bool()>& stop) noexcept {
    if (stop && stop()) return;
    auto complete = [&] {
        for (const auto& t : set.triggers)
            if (!trigger_exists(conn, t.name)) return false;
        return true;
    };
    auto stale = [&] { return set.stale && conn.query_int(set.stale).value_or(0) == 1; };
    try {
        // The usual opening: filled earlier, triggers in place; no write lock taken. The
        // store's opening drops the triggers an earlier shape left; a file it has not opened,
        // or one an earlier build has written to since, has them dropped here.
        if (conn.has_table("summary_meta")) {
            if (stored_version(conn, set) == set.version && complete() && !stale() && !retired_present(conn, set))
                return;
            if (filled_by_newer(conn, set)) return;
        }
    } catch (const std::exception&) {
    }
    for (;;) {
        try {
            // Checked again under the write lock: another process may have filled them meanwhile.
            sqlite::Transaction tx(conn, "BEGIN IMMEDIATE");
            conn.exec(kMetaTable);
            const auto version = stored_version(conn, set);
            if (version && *version > set.version) return;
            const bool retired = retired_present(conn, set);
            for (const char* name : set.retired_triggers) conn.exec(std::string("DROP TRIGGER IF EXISTS ") + name);
            if (version && *version != set.version) {
                // Another shape: the old tables and triggers go first.
                for (const auto& t : set.triggers) conn.exec(std::string("DROP TRIGGER IF EXISTS ") + t.name);
                conn.exec(set.drop_tables);
            }
            conn.exec(set.tables);
            if (complete() && version == set.version) {
                const bool refresh = stale();
                if (refresh) conn.exec(set.refresh);
                if (refresh || retired) tx.commit();
                return;
            }
            for (const auto& t : set.triggers) conn.exec(t.sql);
            conn.exec(set.fill);
            if (set.fill_rest) set.fill_rest(conn);
            auto mark = conn.prepare(
                "INSERT INTO summary_meta (name, version) VALUES (?1, ?2) "
                "ON CONFLICT (name) DO UPDATE SET version = excluded.version");
            mark.bind(1, set.name).bind(2, set.version);
            mark.run();
            tx.commit();
            return;
        } catch (const sqlite::Error& e) {
            if (stop && stop()) return;
            // The write lock stayed taken past the busy timeout (a run of the store's writes):
            // a caller that asks `stop` between steps (the background build, which yields to
            // those writes there) tries again, rather than leave this kind to the sessions'
            // full passes for the rest of the run.
            if (stop && e.busy()) continue;
            log::error("[stats] summaries of {} not built: {}", set.name, e.what());
            return;
        } catch (const std::exception& e) {
            if (stop && stop()) return;
            log::error("[stats] summaries of {} not built: {}", set.name, e.what());
            return;
        }
    }
}

// Filled under this version, and every trigger still in place to keep them exact (a
// dropped table or trigger leaves them behind their source).
bool ready(Connection& conn, const SummarySet& set) noexcept {
    try {
        std::string names;
        for (const auto& t : set.triggers) names += std::string(names.empty() ? "'" : ", '") + t.name + "'";
        auto st = conn.prepare(
            "SELECT (SELECT version FROM summary_meta WHERE name = ?1) = ?2 AND (SELECT COUNT(*) FROM sqlite_master "
            "WHERE type = 'trigger' AND name IN (" + names + ")) = ?3");
        st.bind(1, set.name).bind(2, set.version).bind(3, static_cast<std::int64_t>(set.triggers.size()));
        return st.step() && !st.is_null(0) && st.i64(0) == 1;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

void ensure_hour_summaries(Connection& conn, const std::function<bool()>& stop) noexcept {
    ensure(conn, kHourSummaries, stop);
}

void ensure_summaries(Connection& conn, const std::function<bool()>& stop) noexcept {
    ensure(conn, kHourSummaries, stop);
    ensure(conn, kSessionSummaries, stop);
    ensure(conn, kTrackSummaries, stop);
    // Filled from the session summaries' day rows, so only once they are there.
    if (ready(conn, kSessionSummaries)) ensure(conn, kArtistSummaries, stop);
}

bool retired_summary_triggers_present(Connection& conn) {
    for (const auto* set : kAllSummaries)
        if (retired_present(conn, *set) && !filled_by_newer(conn, *set)) return true;
    return false;
}

void drop_retired_summary_triggers(Connection& conn) noexcept {
    try {
        for (const auto* set : kAllSummaries) {
            if (set->retired_triggers.empty() || filled_by_newer(conn, *set)) continue;
            for (const char* name : set->retired_triggers)
                conn.exec(std::string("DROP TRIGGER IF EXISTS ") + name);
        }
    } catch (const std::exception& e) {
        log::error("[stats] triggers of an earlier summary shape not dropped: {}", e.what());
    }
}

bool hour_summaries_ready(Connection& conn) noexcept { return ready(conn, kHourSummaries); }

bool play_summaries_ready(Connection& conn) noexcept { return ready(conn, kSessionSummaries); }

bool track_summaries_ready(Connection& conn) noexcept { return ready(conn, kTrackSummaries); }

// The track rows' triggers read the keys' totals to find case variants of a path.
bool artist_summaries_ready(Connection& conn) noexcept {
    return ready(conn, kArtistSummaries) && ready(conn, kSessionSummaries);
}

namespace {

// Adds n (or takes it away) at the key of column 0, n from column 1 or 1.
void add_rows(Statement& st, std::vector<std::int64_t>& counts, int sign) {
    const bool counted = st.column_count() > 1;
    while (st.step()) {
        if (st.type(0) != sqlite::ColumnType::Integer) continue;
        const auto key = st.i64(0);
        if (key < 0 || key >= static_cast<std::int64_t>(counts.size())) continue;
        counts[static_cast<std::size_t>(key)] += sign * (counted ? st.i64(1) : 1);
    }
}

}  // namespace

std::optional<WindowPlays> WindowPlays::read(Connection& conn, const std::string& cutoff, const std::string& end,
                                             Totals totals) {
    const auto low = conn.query_int("SELECT MIN(id) FROM session_path_plays");
    const auto high = conn.query_int("SELECT MAX(id) FROM session_path_plays");
    if ((low && *low < 0) || (high && *high >= kMaxKey)) return std::nullopt;
    WindowPlays w;
    w.counts_.assign(high ? static_cast<std::size_t>(*high) + 1 : 0, 0);

    // A stored text whose first ten characters sort after the cut-off's date sorts after the
    // cut-off, one whose first ten sort before it sorts before; only the texts that begin
    // with that very date need the comparison itself, and those are read from play_sessions
    // (the range [cut-off, next date) of the start-time index).
    const std::string day = cutoff.substr(0, 10);
    std::string day_after = day;
    if (!day_after.empty()) ++day_after.back();
    // The days stored as numbers compare with the cut-off's number, the other texts with its
    // text (every number sorts before every text). A cut-off that is no date, which no
    // caller makes, is left to the sessions.
    const auto day_key = day_number(day);
    if (!day_key) return std::nullopt;

    // Which side holds fewer days, judged by the dates alone.
    bool from_totals = false;
    const auto first = edge_day(conn, "SELECT day FROM session_day_plays WHERE day < '' ORDER BY day LIMIT 1");
    const auto last = edge_day(conn, "SELECT day FROM session_day_plays WHERE day < '' ORDER BY day DESC LIMIT 1");
    if (first && last && day >= *first) {
        const auto a = parse_date(*first), b = parse_date(*last), c = parse_date(day);
        from_totals = a && b && c && (*c - *a) < (*b - *c);
    } else if (first) {
        from_totals = day < *first;
    }
    auto edge = conn.prepare(
        "SELECT k.id FROM play_sessions s JOIN session_path_plays k ON k.path = s.path "
        "WHERE s.started_at >= ?1 AND s.started_at < ?2 AND " MAVELIN_START_DAY("s.started_at") " = "
        MAVELIN_START_DAY("?1") " AND s.played_duration > 0");
    edge.bind(1, cutoff).bind(2, day_after);
    add_rows(edge, w.counts_, 1);
    if (from_totals) {
        // The totals less the days up to the cut-off's, plus the cut-off day's plays after it.
        if (totals == Totals::Included) {
            auto all = conn.prepare("SELECT id, n FROM session_path_plays");
            add_rows(all, w.counts_, 1);
        } else {
            w.deferred_ = true;
        }
        auto before = conn.prepare("SELECT key, n FROM session_day_plays WHERE day <= ?1");
        before.bind(1, *day_key);
        add_rows(before, w.counts_, -1);
        auto texts_before = conn.prepare("SELECT key, n FROM session_day_plays WHERE day >= '' AND day <= ?1");
        texts_before.bind(1, day);
        add_rows(texts_before, w.counts_, -1);
    } else {
        auto after = conn.prepare("SELECT key, n FROM session_day_plays WHERE day > ?1 AND day < ''");
        after.bind(1, *day_key);
        add_rows(after, w.counts_, 1);
        auto texts_after = conn.prepare("SELECT key, n FROM session_day_plays WHERE day > ?1");
        texts_after.bind(1, day);
        add_rows(texts_after, w.counts_, 1);
    }
    // The summaries keep the plays of every date; those from `end` on (a clock that ran
    // ahead), few if any, are taken off one by one through the start-time index.
    auto ahead = conn.prepare("SELECT k.id FROM play_sessions s JOIN session_path_plays k ON k.path = s.path WHERE "
                              MAVELIN_STARTED_FROM("s.started_at", "?1") " AND s.played_duration > 0");
    ahead.bind(1, end);
    add_rows(ahead, w.counts_, -1);
    if (!w.deferred_)
        for (const auto n : w.counts_)
            if (n > 0) ++w.with_plays_;
    return w;
}

namespace {

// The number `len` digits at `at` of a text spell, if they are digits.
std::optional<int> digits_at(std::string_view text, std::size_t at, std::size_t len) {
    if (text.size() < at + len) return std::nullopt;
    int v = 0;
    for (const char c : text.substr(at, len)) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

std::string next_prefix(std::string text) {
    if (!text.empty()) ++text.back();
    return text;
}

// The bucket tables, widest first: the first `len` characters of a start name its bucket.
struct ArtistBuckets {
    const char* table;
    const char* column;
    std::size_t len;
};
constexpr ArtistBuckets kArtistBuckets[] = {{"artist_year_plays", "year", 4}, {"artist_month_plays", "month", 7}};

// The kept plays per day and key of a range of days, per spelling of the named track rows
// equal to the key's path ignoring case, each row found through an index.
constexpr const char* kSpellingDayPlays =
    "SELECT a.id, d.n FROM session_day_plays d CROSS JOIN session_path_plays k ON k.id = d.key "
    "CROSS JOIN track_stats t ON t.path = k.path COLLATE NOCASE CROSS JOIN recent_artist_names a "
    "ON a.artist = t.artist WHERE d.day {} ?1 AND d.day {} ?2 AND t.artist IS NOT NULL AND TRIM(t.artist) != ''";

}  // namespace

std::optional<WindowArtistPlays> WindowArtistPlays::read(Connection& conn, const std::string& cutoff,
                                                         const std::string& end) {
    const auto low = conn.query_int("SELECT MIN(id) FROM recent_artist_names");
    const auto high = conn.query_int("SELECT MAX(id) FROM recent_artist_names");
    if ((low && *low < 0) || (high && *high >= kMaxKey)) return std::nullopt;
    // The cut-off's own month is read from the kept plays per day, whose dates are numbers;
    // a cut-off that is no date, which no caller makes, is left to the sessions.
    const std::string day = cutoff.substr(0, 10);
    const auto day_key = day_number(day);
    if (!day_key) return std::nullopt;
    WindowArtistPlays w;
    w.counts_.assign(high ? static_cast<std::size_t>(*high) + 1 : 0, 0);
    auto add = [&](const std::string& sql, std::initializer_list<std::string> binds, int sign) {
        auto st = conn.prepare(sql);
        int i = 0;
        for (const auto& b : binds) st.bind(++i, b);
        add_rows(st, w.counts_, sign);
    };

    // A start whose first characters sort after the cut-off's year sorts after the
    // cut-off; within that year, one whose month sorts after its month, and so on down to
    // the cut-off's own day, whose starts are compared one by one. At each width the part
    // after the cut-off within the wider bucket (the totals for the years) is read as it
    // is, or as that wider bucket less the buckets up to the cut-off's, whichever reads
    // fewer buckets.
    std::string parent;  // the wider bucket's text; empty for the totals
    for (std::size_t level = 0; level < std::size(kArtistBuckets); ++level) {
        const auto& b = kArtistBuckets[level];
        const std::string own = cutoff.substr(0, b.len);
        const std::string col = b.column;
        const std::string rows = std::string("SELECT artist, n FROM ") + b.table + " WHERE ";
        std::optional<int> after, before;  // buckets on either side, where known
        if (level == 0) {
            const auto first = edge_day(conn, "SELECT year FROM artist_year_plays ORDER BY year LIMIT 1");
            const auto last = edge_day(conn, "SELECT year FROM artist_year_plays ORDER BY year DESC LIMIT 1");
            const auto y = digits_at(own, 0, 4);
            const auto fy = first ? digits_at(*first, 0, 4) : std::nullopt;
            const auto ly = last ? digits_at(*last, 0, 4) : std::nullopt;
            if (y && fy && ly) {
                after = std::max(0, *ly - *y);
                before = std::max(0, *y - *fy) + 2;
            }
        } else {
            const auto n = digits_at(own, b.len - 2, 2);
            if (n) {
                after = std::max(0, (level == 1 ? 12 : 31) - *n);
                // The month's own rows weigh as a run of days.
                before = *n - 1 + (level == 1 ? 2 : 9);
            }
        }
        if (after && before && *before < *after) {
            if (level == 0)
                add("SELECT id, n FROM recent_artist_names", {}, 1);
            else
                add(std::string("SELECT artist, n FROM ") + kArtistBuckets[level - 1].table + " WHERE " +
                        kArtistBuckets[level - 1].column + " = ?1",
                    {parent}, 1);
            if (level == 0)
                add(rows + col + " <= ?1", {own}, -1);
            else
                add(rows + col + " >= ?1 AND " + col + " <= ?2", {parent, own}, -1);
        } else if (level == 0) {
            add(rows + col + " > ?1", {own}, 1);
        } else {
            add(rows + col + " > ?1 AND " + col + " < ?2", {own, next_prefix(parent)}, 1);
        }
        parent = own;
    }
    // Within the cut-off's month, the days after its day, or the month less the days up to
    // it, from the per-key rows of those days: the dates in the numbers' range, the other
    // day texts in the texts' (every number sorts before every text).
    const std::int64_t month_start = *day_key / 100 * 100;
    auto add_days = [&](const char* low_op, const char* high_op, std::int64_t low, std::int64_t high,
                        const std::string& low_text, const std::string& high_text, int sign) {
        auto numbers = conn.prepare(fmt::format(kSpellingDayPlays, low_op, high_op));
        numbers.bind(1, low).bind(2, high);
        add_rows(numbers, w.counts_, sign);
        auto texts = conn.prepare(fmt::format(kSpellingDayPlays, low_op, high_op));
        texts.bind(1, low_text).bind(2, high_text);
        add_rows(texts, w.counts_, sign);
    };
    const auto day_of_month = *day_key % 100;
    // The month's own rows weigh as a run of days.
    if (day_of_month - 1 + 9 < 31 - day_of_month) {
        add("SELECT artist, n FROM artist_month_plays WHERE month = ?1", {parent}, 1);
        add_days(">=", "<=", month_start, *day_key, parent, day, -1);
    } else {
        add_days(">", "<", *day_key, month_start + 100, day, next_prefix(parent), 1);
    }
    add("SELECT a.id FROM play_sessions s JOIN track_stats t ON t.path = s.path COLLATE NOCASE "
        "JOIN recent_artist_names a ON a.artist = t.artist WHERE s.started_at >= ?1 AND s.started_at < ?2 AND "
        MAVELIN_START_DAY("s.started_at") " = " MAVELIN_START_DAY("?1") " "
        "AND s.played_duration > 0 AND t.artist IS NOT NULL AND TRIM(t.artist) != ''",
        {cutoff, next_prefix(day)}, 1);
    // The plays from `end` on, as the windowed plays take them off.
    add("SELECT a.id FROM play_sessions s JOIN track_stats t ON t.path = s.path COLLATE NOCASE "
        "JOIN recent_artist_names a ON a.artist = t.artist WHERE " MAVELIN_STARTED_FROM("s.started_at", "?1")
        " AND s.played_duration > 0 AND t.artist IS NOT NULL AND TRIM(t.artist) != ''",
        {end}, -1);
    return w;
}

KeyPaths::KeyPaths(Connection& conn) : st_(conn.prepare("SELECT path FROM session_path_plays WHERE id = ?1")) {}

std::optional<std::string> KeyPaths::path(std::int64_t key) {
    st_.reset();
    st_.bind(1, key);
    if (!st_.step() || st_.type(0) != sqlite::ColumnType::Text) return std::nullopt;
    return st_.text(0);
}

Statement keys_in_path_order(Connection& conn) {
    return conn.prepare("SELECT id, path, n FROM session_path_plays ORDER BY path");
}

}  // namespace mavelin::stats
