// The reads and writes of LibraryDatabase.
#include <algorithm>
#include <functional>
#include <limits>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <sys/stat.h>

#include <fmt/format.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "core/ascii.hpp"
#include "core/regular_file.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "lib/sqlite/folded_like.hpp"
#include "library/library_database.hpp"
#include "library/scan_rows.hpp"
#include "library/track_file.hpp"
#include "platform/path_policy.hpp"

namespace mavelin::library {

namespace {

constexpr const char* kTrackColumns =
    "SELECT id, path, title, artist, album, album_artist, genre, year, track_number, disc_number, duration, "
    "bitrate, sample_rate, channels, file_size, date_added, date_modified FROM library_tracks";

// The statement of upsert_track and of the folder scan, for `rows` rows of 17 parameters
// each (row k binds ?17k+1 to ?17k+17). The sub-select runs before the old row of the path
// is replaced, so date_added survives a rewrite.
std::string upsert_statement(std::size_t rows) {
    std::string sql =
        "INSERT OR REPLACE INTO library_tracks (path, title, artist, album, album_artist, genre, year, track_number, "
        "disc_number, duration, bitrate, sample_rate, channels, file_size, date_added, date_modified, scan_size, "
        "scan_mtime_ns) VALUES ";
    for (std::size_t k = 0; k < rows; ++k) {
        const std::size_t b = 17 * k;
        if (k > 0) sql += ", ";
        sql += "(";
        for (std::size_t i = 1; i <= 14; ++i) sql += fmt::format("?{}, ", b + i);
        sql += fmt::format("COALESCE((SELECT date_added FROM library_tracks WHERE path = ?{0}), ?{1}), ?{1}, ?{2}, ?{3})",
                           b + 1, b + 15, b + 16, b + 17);
    }
    return sql;
}

// Every write of the full-text index inside a statement that may have to undo itself
// first flushes the index's pending terms to a segment of their own: one row per statement
// makes one segment per row and merges without end. Rows written this many at a time share
// a flush.
constexpr std::size_t kRowsPerStatement = 64;

// How large (in pages) the log may grow while a scan writes its parts before one of them
// copies it into the file: at the usual limit a first scan of a large library would stop
// for a checkpoint and its sync every few thousand rows.
constexpr int kScanPartLogPages = 16384;

void assign_text(std::optional<std::string>& member, std::optional<std::string_view> value) {
    if (!value)
        member.reset();
    else if (member)
        member->assign(*value);
    else
        member.emplace(*value);
}

// Throws sqlite::RowError when a column does not fit its member. The texts are copied into
// the buffers `t` has: a row read into one record after another only to be passed over
// costs no allocation.
void read_track_row(const sqlite::Statement& st, LibraryTrack& t) {
    t.id = st.i64(0);
    t.path.assign(st.text_view(1));
    assign_text(t.title, st.opt_text_view(2));
    assign_text(t.artist, st.opt_text_view(3));
    assign_text(t.album, st.opt_text_view(4));
    assign_text(t.album_artist, st.opt_text_view(5));
    assign_text(t.genre, st.opt_text_view(6));
    t.year = st.opt_i32(7);
    t.track_number = st.opt_i32(8);
    t.disc_number = st.opt_i32(9);
    t.duration = st.opt_f64(10);
    t.bitrate = st.opt_u32(11);
    t.sample_rate = st.opt_u32(12);
    t.channels = st.opt_u8(13);
    t.file_size = st.i64(14);
    t.date_added.assign(st.text_view(15));
    t.date_modified.assign(st.text_view(16));
}

// The version a scan marked a row with, from its scan_size column and the next. A mark of
// another kind (a fraction, a text another writer left) is none, as one never written: its
// file is read again by the next scan, where reading it strictly failed the whole rescan
// or a rename.
std::optional<FileMark> stored_mark(const sqlite::Statement& st, int size_col) {
    if (st.type(size_col) != sqlite::ColumnType::Integer || st.type(size_col + 1) != sqlite::ColumnType::Integer)
        return std::nullopt;
    return FileMark{st.i64(size_col), st.i64(size_col + 1)};
}

LibraryTrack read_track_row(const sqlite::Statement& st) {
    LibraryTrack t;
    read_track_row(st, t);
    return t;
}

// Steps through every row, leaving out the ones that do not fit the record.
template <class T, class Read>
std::vector<T> read_list(sqlite::Statement& st, Read read) {
    std::vector<T> out;
    while (st.step()) {
        try {
            out.push_back(read(st));
        } catch (const sqlite::RowError&) {
        }
    }
    return out;
}

std::vector<LibraryTrack> read_tracks(sqlite::Statement& st) {
    return read_list<LibraryTrack>(st, [](const sqlite::Statement& s) { return read_track_row(s); });
}

// The rows of `files` whose paths are stored as bytes hold them as text from here on.
// Every read of the store (the lists, the player's look-ups, the peers' and the report's)
// knows a path as text only, and the scan's write by the text form made such a file a
// second row beside its own. The bytes are the walked path's, which is valid UTF-8, so
// the text is the same path; the row keeps its id, its date_added and its other columns.
// A text row of the path written meanwhile (a save of its tags) is left to be the file's.
void take_paths_back_as_text(sqlite::Connection& c, std::span<const ScannedFile> files) {
    sqlite::Statement to_text;
    for (const auto& f : files) {
        if (!f.path_as_bytes) continue;
        if (!to_text.raw())
            to_text = c.prepare("UPDATE OR IGNORE library_tracks SET path = CAST(path AS TEXT) WHERE path = ?1");
        to_text.reset();
        to_text.bind_blob(1, std::span(reinterpret_cast<const std::uint8_t*>(f.row.path.data()), f.row.path.size()));
        to_text.run();
    }
}

// Binds one row of upsert_statement at row offset `base` (0 for the first row); the
// file's mark, when given, goes into scan_size and scan_mtime_ns.
void bind_track(sqlite::Statement& st, std::string_view path, const LibraryTrack& t, std::string_view now,
                int base = 0, const FileMark* mark = nullptr) {
    st.bind(base + 1, path);
    st.bind(base + 2, t.title);
    st.bind(base + 3, t.artist);
    st.bind(base + 4, t.album);
    st.bind(base + 5, t.album_artist);
    st.bind(base + 6, t.genre);
    st.bind(base + 7, t.year);
    st.bind(base + 8, t.track_number);
    st.bind(base + 9, t.disc_number);
    st.bind(base + 10, t.duration);
    st.bind(base + 11, t.bitrate);
    st.bind(base + 12, t.sample_rate);
    if (t.channels)
        st.bind(base + 13, static_cast<int>(*t.channels));
    else
        st.bind(base + 13, nullptr);
    st.bind(base + 14, t.file_size);
    st.bind(base + 15, now);
    if (mark) {
        st.bind(base + 16, mark->size);
        st.bind(base + 17, mark->changed_ns);
    } else {
        st.bind(base + 16, nullptr);
        st.bind(base + 17, nullptr);
    }
}

// What the caller's `now` tells of a file read since its mark was taken: the program may
// have saved or renamed it meanwhile, and the save read it into its row again, the rename
// moved its row, each after changing the file and under the store's lock, which the
// caller holds. The row read before must then not undo that: it is left out where the
// file is gone, or changed and its path has a row. A file changed by anyone else is read
// again by the next scan, its mark being older than the file. `now` is asked for every
// file first, on several threads at once: a part asks it thousands of times while it
// holds the lock, each a look at the disk, and the part's rows wait for all of them.
void drop_changed_since_mark(sqlite::Connection& c, std::vector<const ScannedFile*>& files, const ScanFileNow& now) {
    std::vector<std::optional<FileMark>> marks(files.size());
    constexpr std::size_t kFilesPerTask = 16;
    // Isolated: this thread holds the store's lock while it waits, and must not take up
    // another caller's task meanwhile (one that wants the lock would wait on us for ever).
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, files.size(), kFilesPerTask),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                              for (std::size_t k = r.begin(); k != r.end(); ++k) marks[k] = now(files[k]->row.path);
                          });
    });
    auto has_row = c.prepare("SELECT 1 FROM library_tracks WHERE path = ?1");
    auto changed = [&](const ScannedFile& f, const std::optional<FileMark>& mark) {
        if (!mark) return true;
        if (*mark == f.mark) return false;
        has_row.reset();
        has_row.bind(1, f.row.path);
        return has_row.step();
    };
    std::size_t kept = 0;
    for (std::size_t k = 0; k < files.size(); ++k)
        if (!changed(*files[k], marks[k])) files[kept++] = files[k];
    files.resize(kept);
}

