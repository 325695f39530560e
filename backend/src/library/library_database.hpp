#pragma once
// The music library store, "library.db": one row per audio file in library_tracks, one per
// scanned folder in library_folders, and the full-text index library_fts kept in step by
// three triggers.
//
// One connection behind one mutex. Every operation takes the lock for all of its
// statements and releases it before returning; none holds it while reading an audio file.
// Errors are thrown as mavelin::Error: sqlite::Error with SQLite's message, or the track
// reader's error (track_file.hpp). After a crash inside a locked section the handle is
// poisoned: every operation then throws sqlite::Error with code SQLITE_ERROR and the text
// "Database lock poisoned", except has_track and has_track_nocase, which answer "nothing".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "lib/sqlite/database.hpp"
#include "library/library_records.hpp"

namespace mavelin::library {

inline constexpr std::string_view kLibraryFile = "library.db";

// An album belongs to its album artist where one is tagged (a compilation's tracks have as
// many track artists as tracks), else to the track artist, both trimmed of blanks as the
// artist list counts them. The album index holds this term as written, so that the album
// list reads its groups in order.
inline constexpr std::string_view kAlbumArtist = "COALESCE(NULLIF(TRIM(album_artist), ''), TRIM(artist))";

// The disc a folder of one disc of a set names ("CD1", "cd 2", "Disc_03", "Disk-12", "CD2
// (Bonus)"), read from the last folder of `path`; none for any other folder.
std::optional<std::int32_t> disc_of_folder(std::string_view path);

// A path below a listed music folder: what follows the folder and its separator, and the
// separator the folder's paths take ('\' in a folder written with backslashes alone, a
// Windows path; '/' otherwise, where a backslash is a character of a name).
struct PathBelowFolder {
    std::string_view rest;
    char separator = '/';
};
// Where `folder` (a text of the folder list) holds `path`, as removing the folder takes its
// tracks: trailing separators of the folder are ignored; none for a path outside it.
std::optional<PathBelowFolder> path_below_folder(std::string_view folder, std::string_view path) noexcept;

// The disc a track is on within its album: the tagged one, else the one its folder names. A
// tag of 0 or below names none (another tagger's "0", a hand edit).
std::optional<std::int32_t> album_disc(const LibraryTrack& t);

// Folds `t`'s year into `year`, an album's year as its tracks date it: the earliest of 1 or
// more, as the album list takes it (a stored 0 or one below it is none).
void take_album_year(std::optional<std::int32_t>& year, const LibraryTrack& t) noexcept;

// An album's tracks in the order it plays: by disc (the tagged one, else the one its folder
// names), then track number, then path. Stable.
void sort_album_order(std::vector<LibraryTrack>& tracks);

// Where an album id ("owner::name") is cut into its owner and name. Names may end or begin
// with a colon or hold "::" themselves (the artist ":wumpscut:" gives ":wumpscut:::Bunkertor
// 7"), so when the first place the separator could stand names no songs, the later places
// are tried in turn and the first for which `has_songs` holds wins; with none, the first
// place. None without any "::". `has_songs` gets the separator's offset.
std::optional<std::size_t> album_id_separator(std::string_view id, const std::function<bool(std::size_t)>& has_songs);

// track_count, artist_count, album_count, total_duration (whole seconds), total_size (bytes).
using LibraryStats = std::map<std::string, std::int64_t>;

// The version of a file a folder scan read: its size and the time of its last change (the
// walk's changed_ns, its status-change time). Kept beside the row (not part of LibraryTrack) so that the next scan
// can tell an unchanged file.
struct FileMark {
    std::int64_t size = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FileMark&) const = default;
};

// Whether a file whose version was `stored` is, at version `now`, still the file it was.
// A FAT or exFAT stick keeps its times in local time: when the clocks change for summer or
// winter, or the computer's time zone does, every file on it shows a time exactly an hour
// off. A file of the same size whose time moved by exactly an hour is that file, not one
// written since (a write stamps a time of its own, never the old one plus an hour).
bool same_file_version(const FileMark& stored, const FileMark& now) noexcept;

// The version of the file `st` describes, as a scan's walk marks it.
FileMark file_mark_of(const struct stat& st) noexcept;
// The version of the file at `path` now; none when it cannot be looked at.
std::optional<FileMark> file_mark(const std::string& path) noexcept;

// One file of a folder scan: either read (`row` filled) or found unchanged since the last
// scan (`unchanged`, only `row.path` set), with the version seen.
struct ScannedFile {
    LibraryTrack row;
    FileMark mark;
    bool unchanged = false;
    // The store held no row of the path when the scan began: the row is added with the
    // scan's time, and no earlier date_added is looked for.
    bool new_path = false;
    // The row's length is a guess the decoders could not count (their libraries missing):
    // it is written without a mark, so that the next scan reads the file again (and not as
    // a file whose content changed).
    bool unmarked = false;
    // The row's path is stored as bytes (another program's write, an older version): the
    // write takes it back as text before it writes the file by its path.
    bool path_as_bytes = false;
};

