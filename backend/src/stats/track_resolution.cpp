#include "stats/track_resolution.hpp"

#include <algorithm>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/path_policy.hpp"
#include "stats/analysis_tables.hpp"
#include "stats/audio_hash.hpp"
#include "stats/fingerprint.hpp"
#include "stats/maintenance.hpp"
#include "stats/path_rewrite.hpp"
#include "stats/query_rows.hpp"
#include "stats/store_changes.hpp"
#include "stats/track_names.hpp"

namespace mavelin::stats {

namespace fs = std::filesystem;

// rtrim drops the trailing run of characters that are no separator, which leaves the
// path up to its last separator (none: no file name, NULL); built-in functions only, so
// that any SQLite opening the file can keep the index of it up to date. The trim, which
// compares each trailing character with every other one of the path, is the cost of the
// index: it runs once per row.
const char* const kFileNameKey =
    "lower(substr(path, NULLIF(length(rtrim(path, replace(replace(path, '/', ''), '\\', ''))), 0) + 1))";

// The columns of discogs_cache after `path`, for copies under another path.
const std::string kDiscogsCopyColumns = std::string(kDiscogsCacheFields) + ", fetched_at";
// True for a row of the path ?1 that holds something a lookup found (not only its time).
const std::string kOwnReleaseFound =
    "EXISTS (SELECT 1 FROM discogs_cache own WHERE own.path = ?1 AND " + discogs_row_found_sql() + ")";

namespace {

constexpr const char* kActive = "(rating > 0 OR play_count > 0)";
constexpr const char* kReaderOrder = "rating DESC, play_count DESC, last_played DESC NULLS LAST";
constexpr const char* kWriterOrder = "last_played DESC NULLS LAST, rating DESC";
constexpr const char* kCopiedColumns =
    "title, artist, album, album_artist, play_count, skip_count, complete_count, total_play_time, duration, "
    "first_played, last_played, rating";

bool regular_file(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// A donor found by nothing but its file name: another folder's "01 Track 01.mp3" is a
// different recording unless its file is gone (the file moved) or the lengths agree. A
// file on a disk that is away is not gone: it has not moved. Lengths known on both sides
// that disagree tell another recording even when the donor's file is gone: the album
// whose "01 Track 01.mp3" was deleted did not move into this one.
bool file_name_donor_fits(const std::string& donor, double donor_duration, std::optional<double> duration) {
    if (duration && *duration > 0 && donor_duration > 0 && !durations_agree(*duration, donor_duration)) return false;
    if (platform::file_gone(donor)) return true;
    return duration && durations_agree(*duration, donor_duration);
}

// Whether a row whose path equals this one ignoring case is this very file: the path
// itself, one that names no local file, or a name a mount that ignores case opens as this
// file. A variant whose file is gone is where this file was before a rename that changed
// only letter case (a folder "album" renamed "Album"): its history moves here as any moved
// file's does, by the fingerprint, rather than being copied and kept twice.
bool names_this_file(const std::string& path, const std::string& variant) {
    if (platform::same_path(variant, path) || !platform::is_local_path(path) || !platform::is_local_path(variant))
        return true;
    std::error_code ec;
    return fs::equivalent(path, variant, ec) && !ec;
}

// A row whose path differs from the asked one in letter case only, for the readers: on a
// file system whose names have case, a variant whose file is there beside the asked one is
// another file, and neither its counters nor a tag meant for this one are its. A variant
// whose file is not there is this track handed over in another spelling.
bool case_variant_fits(const std::string& asked, const std::string& variant) {
    if (names_this_file(asked, variant)) return true;
    std::error_code ec;
    return !fs::exists(asked, ec) || !fs::exists(variant, ec);
}

// The active rows whose path equals ?1 ignoring case, most-rated first, with `columns`.
std::string case_variants_sql(std::string_view columns) {
    return fmt::format("SELECT {} FROM track_stats WHERE path = ?1 COLLATE NOCASE AND {} "
                       "ORDER BY rating DESC, play_count DESC",
                       columns, kActive);
}

// A file name as the file-name index holds it (ASCII letters folded), once with its accents
// composed and once decomposed: a folder copied from a Mac names its files decomposed, the
// same file named here or by a Windows tool has them composed, and each is the other's
// history. Both keys are the same for a name in ASCII.
struct FileNameKeys {
    std::string composed, decomposed;
};
FileNameKeys file_name_keys(std::string_view name) { return {ascii_lower(to_nfc(name)), ascii_lower(to_nfd(name))}; }

// The key a batch lookup files a name under: one for both forms of its accents.
std::string file_name_batch_key(std::string_view name) { return ascii_lower(to_nfc(name)); }

std::optional<std::string> writer_file_name_lookup(Connection& conn, const std::string& path,
                                                   std::optional<double> duration) {
    try {
        auto name = path_file_name(path);
        if (!name) return std::nullopt;
        const auto keys = file_name_keys(*name);
        auto st = conn.prepare(fmt::format("SELECT path, duration FROM track_stats WHERE {} AND {} IN (?1, ?3) AND "
                                           "path <> ?2 ORDER BY {}",
                                           kActive, kFileNameKey, kWriterOrder));
        st.bind(1, keys.composed).bind(2, path).bind(3, keys.decomposed);
        while (st.step()) {
            auto donor = st.text(0);
            if (file_name_donor_fits(donor, f64_or_zero(st, 1), duration)) return donor;
        }
    } catch (const sqlite::Error&) {
    }
    return std::nullopt;
}

std::optional<std::string> single_path(Connection& conn, const std::string& sql, const std::string& a,
                                       const std::optional<std::string>& b = std::nullopt) {
    auto st = conn.prepare(sql);
    st.bind(1, a);
    if (b) st.bind(2, *b);
    if (!st.step()) return std::nullopt;
    return st.text(0);
}

}  // namespace

bool is_local_file(const std::string& path) { return platform::is_local_path(path) && regular_file(path); }

void inherit_track_metadata(Connection& conn, const std::string& path, const std::string& source,
                            const std::optional<std::string>& audio_hash) noexcept {
    try {
        // A row whose rating has a time was rated here, a cleared rating included: that is
        // the user's word on this file, which a same-named or same-sounding row must not undo.
        auto st = conn.prepare(
            "UPDATE track_stats SET rating = CASE WHEN rating_updated_at IS NULL THEN "
            "(SELECT s.rating FROM track_stats s WHERE s.path = ?2) ELSE rating END, "
            "title = COALESCE(title, (SELECT s.title FROM track_stats s WHERE s.path = ?2)), "
            "artist = COALESCE(artist, (SELECT s.artist FROM track_stats s WHERE s.path = ?2)), "
            "album = COALESCE(album, (SELECT s.album FROM track_stats s WHERE s.path = ?2)), "
            // The album artist only with the album it names.
            "album_artist = CASE WHEN album IS NULL THEN (SELECT s.album_artist FROM track_stats s WHERE "
            "s.path = ?2) ELSE album_artist END, "
            "audio_hash = COALESCE(?3, audio_hash, (SELECT s.audio_hash FROM track_stats s WHERE s.path = ?2)) "
            "WHERE path = ?1");
        st.bind(1, path).bind(2, source).bind(3, audio_hash);
        st.run();
    } catch (const std::exception&) {
    }
    // The source's release data stands in for none, or for a lookup that found nothing; what
    // was found for this file stays. A twin is often another release of the recording (a
    // compilation's copy), and every play of an unrated track comes through here.
    try {
        auto st = conn.prepare(fmt::format("INSERT OR REPLACE INTO discogs_cache (path, {0}) SELECT ?1, {0} FROM "
                                           "discogs_cache WHERE path = ?2 AND NOT {1}",
                                           kDiscogsCopyColumns, kOwnReleaseFound));
        st.bind(1, path).bind(2, source);
        st.run();
    } catch (const std::exception&) {
    }
}

namespace {

// What ensure_track_row knows of a row with exactly its path.
struct ExactRow {
    std::uint8_t rating;
    std::uint32_t play_count;
    std::optional<std::string> audio_hash;
    double duration;
};

std::optional<ExactRow> exact_row(Connection& conn, const std::string& path) {
    auto st = conn.prepare("SELECT rating, play_count, audio_hash, duration FROM track_stats WHERE path = ?1");
    st.bind(1, path);
    if (!st.step()) return std::nullopt;
    return ExactRow{stored_rating(st, 0), count_or_zero(st, 1), st.opt_text(2), f64_or_zero(st, 3)};
}

// The first active row of another path with the audio hash, in `order`: the same recording.
// A hash of a block of digital silence is every song's of that length that ends so: of its
// rows only a copy elsewhere (a paired device's, a server's) or one whose file is gone (the
// file moved) is this recording; a song still here is another one, and taking it for this
// one showed a song never heard as played and rated, and lent it those plays and stars.
std::optional<std::string> row_of_hash(Connection& conn, const std::string& hash, const std::string& path,
                                       const char* order) {
    const bool many_songs = audio_hash_of_uniform_block(hash);
    auto st = conn.prepare(fmt::format(
        "SELECT path FROM track_stats WHERE {} AND audio_hash = ?1 AND path <> ?2 ORDER BY {}{}", kActive, order,
        many_songs ? "" : " LIMIT 1"));
    st.bind(1, hash).bind(2, path);
    while (st.step()) {
        std::string donor = st.text(0);
        if (!many_songs || !platform::is_local_path(donor) || platform::file_gone(donor)) return donor;
    }
    return std::nullopt;
}

// A new row for the path: a copy of the donor's history (the fingerprint twin, else a row
// with the same audio hash, else one with the same file name), or a fresh one.
void insert_track_row(Connection& conn, const std::string& path, std::optional<double> duration,
                      const std::optional<std::string>& twin, const std::optional<std::string>& hash) {
    std::optional<std::string> donor = twin;
    if (!donor && hash) donor = row_of_hash(conn, *hash, path, kWriterOrder);
    if (!donor) donor = writer_file_name_lookup(conn, path, duration);
    if (!donor) {
        auto st = conn.prepare(
            "INSERT OR IGNORE INTO track_stats (path, play_count, skip_count, complete_count, total_play_time, "
            "rating, audio_hash) VALUES (?1, 0, 0, 0, 0.0, 0, ?2)");
        st.bind(1, path).bind(2, hash);
        st.run();
    } else {
        auto st = conn.prepare(fmt::format("INSERT OR IGNORE INTO track_stats (path, {0}, audio_hash) "
                                           "SELECT ?1, {0}, ?2 FROM track_stats WHERE path = ?3",
                                           kCopiedColumns));
        st.bind(1, path).bind(2, hash).bind(3, *donor);
        st.run();
        try {
            auto dc = conn.prepare(fmt::format("INSERT OR IGNORE INTO discogs_cache (path, {0}) SELECT ?1, "
                                               "{0} FROM discogs_cache WHERE path = ?2",
                                               kDiscogsCopyColumns));
            dc.bind(1, path).bind(2, *donor);
            dc.run();
        } catch (const sqlite::Error&) {
        }
    }
    if (hash) notify_store_change(conn, HashAssigned{*hash, path});
}

// An existing row gains the hash it lacks and, while unrated, the rating and names of a
// row of the same recording (by hash, else by file name).
void complete_existing_row(Connection& conn, const std::string& path, std::optional<double> duration,
                           const ExactRow& row, const std::optional<std::string>& hash) {
    if (hash && !row.audio_hash) {
        bool stored = false;
        try {
            auto st = conn.prepare("UPDATE track_stats SET audio_hash = ?1 WHERE path = ?2");
            st.bind(1, *hash).bind(2, path);
            st.run();
            stored = true;
        } catch (const sqlite::Error&) {
            sqlite::rethrow_if_transaction_lost(conn);
        }
        // Only a hash the row holds: the sync store would attach plays to a track key that
        // names no row here.
        if (stored) notify_store_change(conn, HashAssigned{*hash, path});
    }
    if (row.rating != 0) return;
    auto search = hash ? hash : row.audio_hash;
    std::optional<std::string> donor;
    if (search) donor = row_of_hash(conn, *search, path, kWriterOrder);
    if (!donor)
        donor = writer_file_name_lookup(conn, path, duration ? duration
                                                    : row.duration > 0 ? std::optional<double>(row.duration)
                                                                       : std::nullopt);
    if (donor) inherit_track_metadata(conn, path, *donor, hash);
}

// The part of ensure_track_row after the fingerprint stage, on the locked connection, with
// the file's audio hash when it was read.
void ensure_row_locked(Connection& conn, const std::string& path, std::optional<double> duration,
                       const std::optional<std::string>& twin, const std::optional<std::string>& hash) {
    const auto row = exact_row(conn, path);
    if (!row)
        insert_track_row(conn, path, duration, twin, hash);
    else
        complete_existing_row(conn, path, duration, *row, hash);
}

// What the fingerprint of a file not yet known tells: a twin whose history a new row copies,
// or that a moved file's history was relinked to this path (nothing more to do).
struct FingerprintFinding {
    std::optional<AudioFingerprint> fingerprint;  // stored once the path's row exists
    std::optional<std::string> twin;
    bool relinked = false;
};

// Decodes the file with no lock held.
FingerprintFinding fingerprint_stage(StatsDatabase& db, const std::string& path) {
    FingerprintFinding found;
    auto fp = compute_audio_fingerprint(path);
    if (!fp.ok()) return found;
    found.fingerprint = std::move(fp.value());
    if (!fingerprint_identifies_recording(found.fingerprint->raw)) return found;
    auto known = tracks_with_fingerprint(db, found.fingerprint->fp_id);
    std::vector<KnownTrack> present, gone;
    for (auto& k : known) {
        if (equal_ignoring_ascii_case(k.path, path) && names_this_file(path, k.path)) continue;
        // A file on a disk that is away has not moved: it lends its history as a present
        // one does and keeps it.
        (platform::file_gone(k.path) ? gone : present).push_back(std::move(k));
    }
    if (!present.empty()) {
        found.twin = present.front().path;
    } else if (!gone.empty() && (gone.front().rating != 0 || gone.front().play_count != 0)) {
        relink_path(db, gone.front().path, path);
        store_fingerprint(db, path, *found.fingerprint);
        log::info("[Mavelin v9] Fingerprint: {} moved to {} — history relinked", gone.front().path, path);
        found.relinked = true;
    }
    return found;
}

// A file never seen whose audio hash only rows of gone files carry: a moved file whose
// fingerprint never identified it (the fingerprint job had not reached it yet, or its sound
// names no one recording). Its history moves with it, as with a fingerprint: a copy of the
// counters and the rating left the user's tags, feedback and sessions under the old path, so
// the tags were gone from the track at its first play after the move. A row whose file is
// still there (or on a disk that is away) is another copy and only lends its history
// (insert_track_row); so does every row of a hash that a silent end gives many songs.
void adopt_moved_row(StatsDatabase& db, const std::string& path, const std::string& hash) {
    if (audio_hash_of_uniform_block(hash)) return;
    const auto rows = db.locked([&](Connection& conn) {
        auto st = conn.prepare(fmt::format(
            "SELECT path FROM track_stats WHERE {} AND audio_hash = ?1 AND path <> ?2 ORDER BY {}", kActive,
            kWriterOrder));
        st.bind(1, hash).bind(2, path);
        std::vector<std::string> out;
        while (st.step()) out.push_back(st.text(0));
        return out;
    });
    if (rows.empty() || !std::all_of(rows.begin(), rows.end(), [](const std::string& p) { return platform::file_gone(p); }))
        return;
    relink_path(db, rows.front(), path);
    log::info("[Mavelin v9] Audio hash: {} moved to {} — history relinked", rows.front(), path);
}

std::int64_t case_variants(Connection& conn, const std::string& path) {
    auto st = conn.prepare("SELECT path FROM track_stats WHERE path = ?1 COLLATE NOCASE");
    st.bind(1, path);
    std::int64_t n = 0;
    while (st.step()) n += names_this_file(path, st.text(0));
    return n;
}

}  // namespace

bool ensure_known_track_row(Connection& conn, const std::string& path, const std::optional<std::string>& audio_hash) {
    if (case_variants(conn, path) == 0) return false;
    ensure_row_locked(conn, path, std::nullopt, std::nullopt, audio_hash);
    return true;
}

void ensure_track_row(StatsDatabase& db, const std::string& path, std::optional<double> duration, bool read_files) {
    if (duration && !(*duration > 0)) duration.reset();
    auto variants = db.locked([&](Connection& conn) { return case_variants(conn, path); });

    FingerprintFinding found;
    if (variants == 0 && read_files && is_local_file(path)) found = fingerprint_stage(db, path);
    if (!found.relinked) {
        // Hashed before the write: inside it the file's write lock would be held meanwhile,
        // and the background build kept waiting.
        const auto hash = read_files ? compute_audio_hash(path) : std::nullopt;
        if (variants == 0 && !found.twin && hash && is_local_file(path)) adopt_moved_row(db, path, *hash);
        db.write([&](Connection& conn) { ensure_row_locked(conn, path, duration, found.twin, hash); });
    }
    // Stored after the row exists, so that the row carries the fp_id the readers look for.
    if (found.fingerprint && !found.relinked) store_fingerprint(db, path, *found.fingerprint);
}

bool has_track_row(const StatsDatabase& db, const std::string& path) noexcept {
    try {
        return db.locked([&](Connection& conn) {
            auto st = conn.prepare("SELECT 1 FROM track_stats WHERE path = ?1");
            st.bind(1, path);
            return st.step();
        });
    } catch (...) {
        return false;
    }
}

void register_track_identity(StatsDatabase& db, const std::string& path, const std::optional<std::string>& audio_hash,
                             const std::optional<std::string>& fp_id) {
    db.write([&](Connection& conn) {
        bool exists;
        {
            auto st = conn.prepare("SELECT 1 FROM track_stats WHERE path = ?1");
            st.bind(1, path);
            exists = st.step();
        }
        if (exists) {
            if (fp_id) {
                auto st = conn.prepare("UPDATE track_stats SET fp_id = ?1 WHERE path = ?2 AND fp_id IS NULL");
                st.bind(1, *fp_id).bind(2, path);
                st.run();
            }
            if (audio_hash) {
                auto st = conn.prepare("UPDATE track_stats SET audio_hash = ?1 WHERE path = ?2 AND audio_hash IS NULL");
                st.bind(1, *audio_hash).bind(2, path);
                st.run();
                if (conn.changes() > 0) notify_store_change(conn, HashAssigned{*audio_hash, path});
            }
            return;
        }
        std::optional<std::string> source;
        if (fp_id)
            source = single_path(
                conn, "SELECT path FROM track_stats WHERE fp_id = ?1 ORDER BY play_count DESC, rating DESC LIMIT 1",
                *fp_id);
        if (!source && audio_hash)
            source = single_path(
                conn, "SELECT path FROM track_stats WHERE audio_hash = ?1 ORDER BY play_count DESC, rating DESC LIMIT 1",
                *audio_hash);
        if (source) {
            auto st = conn.prepare(fmt::format(
                "INSERT OR IGNORE INTO track_stats (path, {0}, audio_hash, fp_id) SELECT ?1, {0}, "
                "COALESCE(?2, audio_hash), COALESCE(?3, fp_id) FROM track_stats WHERE path = ?4",
                kCopiedColumns));
            st.bind(1, path).bind(2, audio_hash).bind(3, fp_id).bind(4, *source);
            st.run();
        } else {
            auto st = conn.prepare(
                "INSERT OR IGNORE INTO track_stats (path, play_count, skip_count, complete_count, total_play_time, "
                "rating, audio_hash, fp_id) VALUES (?1, 0, 0, 0, 0.0, 0, ?2, ?3)");
            st.bind(1, path).bind(2, audio_hash).bind(3, fp_id);
            st.run();
        }
        if (audio_hash) notify_store_change(conn, HashAssigned{*audio_hash, path});
    });
}

std::string resolve_stats_path(StatsDatabase& db, const std::string& path, bool read_files) noexcept {
    try {
        return db.locked([&](Connection& conn) -> std::string {
            auto attempt = [&](auto&& f) -> std::optional<std::string> {
                try {
                    return f();
                } catch (const sqlite::Error&) {
                    return std::nullopt;
                }
            };
            if (attempt([&] { return single_path(conn, "SELECT path FROM track_stats WHERE path = ?1", path); }))
                return path;
            if (auto p = attempt([&]() -> std::optional<std::string> {
                    auto st = conn.prepare(case_variants_sql("path"));
                    st.bind(1, path);
                    while (st.step())
                        if (auto variant = st.text(0); case_variant_fits(path, variant)) return variant;
                    return std::nullopt;
                }))
                return *p;
            if (auto hash = read_files ? compute_audio_hash(path) : std::nullopt) {
                if (auto p = attempt([&] { return row_of_hash(conn, *hash, path, kReaderOrder); }))
                    return *p;
            }
            // A tag written through this answer must not land on another folder's
            // same-named track: only a donor whose file is gone qualifies by name alone.
            if (auto name = path_file_name(path)) {
                if (auto p = attempt([&]() -> std::optional<std::string> {
                        const auto keys = file_name_keys(*name);
                        auto st = conn.prepare(fmt::format(
                            "SELECT path FROM track_stats WHERE {} AND {} IN (?1, ?2) ORDER BY {}", kActive,
                            kFileNameKey, kReaderOrder));
                        st.bind(1, keys.composed).bind(2, keys.decomposed);
                        while (st.step()) {
                            auto donor = st.text(0);
                            if (file_name_donor_fits(donor, 0.0, std::nullopt)) return donor;
                        }
                        return std::nullopt;
                    }))
                    return *p;
            }
            return path;
        });
    } catch (...) {
        return path;
    }
}

std::optional<TrackStatsRow> track_stats_for_path(StatsDatabase& db, const std::string& path, bool read_files) {
    return db.locked([&](Connection& conn) -> std::optional<TrackStatsRow> {
        auto one = [&](const std::string& where_order, auto&&... binds) -> std::optional<TrackStatsRow> {
            auto st = conn.prepare(fmt::format("SELECT {} FROM track_stats WHERE {} LIMIT 1", kTrackStatsColumns,
                                               where_order));
            st.bind_all(binds...);
            if (!st.step()) return std::nullopt;
            return read_track_stats_row(st);
        };
        if (auto r = one("path = ?1", path)) return r;
        {
            auto st = conn.prepare(case_variants_sql(kTrackStatsColumns));
            st.bind(1, path);
            while (st.step())
                if (case_variant_fits(path, st.text(0))) return read_track_stats_row(st);
        }
        {
            // Rows of earlier versions may carry the fp_id of a steady signal; the stored
            // values tell whether it names one recording.
            auto st = conn.prepare("SELECT fp_id, raw FROM track_fingerprints WHERE path = ?1");
            st.bind(1, path);
            if (st.step() && st.type(0) == sqlite::ColumnType::Text &&
                stored_fingerprint_identifies_recording(st, 1, path)) {
                auto fp = st.text(0);
                if (auto r = one(fmt::format("fp_id = ?1 AND {} ORDER BY {}", kActive, kReaderOrder), fp)) return r;
            }
        }
        if (auto hash = read_files ? compute_audio_hash(path) : std::nullopt)
            if (auto p = row_of_hash(conn, *hash, path, kReaderOrder))
                if (auto r = one("path = ?1", *p)) return r;
        // As for the writers: another folder's same-named file that still exists is another
        // recording, and its counters are not this file's.
        if (auto name = path_file_name(path)) {
            const auto keys = file_name_keys(*name);
            auto st = conn.prepare(fmt::format("SELECT {} FROM track_stats WHERE {} IN (?1, ?2) AND {} ORDER BY {}",
                                               kTrackStatsColumns, kFileNameKey, kActive, kReaderOrder));
            st.bind(1, keys.composed).bind(2, keys.decomposed);
            while (st.step()) {
                auto row = read_track_stats_row(st);
                if (file_name_donor_fits(row.path, 0.0, std::nullopt)) return row;
            }
        }
        return std::nullopt;
    });
}

namespace {
constexpr const char* kBatchColumns =
    "path, play_count, rating, total_play_time, skip_count, complete_count, seek_forward_count, seek_backward_count";

BatchCounters read_batch(const Statement& st) {
    // As read_track_stats_row reads them: one row's NULL must not fail the stars of a whole list.
    return BatchCounters{count_or_zero(st, 1), stored_rating(st, 2), f64_or_zero(st, 3),
                         count_or_zero(st, 4), count_or_zero(st, 5), count_or_zero(st, 6), count_or_zero(st, 7)};
}

// The last component of a stored path after its last separator, as LIKE compares it
// (ASCII case folded); none when the path has no separator.
std::optional<std::string> stored_name_key(std::string_view stored) {
    auto pos = stored.find_last_of("/\\");
    if (pos == std::string_view::npos) return std::nullopt;
    return file_name_batch_key(stored.substr(pos + 1));
}
}  // namespace

std::map<std::string, BatchCounters> track_stats_for_paths(StatsDatabase& db, const std::vector<std::string>& paths) {
    std::map<std::string, BatchCounters> out;
    if (paths.empty()) return out;
    db.locked(
        [&](Connection& conn) {
            for (std::size_t start = 0; start < paths.size(); start += 500) {
                std::size_t n = std::min<std::size_t>(500, paths.size() - start);
                std::string sql = fmt::format("SELECT {} FROM track_stats WHERE path IN (", kBatchColumns);
                for (std::size_t i = 0; i < n; ++i) sql += i ? ",?" : "?";
                sql += ")";
                auto st = conn.prepare(sql);
                for (std::size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), paths[start + i]);
                while (st.step()) out[st.text(0)] = read_batch(st);
            }
            std::vector<const std::string*> missing;
            for (const auto& p : paths)
                if (!out.count(p)) missing.push_back(&p);
            if (missing.empty()) return;

            std::vector<const std::string*> by_name;
            {
                auto st = conn.prepare(case_variants_sql(kBatchColumns));
                for (const auto* p : missing) {
                    if (out.count(*p)) continue;
                    try {
                        st.reset();
                        st.bind(1, *p);
                        bool found = false;
                        while (!found && st.step())
                            if (case_variant_fits(*p, st.text(0))) {
                                out[*p] = read_batch(st);
                                found = true;
                            }
                        if (found) continue;
                    } catch (const sqlite::Error&) {
                    }
                    by_name.push_back(p);
                }
            }
            if (by_name.empty()) return;

            // One pass over the active rows answers every file-name lookup at once: the
            // first row in the lookup's order per name whose file is gone (a present one is
            // another recording) is the one the single lookup gives.
            std::unordered_map<std::string, std::vector<const std::string*>> wanted;
            for (const auto* p : by_name)
                if (auto name = path_file_name(*p)) wanted[file_name_batch_key(*name)].push_back(p);
            if (wanted.empty()) return;
            std::unordered_set<std::string> decided;
            try {
                auto st = conn.prepare(fmt::format("SELECT {} FROM track_stats WHERE {} ORDER BY {}", kBatchColumns,
                                                   kActive, kReaderOrder));
                while (st.step() && decided.size() < wanted.size()) {
                    std::optional<std::string> key;
                    try {
                        key = stored_name_key(st.text(0));
                    } catch (const sqlite::RowError&) {
                        continue;
                    }
                    if (!key) continue;
                    auto it = wanted.find(*key);
                    if (it == wanted.end() || decided.count(*key)) continue;
                    if (!file_name_donor_fits(st.text(0), 0.0, std::nullopt)) continue;
                    decided.insert(*key);
                    try {
                        auto counters = read_batch(st);
                        for (const auto* p : it->second)
                            if (!out.count(*p)) out[*p] = counters;
                    } catch (const sqlite::RowError&) {
                        // the lookup's first row does not read: nothing found for this name
                    }
                }
            } catch (const sqlite::Error&) {
            }
        },
        kLockPoisoned);
    return out;
}

std::uint64_t update_track_titles(StatsDatabase& db, const std::string& path, const std::optional<std::string>& title,
                                  const std::optional<std::string>& artist, const std::optional<std::string>& album) {
    // A name the edit leaves out stays; one it empties (blanks only) is no name any more.
    // What is kept is the spelling the play recording keeps, so that an edit that adds a
    // blank or decomposes an accent does not move the track to an artist of its own.
    const auto given = [](const std::optional<std::string>& v) { return v.has_value(); };
    return db.write([&](Connection& conn) {
        // Where names compare with case, another case variant is another file.
        auto st = conn.prepare(fmt::format("UPDATE track_stats SET title = CASE WHEN ?5 THEN ?2 ELSE title END, "
                                           "artist = CASE WHEN ?6 THEN ?3 ELSE artist END, "
                                           "album = CASE WHEN ?7 THEN ?4 ELSE album END WHERE {}",
                                           same_path_sql("path", 1)));
        st.bind(1, path)
            .bind(2, stored_track_name(title))
            .bind(3, stored_track_name(artist))
            .bind(4, stored_track_name(album))
            .bind(5, given(title) ? 1 : 0)
            .bind(6, given(artist) ? 1 : 0)
            .bind(7, given(album) ? 1 : 0);
        st.run();
        return static_cast<std::uint64_t>(conn.changes());
    });
}

std::uint64_t clear_track_names(StatsDatabase& db, const std::string& path, bool artist, bool album) {
    if (!artist && !album) return 0;
    return db.write([&](Connection& conn) {
        auto st = conn.prepare(fmt::format("UPDATE track_stats SET artist = CASE WHEN ?2 THEN NULL ELSE artist END, "
                                           "album = CASE WHEN ?3 THEN NULL ELSE album END WHERE {}",
                                           same_path_sql("path", 1)));
        st.bind(1, path).bind(2, artist ? 1 : 0).bind(3, album ? 1 : 0);
        st.run();
        return static_cast<std::uint64_t>(conn.changes());
    });
}

}  // namespace mavelin::stats