constexpr const char* kTrackCount = "SELECT COUNT(*) FROM library_tracks";

std::int64_t one_integer(sqlite::Connection& c, const char* sql) {
    auto st = c.prepare(sql);
    if (!st.step()) throw sqlite::Error("query returned no rows");
    return st.i64(0);
}

// Only the sizes a track's record can hold count: one of another kind (a fraction, words,
// bytes another program wrote) turned the sum into a real and failed all five figures, a
// negative one lowered the others' total. TOTAL never overflows as SUM does on sizes a
// hand edit made absurd; the total is held inside the integer it is answered as.
std::int64_t total_file_size(sqlite::Connection& c) {
    return one_integer(c,
                       "SELECT CAST(MIN(TOTAL(file_size), 9.2e18) AS INTEGER) FROM library_tracks "
                       "WHERE typeof(file_size) = 'integer' AND file_size > 0");
}

// A listed folder without its trailing separators, and the separator its paths take: a
// folder written with backslashes alone (a Windows path) has backslash separators; in one
// written with slashes a backslash is a character of a name (a folder named AC\DC), which
// must not turn the separator.
std::pair<std::string_view, char> folder_stem(std::string_view folder) noexcept {
    const bool backslash =
        folder.find('/') == std::string_view::npos && folder.find('\\') != std::string_view::npos;
    while (!folder.empty() && (folder.back() == '/' || (backslash && folder.back() == '\\')))
        folder.remove_suffix(1);
    return {folder, backslash ? '\\' : '/'};
}

// The LIKE pattern of every path below `folder`: the folder without trailing separators,
// escaped, then the separator and "%".
std::string below_folder_pattern(std::string_view folder, std::string& literal_prefix) {
    const auto [stem, separator] = folder_stem(folder);
    std::string escaped;
    for (char c : stem) {
        if (c == '\\' || c == '%' || c == '_') escaped += '\\';
        escaped += c;
    }
    literal_prefix = std::string(stem) + separator;
    return escaped + (separator == '\\' ? "\\\\" : "/") + "%";
}

using BindFile = std::function<void(sqlite::Statement&, const ScannedFile&, int)>;

// A transaction that SQLite ended by itself (a full disk, no memory) leaves nothing to go
// on with: the rows written so far are gone.
void require_open_transaction(sqlite::Connection& c) {
    if (!c.in_transaction()) throw sqlite::Error("the scan's transaction was rolled back");
}

// Every read row in one statement: one INSERT … SELECT takes them straight from memory,
// so the full-text index keeps its pending terms for the whole scan and writes them out
// once. False when the statement failed (it undid its own rows); the caller then writes
// the rows in groups.
bool write_in_one_statement(sqlite::Connection& c, const std::vector<const ScannedFile*>& rows, bool with_marks,
                            std::string_view scan_time) {
    try {
        // The earlier date_added of each path the store may hold, looked up before the
        // statement replaces any row. A sub-select in the statement would read the table
        // it writes, and SQLite then copies every row of the SELECT aside before the first
        // insert.
        std::vector<std::optional<std::string>> earlier(rows.size());
        auto lookup = c.prepare("SELECT date_added FROM library_tracks WHERE path = ?1");
        for (std::size_t k = 0; k < rows.size(); ++k) {
            if (rows[k]->new_path) continue;
            lookup.reset();
            lookup.bind(1, rows[k]->row.path);
            if (lookup.step() && lookup.type(0) == sqlite::ColumnType::Text) earlier[k] = lookup.text(0);
        }
        const ScanRows source(rows, with_marks, earlier);
        auto st = c.prepare(fmt::format(
            "INSERT OR REPLACE INTO library_tracks (path, title, artist, album, album_artist, genre, year, "
            "track_number, disc_number, duration, bitrate, sample_rate, channels, file_size, date_added, "
            "date_modified, scan_size, scan_mtime_ns) "
            "SELECT s.path, s.title, s.artist, s.album, s.album_artist, s.genre, s.year, s.track_number, "
            "s.disc_number, s.duration, s.bitrate, s.sample_rate, s.channels, s.file_size, "
            "COALESCE(s.date_added, ?2), ?2, "
            "s.scan_size, s.scan_mtime_ns FROM {}(?1) s ORDER BY s.rowid",
            kScanRowsFunction));
        sqlite::bind_rows(st, 1, source);
        st.bind(2, scan_time);
        st.run();
        return true;
    } catch (const sqlite::Error&) {
        require_open_transaction(c);
        return false;
    }
}

