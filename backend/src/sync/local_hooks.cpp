#include "sync/local_hooks.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "sync/change_feed.hpp"
#include "sync/feed_rows.hpp"
#include "sync/feed_store.hpp"
#include "sync/seeding.hpp"
#include "sync/sync_context.hpp"

namespace mavelin::sync {

namespace {

// The own counter row of the key, seeded first when there is none.
CounterRow own_counter_row(sqlite::Connection& conn, SyncContext& ctx, const std::string& key) {
    if (!read_counter_row(conn, key, ctx.device_id)) seed_key(conn, ctx, key);
    if (auto row = read_counter_row(conn, key, ctx.device_id)) return *row;
    return empty_counter_row(key, ctx.device_id);
}

// Local sessions and feedback closed while their track had no hash were passed over by
// every page built meanwhile; new numbers put them after any cursor (receivers skip known
// uuids, so a second delivery is harmless). The finished back-filled sessions count as
// numbered; one renumbered keeps its computed uuid. Only the rows of `path`, when given: the
// other rows of the key were in the pages all along, and a copy of a recording registered
// here (a paired device's track, a second file) must not send its whole history again.
void renumber_local_rows(sqlite::Connection& conn, std::string_view key, std::optional<std::string_view> path) {
    const auto backfilled = backfilled_sessions(conn);
    for (std::string_view table : {"play_sessions", "track_feedback"}) {
        const bool sessions = table == "play_sessions" && backfilled;
        std::vector<std::int64_t> ids;
        {
            auto st = conn.prepare(std::string("SELECT id FROM ") + std::string(table) +
                                   " WHERE sync_key IS NULL AND origin_device IS NULL AND (sync_seq IS NOT NULL" +
                                   (sessions ? " OR (uuid IS NULL AND ended_at IS NOT NULL AND id <= ?2)" : "") +
                                   ") AND path IN (SELECT path FROM track_stats WHERE audio_hash = ?1)" +
                                   (path ? " AND path = ?3" : "") + " ORDER BY id");
            st.bind(1, key);
            if (sessions) st.bind(2, backfilled->last);
            if (path) st.bind(3, *path);
            while (st.step()) ids.push_back(st.i64(0));
        }
        if (ids.empty()) continue;
        auto up = conn.prepare(std::string("UPDATE ") + std::string(table) + " SET sync_seq = ?1 WHERE id = ?2");
        for (auto id : ids) {
            const auto seq = next_seq(conn);
            up.reset();
            up.bind(1, seq).bind(2, id);
            up.run();
        }
    }
}

}  // namespace

void on_play_started(sqlite::Connection& conn, SyncContext& ctx, std::string_view path, std::string_view started_at) {
    auto key = query_track_key(conn, path);
    if (!key) return;
    auto row = own_counter_row(conn, ctx, *key);
    row.plays = saturating_add(row.plays, 1);
    const std::optional<std::string> start{std::string(started_at)};
    row.first_played = earlier_timestamp(row.first_played, start);
    row.last_played = later_timestamp(row.last_played, start);
    write_counter_row(conn, row);
}

void on_play_ended(sqlite::Connection& conn, SyncContext& ctx, std::string_view path, bool skipped, bool completed,
                   double seconds) {
    auto key = query_track_key(conn, path);
    if (!key) return;
    auto row = own_counter_row(conn, ctx, *key);
    if (skipped) row.skips = saturating_add(row.skips, 1);
    if (completed) row.completes = saturating_add(row.completes, 1);
    if (seconds > 0) row.play_time += seconds;
    write_counter_row(conn, row);
}

void on_rating_changed(sqlite::Connection& conn, SyncContext& ctx, std::string_view path, std::int64_t rating) {
    auto key = query_track_key(conn, path);
    if (!key) return;
    write_rating_register(conn, *key, rating, hlc_tick(ctx, conn));
}

void on_tag_changed(sqlite::Connection& conn, SyncContext& ctx, std::string_view path, std::string_view tag,
                    bool deleted) {
    auto key = query_track_key(conn, path);
    if (!key) return;
    const auto hlc = hlc_tick(ctx, conn);
    write_tag_register(conn, *key, name_key(tag), deleted, hlc);
}

void on_track_purged(sqlite::Connection& conn, SyncContext& ctx, std::string_view key) {
    {
        auto st = conn.prepare("SELECT COUNT(*) FROM track_stats WHERE audio_hash = ?1");
        st.bind(1, key);
        st.step();
        if (st.i64(0) > 0) return;
    }
    auto run = [&](const char* sql) {
        auto st = conn.prepare(sql);
        st.bind(1, key);
        st.run();
    };
    empty_own_counter_row(conn, ctx, key);
    run("DELETE FROM sync_folded WHERE track_key = ?1");
    run("DELETE FROM sync_ratings WHERE track_key = ?1");
    run("DELETE FROM sync_tags WHERE track_key = ?1");
}

void on_hash_assigned(sqlite::Connection& conn, SyncContext& ctx, std::string_view key,
                      std::optional<std::string_view> hashed_path) {
    if (auto path = path_for_key(conn, key)) {
        struct Parked {
            std::string uuid, kind, payload;
        };
        std::vector<Parked> parked;
        {
            auto st = conn.prepare("SELECT uuid, kind, payload FROM sync_pending WHERE track_key = ?1");
            st.bind(1, key);
            while (true) {
                try {
                    if (!st.step()) break;
                    parked.push_back({st.text(0), st.text(1), st.text(2)});
                } catch (const sqlite::RowError&) {
                }
            }
        }
        auto drop = conn.prepare("DELETE FROM sync_pending WHERE uuid = ?1");
        FeedRowWriter rows(conn);
        for (const auto& p : parked) {
            // An unreadable payload is dropped without a word, like an attached one.
            if (p.kind == "session") {
                std::optional<SessionRow> row;
                try {
                    row = deserialize_session_row(p.payload);
                } catch (const ReadError&) {
                }
                if (row && !rows.has_session(row->uuid)) rows.insert_session(*row, *path);
            } else {
                std::optional<FeedbackRow> row;
                try {
                    row = deserialize_feedback_row(p.payload);
                } catch (const ReadError&) {
                }
                if (row && !rows.has_feedback(row->uuid)) rows.insert_feedback(*row, *path);
            }
            drop.reset();
            drop.bind(1, p.uuid);
            drop.run();
        }
        renumber_local_rows(conn, key, hashed_path);
    }
    bool known = false, has_history = false;
    try {
        auto st = conn.prepare(
            "SELECT EXISTS(SELECT 1 FROM sync_counters WHERE track_key = ?1 AND device_id != ?2) OR "
            "EXISTS(SELECT 1 FROM sync_ratings WHERE track_key = ?1) OR "
            "EXISTS(SELECT 1 FROM sync_tags WHERE track_key = ?1), "
            "EXISTS(SELECT 1 FROM track_stats WHERE audio_hash = ?1 AND (play_count > 0 OR skip_count > 0 OR "
            "complete_count > 0 OR total_play_time > 0 OR rating > 0)) OR "
            "EXISTS(SELECT 1 FROM track_tags t JOIN track_stats s ON s.path = t.path WHERE s.audio_hash = ?1)");
        st.bind(1, key).bind(2, ctx.device_id);
        if (st.step()) {
            known = st.i64(0) != 0;
            has_history = st.i64(1) != 0;
        }
    } catch (const sqlite::Error&) {
    }
    // A row that had plays, a rating or tags before its hash (an upgraded history, hashed
    // after the adoption) brings them into the feed now: no later step would publish its
    // rating and tags, and its plays would wait for the next start.
    if (known || has_history) {
        seed_key(conn, ctx, key);
        // The row that got the hash may be an older path of the recording whose plays no
        // feed has heard: they are this device's own, or the fold below writes the other
        // paths' smaller totals over them.
        rebase_key_counters(conn, ctx, key);
    }
    if (known) fold_key(conn, ctx, key);
}

std::size_t attach_unheard_hashes(sqlite::Connection& conn, SyncContext& ctx) {
    std::vector<std::string> keys;
    {
        // Waiting rows whose track is here, other devices' counters never folded (every
        // fold and the adoption leave a sync_folded row for a key with such counters), and
        // a rating or tag of a hashed track that no register holds: the adoption and every
        // heard hash or mark write one, as seed_key would (the rating of the row rated last;
        // a word there, which SQL ranks above every number, is no rating to seed, and taking
        // it up numbered the track's plays anew at every start).
        auto st = conn.prepare(
            "SELECT track_key FROM sync_pending p WHERE EXISTS (SELECT 1 FROM track_stats t WHERE t.audio_hash = "
            "p.track_key) UNION SELECT track_key FROM sync_counters c WHERE c.device_id != ?1 AND NOT EXISTS "
            "(SELECT 1 FROM sync_folded f WHERE f.track_key = c.track_key) AND EXISTS (SELECT 1 FROM track_stats t "
            "WHERE t.audio_hash = c.track_key) UNION SELECT t.audio_hash FROM track_stats t WHERE t.rating > 0 AND "
            "t.audio_hash IS NOT NULL AND NOT EXISTS (SELECT 1 FROM sync_ratings r WHERE r.track_key = t.audio_hash) "
            "AND (SELECT IIF(typeof(u.rating) IN ('integer', 'real'), u.rating, 0) FROM track_stats u WHERE "
            "u.audio_hash = t.audio_hash ORDER BY u.rating_updated_at DESC NULLS LAST LIMIT 1) >= 1 UNION SELECT s.audio_hash FROM track_tags g JOIN track_stats s ON "
            "s.path = g.path WHERE s.audio_hash IS NOT NULL AND NOT EXISTS (SELECT 1 FROM sync_tags r WHERE "
            "r.track_key = s.audio_hash AND r.tag = g.tag) ORDER BY 1");
        st.bind(1, ctx.device_id);
        while (true) {
            try {
                if (!st.step()) break;
                keys.push_back(st.text(0));
            } catch (const sqlite::RowError&) {
            }
        }
    }
    // Hashes this process assigned before the set-up, to rows that may have no rating, tag
    // or waiting row to show it: a played track's plays, numbered while no key named them,
    // lie behind every paired device's position. A key read above is taken up whole.
    auto unheard = stats::take_unheard_hashes(conn);
    std::erase_if(unheard, [&](const stats::HashAssigned& h) { return std::ranges::binary_search(keys, h.audio_hash); });
    if (keys.empty() && unheard.empty()) return 0;
    sqlite::Savepoint step(conn, "attach_unheard");
    for (const auto& key : keys) on_hash_assigned(conn, ctx, key);
    for (const auto& h : unheard) on_hash_assigned(conn, ctx, h.audio_hash, h.path);
    step.release();
    return keys.size() + unheard.size();
}

void run_local_hook(sqlite::Connection& conn, SyncContext& ctx, const stats::StoreChange& change) {
    std::visit(
        [&](const auto& h) {
            using T = std::decay_t<decltype(h)>;
            if constexpr (std::is_same_v<T, stats::PlayStarted>) on_play_started(conn, ctx, h.path, h.started_at);
            else if constexpr (std::is_same_v<T, stats::PlayEnded>)
                on_play_ended(conn, ctx, h.path, h.skipped, h.completed, h.seconds);
            else if constexpr (std::is_same_v<T, stats::HashAssigned>) on_hash_assigned(conn, ctx, h.audio_hash, h.path);
            else if constexpr (std::is_same_v<T, stats::RatingChanged>) on_rating_changed(conn, ctx, h.path, h.rating);
            else if constexpr (std::is_same_v<T, stats::TagChanged>) on_tag_changed(conn, ctx, h.path, h.tag, h.deleted);
            else if constexpr (std::is_same_v<T, stats::TrackPurged>) on_track_purged(conn, ctx, h.audio_hash);
            else if constexpr (std::is_same_v<T, stats::Rebase>) rebase_local_counters(conn, ctx);
            else if constexpr (std::is_same_v<T, stats::PlaylistSaved>)
                on_playlist_saved(conn, ctx, h.name, h.rules_json, h.limit_n, h.order_by);
            else on_playlist_deleted(conn, ctx, h.name);
        },
        change);
}

}  // namespace mavelin::sync
