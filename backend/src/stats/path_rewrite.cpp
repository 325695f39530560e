#include "stats/path_rewrite.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "platform/path_policy.hpp"
#include "stats/analysis_tables.hpp"
#include "stats/audio_hash.hpp"
#include "stats/maintenance.hpp"
#include "stats/play_recording.hpp"
#include "stats/query_rows.hpp"
#include "stats/store_changes.hpp"

namespace mavelin::stats {

namespace {

constexpr const char* kRelinkColumns =
    "path, play_count, skip_count, complete_count, total_play_time, rating, first_played, last_played, "
    "rating_updated_at, audio_hash";

RelinkRow read_relink_row(const Statement& st) {
    RelinkRow r;
    r.path = st.text(0);
    r.play_count = count_or_zero(st, 1);
    r.skip_count = count_or_zero(st, 2);
    r.complete_count = count_or_zero(st, 3);
    r.total_play_time = f64_or_zero(st, 4);
    r.rating = stored_rating(st, 5);
    r.first_played = st.opt_text(6);
    r.last_played = st.opt_text(7);
    r.rating_updated_at = st.opt_text(8);
    r.audio_hash = st.opt_text(9);
    return r;
}

void exec_quiet(Connection& conn, const std::string& sql, const std::string& a, const std::string& b) {
    try {
        auto st = conn.prepare(sql);
        st.bind(1, a).bind(2, b);
        st.run();
    } catch (const sqlite::Error&) {
        // A table that is not there is skipped; a statement that took the transaction down
        // with it ends the rewrite, or the steps after it would commit one by one.
        sqlite::rethrow_if_transaction_lost(conn);
    }
}

const std::optional<std::string>& min_text(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a) return b;
    if (!b) return a;
    return *a <= *b ? a : b;
}
const std::optional<std::string>& max_text(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a) return b;
    if (!b) return a;
    return *a >= *b ? a : b;
}

void move_statistics(Connection& conn, const RelinkRow& source, const std::optional<RelinkRow>& target,
                     const std::string& dest) {
    const std::string& old = source.path;
    // The merged row keeps the target's recording when it has one, else the source's: the
    // other row's marks are news for that recording's registers.
    std::optional<RowMarks> kept;
    if (target && target->audio_hash != source.audio_hash)
        kept = read_row_marks(conn, target->audio_hash ? target->path : source.path);
    if (target) {
        std::vector<MergeRow> rows(2);
        for (int i = 0; i < 2; ++i) {
            const RelinkRow& r = i == 0 ? *target : source;
            rows[i].path = r.path;
            rows[i].play_count = r.play_count;
            rows[i].skip_count = r.skip_count;
            rows[i].complete_count = r.complete_count;
            rows[i].total_play_time = r.total_play_time;
        }
        auto c = session_aggregates_for_path(conn, rows);
        const auto [rating, rated_at] =
            merged_rating({source.rating, source.rating_updated_at}, {target->rating, target->rating_updated_at});
        // Seeks are counted per row only (a play's counters reach its copies, its seeks do
        // not), so the merged row has made both rows' seeks, as the events it now holds say.
        auto up = conn.prepare(
            "UPDATE track_stats SET play_count = ?1, skip_count = ?2, complete_count = ?3, total_play_time = ?4, "
            "rating = ?5, rating_updated_at = ?6, first_played = ?7, last_played = ?8, audio_hash = ?9, "
            "seek_forward_count = MIN(COALESCE(seek_forward_count, 0) + COALESCE((SELECT seek_forward_count FROM "
            "track_stats WHERE path = ?11), 0), 4294967295), "
            "seek_backward_count = MIN(COALESCE(seek_backward_count, 0) + COALESCE((SELECT seek_backward_count FROM "
            "track_stats WHERE path = ?11), 0), 4294967295), "
            // A row the new path got before its first play (a rating, a tag) has no names and
            // no length yet: the song's own come along, or its plays would count for no artist.
            "title = COALESCE(title, (SELECT title FROM track_stats WHERE path = ?11)), "
            "artist = COALESCE(artist, (SELECT artist FROM track_stats WHERE path = ?11)), "
            "album_artist = CASE WHEN album IS NULL THEN (SELECT album_artist FROM track_stats WHERE path = ?11) "
            "ELSE album_artist END, "
            "album = COALESCE(album, (SELECT album FROM track_stats WHERE path = ?11)), "
            "duration = CASE WHEN duration > 0 THEN duration ELSE COALESCE((SELECT duration FROM track_stats WHERE "
            "path = ?11 AND duration > 0), duration) END "
            "WHERE path = ?10");
        up.bind_all(c.play_count, c.skip_count, c.complete_count, c.total_play_time, unsigned(rating), rated_at,
                    min_text(source.first_played, target->first_played),
                    max_text(source.last_played, target->last_played),
                    target->audio_hash ? target->audio_hash : source.audio_hash, target->path, old);
        up.run();
        auto del = conn.prepare("DELETE FROM track_stats WHERE path = ?1");
        del.bind(1, old);
        del.run();
    } else {
        auto up = conn.prepare("UPDATE track_stats SET path = ?1 WHERE path = ?2");
        up.bind(1, dest).bind(2, old);
        up.run();
    }
    move_path_rows(conn, old, dest);
    if (kept) announce_merged_marks(conn, dest, *kept, !source.audio_hash || !target->audio_hash);
}

}  // namespace