// The rows a full statement at a time; a short run (or one whose statement fails) row by
// row, so one row that cannot be written is left out alone and does not stop the scan.
std::size_t write_in_groups(sqlite::Connection& c, const std::vector<const ScannedFile*>& rows,
                            const BindFile& bind_file) {
    auto single = c.prepare(upsert_statement(1));
    sqlite::Statement batch;
    std::size_t written = 0;
    for (std::size_t from = 0; from < rows.size(); from += kRowsPerStatement) {
        const std::size_t n = std::min(kRowsPerStatement, rows.size() - from);
        if (n == kRowsPerStatement) {
            try {
                if (!batch.raw()) batch = c.prepare(upsert_statement(kRowsPerStatement));
                batch.reset();
                for (std::size_t k = 0; k < n; ++k) bind_file(batch, *rows[from + k], static_cast<int>(17 * k));
                batch.run();
                written += n;
                continue;
            } catch (const sqlite::Error&) {
                // The failed statement undid its own rows; row by row finds the culprit.
                require_open_transaction(c);
            }
        }
        for (std::size_t k = 0; k < n; ++k) {
            try {
                single.reset();
                bind_file(single, *rows[from + k], 0);
                single.run();
                ++written;
            } catch (const sqlite::Error&) {
                require_open_transaction(c);
            }
        }
    }
    return written;
}

}  // namespace

// ------------------------------------------------------------------ reads

