#include "integrations/featured_artists.hpp"

#include <unordered_set>

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "integrations/filename_analysis.hpp"
#include "stats/query_rows.hpp"

namespace mavelin::integrations {

using stats::Connection;
using stats::Statement;
using stats::read_all_rows;

namespace {

// File names copied from a Mac spell accented letters decomposed, tags and typed names
// mostly composed: one guest in either spelling is one name of the index.
std::string folded(std::string_view name) { return ascii_lower(to_nfc(trim_unicode(name))); }

using ArtistSet = std::unordered_set<std::string>;

// A guest credited as "Simon & Garfunkel" or "Earth, Wind & Fire" is one artist, not two or
// three, when the store knows that name as a track's artist.
ArtistSet known_artists(Connection& conn) {
    ArtistSet artists;
    auto st = conn.prepare("SELECT DISTINCT artist FROM track_stats WHERE typeof(artist) = 'text'");
    while (st.step()) artists.insert(folded(st.text_view(0)));
    return artists;
}

// Adds the guests that the name of `path` credits; the rows inserted. An insert that fails
// is skipped and not counted.
std::uint32_t index_guests(Connection& conn, Statement& insert, const std::string& path, const ArtistSet& artists) {
    const WholeName known = [&](std::string_view name) { return artists.contains(folded(name)); };
    std::uint32_t inserted = 0;
    for (const auto& name : featured_in_path(path, known)) {
        auto trimmed = to_nfc(trim_unicode(name));
        if (trimmed.empty()) continue;
        try {
            insert.reset();
            insert.bind(1, path).bind(2, trimmed);
            insert.run();
            if (conn.changes() > 0) ++inserted;
        } catch (const sqlite::Error&) {
        }
    }
    return inserted;
}

constexpr const char* kInsertGuest = "INSERT OR IGNORE INTO track_featured_artists (path, featured) VALUES (?1, ?2)";

}  // namespace

// One announced write (StatsDatabase::write), the reads included so that no track comes in
// between them and the new index: unannounced, the emptying of the index polled for the lock
// while the background build of the query structures ran, up to the busy time-out, and the
// rebuild was refused with "database is locked".
std::uint32_t rebuild_featured_artists(StatsDatabase& db) {
    return db.write([](Connection& conn) {
        std::vector<std::string> paths;
        {
            auto st = conn.prepare("SELECT path FROM track_stats");
            paths = read_all_rows<std::string>(st, [](const Statement& s) { return s.text(0); });
        }
        const auto artists = known_artists(conn);
        conn.exec("DELETE FROM track_featured_artists");
        std::uint32_t inserted = 0;
        auto insert = conn.prepare(kInsertGuest);
        for (const auto& path : paths) inserted += index_guests(conn, insert, path, artists);
        return inserted;
    });
}

void reindex_featured_artists_of(StatsDatabase& db, const std::string& path) {
    db.write([&](Connection& conn) {
        if (conn.query_int("SELECT EXISTS (SELECT 1 FROM track_featured_artists)").value_or(0) == 0) return;
        auto del = conn.prepare("DELETE FROM track_featured_artists WHERE path = ?1");
        del.bind(1, path);
        del.run();
        auto known = conn.prepare("SELECT 1 FROM track_stats WHERE path = ?1");
        known.bind(1, path);
        if (!known.step()) return;
        // Only pieces can be taken together: a name of one guest or none spares the read of
        // every artist, which a batch of renames would otherwise make once per file.
        auto insert = conn.prepare(kInsertGuest);
        index_guests(conn, insert, path, featured_in_path(path).size() > 1 ? known_artists(conn) : ArtistSet{});
    });
}

std::vector<FeaturedArtistCount> top_featured_artists(StatsDatabase& db, std::uint32_t limit) {
    return db.locked([&](Connection& conn) {
        auto st = conn.prepare(
            "SELECT featured, COUNT(*) AS cnt FROM track_featured_artists GROUP BY featured COLLATE NOCASE "
            "ORDER BY cnt DESC, featured ASC LIMIT ?1");
        st.bind(1, static_cast<std::int64_t>(limit));
        return read_all_rows<FeaturedArtistCount>(
            st, [](const Statement& s) { return FeaturedArtistCount{s.text(0), s.u32(1)}; });
    });
}

std::vector<std::string> paths_featuring(StatsDatabase& db, const std::string& name) {
    return db.locked([&](Connection& conn) {
        auto st = conn.prepare("SELECT path FROM track_featured_artists WHERE featured = ?1 COLLATE NOCASE");
        st.bind(1, name);
        return read_all_rows<std::string>(st, [](const Statement& s) { return s.text(0); });
    });
}

}  // namespace mavelin::integrations
