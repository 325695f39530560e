#include "stats/db_browser.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/log.hpp"
#include "stats/query_rows.hpp"

namespace mavelin::stats {

namespace {

struct ViewPieces {
    std::string_view filter;
    std::string_view order;
};

constexpr std::int64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The browser is where odd rows are looked for and fixed: a rating or a play count that
// another program stored as a fraction, a negative number or text is shown clamped (and
// logged) rather than leaving the whole table, and the triage counts with it, empty.
std::int64_t shown_count(const Statement& s, int col, std::int64_t max, const std::string& path, const char* what) {
    StoredInteger how{};
    const std::int64_t v = clamped_integer(s, col, max, how);
    if (how != StoredInteger::Fits) log::error("[stats] browser row of {}: odd {} shown as {}", path, what, v);
    return v;
}

// The same for the text columns: bytes another program stored as a blob (a file name that
// is no UTF-8, written as bytes) are shown as the text they spell, a number as its digits.
std::optional<std::string> shown_text(const Statement& s, int col, const char* what, std::string_view path) {
    switch (s.type(col)) {
        case sqlite::ColumnType::Null: return std::nullopt;
        case sqlite::ColumnType::Text: return s.text(col);
        case sqlite::ColumnType::Integer: return std::to_string(s.i64(col));
        case sqlite::ColumnType::Real: return fmt::format("{}", s.f64(col));
        case sqlite::ColumnType::Blob: break;
    }
    const auto bytes = s.blob(col);
    std::string v(bytes.begin(), bytes.end());
    log::error("[stats] browser row of {}: {} stored as bytes, shown as text", path.empty() ? v : path, what);
    return v;
}

constexpr std::string_view kRecentFirst = "ORDER BY last_played DESC NULLS LAST, play_count DESC";

ViewPieces pieces_for(std::string_view view) {
    if (view == "gaps") return {"WHERE title IS NULL OR artist IS NULL", kRecentFirst};
    if (view == "hashed") return {"WHERE audio_hash IS NOT NULL", kRecentFirst};
    if (view == "rated")
        return {"WHERE rating > 0", "ORDER BY rating_updated_at DESC NULLS LAST, last_played DESC NULLS LAST"};
    return {"", kRecentFirst};
}

}  // namespace

std::string db_browser_sql(std::string_view view) {
    const auto p = pieces_for(view);
    std::string sql =
        "SELECT path, title, artist, rating, play_count, last_played, audio_hash, rating_updated_at\n"
        "FROM track_stats\n";
    sql += p.filter;
    sql += "\n";
    sql += p.order;
    sql += "\nLIMIT ?1";
    return sql;
}

std::vector<DbBrowserRow> db_browser_rows(StatsDatabase& db, std::uint32_t limit, std::string_view view) {
    const std::string sql = db_browser_sql(view);
    return db.locked([&](Connection& conn) {
        auto st = conn.prepare(sql);
        st.bind(1, static_cast<std::int64_t>(limit));
        std::vector<DbBrowserRow> out;
        while (st.step()) {
            auto path = shown_text(st, 0, "path", {});
            // A row without a path names no track: nothing could play, fix or remove it here.
            if (!path) {
                log::error("[stats] browser: a row without a path left out");
                continue;
            }
            DbBrowserRow r{*path, shown_text(st, 1, "title", *path), shown_text(st, 2, "artist", *path), 0, 0,
                           shown_text(st, 5, "last_played", *path), shown_text(st, 6, "audio_hash", *path),
                           shown_text(st, 7, "rating_updated_at", *path)};
            r.rating = static_cast<std::uint8_t>(shown_count(st, 3, 255, r.path, "rating"));
            r.play_count = static_cast<std::uint32_t>(shown_count(st, 4, kU32Max, r.path, "play_count"));
            out.push_back(std::move(r));
        }
        return out;
    });
}

}  // namespace mavelin::stats
