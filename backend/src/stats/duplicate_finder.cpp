#include "stats/duplicate_finder.hpp"

#include "core/text.hpp"
#include "stats/query_rows.hpp"

namespace mavelin::stats {

std::vector<DuplicateGroup> find_duplicate_tracks(StatsDatabase& db, std::uint32_t max_groups) {
    return db.locked(
        [&](Connection& conn) {
            std::vector<DuplicateGroup> groups;
            auto st = conn.prepare(
                "SELECT t.path, t.title, t.artist, t.rating, t.play_count, t.duration FROM track_stats t "
                "JOIN (SELECT lower(artist) AS la, lower(title) AS lt FROM track_stats "
                "WHERE title IS NOT NULL AND title != '' AND artist IS NOT NULL AND artist != '' "
                "GROUP BY lower(artist), lower(title) HAVING COUNT(*) > 1) d "
                "ON lower(t.artist) = d.la AND lower(t.title) = d.lt "
                "WHERE t.title IS NOT NULL AND t.title != '' AND t.artist IS NOT NULL AND t.artist != '' "
                "ORDER BY lower(t.artist), lower(t.title), t.rating DESC, t.play_count DESC");
            std::string previous;
            bool stop = false;
            for (;;) {
                bool has = false;
                try {
                    has = st.step();
                } catch (const sqlite::Error& e) {
                    log::error("[stats] duplicate scan stopped while reading: {}", e.what());
                    throw;
                }
                if (!has || stop) break;
                DuplicateTrack row;
                try {
                    row = DuplicateTrack{st.text(0), st.text(1), st.text(2), st.u8(3), st.u32(4), f64_or_zero(st, 5)};
                } catch (const sqlite::RowError&) {
                    continue;
                }
                std::string key = to_lower_unicode(row.artist) + '\x1f' + to_lower_unicode(row.title);
                if (key != previous) {
                    if (groups.size() == max_groups) {
                        stop = true;
                        break;
                    }
                    groups.emplace_back();
                    previous = std::move(key);
                }
                groups.back().push_back(std::move(row));
            }
            return groups;
        },
        kLockPoisoned);
}

}  // namespace mavelin::stats
