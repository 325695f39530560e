#pragma once
// The database browser's query: the raw statistics rows of every known track under a few
// fixed views. The view text only selects among fixed statement pieces; nothing of it
// reaches the SQL. Locks the store ("Database lock poisoned"). A rating or play count that
// is no integer in range is shown clamped, a text stored as bytes as the text they spell,
// and a row without a path is left out (each logged): one odd row never empties the view.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::stats {

struct DbBrowserRow {
    std::string path;
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::uint8_t rating = 0;
    std::uint32_t play_count = 0;
    std::optional<std::string> last_played;
    std::optional<std::string> audio_hash;
    std::optional<std::string> rating_updated_at;
};
MAVELIN_RECORD(DbBrowserRow, path, title, artist, rating, play_count, last_played, audio_hash, rating_updated_at)

// Views "gaps" (title or artist NULL), "hashed", "rated"; any other text lists every row.
std::vector<DbBrowserRow> db_browser_rows(StatsDatabase& db, std::uint32_t limit, std::string_view view);

// The complete statement a view runs (exposed for tests of the fixed pieces).
std::string db_browser_sql(std::string_view view);

}  // namespace mavelin::stats
