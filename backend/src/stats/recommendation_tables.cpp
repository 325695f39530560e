/*
 * Reads and maintains the tables behind the recommendations: seed tracks, lookups for batches of
 * candidate paths, the ignore list and the recorded transitions. Each function hands a lambda to
 * the database object, which runs it with the connection under the store's lock, and the result is
 * built inside that lambda. Lookups by path go through one chunking helper that splits the list
 * over several statements, and their results land in maps or sets, so a path given twice yields
 * one entry. The ignore functions share one stored time format, because expiry is decided by
 * comparing text.
 */
#include "stats/recommendation_tables.hpp"

#include <algorithm>
#include <chrono>

#include "stats/query_rows.hpp"

namespace mavelin::stats {

// Builds the inside of an IN list: n = 3 gives "?,?,?", and n = 0 gives an empty string. Two
// characters per placeholder are reserved, one more than needed, so the string does not grow in
// the loop.
std::string placeholders(std::size_t n) {
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        out += '?';
    }
    return out;
}

namespace {

// Calls f(statement) for each chunk of at most kPathChunk paths, bound in order.
template <class F>
void for_each_chunk(Connection& conn, const std::vector<std::string>& paths, const char* head, const char* tail,
                    F&& f) {
    // With 1000 paths and a chunk of 400 this prepares three statements, for 400, 400 and 200
    // paths. An empty list prepares none, so f is never called.
    for (std::size_t start = 0; start < paths.size(); start += kPathChunk) {
        const std::size_t n = std::min(kPathChunk, paths.size() - start);
        auto st = conn.prepare(std::string(head) + placeholders(n) + tail);
        // SQLite numbers parameters from 1, hence i + 1. The numbering restarts with each chunk's
        // statement, while start + i walks on through the whole list.
        for (std::size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), paths[start + i]);
        f(st);
    }
}

}  // namespace

std::vector<std::string> favourite_candidates(StatsDatabase& db, std::int64_t limit) {
    return db.locked(
        [&](Connection& conn) {
            // Only an analysed track has neighbours by sound: a seed without features gives
            // the discovery nothing, and the best rated are often just those (a remote
            // server's tracks, a file since deleted), which left it empty however many
            // analysed favourites came after them.
            auto st = conn.prepare(
                "SELECT path FROM track_stats WHERE (rating >= ?2 OR (play_count - COALESCE(skip_count, 0) >= ?3 "
                "AND NOT (COALESCE(rating, 0) > 0 AND COALESCE(rating, 0) < ?4))) "
                "AND EXISTS (SELECT 1 FROM track_features f WHERE f.path = track_stats.path) "
                "ORDER BY rating DESC, play_count DESC LIMIT ?1");
            // A row with 7 plays and 2 skips reaches the 5 unskipped plays and qualifies unless it
            // is rated 1 or 2; a rating of 0 or NULL counts as unrated. The order uses the raw
            // play count, skips included, and SQLite sorts NULL ratings last under DESC. These
            // constants also drive is_favourite, so a change to the rule has to be made in both
            // places.
            st.bind(1, limit).bind(2, kFavouriteRating).bind(3, kFavouritePlays).bind(4, kDislikedBelow);
            std::vector<std::string> out;
            while (st.step()) {
                // Only reading the column is guarded, so a row without a readable path is passed
                // over, while an error from step() still ends the call.
                try {
                    out.push_back(st.text(0));
                } catch (const sqlite::RowError&) {
                }
            }
            return out;
        },
        kLockPoisoned);
}

std::map<std::string, std::uint32_t> play_counts_for_paths(StatsDatabase& db, const std::vector<std::string>& paths) {
    if (paths.empty()) return {};
    return db.locked(
        [&](Connection& conn) {
            std::map<std::string, std::uint32_t> out;
            for_each_chunk(conn, paths, "SELECT path, play_count FROM track_stats WHERE path IN (", ")",
                           [&](Statement& st) {
                               while (st.step()) {
                                   try {
                                       // The right side of an assignment is evaluated first, so a
                                       // count that cannot be read throws before the map gains a
                                       // key. The path then stays absent instead of appearing with
                                       // 0 plays.
                                       out[st.text(0)] = st.u32(1);
                                   } catch (const sqlite::RowError&) {
                                   }
                               }
                           });
            return out;
        },
        kLockPoisoned);
}

std::map<std::string, double> durations_for_paths(StatsDatabase& db, const std::vector<std::string>& paths) {
    if (paths.empty()) return {};
    return db.locked(
        [&](Connection& conn) {
            std::map<std::string, double> out;
            // The condition duration > 0 is not true for NULL either, so unknown lengths are
            // dropped in SQL and need no check here.
            for_each_chunk(conn, paths, "SELECT path, duration FROM track_stats WHERE duration > 0 AND path IN (", ")",
                           [&](Statement& st) {
                               for_each_readable_row(st, "track lengths",
                                                     [&](const Statement& s) { out[s.text(0)] = s.f64(1); });
                           });
            return out;
        },
        kLockPoisoned);
}

std::vector<NamedSong> names_played_at_least(StatsDatabase& db, std::uint32_t plays) {
    return db.locked(
        [&](Connection& conn) {
            // A plain scan (the + keeps the play-count index out): in a long history nearly
            // every row has been played that often, and through the index each was a lookup
            // of its own, at three times the cost of reading the table in order.
            auto st = conn.prepare(
                "SELECT artist, title, CASE WHEN duration > 0 THEN duration ELSE 0 END FROM track_stats WHERE "
                "+play_count >= ?1 AND artist IS NOT NULL AND artist != '' AND title IS NOT NULL AND title != ''");
            st.bind(1, static_cast<std::int64_t>(plays));
            std::vector<NamedSong> out;
            for_each_readable_row(st, "played names",
                                  [&](const Statement& s) { out.push_back({s.text(0), s.text(1), s.f64(2)}); });
            return out;
        },
        kLockPoisoned);
}

