#include "library/library_database.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/private_files.hpp"
#include "core/text.hpp"
#include "lib/sqlite/folded_like.hpp"
#include "lib/sqlite/log_tie.hpp"
#include "library/scan_rows.hpp"
#include "platform/folders.hpp"
#include "platform/path_policy.hpp"

namespace mavelin::library {

namespace fs = std::filesystem;

namespace {

// scan_size and scan_mtime_ns are the FileMark of the file the last scan read. The second
// once held the modification time; it holds the status-change time now, and a row written
// before is read again by the next scan, as any file whose mark differs.
constexpr const char* kCreateTracks = R"(CREATE TABLE IF NOT EXISTS library_tracks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT UNIQUE NOT NULL,
    title TEXT,
    artist TEXT,
    album TEXT,
    album_artist TEXT,
    genre TEXT,
    year INTEGER,
    track_number INTEGER,
    disc_number INTEGER,
    duration REAL,
    bitrate INTEGER,
    sample_rate INTEGER,
    channels INTEGER,
    file_size INTEGER NOT NULL,
    date_added TEXT NOT NULL,
    date_modified TEXT NOT NULL,
    scan_size INTEGER,
    scan_mtime_ns INTEGER
))";

constexpr const char* kCreateFolders = R"(CREATE TABLE IF NOT EXISTS library_folders (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT UNIQUE NOT NULL,
    last_scanned TEXT NOT NULL
))";

constexpr const char* kCreateIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_artist ON library_tracks(artist)",
    "CREATE INDEX IF NOT EXISTS idx_album ON library_tracks(album)",
    "CREATE INDEX IF NOT EXISTS idx_genre ON library_tracks(genre)",
    "CREATE INDEX IF NOT EXISTS idx_year ON library_tracks(year)",
};

constexpr const char* kCreateFullText = R"(
CREATE VIRTUAL TABLE IF NOT EXISTS library_fts USING fts5(
    title, artist, album, album_artist, genre,
    content=library_tracks, content_rowid=id
);
CREATE TRIGGER IF NOT EXISTS library_fts_insert AFTER INSERT ON library_tracks BEGIN
    INSERT INTO library_fts(rowid, title, artist, album, album_artist, genre)
    VALUES (new.id, new.title, new.artist, new.album, new.album_artist, new.genre);
END;
CREATE TRIGGER IF NOT EXISTS library_fts_delete AFTER DELETE ON library_tracks BEGIN
    INSERT INTO library_fts(library_fts, rowid, title, artist, album, album_artist, genre)
    VALUES ('delete', old.id, old.title, old.artist, old.album, old.album_artist, old.genre);
END;
)";

// Only a change of an indexed column touches the index: a rescan that finds a file
// unchanged rewrites date_modified alone and leaves the index as it was.
constexpr const char* kCreateFullTextUpdate = R"(
CREATE TRIGGER IF NOT EXISTS library_fts_update AFTER UPDATE OF id, title, artist, album, album_artist, genre
ON library_tracks BEGIN
    INSERT INTO library_fts(library_fts, rowid, title, artist, album, album_artist, genre)
    VALUES ('delete', old.id, old.title, old.artist, old.album, old.album_artist, old.genre);
    INSERT INTO library_fts(rowid, title, artist, album, album_artist, genre)
    VALUES (new.id, new.title, new.artist, new.album, new.album_artist, new.genre);
END;
)";

// Stores made before the scan remembered file versions: add the two columns, and replace
// an update trigger that fired on every column.
void upgrade_schema(sqlite::Connection& conn) {
    if (!conn.has_column("library_tracks", "scan_size")) conn.exec("ALTER TABLE library_tracks ADD COLUMN scan_size INTEGER");
    if (!conn.has_column("library_tracks", "scan_mtime_ns"))
        conn.exec("ALTER TABLE library_tracks ADD COLUMN scan_mtime_ns INTEGER");
    auto sql = conn.query_text("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = 'library_fts_update'");
    if (sql && sql->find("UPDATE OF") == std::string::npos) conn.exec("DROP TRIGGER library_fts_update");
    conn.exec(kCreateFullTextUpdate);
}

// A full-text index that does not hold exactly the rows of the table (one made on a store
// that had rows already, one that lost a row, one that kept the entries of replaced rows)
// is made again from the table. The index's delete of a row it never held fails with
// "database disk image is malformed", so such a store could not replace, rename or remove
// those rows although nothing reads the index. The index's documents are counted in its
// own table of document sizes: each of those ways leaves it with another number of
// documents than the table has rows, and two counts cost little next to opening.
void rebuild_index_out_of_step(sqlite::Connection& conn) {
    if (!conn.query_int("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'library_fts_docsize'")
             .value_or(0))
        return;
    const auto rows = conn.query_int("SELECT count(*) FROM library_tracks");
    if (rows == conn.query_int("SELECT count(*) FROM library_fts_docsize")) return;
    try {
        conn.exec("INSERT INTO library_fts(library_fts) VALUES ('rebuild')");
    } catch (const sqlite::Error&) {
        // The statement undid itself; the store opens as it was, as before the check.
    }
}