namespace {

// SQLite's TRIM of one argument: spaces only, as every other query of the store trims.
std::string_view trim_spaces(std::string_view s) noexcept {
    const auto first = s.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// One artist's credits while the rows are read: its tracks, and its albums by exact text.
struct Credits {
    std::int64_t tracks = 0;
    std::unordered_set<std::string, TextHash, std::equal_to<>> albums;
};

}  // namespace

// A tagged album artist is an artist of the library too ("Various Artists" of a
// compilation whose tracks each name someone else): each track counts under its track
// artist and, where that is another name, under its album artist.
//
// Counted here in one pass over the rows rather than by SQL: the credits of the two
// columns joined by a UNION and then grouped took three times as long as a grouping of the
// track artists alone at 100k tracks, and even a UNION ALL twice as long.
std::vector<Artist> LibraryDatabase::get_artists() { return get_artists(nullptr); }

std::vector<Artist> LibraryDatabase::get_artists(const AlbumKey& album_key) {
    std::unordered_map<std::string, Credits, TextHash, std::equal_to<>> by_name;
    // Names and albums count in their composed form: files tagged on a Mac hold an accented
    // letter decomposed, and "Beyoncé" spelt both ways is one artist, not two entries that
    // look alike. ASCII, most names, is composed already and is not copied.
    std::string composed_name, composed_album_artist, composed_album, keyed_album;
    auto composed = [](std::string_view text, std::string& buffer) -> std::string_view {
        if (is_ascii(text)) return text;
        buffer = to_nfc(text);
        return buffer;
    };
    auto credit = [&](std::string_view name, const std::optional<std::string_view>& album) {
        auto it = by_name.find(name);
        if (it == by_name.end()) it = by_name.emplace(std::string(name), Credits{}).first;
        ++it->second.tracks;
        if (album && !it->second.albums.contains(*album)) it->second.albums.emplace(*album);
    };
    locked([&](sqlite::Connection& c) {
        auto st = c.prepare("SELECT artist, album_artist, album FROM library_tracks");
        while (st.step()) {
            std::string_view artist;
            std::string_view album_artist;
            std::optional<std::string_view> album;
            try {
                artist = st.is_null(0) ? std::string_view() : composed(trim_spaces(st.text_view(0)), composed_name);
                album_artist =
                    st.is_null(1) ? std::string_view() : composed(trim_spaces(st.text_view(1)), composed_album_artist);
                album = st.opt_text_view(2);
                if (album_key) {
                    album_key(st.opt_text_view(0), st.opt_text_view(1), album, keyed_album);
                    album = keyed_album;
                } else if (album) {
                    album = composed(*album, composed_album);
                }
            } catch (const sqlite::RowError&) {
                // A name that is no text (a blob another writer stored) leaves its row out,
                // as from every list, instead of failing the whole list.
                continue;
            }
            credit(artist, album);
            if (!album_artist.empty() && album_artist != artist) credit(album_artist, album);
        }
    });
    std::vector<Artist> out;
    out.reserve(by_name.size());
    for (auto& [name, credits] : by_name) {
        // a count that does not fit its member leaves the artist out, as with any unfit row
        if (credits.tracks > std::numeric_limits<std::int32_t>::max()) continue;
        out.push_back(Artist{name, static_cast<std::int32_t>(credits.tracks), static_cast<std::int32_t>(credits.albums.size())});
    }
    // the empty name last, then by name ignoring ASCII case (SQLite's NOCASE), equal ones by bytes
    std::sort(out.begin(), out.end(), [](const Artist& a, const Artist& b) {
        if (a.name.empty() != b.name.empty()) return b.name.empty();
        const int order = compare_ignoring_ascii_case(a.name, b.name);
        return order != 0 ? order < 0 : a.name < b.name;
    });
    return out;
}

std::vector<Album> LibraryDatabase::get_albums() {
    auto albums = locked([](sqlite::Connection& c) {
        // A stored year of 0 is none: rows scanned before a date of "0000" was read so hold it,
        // and it dated the whole album before every other of its artist. So is one below it,
        // and one of another kind another program wrote: a fraction there was the group's
        // least and left the whole album out of the list, a text on its only track too.
        auto st = c.prepare("SELECT album, " + std::string(kAlbumArtist) +
                            " AS album_by, MIN(CASE WHEN typeof(year) = 'integer' AND year > 0 THEN year END) AS "
                            "first_year, COUNT(*) as track_count FROM "
                            "library_tracks WHERE album IS NOT NULL GROUP BY album, album_by "
                            "ORDER BY album_by, first_year, album");
        return read_list<Album>(st, [](const sqlite::Statement& s) {
            return Album{s.text(0), s.opt_text(1), s.opt_i32(2), s.i32(3)};
        });
    });
    // SQL groups the bytes, and a name (or its artist's) holds an accented letter composed on
    // some tracks and decomposed on others (those tagged on a Mac): one album in two forms is
    // one entry, in its composed form, placed where that form sorts. ASCII names, most of
    // them, are composed already and cost no copy.
    bool recomposed = false;
    for (auto& a : albums) {
        if (!is_ascii(a.name)) {
            if (auto name = to_nfc(a.name); name != a.name) a.name = std::move(name), recomposed = true;
        }
        if (a.artist && !is_ascii(*a.artist)) {
            if (auto artist = to_nfc(*a.artist); artist != *a.artist) a.artist = std::move(artist), recomposed = true;
        }
    }
    if (!recomposed) return albums;
    std::vector<Album> out;
    out.reserve(albums.size());
    // By artist (with a mark for none, which is not the empty name) and name: the entry's place in `out`.
    std::unordered_map<std::string, std::size_t> at;
    for (auto& a : albums) {
        std::string key = a.artist ? "+" + *a.artist : "-";
        key += '\0';
        key += a.name;
        auto [it, fresh] = at.try_emplace(std::move(key), out.size());
        if (fresh) {
            out.push_back(std::move(a));
            continue;
        }
        Album& same = out[it->second];
        same.track_count += a.track_count;
        if (a.year && (!same.year || *a.year < *same.year)) same.year = a.year;
    }
    // The order SQL gives: NULLs first, texts by their bytes.
    std::stable_sort(out.begin(), out.end(), [](const Album& a, const Album& b) {
        return std::tie(a.artist, a.year, a.name) < std::tie(b.artist, b.year, b.name);
    });
    return out;
}

std::vector<LibraryTrack> LibraryDatabase::get_all_tracks() { return get_tracks_page(0, std::nullopt); }

namespace {

// The stretch [offset, offset + limit) of the rows of `st` that fit their record (limit
// absent or negative: all after offset). The statement's LIMIT and OFFSET are its
// parameters `at` and `at + 1`; `bind` binds the others, again at each restart.
template <class Bind>
std::vector<LibraryTrack> fitting_page(sqlite::Statement& st, int at, Bind&& bind, std::int64_t offset,
                                       std::optional<std::int64_t> limit) {
    std::vector<LibraryTrack> out;
    if (limit && *limit == 0) return out;
    const bool bounded = limit && *limit > 0 && *limit <= std::numeric_limits<std::int64_t>::max() - offset;
    std::int64_t stepped = 0;  // rows of the store read, fitting or not
    std::int64_t passed = 0;   // fitting rows before the stretch
    std::int64_t bound = bounded ? offset + *limit : -1;
    LibraryTrack passed_over;
    for (;;) {
        st.reset();
        bind(st);
        st.bind(at, bound < 0 ? std::int64_t{-1} : bound - stepped).bind(at + 1, stepped);
        while (st.step()) {
            ++stepped;
            try {
                if (passed < offset) {
                    read_track_row(st, passed_over);
                    ++passed;
                    continue;
                }
                out.push_back(read_track_row(st));
                if (limit && *limit > 0 && static_cast<std::int64_t>(out.size()) == *limit) return out;
            } catch (const sqlite::RowError&) {
            }
        }
        if (bound < 0 || stepped < bound) return out;
        bound = -1;
    }
}

}  // namespace

// The stretch is counted in the rows that fit their record, as get_all_tracks lists them: a
// row left out within a page made that page short, and the library view and the Subsonic
// clients that sync the library take a short page for the last one, missing every track
// after it. So the store's rows are read from the first, and the statement stops at the
// stretch's end as long as no row was left out (where the library's order lets SQLite read
// only that far); past left-out rows it reads on.
std::vector<LibraryTrack> LibraryDatabase::get_tracks_page(std::int64_t offset, std::optional<std::int64_t> limit) {
    return locked([&](sqlite::Connection& c) {
        // The path breaks ties, so that pages read one after another neither repeat nor skip
        // the rows that share artist, album and track number. Not the id: a rescan writes a
        // touched file's row anew under a new id, which moved it to the end of its equals
        // while a client paged through them.
        auto st = c.prepare(std::string(kTrackColumns) + " ORDER BY artist, album, track_number, path LIMIT ?1 OFFSET ?2");
        return fitting_page(st, 1, [](sqlite::Statement&) {}, offset, limit);
    });
}

// Tracks of equal disc and track number (none tagged, as in many rips) follow their paths,
// the order their numbered file names give: by row they came in the order the folder
// listed them, and a row written again went to the end.
std::vector<LibraryTrack> LibraryDatabase::get_tracks_by_album(std::string_view album,
                                                               const std::optional<std::string>& artist) {
    auto tracks = locked([&](sqlite::Connection& c) {
        // The album list counts a name composed and decomposed as one album (and so its
        // artist), so its entry opens the tracks spelt either way.
        if (artist) {
            const std::string_view by = trim_spaces(*artist);
            auto st = c.prepare(std::string(kTrackColumns) + " WHERE album IN (?1, ?3, ?4) AND " +
                                std::string(kAlbumArtist) +
                                " IN (TRIM(?2), ?5, ?6) ORDER BY disc_number, track_number, path");
            st.bind(1, album).bind(2, *artist).bind(3, to_nfc(album)).bind(4, to_nfd(album));
            st.bind(5, to_nfc(by)).bind(6, to_nfd(by));
            return read_tracks(st);
        }
        auto st = c.prepare(std::string(kTrackColumns) +
                            " WHERE album IN (?1, ?2, ?3) ORDER BY disc_number, track_number, path");
        st.bind(1, album).bind(2, to_nfc(album)).bind(3, to_nfd(album));
        return read_tracks(st);
    });
    sort_album_order(tracks);
    return tracks;
}

// Either separator ends a folder: the library of the program on Windows holds its paths
// with backslashes.
std::optional<std::int32_t> disc_of_folder(std::string_view path) {
    const auto end = path.find_last_of("/\\");
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view folder = path.substr(0, end);
    const auto start = folder.find_last_of("/\\");
    folder.remove_prefix(start == std::string_view::npos ? 0 : start + 1);
    std::size_t at = 0;
    for (std::string_view word : {std::string_view("disc"), std::string_view("disk"), std::string_view("cd")}) {
        if (folder.size() >= word.size() && compare_ignoring_ascii_case(folder.substr(0, word.size()), word) == 0) {
            at = word.size();
            break;
        }
    }
    if (at == 0) return std::nullopt;
    while (at < folder.size() && (folder[at] == ' ' || folder[at] == '_' || folder[at] == '-' || folder[at] == '.'))
        ++at;
    std::int32_t disc = 0;
    std::size_t digits = 0;
    for (; at < folder.size() && folder[at] >= '0' && folder[at] <= '9' && digits < 4; ++at, ++digits)
        disc = disc * 10 + (folder[at] - '0');
    // "CD1a" or a number of five digits and more is some other name
    const auto letter_or_digit = [](char c) {
        return (c >= '0' && c <= '9') || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z');
    };
    if (digits == 0 || (at < folder.size() && letter_or_digit(folder[at]))) return std::nullopt;
    return disc;
}

namespace {

// Paths with their runs of digits compared as numbers: files numbered without a leading zero
// ("2 Intro", "10 Outro", a record's "A2" and "A10") play as numbered, as the library view
// lists them; by bytes the tenth came before the second. Paths equal so ("01", "1") by bytes.
bool numbered_before(std::string_view a, std::string_view b) noexcept {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && digit(a[ei])) ++ei;
            while (ej < b.size() && digit(b[ej])) ++ej;
            std::string_view x = a.substr(i, ei - i), y = b.substr(j, ej - j);
            x.remove_prefix(std::min(x.find_first_not_of('0'), x.size()));
            y.remove_prefix(std::min(y.find_first_not_of('0'), y.size()));
            if (x.size() != y.size()) return x.size() < y.size();
            if (x != y) return x < y;
            i = ei, j = ej;
            continue;
        }
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i, ++j;
    }
    if ((i < a.size()) != (j < b.size())) return j < b.size();
    return a < b;
}

}  // namespace

