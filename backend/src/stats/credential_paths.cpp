#include "stats/credential_paths.hpp"

#include <array>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "stats/maintenance.hpp"

namespace mavelin::stats {

namespace {

// Every table and column that names a track by its path, but track_stats, which is merged.
constexpr std::array<std::pair<const char*, const char*>, 17> kPathColumns = {{
    {"play_sessions", "path"},
    {"track_feedback", "path"},
    {"track_tags", "path"},
    {"playback_events", "path"},
    {"metadata_changes", "path"},
    {"track_featured_artists", "path"},
    {"discogs_cache", "path"},
    {"track_fingerprints", "path"},
    {"track_features", "path"},
    {"track_transitions", "from_path"},
    {"track_transitions", "to_path"},
    {"ai_lyrics", "track_path"},
    {"recommendation_impressions", "track_path"},
    {"search_queries", "clicked_path"},
    {"recommendation_ignores", "path"},
    {"track_embeddings", "path"},
    {"track_segments", "path"},
}};

// The http rows of track_stats. LIKE matches letters of either case, so SQLite cannot take
// it to the path's own index and reads every path, at every opening: every case of "http"
// lies in the range below, which the index finds at once (a local path starts outside it),
// and LIKE still decides what else lies there.
constexpr const char* kHttpTracks =
    "SELECT path FROM track_stats WHERE path >= 'HTTP' AND path < 'httq' AND path LIKE 'http%'";

// The rating of the row at `path`, none without a row.
std::optional<TimedRating> timed_rating(sqlite::Connection& conn, const std::string& path) {
    auto st = conn.prepare("SELECT rating, rating_updated_at FROM track_stats WHERE path = ?1");
    st.bind(1, path);
    if (!st.step()) return std::nullopt;
    return TimedRating{st.opt_u8(0).value_or(0), st.opt_text(1)};
}

}  // namespace

std::size_t remove_path_credentials(sqlite::Connection& conn, CredentialFreePath credential_free) {
    // Every play writes its track_stats row: without such a row there is nothing to do.
    bool any = false;
    {
        auto st = conn.prepare(kHttpTracks);
        while (!any && st.step())
            if (!st.is_null(0) && credential_free(st.text(0))) any = true;
    }
    if (!any) return 0;
    std::set<std::string> paths;
    auto collect = [&](const std::string& sql) {
        auto st = conn.prepare(sql);
        while (st.step())
            if (!st.is_null(0)) paths.insert(st.text(0));
    };
    collect(kHttpTracks);
    for (const auto& [table, column] : kPathColumns)
        collect(fmt::format("SELECT DISTINCT {1} FROM {0} WHERE {1} LIKE 'http%'", table, column));

    sqlite::Transaction tx(conn, "BEGIN IMMEDIATE");
    // Sessions name their statistics row: both move within the transaction, checked at its end.
    conn.exec("PRAGMA defer_foreign_keys = ON");
    std::size_t rewritten = 0;
    for (const auto& old_path : paths) {
        const auto free = credential_free(old_path);
        if (!free) continue;
        ++rewritten;
        // Counts of two rows of one track add up; the later time and rating win. Each play of
        // a Subsonic track had an address of its own, so the stars may sit on any of them.
        const auto old_rating = timed_rating(conn, old_path);
        const auto new_rating = timed_rating(conn, *free);
        const auto rating = old_rating && new_rating ? merged_rating(*old_rating, *new_rating) : TimedRating{};
        auto merge = conn.prepare(
            "UPDATE track_stats AS n SET play_count = n.play_count + o.play_count, skip_count = n.skip_count + "
            "o.skip_count, complete_count = n.complete_count + o.complete_count, total_play_time = "
            "n.total_play_time + o.total_play_time, first_played = MIN(COALESCE(n.first_played, o.first_played), "
            "COALESCE(o.first_played, n.first_played)), last_played = MAX(COALESCE(n.last_played, o.last_played), "
            "COALESCE(o.last_played, n.last_played)), rating = ?3, rating_updated_at = ?4 "
            "FROM (SELECT * FROM track_stats WHERE path = ?1) AS o WHERE n.path = ?2");
        merge.bind(1, old_path).bind(2, *free).bind(3, unsigned(rating.rating)).bind(4, rating.at);
        merge.run();
        for (const auto* sql : {"UPDATE OR IGNORE track_stats SET path = ?2 WHERE path = ?1",
                                "DELETE FROM track_stats WHERE path = ?1"}) {
            auto st = conn.prepare(sql);
            st.bind(1, old_path);
            if (std::string_view(sql).find("?2") != std::string_view::npos) st.bind(2, *free);
            st.run();
        }
        for (const auto& [table, column] : kPathColumns) {
            auto up = conn.prepare(fmt::format("UPDATE OR IGNORE {0} SET {1} = ?2 WHERE {1} = ?1", table, column));
            up.bind(1, old_path).bind(2, *free);
            up.run();
            // What a unique key kept from moving is the same fact once more.
            auto del = conn.prepare(fmt::format("DELETE FROM {0} WHERE {1} = ?1", table, column));
            del.bind(1, old_path);
            del.run();
        }
    }
    tx.commit();
    return rewritten;
}

}  // namespace mavelin::stats