// The version of the file at a path as it is now; nothing when the file is gone. Called on
// several threads at once.
using ScanFileNow = std::function<std::optional<FileMark>(const std::string& path)>;

// A row below a scanned folder: its path and, when a scan that remembers versions wrote
// it, the version that scan read.
struct StoredFile {
    std::string path;
    std::optional<FileMark> mark;
    bool as_bytes = false;  // the path is stored as a blob of these bytes
};

class LibraryDatabase {
public:
    // Opens or creates the database at `path` and creates whatever part of the schema is
    // missing. Throws sqlite::Error of the step that failed.
    explicit LibraryDatabase(const std::string& path);
    // Over a connection opened already, whose schema is current (see open_library_db_for_reading).
    explicit LibraryDatabase(sqlite::Connection conn);

    // Reads. Rows that do not fit their record are left out of every list.
    std::vector<Artist> get_artists();
    // What tells one album of an artist from another, from a row's artist, album artist and
    // album as stored (none for NULL), written into the last argument: every row is on the
    // album of its key.
    using AlbumKey =
        std::function<void(std::optional<std::string_view> artist, std::optional<std::string_view> album_artist,
                           std::optional<std::string_view> album, std::string& key)>;
    // get_artists with each artist's albums told apart by `album_key`, for a listing whose
    // artist pages group the albums in a way of their own: its count must be what the page lists.
    std::vector<Artist> get_artists(const AlbumKey& album_key);
    std::vector<Album> get_albums();
    std::vector<LibraryTrack> get_all_tracks();
    // The rows of get_all_tracks from `offset` on, at most `limit` of them (all without one).
    std::vector<LibraryTrack> get_tracks_page(std::int64_t offset, std::optional<std::int64_t> limit);
    // With an artist (the empty text counts) only rows of exactly that artist.
    std::vector<LibraryTrack> get_tracks_by_album(std::string_view album, const std::optional<std::string>& artist);
    // The empty text finds the rows get_artists lists under the empty name.
    std::vector<LibraryTrack> get_tracks_by_artist(std::string_view artist);
    // Each word of the query in any order, each one's title, artist, album or path LIKE
    // %word% (its own % and _ act as wildcards), every letter matched without regard to
    // case; at most 100 rows. A client that pages
    // through the matches asks for its stretch of them, as many as it names.
    static constexpr std::int64_t kSearchRows = 100;
    std::vector<LibraryTrack> search_tracks(std::string_view query, std::int64_t limit = kSearchRows,
                                            std::int64_t offset = 0);
    std::vector<std::string> get_folders();
    // All five figures under one hold of the lock.
    LibraryStats get_stats();
    // The tracks in the library: the one count every view, the console and the report
    // show as "in the library" (get_stats' track_count is the same statement).
    std::int64_t track_count();
    // The stored path of the row under exactly `path`; nullopt when none or on any failure.
    std::optional<std::string> has_track(std::string_view path) noexcept;
    // Whether a row matches `path` with ASCII letter case ignored; false on any failure.
    bool has_track_nocase(std::string_view path) noexcept;
    // The row stored under exactly `path`, or nullopt (also when it does not fit the record).
    std::optional<LibraryTrack> get_track(std::string_view path);
    // get_track for each path, in their order, under one hold of the lock.
    std::vector<std::optional<LibraryTrack>> get_tracks(std::span<const std::string> paths);
    // The stored path of the row under `path`, else of a row matching it with ASCII letter
    // case ignored (the lowest id); nullopt when none. A store that cannot be read throws:
    // a track is not gone from it. Callers that open the file use this stored path, never
    // the one they were given.
    std::optional<std::string> find_track_path_nocase(std::string_view path);