void drop_empty_release_row(Connection& conn, const std::string& dest, const std::string& old_path) {
    exec_quiet(conn,
               fmt::format("DELETE FROM discogs_cache WHERE path = ?1 AND NOT ({0}) AND EXISTS (SELECT 1 FROM "
                           "discogs_cache WHERE {1} AND path <> ?1 AND {0})",
                           discogs_row_found_sql(), same_path_sql("path", 2)),
               dest, old_path);
}

void move_path_rows(Connection& conn, const std::string& old_path, const std::string& dest, ChangeLog change_log) {
    for (std::size_t i = 1; i < PATH_COLUMNS.size(); ++i) {
        const auto& pc = PATH_COLUMNS[i];
        if (change_log == ChangeLog::Stays && pc.table == "metadata_changes") continue;
        auto match = same_path_sql(pc.column, 2);
        // Where both rows were hidden from the recommendations, the merged one stays hidden
        // as long as either: the user hid this song, under whichever path.
        if (pc.table == "recommendation_ignores")
            exec_quiet(conn,
                       fmt::format("UPDATE recommendation_ignores SET ignore_until = (SELECT MAX(ignore_until) FROM "
                                   "recommendation_ignores WHERE {0}) WHERE path = ?1 AND ignore_until < (SELECT "
                                   "MAX(ignore_until) FROM recommendation_ignores WHERE {0} AND path <> ?1)",
                                   match),
                       dest, old_path);
        // A tag in force on the moving row whose twin here was taken off before it was put
        // on: the song carries it, and the row below that the move would skip is deleted.
        // Taken off later, it stays off.
        if (pc.table == "track_tags")
            exec_quiet(conn,
                       fmt::format("UPDATE track_tags SET deleted_at = NULL, created_at = (SELECT MAX(s.created_at) "
                                   "FROM track_tags s WHERE {0} AND s.path <> ?1 AND s.tag = track_tags.tag AND "
                                   "s.deleted_at IS NULL) WHERE path = ?1 AND deleted_at IS NOT NULL AND EXISTS "
                                   "(SELECT 1 FROM track_tags s WHERE {0} AND s.path <> ?1 AND s.tag = track_tags.tag "
                                   "AND s.deleted_at IS NULL AND s.created_at > track_tags.deleted_at)",
                                   same_path_sql("s.path", 2)),
                       dest, old_path);
        // A step from or to the moving row that the other row made too is one step of the
        // song, made as often as both rows made it: the row below that the move would skip
        // brings its count along.
        if (pc.table == "track_transitions") {
            const std::string_view other = pc.column == "from_path" ? "to_path" : "from_path";
            const auto twin = fmt::format("FROM track_transitions s WHERE {0} AND s.{1} <> ?1 AND s.{2} = "
                                          "track_transitions.{2}",
                                          same_path_sql(fmt::format("s.{}", pc.column), 2), pc.column, other);
            exec_quiet(conn,
                       fmt::format("UPDATE track_transitions SET count = count + (SELECT SUM(s.count) {0}), "
                                   "last_seen = MAX(last_seen, (SELECT MAX(s.last_seen) {0})) WHERE {1} = ?1 AND "
                                   "EXISTS (SELECT 1 {0})",
                                   twin, pc.column),
                       dest, old_path);
        }
        if (pc.table == "discogs_cache") drop_empty_release_row(conn, dest, old_path);
        try {
            auto up = conn.prepare(fmt::format("UPDATE OR IGNORE {0} SET {1} = ?1 WHERE {2} AND {1} <> ?1", pc.table,
                                               pc.column, match));
            up.bind(1, dest).bind(2, old_path);
            up.run();
        } catch (const sqlite::Error&) {
            sqlite::rethrow_if_transaction_lost(conn);
            continue;
        }
        exec_quiet(conn, fmt::format("DELETE FROM {0} WHERE {2} AND {1} <> ?1", pc.table, pc.column, match), dest,
                   old_path);
    }
    // The row's fingerprint id names the fingerprint it now holds: a paired device's track
    // is matched to this history by that id, and one that came along would otherwise be
    // kept but never found.
    try {
        auto fp = conn.prepare(
            "UPDATE track_stats SET fp_id = (SELECT fp_id FROM track_fingerprints tf WHERE tf.path = "
            "track_stats.path) WHERE path = ?1");
        fp.bind(1, dest);
        fp.run();
    } catch (const sqlite::Error&) {
        sqlite::rethrow_if_transaction_lost(conn);
    }
}