// Rips of a set in one folder per disc often leave the disc number out of the tags, while
// each disc's track numbers start at 1 again: by tags alone the discs' tracks interleaved.
std::optional<std::int32_t> album_disc(const LibraryTrack& t) {
    if (t.disc_number && *t.disc_number >= 1) return t.disc_number;
    return disc_of_folder(t.path);
}

void take_album_year(std::optional<std::int32_t>& year, const LibraryTrack& t) noexcept {
    if (t.year && *t.year >= 1 && (!year || *t.year < *year)) year = t.year;
}

void sort_album_order(std::vector<LibraryTrack>& tracks) {
    std::vector<std::optional<std::int32_t>> discs;
    discs.reserve(tracks.size());
    for (const auto& t : tracks) discs.push_back(album_disc(t));
    std::vector<std::size_t> order(tracks.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const auto ka = std::tie(discs[a], tracks[a].track_number), kb = std::tie(discs[b], tracks[b].track_number);
        return ka != kb ? ka < kb : numbered_before(tracks[a].path, tracks[b].path);
    });
    std::vector<LibraryTrack> out;
    out.reserve(tracks.size());
    for (const auto i : order) out.push_back(std::move(tracks[i]));
    tracks = std::move(out);
}

std::optional<std::size_t> album_id_separator(std::string_view id, const std::function<bool(std::size_t)>& has_songs) {
    const auto first = id.find("::");
    if (first == std::string_view::npos) return std::nullopt;
    for (auto at = first; at != std::string_view::npos; at = id.find("::", at + 1))
        if (has_songs(at)) return at;
    return first;
}

std::vector<LibraryTrack> LibraryDatabase::get_tracks_by_artist(std::string_view artist) {
    return locked([&](sqlite::Connection& c) {
        // Names compare as the artist list gives them, trimmed of spaces: that list counts
        // " Abba" and "Abba" as one artist, and its entry must open all of its tracks.
        // The artist list counts a name in its composed and its decomposed form as one
        // artist, so its entry opens the tracks tagged either way.
        const std::string_view trimmed = trim_spaces(artist);
        auto st = c.prepare(std::string(kTrackColumns) +
                            " WHERE CASE WHEN TRIM(?1) = '' THEN artist IS NULL OR TRIM(artist) = ''"
                            " ELSE TRIM(artist) IN (TRIM(?1), ?2, ?3) OR TRIM(album_artist) IN (TRIM(?1), ?2, ?3) END"
                            " ORDER BY album, disc_number, track_number, title");
        st.bind(1, artist);
        st.bind(2, to_nfc(trimmed));
        st.bind(3, to_nfd(trimmed));
        return read_tracks(st);
    });
}

namespace {

// The distinct words of a search, split at Unicode white space; the empty query is one
// empty word, which every row has. Past a few dozen words the rest stays one phrase: each
// word nests the statement one level deeper, and the engine refuses a statement nested too
// deep, where a pasted paragraph is to find what holds it.
std::vector<std::string> search_words(std::string_view query) {
    constexpr std::size_t kMostWords = 32;
    const std::string text = collapse_unicode_space(query);
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size() && words.size() + 1 < kMostWords) {
        const auto end = std::min(text.find(' ', at), text.size());
        std::string word = text.substr(at, end - at);
        if (std::find(words.begin(), words.end(), word) == words.end()) words.push_back(std::move(word));
        at = end + 1;
    }
    if (at < text.size() || words.empty()) words.push_back(at < text.size() ? text.substr(at) : std::string());
    return words;
}

}  // namespace

