#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <unordered_map>

#include "core/regular_file.hpp"
#include "core/time.hpp"
#include "stats/fingerprint.hpp"
#include "stats/query_rows.hpp"

namespace mavelin::stats {

namespace {
constexpr const char* kKnownColumns =
    "t.path, t.audio_hash, t.rating, t.play_count, t.duration, t.title, t.artist";

KnownTrack read_known(const Statement& st) {
    KnownTrack k;
    k.path = st.text(0);
    k.audio_hash = st.opt_text(1);
    k.rating = stored_rating(st, 2);
    k.play_count = count_or_zero(st, 3);
    k.duration = f64_or_zero(st, 4);
    k.title = st.opt_text(5);
    k.artist = st.opt_text(6);
    // An fp_id of another kind (a blob) names nothing this program wrote: the track is
    // still known, only not by its sound.
    if (st.type(7) == sqlite::ColumnType::Text) k.fp_id = st.text(7);
    return k;
}
}  // namespace

void store_fingerprint(StatsDatabase& db, const std::string& path, const AudioFingerprint& fp) {
    const auto blob = raw_fingerprint_bytes(fp.raw);
    // Announced (StatsDatabase::write): the fingerprint pass runs beside the background build
    // of the query structures at start-up, which lets only announced writes in between its
    // steps. Both statements or neither: a fingerprint row whose fp_id never reached
    // track_stats would make the two disagree.
    db.write([&](Connection& conn) {
        // The features were taken from the audio the old fingerprint was: of a file since
        // replaced under its name (a re-rip, another encoding, a restored older copy) they
        // would keep placing the new audio where the old one stood in similarity and mixes.
        {
            auto old = conn.prepare("SELECT fp_id FROM track_fingerprints WHERE path = ?1");
            old.bind(1, path);
            // An fp_id of another kind (a database editor's) tells nothing of that audio: it
            // counts as another one instead of failing the store at every pass.
            if (old.step() && (old.type(0) != sqlite::ColumnType::Text || old.text_view(0) != fp.fp_id)) {
                auto drop = conn.prepare("DELETE FROM track_features WHERE path = ?1");
                drop.bind(1, path);
                drop.run();
            }
        }
        auto up = conn.prepare(
            "INSERT INTO track_fingerprints (path, fp_id, raw, duration, fp_version, computed_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(path) DO UPDATE SET fp_id = excluded.fp_id, "
            "raw = excluded.raw, duration = excluded.duration, fp_version = excluded.fp_version, "
            "computed_at = excluded.computed_at");
        up.bind(1, path).bind(2, fp.fp_id).bind_blob(3, blob).bind(4, static_cast<std::int64_t>(fp.duration));
        up.bind(5, FP_VERSION).bind(6, now_rfc3339());
        up.run();
        auto ts = conn.prepare("UPDATE track_stats SET fp_id = ?1 WHERE path = ?2");
        if (fingerprint_identifies_recording(fp.raw))
            ts.bind(1, fp.fp_id);
        else
            ts.bind(1, std::optional<std::string>{});
        ts.bind(2, path);
        ts.run();
        auto forget = conn.prepare("DELETE FROM fingerprint_failures WHERE path = ?1");
        forget.bind(1, path);
        forget.run();
    });
}

void clear_fingerprints(StatsDatabase& db) {
    auto paths = db.locked([](Connection& conn) {
        std::vector<std::string> out;
        auto st = conn.prepare("SELECT path FROM track_fingerprints");
        // A row without a path names no file to compute again; it is kept as of an earlier
        // version below, like one whose file is gone.
        for_each_readable_row(st, "fingerprint rows", [&](const Statement& s) { out.push_back(s.text(0)); });
        return out;
    });
    // Only what the next pass can compute again is discarded. A file that is gone (moved or
    // renamed outside the program, or on a disk that is away) is no candidate of any pass:
    // its fingerprint, often the one identity by which it is found again, would be lost for
    // good. The files are examined without the lock.
    std::erase_if(paths, [](const std::string& p) {
        std::error_code ec;
        return !std::filesystem::is_regular_file(p, ec);
    });
    db.write([&](Connection& conn) {
        auto fp = conn.prepare("DELETE FROM track_fingerprints WHERE path = ?1");
        auto ts = conn.prepare("UPDATE track_stats SET fp_id = NULL WHERE path = ?1");
        for (const auto& p : paths) {
            for (auto* st : {&fp, &ts}) {
                st->reset();
                st->bind(1, p);
                st->run();
            }
        }
        // The rest counts as an earlier version: still what the file is found by, and
        // computed again by the first pass that finds the file there (a disk attached again).
        conn.exec("UPDATE track_fingerprints SET fp_version = 0; DELETE FROM fingerprint_failures;");
    });
}

void mark_fingerprints_outdated(StatsDatabase& db, const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    db.write([&](Connection& conn) {
        auto st = conn.prepare("UPDATE track_fingerprints SET fp_version = 0 WHERE path = ?1");
        for (const auto& p : paths) {
            st.reset();
            st.bind(1, p);
            st.run();
        }
    });
}

std::optional<FileVersion> file_version(const std::string& path) noexcept {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileVersion{static_cast<std::int64_t>(st.st_size), mtime_ns_of(st)};
}

void record_fingerprint_failure(StatsDatabase& db, const std::string& path, const FileVersion& version,
                                std::string_view error) {
    db.write([&](Connection& conn) {
        auto st = conn.prepare(
            "INSERT OR REPLACE INTO fingerprint_failures (path, file_size, mtime_ns, fp_version, error, failed_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        st.bind(1, path).bind(2, version.size).bind(3, version.mtime_ns).bind(4, FP_VERSION);
        st.bind(5, error).bind(6, now_rfc3339());
        st.run();
    });
}

std::vector<std::string> failed_unchanged_paths(StatsDatabase& db, const std::vector<std::string>& paths,
                                                const std::function<bool(std::string_view error)>& cause_gone) {
    if (paths.empty()) return {};
    auto failed = db.locked([&](Connection& conn) {
        std::unordered_map<std::string, FileVersion> out;
        auto st =
            conn.prepare("SELECT path, file_size, mtime_ns, error FROM fingerprint_failures WHERE fp_version = ?1");
        st.bind(1, FP_VERSION);
        // A row of another kind holds no version a file could still be: that file is tried
        // again, and the others that failed are still passed over.
        for_each_readable_row(st, "failed fingerprint rows", [&](const Statement& s) {
            if (cause_gone && cause_gone(s.text_view(3))) return;
            const FileVersion version{s.i64(1), s.i64(2)};
            out.emplace(s.text(0), version);
        });
        return out;
    });
    std::vector<std::string> out;
    if (failed.empty()) return out;
    for (const auto& p : paths) {
        auto it = failed.find(p);
        if (it == failed.end()) continue;
        // The file is examined after the store was read: one that changed since is retried.
        if (file_version(p) == it->second) out.push_back(p);
    }
    return out;
}

std::vector<KnownTrack> tracks_with_fingerprint(StatsDatabase& db, const std::string& fp_id) {
    return db.locked([&](Connection& conn) {
        auto st = conn.prepare(std::string("SELECT ") + kKnownColumns +
                               ", f.fp_id FROM track_stats t JOIN track_fingerprints f ON f.path = t.path "
                               "WHERE f.fp_id = ?1 ORDER BY t.last_played DESC NULLS LAST, t.rating DESC");
        st.bind(1, fp_id);
        std::vector<KnownTrack> out;
        while (st.step()) out.push_back(read_known(st));
        return out;
    });
}

std::vector<std::string> unfingerprinted_paths(StatsDatabase& db, const std::vector<std::string>& candidates) {
    if (candidates.empty()) return {};
    std::set<std::string> have = db.locked([](Connection& conn) {
        std::set<std::string> out;
        auto st = conn.prepare("SELECT path FROM track_fingerprints WHERE fp_version = ?1");
        st.bind(1, FP_VERSION);
        // Read strictly, one row without a path left the pass with nothing to fingerprint.
        std::size_t seen = 0;
        for_each_readable_row(st, "fingerprint rows", [&](const Statement& s) {
            ++seen;
            out.insert(s.text(0));
        });
        if (seen > out.size()) log::error("[fingerprint] {} fingerprint rows without a path passed over", seen - out.size());
        return out;
    });
    std::vector<std::string> pending;
    for (const auto& c : candidates)
        if (!have.count(c)) pending.push_back(c);
    return pending;
}

std::map<std::string, std::string> all_fingerprints(StatsDatabase& db) {
    return db.locked([](Connection& conn) {
        std::map<std::string, std::string> out;
        auto st = conn.prepare("SELECT path, fp_id FROM track_fingerprints");
        // A row without a path or with an fp_id of another kind is left out: its caller, the
        // search for moved files, took an error as no fingerprints at all.
        std::size_t seen = 0;
        for_each_readable_row(st, "fingerprint rows", [&](const Statement& s) {
            ++seen;
            auto path = s.text(0);
            out[std::move(path)] = s.text(1);
        });
        if (seen > out.size()) log::error("[fingerprint] {} fingerprint rows without a path or fp_id left out", seen - out.size());
        return out;
    });
}

std::vector<KnownTrack> known_tracks_with_fingerprints(StatsDatabase& db) {
    return db.locked([](Connection& conn) {
        auto st = conn.prepare(std::string("SELECT ") + kKnownColumns +
                               ", f.fp_id, f.raw FROM track_stats t LEFT JOIN track_fingerprints f ON f.path = t.path "
                               "WHERE t.rating > 0 OR t.play_count > 0");
        std::vector<KnownTrack> out;
        while (st.step()) {
            KnownTrack& k = out.emplace_back(read_known(st));
            // Steady signals (a tone, silence) share one fingerprint whatever else differs:
            // such an fp_id names no recording, and no other track is this one's by it.
            if (k.fp_id && !stored_fingerprint_identifies_recording(st, 8, k.path)) k.fp_id.reset();
        }
        return out;
    });
}

std::vector<std::string> rated_and_played_paths(StatsDatabase& db) {
    struct Row {
        std::uint8_t rating;
        std::uint32_t play_count;
        std::string path;
    };
    std::vector<Row> rows;
    db.locked([&](Connection& conn) {
        // The rows of known_tracks_with_fingerprints without the columns and the join that no
        // candidate needs (a path has at most one fingerprint row), in the table's order:
        // through the indexes of the rating and the count, as the planner reads that
        // statement, each row is a lookup of its own, and the ties come out in the table's
        // order all the same. A path or count of another kind fails it as there.
        auto st = conn.prepare("SELECT t.path, t.rating, t.play_count FROM track_stats t NOT INDEXED WHERE t.rating > 0 "
                               "OR t.play_count > 0");
        while (st.step()) rows.push_back({stored_rating(st, 1), count_or_zero(st, 2), st.text(0)});
    });
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        if (a.rating != b.rating) return a.rating > b.rating;
        return a.play_count > b.play_count;
    });
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (auto& r : rows) out.push_back(std::move(r.path));
    return out;
}

}  // namespace mavelin::stats