// Whether open_with_schema would find nothing to add or change.
bool schema_is_current(sqlite::Connection& conn) {
    for (const char* name : {"library_tracks", "library_folders", "library_fts", "idx_album_group"})
        if (conn.query_int(fmt::format("SELECT count(*) FROM sqlite_master WHERE name = '{}'", name)).value_or(0) == 0)
            return false;
    if (!conn.has_column("library_tracks", "scan_size") || !conn.has_column("library_tracks", "scan_mtime_ns"))
        return false;
    auto sql = conn.query_text("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = 'library_fts_update'");
    return sql && sql->find("UPDATE OF") != std::string::npos;
}

sqlite::Connection open_with_schema(const std::string& path) {
    auto conn = sqlite::Connection::open(path);
    sqlite::tie_log_to_file(conn);
    // INSERT OR REPLACE removes the old row of a path without firing delete triggers unless
    // recursive triggers are on; the full-text index would keep the removed row's entry
    // and fail its integrity check. With this on, a replaced row leaves the index too.
    conn.exec("PRAGMA recursive_triggers = ON");
    conn.exec(kCreateTracks);
    conn.exec(kCreateFolders);
    for (const char* sql : kCreateIndexes) conn.exec(sql);
    // The album list groups by album and album artist: in this order, with the year and the
    // columns of the term beside them, it is one pass over the index instead of a sort of
    // every row.
    // A store made while the term still took the track artist untrimmed has the index of
    // that term, which the list can no longer read: it is made anew.
    const bool stale_album_index = [&] {
        auto st = conn.prepare("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = 'idx_album_group'");
        return st.step() && !st.is_null(0) && st.text(0).find(kAlbumArtist) == std::string::npos;
    }();
    if (stale_album_index) conn.exec("DROP INDEX IF EXISTS idx_album_group");
    conn.exec(fmt::format("CREATE INDEX IF NOT EXISTS idx_album_group ON library_tracks(album, {}, year, "
                          "album_artist, artist)",
                          kAlbumArtist));
    conn.exec(kCreateFullText);
    upgrade_schema(conn);
    rebuild_index_out_of_step(conn);
    sqlite::claim_application_id(conn, platform::kStoreApplicationId);
    define_scan_rows(conn);
    return conn;
}

}  // namespace

namespace {
// search_tracks folds the case of texts whose letters LIKE leaves to their case (all but ASCII's).
sqlite::Connection with_text_functions(sqlite::Connection conn) {
    sqlite::define_fold_case(conn);
    return conn;
}

// The listed folders may be mount points of their own: the path questions are to know them
// from the start, before any scan. A store without the table has none to tell.
sqlite::Connection noting_listed_folders(sqlite::Connection conn) {
    try {
        auto st = conn.prepare("SELECT path FROM library_folders");
        while (st.step())
            if (st.type(0) == sqlite::ColumnType::Text) platform::note_possible_mount_point(st.text_view(0));
    } catch (const std::exception&) {
    }
    return conn;
}
}  // namespace

LibraryDatabase::LibraryDatabase(const std::string& path)
    : db_(noting_listed_folders(with_text_functions(open_with_schema(path)))) {}

LibraryDatabase::LibraryDatabase(sqlite::Connection conn)
    : db_(noting_listed_folders(with_text_functions(std::move(conn)))) {}

std::shared_ptr<LibraryDatabase> open_library_db(const fs::path& db_dir) {
    // Every library of ours, of any version, has its track table; the opening makes what is
    // missing and writes the schema and our id, which another program's file must not get.
    if (auto why = sqlite::store_file_refusal(db_dir / kLibraryFile, platform::kStoreApplicationId, "library_tracks",
                                              "Bibliothek"))
        throw mavelin::Error(*why);
    std::error_code ec;
    create_private_folders(db_dir, ec);
    return std::make_shared<LibraryDatabase>((db_dir / kLibraryFile).string());
}

std::shared_ptr<LibraryDatabase> open_library_db_for_reading(const fs::path& db_dir) {
    const auto file = db_dir / kLibraryFile;
    std::error_code ec;
    // No library yet is an empty one, and a reader leaves it for the desktop program to make.
    // A folder that is not there (one that could not be made, a name beneath a file) holds
    // none the desktop program could make either: the opening cannot reach it, and says why.
    if (fs::is_directory(db_dir, ec) && fs::symlink_status(file, ec).type() == fs::file_type::not_found)
        return std::make_shared<LibraryDatabase>(":memory:");
    if (fs::is_regular_file(file, ec)) {
        try {
            auto conn = sqlite::open_for_reading(file.string(), {.create = false});
            if (schema_is_current(conn)) return std::make_shared<LibraryDatabase>(std::move(conn));
        } catch (const std::exception&) {
            // Whatever keeps the file from being read this way, the full opening reports.
        }
    }
    // Which refuses another program's file under our name, and a link to nothing.
    return open_library_db(db_dir);
}

}  // namespace mavelin::library