std::optional<RelinkRow> find_stats_row(Connection& conn, const std::string& path, const std::string& excluded) {
    {
        auto st = conn.prepare(fmt::format("SELECT {} FROM track_stats WHERE path = ?1 AND path <> ?2", kRelinkColumns));
        st.bind(1, path).bind(2, excluded);
        if (st.step()) return read_relink_row(st);
    }
    if constexpr (platform::names_ignore_case()) {
        auto st = conn.prepare(fmt::format(
            "SELECT {} FROM track_stats WHERE path = ?1 COLLATE NOCASE AND path <> ?2 LIMIT 1", kRelinkColumns));
        st.bind(1, path).bind(2, excluded);
        if (st.step()) return read_relink_row(st);
    }
    return std::nullopt;
}

namespace {

std::mutex g_follower_mutex;
std::weak_ptr<sqlite::Database> g_followed_store;
std::shared_ptr<const PathMoveFollower> g_follower;

// The move relink_path makes, unannounced: the rows that moved, or none when the store
// knew nothing under `old_path`.
std::optional<PathMove> relink_written(StatsDatabase& db, const std::string& old_path, const std::string& new_path) {
    if (old_path == new_path) return std::nullopt;
    return db.write(
        [&](Connection& conn) -> std::optional<PathMove> {
            auto source = find_stats_row(conn, old_path, "");
            if (!source) return std::nullopt;
            auto target = find_stats_row(conn, new_path, source->path);
            std::string dest = target ? target->path : new_path;
            move_statistics(conn, *source, target, dest);
            if (target) notify_store_change(conn, Rebase{});
            return PathMove{source->path, std::move(dest)};
        },
        sqlite::kDatabasePoisoned, sqlite::Database::ForeignKeys::Off);
}

}  // namespace

void relink_path(StatsDatabase& db, const std::string& old_path, const std::string& new_path) {
    if (auto moved = relink_written(db, old_path, new_path)) announce_path_moves(db, {std::move(*moved)});
}

std::vector<PathMove> relink_paths(StatsDatabase& db, const std::vector<PathMove>& moves,
                                   const std::function<void(const PathMove&, const mavelin::Error&)>& failed) {
    std::vector<PathMove> done, moved;
    for (const auto& m : moves) {
        try {
            if (auto made = relink_written(db, m.from, m.to)) moved.push_back(std::move(*made));
            done.push_back(m);
        } catch (const mavelin::Error& e) {
            if (failed) failed(m, e);
        }
    }
    // Together, once all are written: a batch of a thousand found files reads the feature
    // vectors in memory again once, not a thousand times.
    announce_path_moves(db, moved);
    return done;
}

void follow_path_moves(const StatsDatabase& db, PathMoveFollower follower) {
    auto kept = follower ? std::make_shared<const PathMoveFollower>(std::move(follower)) : nullptr;
    std::lock_guard lock(g_follower_mutex);
    g_followed_store = db.holder();
    g_follower = std::move(kept);
}

void announce_path_moves(StatsDatabase& db, const std::vector<PathMove>& moves) noexcept {
    if (moves.empty()) return;
    std::shared_ptr<const PathMoveFollower> follower;
    {
        std::lock_guard lock(g_follower_mutex);
        // An expired store never matches: a follower left from a closed store is not asked
        // about a new one that took its place in memory.
        if (g_followed_store.lock() != db.holder()) return;
        follower = g_follower;
    }
    if (!follower) return;
    try {
        (*follower)(db, moves);
    } catch (const std::exception& e) {
        log::error("[stats] following {} moved track(s): {}", moves.size(), e.what());
    }
}