std::vector<LibraryTrack> LibraryDatabase::search_tracks(std::string_view query, std::int64_t limit, std::int64_t offset) {
    std::vector<std::string> patterns;
    std::string where;
    // Each word anywhere in the title, artist, album or path, in any order, as the library
    // view finds them: "queen bohemian" found nothing in the console, a Subsonic client or on
    // a paired device. Each word stays a LIKE pattern of its own, wildcards and all.
    for (const auto& word : search_words(query)) {
        std::string clause;
        if (is_ascii(word)) {
            patterns.push_back("%" + word + "%");
            clause = fmt::format("title LIKE ?{0} OR artist LIKE ?{0} OR album LIKE ?{0} OR path LIKE ?{0}",
                                 patterns.size());
        }
        // LIKE compares bytes and ignores the case of ASCII letters only, where the program's
        // views find "Die Ärzte" for "ärzte" typed, "Björk" typed in either spelling of its
        // accent, and "Straße" for "strasse".
        for (auto& p : sqlite::folded_patterns("%" + word + "%")) {
            const auto n = static_cast<int>(patterns.size()) + 1;
            for (const char* column : {"title", "artist", "album", "path"})
                clause += (clause.empty() ? "" : " OR ") + sqlite::folded_like_sql(column, n, n + 1);
            patterns.push_back(std::move(p.folded));
            patterns.push_back(std::move(p.shape));
        }
        where += (where.empty() ? "(" : " AND (") + clause + ")";
    }
    // Read in table order and sort what matches: walking the artist index to skip the sort
    // fetches every row through the index, which made a search that matches little or
    // nothing three times slower than scanning the table.
    return locked([&](sqlite::Connection& c) {
        // The path breaks ties (not the id, which a rescan's rewrite of a row changes), so
        // that the stretches a client asks for one after another neither repeat nor skip the
        // matches that share artist, album and track number. The disc before the track
        // number: clients list the hits as they come, and a double album came track by
        // track of both discs in turn.
        const auto n = static_cast<int>(patterns.size());
        // Counted in the matches that fit their record, as get_tracks_page counts its rows: a
        // client paging through a search takes a short page for the last one.
        auto st = c.prepare(std::string(kTrackColumns) + " NOT INDEXED WHERE " + where +
                            fmt::format(" ORDER BY artist, album, disc_number, track_number, path "
                                        "LIMIT ?{} OFFSET ?{}",
                                        n + 1, n + 2));
        const auto bind = [&](sqlite::Statement& s) {
            for (std::size_t i = 0; i < patterns.size(); ++i) s.bind(static_cast<int>(i + 1), patterns[i]);
        };
        return fitting_page(st, n + 1, bind, std::max<std::int64_t>(offset, 0), limit);
    });
}

std::optional<PathBelowFolder> path_below_folder(std::string_view folder, std::string_view path) noexcept {
    // An empty folder text lists no folder: taken as the root, it held every file.
    if (folder.empty()) return std::nullopt;
    const auto [stem, separator] = folder_stem(folder);
    if (path.size() <= stem.size() + 1 || path[stem.size()] != separator) return std::nullopt;
    const auto head = path.substr(0, stem.size());
    if (platform::names_ignore_case() ? !equal_ignoring_ascii_case(head, stem) : head != stem) return std::nullopt;
    return PathBelowFolder{path.substr(stem.size() + 1), separator};
}

std::vector<std::string> LibraryDatabase::get_folders() {
    return locked([](sqlite::Connection& c) {
        auto st = c.prepare("SELECT path FROM library_folders");
        return read_list<std::string>(st, [](const sqlite::Statement& s) { return s.text(0); });
    });
}

LibraryStats LibraryDatabase::get_stats() {
    return locked([](sqlite::Connection& c) {
        LibraryStats stats;
        stats["track_count"] = one_integer(c, kTrackCount);
        stats["artist_count"] =
            one_integer(c, "SELECT COUNT(DISTINCT artist) FROM library_tracks WHERE artist IS NOT NULL");
        stats["album_count"] =
            one_integer(c, "SELECT COUNT(DISTINCT album) FROM library_tracks WHERE album IS NOT NULL");
        // A length that is not finite is no length (its track shows none): one such row
        // made the total the largest integer, hundreds of billions of years. One below
        // nothing took its own from the other tracks' total; a text sorts above every number.
        stats["total_duration"] = one_integer(c,
                                              "SELECT CAST(ROUND(COALESCE(SUM(duration), 0)) AS INTEGER) FROM "
                                              "library_tracks WHERE duration > 0 AND duration < 9e999");
        stats["total_size"] = total_file_size(c);
        return stats;
    });
}

std::int64_t LibraryDatabase::track_count() {
    return locked([](sqlite::Connection& c) { return one_integer(c, kTrackCount); });
}

std::optional<std::string> LibraryDatabase::has_track(std::string_view path) noexcept {
    try {
        return locked([&](sqlite::Connection& c) -> std::optional<std::string> {
            auto st = c.prepare("SELECT path FROM library_tracks WHERE path = ?1 LIMIT 1");
            st.bind(1, path);
            if (!st.step()) return std::nullopt;
            return st.text(0);
        });
    } catch (...) {
        return std::nullopt;
    }
}

bool LibraryDatabase::has_track_nocase(std::string_view path) noexcept {
    try {
        return locked([&](sqlite::Connection& c) {
            auto st = c.prepare("SELECT 1 FROM library_tracks WHERE path = ?1 COLLATE NOCASE LIMIT 1");
            st.bind(1, path);
            return st.step();
        });
    } catch (...) {
        return false;
    }
}

std::optional<LibraryTrack> LibraryDatabase::get_track(std::string_view path) {
    return locked([&](sqlite::Connection& c) -> std::optional<LibraryTrack> {
        auto st = c.prepare(std::string(kTrackColumns) + " WHERE path = ?1 LIMIT 1");
        st.bind(1, path);
        auto rows = read_tracks(st);
        if (rows.empty()) return std::nullopt;
        return std::move(rows.front());
    });
}

std::vector<std::optional<LibraryTrack>> LibraryDatabase::get_tracks(std::span<const std::string> paths) {
    return locked([&](sqlite::Connection& c) {
        std::vector<std::optional<LibraryTrack>> out;
        out.reserve(paths.size());
        auto st = c.prepare(std::string(kTrackColumns) + " WHERE path = ?1 LIMIT 1");
        for (const auto& path : paths) {
            st.reset();
            st.bind(1, path);
            auto rows = read_tracks(st);
            out.push_back(rows.empty() ? std::nullopt : std::optional(std::move(rows.front())));
        }
        return out;
    });
}