    // Writes.
    // Records a scanned folder with the current time; an existing row is replaced.
    void upsert_folder(std::string_view path);
    // Deletes the folder's row (exact path) and every track row below the folder that no
    // other listed folder holds, in one transaction: a failure leaves both tables as they
    // were.
    void remove_folder(std::string_view path);
    // Reads the file (before taking the lock) and replaces its row, keeping date_added and
    // marking it with the file's version as a scan does.
    // Returns the new row id, larger than any before. The reader's error leaves the row.
    std::int64_t upsert_track(std::string_view path);
    // Moves the row of `old_path` to `new_path`, dropping a row stored under `new_path`
    // first, in one transaction. The moved row keeps its id, tags and times; with
    // `title_by_name` (the file has no title of its own), a row titled by its old file name
    // takes this one.
    // With `moved` (the file's version just before and just after the rename), a row marked
    // with the former takes the latter: the rename alone changed the file's status-change
    // time, and the next scan is to pass over the file rather than read it as changed.
    void rename_path(std::string_view old_path, std::string_view new_path,
                     std::optional<std::string_view> title_by_name = std::nullopt,
                     std::optional<std::pair<FileMark, FileMark>> moved = std::nullopt);
    // The folder scan's write: under one lock hold and one transaction that takes the
    // file's write lock first, the rows with upsert_track's statement (many rows to one
    // execution) and `scan_time` as the write time, in the given order. A row whose write
    // fails is left out; returns the number written.
    std::size_t insert_scanned_tracks(std::span<const LibraryTrack> rows, std::string_view scan_time);
    // The same write for a folder scan that remembers file versions: read rows are
    // replaced with their mark; an unchanged file's row only gets `scan_time` as
    // date_modified (it keeps its id, and the full-text index is not touched). An
    // unchanged file whose row has gone meanwhile is not counted. A scan may write its
    // files in several parts, one call each, the last one `ScanPart::last`: the folder's row
    // (as upsert_folder writes it) goes into that transaction, and the log's checkpoint
    // that its commit would run is left to checkpoint(), so that the scan can announce its
    // end first; the parts before it leave the log to grow. A part before the last lists
    // `folder` when it is not listed yet: a scan cut short (the program ending under it, a
    // failed part) leaves its rows with their folder, which the user can then scan again
    // or remove. The rows of `gone` are deleted
    // in the same transaction (the caller decides which files are gone). With `now`,
    // asked under the lock for each read file, the row of a file gone since its mark, or
    // changed since and whose path has a row, is left out: what changed it (a tag save, a
    // rename) wrote that row after the change, and the row read before would undo it.
    enum class ScanPart { middle, last };
    std::size_t write_folder_scan(std::span<const ScannedFile> files, std::string_view scan_time,
                                  std::optional<std::string_view> folder = std::nullopt,
                                  std::span<const std::string> gone = {}, const ScanFileNow& now = {},
                                  ScanPart part = ScanPart::last);
    // Copies what the write-ahead log holds into the store file, as far as no reader
    // still needs it (a passive checkpoint).
    void checkpoint();
    // Lets the connection's page cache go (after a scan wrote the whole library through it).
    void release_memory();
    // Every row below `folder` (the folder text with a trailing "/") with its mark, in no
    // particular order: what the next scan of the folder compares the files it finds with.
    // A path stored as bytes is among them, unless a row holds the same path as text: the
    // scans since that row came have kept to it.
    std::vector<StoredFile> files_below(std::string_view folder);

    // Runs `f(sqlite::Connection&)` under the store's lock, for work of other parts that
    // needs several statements under one hold. Same poisoning as every operation.
    template <class F>
    auto locked(F&& f) {
        return poison_reworded([&] { return db_.locked(std::forward<F>(f), sqlite::kDatabasePoisoned); });
    }

    bool poisoned() const noexcept { return db_.poisoned(); }

private:
    // locked() inside BEGIN IMMEDIATE ... COMMIT: the file's write lock comes first, waited
    // for within the busy timeout while another process writes. A deferred transaction that
    // reads before it writes (the folder list, a path's row) would have to upgrade, and
    // SQLite refuses that at once with "database is locked".
    template <class F>
    auto write(F&& f) {
        return poison_reworded([&] { return db_.write(std::forward<F>(f), sqlite::kDatabasePoisoned); });
    }

    // A poisoned lock leaves as the store's own error, for locked() and write() alike.
    template <class Call>
    static auto poison_reworded(Call&& call) {
        try {
            return call();
        } catch (const sqlite::PoisonedError& e) {
            throw sqlite::Error(e.what(), kGenericError);
        }
    }

    std::size_t write_scan(std::span<const ScannedFile> files, std::string_view scan_time, bool with_marks,
                           std::optional<std::string_view> folder, std::span<const std::string> gone,
                           const ScanFileNow& now, ScanPart part);

    static constexpr int kGenericError = 1;  // SQLITE_ERROR
    sqlite::Database db_;
};

// The set-up step: creates `db_dir` with its parents (a failure there is left for the
// open to report), then opens "library.db" in it. Throws sqlite::Error; mavelin::Error
// naming the file, which stays as it is, for another program's database under the name or a
// link to nothing (sqlite::store_file_refusal).
std::shared_ptr<LibraryDatabase> open_library_db(const std::filesystem::path& db_dir);
// For a caller that only reads (the console program's listings): a library whose schema is
// current is read through a read-only connection, with none of the set-up's steps, so a
// file that cannot be written still lists. A missing one reads as an empty library in
// memory and stays uncreated. An older or unreadable one gets open_library_db, with its
// throws, another program's file left unchanged among them.
std::shared_ptr<LibraryDatabase> open_library_db_for_reading(const std::filesystem::path& db_dir);

}  // namespace mavelin::library
