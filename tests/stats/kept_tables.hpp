/*
 * Turns the summary tables into sorted text rows twice, once as the writes left them and once
 * after a forced refill, and compares the two sets in both directions. Both readings and the
 * refill run inside one locked call on the same connection. The check changes the store: it leaves
 * the refilled tables behind, so in a run of checks each one tests only the writes made since the
 * one before.
 */
#pragma once
// The kept summaries of a store against the same summaries filled afresh from its raw rows.
#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "stats/play_summaries.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::stats::test {

// Every kept row in a form that does not depend on the ids the tables hand out; spellings
// that stand at zero (a name whose rows went) are no figure.
inline std::multiset<std::string> kept_rows(Connection& c) {
    // The literal in front names the table, so equal figures from two tables cannot cancel out.
    // The joins put a path or name where the table holds an id, and quote() keeps NULL apart from
    // an empty text.
    const char* queries[] = {
        "SELECT 'hour', quote(play_weekday), quote(play_hour), n FROM session_hour_counts",
        "SELECT 'key', lower(path), n FROM session_path_plays",
        "SELECT 'day', quote(d.day), lower(k.path), d.n FROM session_day_plays d JOIN session_path_plays k ON k.id = d.key",
        "SELECT 'play day', day, n FROM session_play_days",
        "SELECT 'completed', completed FROM session_totals",
        "SELECT 'longest', quote(longest) FROM session_totals WHERE longest_stale = 0",
        "SELECT 'artist', quote(artist), quote(track_count), quote(total_plays), quote(total_play_time), "
        "quote(avg_completion_rate), quote(first_played), quote(last_played) FROM artist_totals",
        "SELECT 'album', quote(album), quote(album_artist), quote(artist), quote(track_count), quote(total_plays), "
        "quote(total_play_time), quote(first_played), quote(last_played) FROM album_totals",
        "SELECT 'spelling', artist, n FROM recent_artist_names WHERE n != 0",
        "SELECT 'month', m.month, a.artist, m.n FROM artist_month_plays m JOIN recent_artist_names a ON a.id = m.artist "
        "WHERE m.n != 0",
        "SELECT 'year', y.year, a.artist, y.n FROM artist_year_plays y JOIN recent_artist_names a ON a.id = y.artist "
        "WHERE y.n != 0",
    };
    // A multiset, since lower(path) can make two rows read alike and a lost duplicate must still
    // show; its sorted order is what set_difference needs.
    std::multiset<std::string> out;
    for (const char* sql : queries) {
        auto st = c.prepare(sql);
        while (st.step()) {
            std::string line;
            for (int i = 0; i < st.column_count(); ++i) {
                // No separator before the first column: a completed count of 7 becomes "completed
                // | 7".
                line += i ? " | " : "";
                switch (st.type(i)) {
                    case sqlite::ColumnType::Null: line += "NULL"; break;
                    case sqlite::ColumnType::Integer: line += std::to_string(st.i64(i)); break;
                    case sqlite::ColumnType::Real: line += fmt::format("{}", st.f64(i)); break;
                    default: line += st.text(i);
                }
            }
            out.insert(line);
        }
    }
    return out;
}

// The kept tables as the triggers left them, then filled again from the rows: equal.
inline void expect_kept_as_filled(StatsDatabase& db, const std::string& after) {
    SCOPED_TRACE(after);
    db.locked([&](Connection& c) {
        // A failed assertion leaves only this lambda, before anything is deleted.
        ASSERT_TRUE(play_summaries_ready(c) && track_summaries_ready(c) && artist_summaries_ready(c) &&
                    hour_summaries_ready(c));
        const auto kept = kept_rows(c);
        // Must follow the first reading, as the refill replaces what the triggers left.
        c.exec("DELETE FROM summary_meta");
        ensure_summaries(c);
        ASSERT_TRUE(play_summaries_ready(c) && track_summaries_ready(c) && artist_summaries_ready(c));
        const auto filled = kept_rows(c);
        std::vector<std::string> only_kept, only_filled;
        // A wrong count shows on both sides: kept 7 against filled 8 puts one line in each list.
        std::set_difference(kept.begin(), kept.end(), filled.begin(), filled.end(), std::back_inserter(only_kept));
        std::set_difference(filled.begin(), filled.end(), kept.begin(), kept.end(), std::back_inserter(only_filled));
        EXPECT_TRUE(only_kept.empty() && only_filled.empty())
            << "kept only:\n  " << fmt::format("{}", fmt::join(only_kept, "\n  ")) << "\nfilled only:\n  "
            << fmt::format("{}", fmt::join(only_filled, "\n  "));
    });
}

}  // namespace mavelin::stats::test