std::optional<std::string> LibraryDatabase::find_track_path_nocase(std::string_view path) {
    return locked([&](sqlite::Connection& c) -> std::optional<std::string> {
        auto exact = c.prepare("SELECT path FROM library_tracks WHERE path = ?1 LIMIT 1");
        exact.bind(1, path);
        if (exact.step()) return exact.text(0);
        auto st = c.prepare("SELECT path FROM library_tracks WHERE path = ?1 COLLATE NOCASE ORDER BY id LIMIT 1");
        st.bind(1, path);
        if (!st.step()) return std::nullopt;
        return st.text(0);
    });
}

// ------------------------------------------------------------------ writes

namespace {

// Lists `path`, as scanned now, or with `scanned_now` false keeping the time of a listing it
// has. The folder recorded before in another spelling (with a trailing separator) is this
// one: it is listed once. The caller holds the lock, inside a transaction.
void record_folder(sqlite::Connection& c, std::string_view path, bool scanned_now = true) {
    const std::string listed = platform::listed_folder_path(path);
    std::vector<std::string> spellings;
    {
        auto others = c.prepare("SELECT path FROM library_folders");
        while (others.step())
            if (others.type(0) == sqlite::ColumnType::Text && others.text_view(0) != path &&
                platform::listed_folder_path(others.text_view(0)) == listed)
                spellings.emplace_back(others.text_view(0));
    }
    auto drop = c.prepare("DELETE FROM library_folders WHERE path = ?1");
    for (const auto& other : spellings) {
        drop.reset();
        drop.bind(1, other);
        drop.run();
    }
    auto st = c.prepare(scanned_now ? "INSERT OR REPLACE INTO library_folders (path, last_scanned) VALUES (?1, ?2)"
                                    : "INSERT OR IGNORE INTO library_folders (path, last_scanned) VALUES (?1, ?2)");
    st.bind(1, path).bind(2, now_rfc3339());
    st.run();
    platform::note_possible_mount_point(path);
}

}  // namespace

void LibraryDatabase::upsert_folder(std::string_view path) {
    write([&](sqlite::Connection& c) { record_folder(c, path); });
}

void LibraryDatabase::remove_folder(std::string_view path) {
    std::string prefix;
    const std::string pattern = below_folder_pattern(path, prefix);
    write([&](sqlite::Connection& c) {
        auto folder = c.prepare("DELETE FROM library_folders WHERE path = ?1");
        folder.bind(1, path);
        folder.run();
        // A track that another folder of the list holds (one inside this folder, or one
        // this folder lies in) stays: that folder's next scan would only bring it back.
        // The same folder written with other trailing separators is not another folder.
        std::vector<std::pair<std::string, std::string>> kept;  // pattern, literal prefix
        {
            auto others = c.prepare("SELECT path FROM library_folders");
            while (others.step()) {
                if (others.type(0) != sqlite::ColumnType::Text) continue;
                std::string other_prefix;
                std::string other_pattern = below_folder_pattern(others.text_view(0), other_prefix);
                if (other_prefix == prefix) continue;
                kept.emplace_back(std::move(other_pattern), std::move(other_prefix));
            }
        }
        std::string sql = "DELETE FROM library_tracks WHERE path LIKE ?1 ESCAPE '\\'";
        // LIKE ignores ASCII case; where the file system does not, a path that differs
        // only in case lies in another folder and stays.
        if (!platform::names_ignore_case()) sql += " AND substr(path, 1, length(?2)) = ?2";
        for (std::size_t i = 0; i < kept.size(); ++i) {
            const int n = static_cast<int>(i) + 3;
            sql += platform::names_ignore_case()
                       ? fmt::format(" AND path NOT LIKE ?{} ESCAPE '\\'", n)
                       : fmt::format(" AND substr(path, 1, length(?{0})) <> ?{0}", n);
        }
        auto tracks = c.prepare(sql);
        tracks.bind(1, pattern);
        if (!platform::names_ignore_case()) tracks.bind(2, prefix);
        for (std::size_t i = 0; i < kept.size(); ++i) {
            const auto& [other_pattern, other_prefix] = kept[i];
            tracks.bind(static_cast<int>(i) + 3, platform::names_ignore_case() ? other_pattern : other_prefix);
        }
        tracks.run();
    });
}

bool same_file_version(const FileMark& stored, const FileMark& now) noexcept {
    constexpr std::int64_t kHour = 3'600'000'000'000;
    if (stored == now) return true;
    if (stored.size != now.size || stored.size < 0) return false;
    std::int64_t moved = 0;
    if (__builtin_sub_overflow(now.changed_ns, stored.changed_ns, &moved)) return false;
    return moved == kHour || moved == -kHour;
}

FileMark file_mark_of(const struct stat& st) noexcept {
    return FileMark{static_cast<std::int64_t>(st.st_size), status_change_ns_of(st)};
}

std::optional<FileMark> file_mark(const std::string& path) noexcept {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return file_mark_of(st);
}

std::int64_t LibraryDatabase::upsert_track(std::string_view path) {
    // The file's version goes into the row as the scan's walk would take it, looked at
    // before the read: without it the next rescan read every saved file again as one it
    // never saw, and took a file replaced under its name after the save for the saved one
    // (its fingerprint and features then stayed those of the old audio). A change between
    // the look and the read leaves the mark older than the file: the next scan reads it.
    const std::string file(path);
    std::optional<FileMark> mark = file_mark(file);
    bool uncounted = false;
    LibraryTrack row = read_track_file_untimed(file, &uncounted);
    if (uncounted) mark.reset();
    return locked([&](sqlite::Connection& c) {
        const std::string now = now_rfc3339();
        auto st = c.prepare(upsert_statement(1));
        bind_track(st, path, row, now, 0, mark ? &*mark : nullptr);
        st.run();
        return c.last_insert_rowid();
    });
}