void rename_track_path(StatsDatabase& db, const std::string& old_path, const std::string& new_path) {
    if (old_path == new_path) return;
    db.write([&](Connection& conn) {
        // One transaction: a failure to move the statistics row must not leave the
        // destination cleared and the old rows where they were.
        for (const auto& pc : PATH_COLUMNS) {
            if (pc.table == "discogs_cache") continue;
            exec_quiet(conn,
                       fmt::format("DELETE FROM {0} WHERE {1} AND {2} <> ?2", pc.table,
                                   same_path_sql(pc.column, 1), pc.column),
                       new_path, old_path);
        }
        for (const auto& pc : PATH_COLUMNS) {
            auto match = same_path_sql(pc.column, 2);
            if (pc.table == "discogs_cache") drop_empty_release_row(conn, new_path, old_path);
            std::string sql =
                pc.table == "discogs_cache"
                    ? fmt::format("UPDATE discogs_cache SET path = ?1 WHERE {} AND NOT EXISTS "
                                  "(SELECT 1 FROM discogs_cache WHERE path = ?1)",
                                  match)
                    : fmt::format("UPDATE OR IGNORE {0} SET {1} = ?1 WHERE {2} AND {1} <> ?1", pc.table,
                                  pc.column, match);
            if (pc.table == "track_stats") {
                auto st = conn.prepare(sql);
                st.bind(1, new_path).bind(2, old_path);
                st.run();
            } else {
                exec_quiet(conn, sql, new_path, old_path);
            }
        }
    }, sqlite::kDatabasePoisoned, sqlite::Database::ForeignKeys::Off);
    announce_path_moves(db, {{old_path, new_path}});
}

PurgeResult purge_paths(StatsDatabase& db, const std::string& path) {
    auto file_hash = compute_audio_hash(path);
    return db.write(
        [&](Connection& conn) {
            PurgeResult result;
            result.paths.push_back(path);
            auto add = [&](const std::string& p) {
                if (std::find(result.paths.begin(), result.paths.end(), p) != result.paths.end()) return;
                // Where names compare with case, a case variant is another file: never purged along.
                if (!platform::names_ignore_case() && equal_ignoring_ascii_case(p, path)) return;
                result.paths.push_back(p);
            };
            auto collect = [&](const char* sql, const std::string& arg, bool only_gone) {
                auto st = conn.prepare(sql);
                st.bind(1, arg);
                while (st.step()) {
                    try {
                        auto p = st.text(0);
                        // A twin by content is this file's record left behind by a move; one
                        // whose file is still there is another copy (the keeper of a
                        // duplicate), with a history of its own the user did not choose.
                        if (only_gone && p != path && !platform::file_gone(p)) continue;
                        add(p);
                    } catch (const sqlite::RowError&) {
                    }
                }
            };
            collect("SELECT DISTINCT path FROM track_stats WHERE path = ?1 COLLATE NOCASE", path, false);
            if (file_hash) collect("SELECT DISTINCT path FROM track_stats WHERE audio_hash = ?1", *file_hash, true);

            std::vector<std::string> hashes;
            if (file_hash) hashes.push_back(*file_hash);
            for (const auto& p : result.paths) {
                try {
                    auto st = conn.prepare("SELECT audio_hash FROM track_stats WHERE path = ?1");
                    st.bind(1, p);
                    if (st.step()) {
                        if (auto h = st.opt_text(0); h && std::find(hashes.begin(), hashes.end(), *h) == hashes.end())
                            hashes.push_back(*h);
                    }
                } catch (const sqlite::Error&) {
                }
            }

            // The breakdowns are running counts that no row of the track holds: its plays
            // come off them before its sessions go, or they went on counting them.
            for (const auto& p : result.paths) {
                try {
                    uncount_plays_in_breakdowns(conn, p);
                } catch (const sqlite::Error&) {
                    sqlite::rethrow_if_transaction_lost(conn);
                }
            }
            for (const auto& p : result.paths) {
                for (std::size_t i = 1; i <= PATH_COLUMNS.size(); ++i) {
                    const auto& pc = PATH_COLUMNS[i % PATH_COLUMNS.size()];  // track_stats last
                    // The change log is the undo of edits made to the file, which stays on
                    // disk with them: purged along, the tags it overwrote would be lost.
                    if (pc.table == "metadata_changes") continue;
                    try {
                        auto st = conn.prepare(fmt::format("DELETE FROM {} WHERE {} = ?1", pc.table, pc.column));
                        st.bind(1, p);
                        st.run();
                        result.deleted += static_cast<std::uint64_t>(conn.changes());
                    } catch (const sqlite::Error&) {
                        sqlite::rethrow_if_transaction_lost(conn);
                    }
                }
            }
            for (const auto& h : hashes) notify_store_change(conn, TrackPurged{h});
            return result;
        },
        kLockPoisoned);
}

}  // namespace mavelin::stats
