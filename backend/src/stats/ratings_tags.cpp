#include "stats/ratings_tags.hpp"

#include <algorithm>

#include "core/time.hpp"
#include "stats/audio_hash.hpp"
#include "stats/store_changes.hpp"
#include "stats/top_lists.hpp"
#include "stats/track_resolution.hpp"

namespace mavelin::stats {

void set_rating_on(Connection& conn, const std::string& path, std::uint8_t rating) {
    const unsigned r = std::min<unsigned>(rating, 5);
    const std::string now = now_rfc3339();
    {
        auto st = conn.prepare("UPDATE track_stats SET rating = ?1, rating_updated_at = ?2 WHERE path = ?3");
        st.bind(1, r).bind(2, now).bind(3, path);
        st.run();
    }
    std::optional<std::string> hash;
    {
        auto st = conn.prepare("SELECT audio_hash FROM track_stats WHERE path = ?1");
        st.bind(1, path);
        if (st.step()) hash = st.opt_text(0);
    }
    // Copies of one recording share its rating; songs that only share a silent end do not,
    // though a paired device's copy still does.
    if (hash) {
        auto st = conn.prepare(std::string("UPDATE track_stats SET rating = ?1, rating_updated_at = ?2 WHERE audio_hash = ?3") +
                               (audio_hash_of_uniform_block(*hash) ? kOnlyRemoteCopies : ""));
        st.bind(1, r).bind(2, now).bind(3, *hash);
        st.run();
    }
    notify_store_change(conn, RatingChanged{path, r});
}

// The user's own marks go through the store's announced write (StatsDatabase::write): the
// background build of the query structures lets only those in between its steps, and an
// unannounced one would be refused with "database is locked" after the busy time-out.
void set_rating(StatsDatabase& db, const std::string& path, std::uint8_t rating) {
    db.write([&](Connection& conn) { set_rating_on(conn, path, rating); });
}

void set_track_tag(StatsDatabase& db, const std::string& given_path, const std::string& tag, bool add,
                   bool read_files) {
    const std::string path = resolve_stats_path(db, given_path, read_files);
    db.write(
        [&](Connection& conn) {
            const std::string now = now_rfc3339();
            if (add) {
                auto revive = conn.prepare(
                    "UPDATE track_tags SET deleted_at = NULL, created_at = ?3 WHERE path = ?1 AND tag = ?2 "
                    "AND deleted_at IS NOT NULL");
                revive.bind(1, path).bind(2, tag).bind(3, now);
                revive.run();
                if (conn.changes() == 0) {
                    auto ins = conn.prepare("INSERT OR IGNORE INTO track_tags (path, tag, created_at) VALUES (?1, ?2, ?3)");
                    ins.bind(1, path).bind(2, tag).bind(3, now);
                    ins.run();
                }
            } else {
                auto tomb = conn.prepare(
                    "UPDATE track_tags SET deleted_at = ?3 WHERE path = ?1 AND tag = ?2 AND deleted_at IS NULL");
                tomb.bind(1, path).bind(2, tag).bind(3, now);
                tomb.run();
                if (conn.changes() == 0) {
                    auto del = conn.prepare("DELETE FROM track_tags WHERE path = ?1 AND tag = ?2");
                    del.bind(1, path).bind(2, tag);
                    del.run();
                }
            }
            notify_store_change(conn, TagChanged{path, tag, !add});
        },
        kTagLockPoisoned);
}

std::pair<std::string, std::uint8_t> rate_track(StatsDatabase& db, const std::string& path, std::uint8_t rating) {
    ensure_track_row(db, path);
    set_rating(db, path, rating);
    return {path, rating};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> track_rank(StatsDatabase& db, const std::string& given_path) {
    const std::string path = resolve_stats_path(db, given_path);
    return db.locked([&](Connection& conn) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
        // A song kept in two folders or also on a paired device is one song of the history:
        // its further copies, which carry its counters, count neither among the tracks played
        // nor above another track, as the top lists list it once.
        std::vector<std::int64_t> copy_plays;
        {
            const auto left_out = copies_stood_for(db, conn);
            auto st = conn.prepare("SELECT play_count FROM track_stats WHERE path = ?1");
            for (const auto& p : left_out) {
                st.reset();
                st.bind(1, p);
                if (st.step()) copy_plays.push_back(st.opt_i64(0).value_or(0));
            }
        }
        auto copies_above = [&](std::int64_t plays) {
            return std::count_if(copy_plays.begin(), copy_plays.end(), [&](std::int64_t n) { return n > plays; });
        };
        auto total = conn.query_int("SELECT COUNT(*) FROM track_stats WHERE play_count > 0").value_or(0);
        total -= copies_above(0);
        if (total <= 0) return std::nullopt;
        std::int64_t plays = 0;
        try {
            auto st = conn.prepare("SELECT play_count FROM track_stats WHERE path = ?1");
            st.bind(1, path);
            if (!st.step()) return std::nullopt;
            plays = st.i64(0);
        } catch (const sqlite::Error&) {
            return std::nullopt;
        }
        if (plays == 0) return std::nullopt;
        auto st = conn.prepare("SELECT COUNT(*) FROM track_stats WHERE play_count > ?1");
        st.bind(1, plays);
        st.step();
        auto n = st.i64(0) - copies_above(plays);
        return std::make_pair(static_cast<std::uint32_t>(n + 1), static_cast<std::uint32_t>(total));
    });
}

}  // namespace mavelin::stats