std::vector<std::string> paths_played_at_least(StatsDatabase& db, std::uint32_t plays) {
    auto out = db.locked(
        [&](Connection& conn) {
            // A plain scan, as for names_played_at_least; sorted below for the callers' search.
            auto st = conn.prepare("SELECT path FROM track_stats WHERE +play_count >= ?1");
            st.bind(1, static_cast<std::int64_t>(plays));
            std::vector<std::string> paths;
            for_each_readable_row(st, "played paths", [&](const Statement& s) { paths.push_back(s.text(0)); });
            return paths;
        },
        kLockPoisoned);
    // Sorting happens after the locked call has returned, so other users of the store do not wait
    // for it. Callers that search by bisection depend on this order.
    std::sort(out.begin(), out.end());
    return out;
}

std::set<std::string> paths_with_features(StatsDatabase& db, const std::vector<std::string>& paths) {
    if (paths.empty()) return {};
    return db.locked(
        [&](Connection& conn) {
            std::set<std::string> out;
            for_each_chunk(conn, paths, "SELECT path FROM track_features WHERE path IN (", ")", [&](Statement& st) {
                for_each_readable_row(st, "analysed tracks", [&](const Statement& s) { out.insert(s.text(0)); });
            });
            return out;
        },
        kLockPoisoned);
}

std::map<std::string, std::int64_t> days_since_last_shown(StatsDatabase& db, const std::vector<std::string>& paths,
                                                           Timestamp now) {
    using namespace std::chrono;
    if (paths.empty()) return {};
    return db.locked(
        [&](Connection& conn) {
            std::map<std::string, std::int64_t> out;
            try {
                // MAX compares shown_at as stored text, so it finds the latest showing only as
                // long as the values share one form that sorts by time.
                for_each_chunk(conn, paths,
                               "SELECT track_path, MAX(shown_at) FROM recommendation_impressions WHERE track_path IN (",
                               ") GROUP BY track_path", [&](Statement& st) {
                                   while (st.step()) {
                                       std::optional<Timestamp> shown;
                                       std::string path;
                                       try {
                                           path = st.text(0);
                                           shown = parse_stored_time(st.opt_text(1));
                                       } catch (const sqlite::RowError&) {
                                           continue;
                                       }
                                       // A missing or unparsable time is treated like a path that
                                       // was never shown: it gets no entry.
                                       if (!shown) continue;
                                       // Counts full blocks of 24 hours, not calendar days: 23
                                       // hours give 0 and 47 hours give 1. A time 30 hours ahead
                                       // gives -1, which is raised to 0.
                                       auto d = duration_cast<hours>(now - *shown).count() / 24;
                                       out[std::move(path)] = d < 0 ? 0 : d;
                                   }
                               });
            } catch (const sqlite::Error& e) {
                log::error("[stats] days since last shown failed: {}", e.what());
                throw;
            }
            return out;
        },
        kLockPoisoned);
}

// The user's choice: an announced write (StatsDatabase::write), which the background build of
// the query structures lets in between its steps.
void ignore_track_until(StatsDatabase& db, const std::string& path, Timestamp until, Timestamp now) {
    db.write(
        [&](Connection& conn) {
            // The upsert needs path to be unique in the table. Only ignore_until is named in the
            // update, which is why the first created_at survives a repeated call.
            auto st = conn.prepare(
                "INSERT INTO recommendation_ignores (path, ignore_until, created_at) VALUES (?1, ?2, ?3) "
                "ON CONFLICT(path) DO UPDATE SET ignore_until = excluded.ignore_until");
            st.bind_all(path, rfc3339_utc(until), rfc3339_utc(now));
            st.run();
        },
        kLockPoisoned);
}

std::set<std::string> ignored_paths(StatsDatabase& db, Timestamp now) {
    return db.locked(
        [&](Connection& conn) {
            // The strict > here and the <= in prune_recommendation_ignores split the rows without
            // overlap: an entry whose time equals now is no longer ignored and may be deleted.
            // Keep the two in step, or pruning could drop entries that still apply.
            auto st = conn.prepare("SELECT path FROM recommendation_ignores WHERE ignore_until > ?1");
            st.bind(1, rfc3339_utc(now));
            std::set<std::string> out;
            while (st.step()) {
                try {
                    out.insert(st.text(0));
                } catch (const sqlite::RowError&) {
                }
            }
            return out;
        },
        kLockPoisoned);
}

std::uint64_t prune_recommendation_ignores(StatsDatabase& db, Timestamp now) {
    return db.locked(
        [&](Connection& conn) {
            auto st = conn.prepare("DELETE FROM recommendation_ignores WHERE ignore_until <= ?1");
            st.bind(1, rfc3339_utc(now));
            st.run();
            // Read under the same lock as the DELETE, before another statement on this connection
            // can change the count.
            return static_cast<std::uint64_t>(conn.changes());
        },
        kLockPoisoned);
}

std::vector<TrackTransition> load_track_transitions(StatsDatabase& db) {
    return db.locked(
        [](Connection& conn) {
            // There is no ORDER BY, so callers cannot rely on the order of the transitions.
            auto st = conn.prepare("SELECT from_path, to_path, count FROM track_transitions");
            return read_all_rows<TrackTransition>(
                st, [](const Statement& s) { return TrackTransition{s.text(0), s.text(1), s.u32(2)}; });
        },
        kLockPoisoned);
}

}  // namespace mavelin::stats