void LibraryDatabase::rename_path(std::string_view old_path, std::string_view new_path,
                                  std::optional<std::string_view> title_by_name,
                                  std::optional<std::pair<FileMark, FileMark>> moved) {
    const std::string old_name_title = title_from_file_name(old_path);
    write([&](sqlite::Connection& c) {
        auto drop = c.prepare("DELETE FROM library_tracks WHERE path = ?2 AND path <> ?1");
        drop.bind(1, old_path).bind(2, new_path);
        drop.run();
        // The row takes the renamed file's version only when it held the one the rename
        // began from: a file changed before it is still read again by the next scan.
        bool carried = false;
        if (moved) {
            auto stored = c.prepare("SELECT scan_size, scan_mtime_ns FROM library_tracks WHERE path = ?1");
            stored.bind(1, old_path);
            if (stored.step())
                if (const auto mark = stored_mark(stored, 0)) carried = same_file_version(*mark, moved->first);
        }
        auto move = c.prepare(
            "UPDATE library_tracks SET path = ?2, title = CASE WHEN ?3 IS NOT NULL AND title IS ?4 THEN ?3 "
            "ELSE title END, "
            "scan_size = CASE WHEN ?5 IS NOT NULL THEN ?5 ELSE scan_size END, "
            "scan_mtime_ns = CASE WHEN ?5 IS NOT NULL THEN ?6 ELSE scan_mtime_ns END WHERE path = ?1");
        move.bind(1, old_path).bind(2, new_path).bind(4, old_name_title);
        if (title_by_name) move.bind(3, *title_by_name);
        if (carried) move.bind(5, moved->second.size).bind(6, moved->second.changed_ns);
        move.run();
    });
}

std::size_t LibraryDatabase::insert_scanned_tracks(std::span<const LibraryTrack> rows, std::string_view scan_time) {
    std::vector<ScannedFile> files;
    files.reserve(rows.size());
    for (const auto& row : rows) files.push_back({row, {}, false});
    return write_scan(files, scan_time, false, std::nullopt, {}, {}, ScanPart::last);
}

std::size_t LibraryDatabase::write_folder_scan(std::span<const ScannedFile> files, std::string_view scan_time,
                                               std::optional<std::string_view> folder,
                                               std::span<const std::string> gone, const ScanFileNow& now,
                                               ScanPart part) {
    return write_scan(files, scan_time, true, folder, gone, now, part);
}

void LibraryDatabase::checkpoint() {
    locked([](sqlite::Connection& c) { (void)c.checkpoint(sqlite::CheckpointMode::passive); });
}

void LibraryDatabase::release_memory() {
    locked([](sqlite::Connection& c) { c.release_memory(); });
}

std::size_t LibraryDatabase::write_scan(std::span<const ScannedFile> files, std::string_view scan_time,
                                        bool with_marks, std::optional<std::string_view> folder,
                                        std::span<const std::string> gone, const ScanFileNow& now,
                                        ScanPart part) {
    std::vector<const ScannedFile*> read;
    read.reserve(files.size());
    for (const auto& f : files)
        if (!f.unchanged) read.push_back(&f);
    return locked([&](sqlite::Connection& c) {
        // Not write(): the log's checkpoint setting below must hold through the commit.
        // Immediate for the same reason as there: the rows' checks read before they write.
        sqlite::Transaction tx(c, "BEGIN IMMEDIATE");
        take_paths_back_as_text(c, files);
        if (now) drop_changed_since_mark(c, read, now);
        auto bind_file = [&](sqlite::Statement& st, const ScannedFile& f, int base) {
            bind_track(st, f.row.path, f.row, scan_time, base, with_marks && !f.unmarked ? &f.mark : nullptr);
        };
        // Rows are written in the files' order, so ids follow the walk. An unchanged
        // file only has its date_modified set to the scan time, which any read row of
        // the same path sets too, so the touches need not sit between the writes.
        std::size_t written = 0;
        if (read.size() > kRowsPerStatement && write_in_one_statement(c, read, with_marks, scan_time))
            written = read.size();
        else
            written = write_in_groups(c, read, bind_file);
        auto touch = c.prepare("UPDATE library_tracks SET date_modified = ?2 WHERE path = ?1");
        for (const auto& f : files) {
            if (!f.unchanged) continue;
            try {
                touch.reset();
                touch.bind(1, f.row.path).bind(2, scan_time);
                touch.run();
                if (c.changes() == 1) ++written;
            } catch (const sqlite::Error&) {
            }
        }
        touch = sqlite::Statement();
        if (!gone.empty()) {
            auto drop = c.prepare("DELETE FROM library_tracks WHERE path = ?1");
            for (const auto& path : gone) {
                drop.reset();
                drop.bind(1, path);
                drop.run();
            }
        }
        if (!with_marks) {
            tx.commit();
            return written;
        }
        const bool last = part == ScanPart::last;
        // A listed folder keeps the time of its last whole scan until this one ends.
        if (folder) record_folder(c, *folder, last);
        // A first scan leaves megabytes in the log; copying them into the file (and the
        // sync that goes with it) is left to checkpoint() once the scan has written its
        // last part. The parts before it copy only a log grown past kScanPartLogPages. The
        // next commit of any other write checkpoints as usual.
        const int pages = c.autocheckpoint();
        c.set_autocheckpoint(folder && last ? 0 : std::max(pages, kScanPartLogPages));
        struct Restore {
            sqlite::Connection& c;
            int pages;
            ~Restore() {
                try {
                    c.set_autocheckpoint(pages);
                } catch (const sqlite::Error&) {
                }
            }
        } restore{c, pages};
        tx.commit();
        return written;
    });
}

std::vector<StoredFile> LibraryDatabase::files_below(std::string_view folder) {
    return locked([&](sqlite::Connection& c) {
        // Every row, the prefix compared here: the rows are read in their table's order
        // either way, and a comparison in SQL would cost a third of the statement.
        auto st = c.prepare("SELECT path, scan_size, scan_mtime_ns FROM library_tracks");
        std::vector<StoredFile> files;
        bool any_bytes = false;
        while (st.step()) {
            const auto type = st.type(0);
            if (type != sqlite::ColumnType::Text && type != sqlite::ColumnType::Blob) continue;
            const std::string_view path = st.bytes_view(0);
            if (!path.starts_with(folder)) continue;
            StoredFile& f = files.emplace_back();
            f.path = path;
            f.mark = stored_mark(st, 1);
            f.as_bytes = type == sqlite::ColumnType::Blob;
            any_bytes = any_bytes || f.as_bytes;
        }
        if (any_bytes) {
            // A path held both ways is one the scans before kept as text: the text row stays
            // the file's, and its byte twin is left as it is.
            std::unordered_set<std::string> texts;
            for (const auto& f : files)
                if (!f.as_bytes) texts.insert(f.path);
            std::erase_if(files, [&](const StoredFile& f) { return f.as_bytes && texts.contains(f.path); });
        }
        return files;
    });
}

}  // namespace mavelin::library
