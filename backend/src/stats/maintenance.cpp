#include "stats/maintenance.hpp"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <thread>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "core/panic_hook.hpp"
#include "core/text.hpp"
#include "platform/path_policy.hpp"
#include "stats/audio_hash.hpp"
#include "stats/path_rewrite.hpp"
#include "stats/query_rows.hpp"
#include "stats/store_changes.hpp"
#include "stats/track_names.hpp"

namespace mavelin::stats {

namespace {

constexpr std::size_t kChunk = 20;

bool file_exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

constexpr const char* kGroupColumns =
    "path, play_count, skip_count, complete_count, total_play_time, rating, last_played, first_played, duration, "
    "title, artist, album, album_artist, rating_updated_at";

MergeRow read_merge_row(const Statement& st, int c) {
    MergeRow r;
    r.path = st.text(c + 0);
    r.play_count = count_or_zero(st, c + 1);
    r.skip_count = count_or_zero(st, c + 2);
    r.complete_count = count_or_zero(st, c + 3);
    r.total_play_time = f64_or_zero(st, c + 4);
    r.rating = stored_rating(st, c + 5);
    r.last_played = st.opt_text(c + 6);
    r.first_played = st.opt_text(c + 7);
    r.duration = f64_or_zero(st, c + 8);
    r.title = st.opt_text(c + 9);
    r.artist = st.opt_text(c + 10);
    r.album = st.opt_text(c + 11);
    r.album_artist = st.opt_text(c + 12);
    r.rating_updated_at = st.opt_text(c + 13);
    return r;
}

// Reads rows with their group key in column 0, ordered by key and then by last_played
// descending (NULL last), into groups of more than one row. Unreadable rows, and those
// whose key `ignored` names, are left out. With `keys`, each group's key goes there, in the
// groups' order.
std::vector<std::vector<MergeRow>> read_groups(Connection& conn, const std::string& sql,
                                               bool (*ignored)(std::string_view) noexcept = nullptr,
                                               std::vector<std::string>* keys = nullptr) {
    std::vector<std::vector<MergeRow>> groups;
    auto st = conn.prepare(sql);
    std::optional<std::string> key;
    std::vector<MergeRow> current;
    auto flush = [&] {
        if (current.size() > 1) {
            groups.push_back(std::move(current));
            if (keys) keys->push_back(*key);
        }
        current.clear();
    };
    while (st.step()) {
        std::string k;
        MergeRow row;
        try {
            k = st.text(0);
            row = read_merge_row(st, 1);
        } catch (const sqlite::RowError&) {
            continue;
        }
        if (ignored && ignored(k)) continue;
        if (!key || *key != k) {
            flush();
            key = k;
        }
        current.push_back(std::move(row));
    }
    flush();
    return groups;
}

std::size_t first_existing(const std::vector<MergeRow>& rows) {
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (file_exists(rows[i].path)) return i;
    return 0;
}

// The most recently played row; of several played as recently, the first whose file
// exists. Copies of one recording are equally recent as a rule (a play copies its time to
// the rows of the same hash, a paired device's track is registered as a copy), and the
// history belongs to the file here, not to a path that plays only through another device.
std::size_t newest_existing(const std::vector<MergeRow>& rows) {
    for (std::size_t i = 0; i < rows.size() && rows[i].last_played == rows[0].last_played; ++i)
        if (file_exists(rows[i].path)) return i;
    return 0;
}

bool named(const std::optional<std::string>& name) { return name && !trim_unicode(*name).empty(); }

// What a merge took away, and into which row.
struct MergeTally {
    std::uint32_t removed = 0;
    std::vector<MergedRow>* rows = nullptr;
};

void merge_group(Connection& conn, std::vector<MergeRow> rows, std::size_t survivor_index, MergeTally& removed) {
    // The survivor goes first; the others keep their order.
    if (survivor_index != 0) {
        MergeRow s = std::move(rows[survivor_index]);
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(survivor_index));
        rows.insert(rows.begin(), std::move(s));
    }
    if (rows.size() < 2) return;
    const RowMarks before = read_row_marks(conn, rows[0].path);
    bool other_recording = false, unhashed_joined = false;
    // The merged row keeps its recording when it has one, else that of the first row taken
    // in, as a relink does: without it the recording would be gone here, and paired devices
    // told to take back every play counted here.
    std::optional<std::string> recording = before.audio_hash;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const auto hash = read_row_marks(conn, rows[i].path).audio_hash;
        if (hash != before.audio_hash) other_recording = true;
        if (!hash) unhashed_joined = true;
        if (!recording) recording = hash;
    }
    auto counters = session_aggregates_for_path(conn, rows);
    // The song keeps the rating the user gave last: one lowered on the newer copy must not
    // come back as the higher rating an older copy still holds.
    TimedRating rating{rows[0].rating, rows[0].rating_updated_at};
    std::optional<std::string> last, first, title, artist, album, album_artist;
    double duration = 0.0;
    bool have_duration = false;
    for (std::size_t i = 1; i < rows.size(); ++i)
        rating = merged_rating({rows[i].rating, rows[i].rating_updated_at}, rating);
    for (const auto& r : rows) {
        if (r.last_played && (!last || *r.last_played > *last)) last = r.last_played;
        if (r.first_played && (!first || *r.first_played < *first)) first = r.first_played;
        if (!have_duration && r.duration > 0) {
            duration = r.duration;
            have_duration = true;
        }
        // A blank name is none, as names are stored now (stored_track_name): a row an earlier
        // build wrote with a tag's empty title must not hide the title a copy knows.
        if (!title && named(r.title)) title = r.title;
        if (!artist && named(r.artist)) artist = r.artist;
        if (!album && named(r.album)) {
            album = r.album;
            album_artist = r.album_artist;  // the album's own, not another row's
        }
    }
    // Seeks are counted per row only (a play's counters reach its copies, its seeks do not):
    // the merged row has made every row's seeks, as the events it takes in say.
    std::int64_t seeks_forward = 0, seeks_backward = 0;
    {
        auto seeks = conn.prepare(
            "SELECT COALESCE(seek_forward_count, 0), COALESCE(seek_backward_count, 0) FROM track_stats WHERE path = ?1");
        for (const auto& r : rows) {
            seeks.reset();
            seeks.bind(1, r.path);
            if (!seeks.step()) continue;
            seeks_forward += seeks.i64(0);
            seeks_backward += seeks.i64(1);
        }
    }
    constexpr std::int64_t kMostCount = 4294967295;
    auto up = conn.prepare(
        "UPDATE track_stats SET play_count = ?1, skip_count = ?2, complete_count = ?3, total_play_time = ?4, "
        "rating = ?5, last_played = ?6, first_played = ?7, duration = ?8, title = ?9, artist = ?10, album = ?11, "
        "album_artist = ?12, rating_updated_at = ?13, audio_hash = ?15, seek_forward_count = ?16, "
        "seek_backward_count = ?17 WHERE path = ?14");
    up.bind_all(counters.play_count, counters.skip_count, counters.complete_count, counters.total_play_time,
                unsigned(rating.rating), last, first, duration, title, artist, album, album_artist, rating.at,
                rows[0].path, recording, std::min(seeks_forward, kMostCount), std::min(seeks_backward, kMostCount));
    up.run();
    for (std::size_t i = 1; i < rows.size(); ++i) {
        absorb_duplicate_row(conn, rows[0].path, rows[i].path);
        ++removed.removed;
        if (removed.rows) removed.rows->push_back({rows[i].path, rows[0].path});
    }
    if (!before.audio_hash && recording)
        // The kept row's own plays, thumbs and marks are new to the recording it now names.
        notify_store_change(conn, HashAssigned{*recording, rows[0].path});
    else if (other_recording)
        announce_merged_marks(conn, rows[0].path, before, unhashed_joined);
}

}  // namespace

RowMarks read_row_marks(Connection& conn, const std::string& path) {
    // A value that does not read counts as none: the merge it serves must not fail on it.
    RowMarks m;
    {
        auto st = conn.prepare("SELECT audio_hash, rating FROM track_stats WHERE path = ?1");
        st.bind(1, path);
        if (st.step()) {
            try {
                m.audio_hash = st.opt_text(0);
                m.rating = st.u8(1);
            } catch (const sqlite::RowError&) {
            }
        }
    }
    auto st = conn.prepare("SELECT tag FROM track_tags WHERE path = ?1 AND deleted_at IS NULL");
    st.bind(1, path);
    while (st.step()) {
        try {
            m.tags.insert(st.text(0));
        } catch (const sqlite::RowError&) {
        }
    }
    return m;
}

void announce_merged_marks(Connection& conn, const std::string& path, const RowMarks& before,
                           bool unhashed_joined) {
    // A row without a hash names no recording: there is no register to tell.
    if (!before.audio_hash) return;
    const RowMarks after = read_row_marks(conn, path);
    if (after.rating != before.rating) notify_store_change(conn, RatingChanged{path, after.rating});
    for (const auto& tag : after.tags)
        if (!before.tags.contains(tag)) notify_store_change(conn, TagChanged{path, tag, false});
    // The plays and thumbs of the unhashed row were numbered while they had no track key, so
    // every page built since passed them over; now under the recording's path they are new
    // to paired devices, as when a row receives its hash.
    if (unhashed_joined) notify_store_change(conn, HashAssigned{*before.audio_hash, path});
}

TimedRating merged_rating(const TimedRating& src, const TimedRating& dst) {
    // No stars with a time are stars taken off, the user's word as much as a rating given:
    // an older copy's stars must not come back over them. Only no stars without a time is
    // no rating at all.
    auto unrated = [](const TimedRating& r) { return r.rating == 0 && !r.at; };
    if (unrated(src)) return dst;
    if (unrated(dst)) return src;
    if (src.at && dst.at) return *src.at > *dst.at ? src : dst;
    if (src.at || dst.at) return src.at ? src : dst;
    return {std::max(src.rating, dst.rating), std::nullopt};
}

bool durations_agree(double a, double b) noexcept { return a > 0 && b > 0 && std::fabs(a - b) <= 2.0; }

namespace {

// Merges into the group's survivor the rows that are surely the same recording: whose
// length agrees with the survivor's, or that `also` takes (a row whose file is gone).
template <class Also>
void merge_agreeing(Connection& conn, std::vector<MergeRow> group, MergeTally& removed, Also also) {
    const std::size_t s = first_existing(group);
    std::vector<MergeRow> kept;
    kept.push_back(group[s]);
    const double survivor_duration = group[s].duration;
    for (std::size_t i = 0; i < group.size(); ++i)
        if (i != s && (also(group[i]) || durations_agree(group[i].duration, survivor_duration)))
            kept.push_back(std::move(group[i]));
    merge_group(conn, std::move(kept), 0, removed);
}

}  // namespace

MergedCounters session_aggregates_for_path(Connection& conn, const std::vector<MergeRow>& rows) {
    std::uint64_t n = 0, skips = 0, completes = 0;
    double secs = 0.0;
    MergedCounters best;
    auto st = conn.prepare(
        "SELECT COUNT(*), COALESCE(SUM(was_skipped), 0), COALESCE(SUM(was_completed), 0), TOTAL(played_duration) "
        "FROM play_sessions WHERE path = ?1");
    for (const auto& r : rows) {
        best.play_count = std::max(best.play_count, r.play_count);
        best.skip_count = std::max(best.skip_count, r.skip_count);
        best.complete_count = std::max(best.complete_count, r.complete_count);
        best.total_play_time = std::max(best.total_play_time, r.total_play_time);
        try {
            st.reset();
            st.bind(1, r.path);
            if (st.step()) {
                n += static_cast<std::uint64_t>(st.i64(0));
                skips += static_cast<std::uint64_t>(std::max<std::int64_t>(st.i64(1), 0));
                completes += static_cast<std::uint64_t>(std::max<std::int64_t>(st.i64(2), 0));
                secs += st.f64(3);
            }
        } catch (const sqlite::Error&) {
        }
    }
    auto clamp32 = [](std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX)); };
    MergedCounters out;
    out.play_count = std::max(clamp32(n), best.play_count);
    out.skip_count = std::max(clamp32(skips), best.skip_count);
    out.complete_count = std::max(clamp32(completes), best.complete_count);
    out.total_play_time = std::max(secs, best.total_play_time);
    return out;
}

void absorb_duplicate_row(Connection& conn, const std::string& survivor, const std::string& duplicate) {
    auto move = [&](const char* sql) {
        auto st = conn.prepare(sql);
        st.bind(1, survivor).bind(2, duplicate);
        st.run();
    };
    move("UPDATE play_sessions SET path = ?1 WHERE path = ?2");
    move("UPDATE playback_events SET path = ?1 WHERE path = ?2");
    try {
        // The survivor's row from a lookup that found nothing gives way to the copy's.
        drop_empty_release_row(conn, survivor, duplicate);
        move("UPDATE discogs_cache SET path = ?1 WHERE path = ?2 AND NOT EXISTS "
             "(SELECT 1 FROM discogs_cache WHERE path = ?1)");
    } catch (const sqlite::Error&) {
        sqlite::rethrow_if_transaction_lost(conn);
    }
    try {
        auto st = conn.prepare("DELETE FROM discogs_cache WHERE path = ?1");
        st.bind(1, duplicate);
        st.run();
    } catch (const sqlite::Error&) {
        sqlite::rethrow_if_transaction_lost(conn);
    }
    // Tags, feedback, fingerprints and the rest follow the survivor, as in a relink, so
    // nothing stays behind under a path that no longer has statistics. The change log
    // follows only a file that is gone (moved, most likely to the survivor): a copy that is
    // still there keeps it, since undoing one of its edits must change that file and not
    // the survivor's.
    move_path_rows(conn, duplicate, survivor, platform::file_gone(duplicate) ? ChangeLog::Moves : ChangeLog::Stays);
    auto del = conn.prepare("DELETE FROM track_stats WHERE path = ?1");
    del.bind(1, duplicate);
    del.run();
}

namespace {

// A name as it is stored now (stored_track_name), with the ASCII letters lowered as SQL's
// LOWER does: the letter case of other letters still tells songs apart.
std::string merge_name_key(std::string_view name) { return ascii_lower(stored_track_name(name).value_or("")); }

}  // namespace

void define_merge_name_key(Connection& conn) {
    // Defining it again would wait for every running statement of the connection.
    auto st = conn.prepare("SELECT 1 FROM pragma_function_list WHERE name = ?1");
    st.bind(1, kMergeNameKey);
    if (st.step()) return;
    conn.define_text_function(kMergeNameKey, &merge_name_key);
}

std::uint32_t merge_duplicates(Connection& conn, std::vector<MergedRow>* merged) {
    MergeTally removed{.rows = merged};
    sqlite::Savepoint sp(conn, "merge_duplicates");

    // Pass 1: equal audio hashes; the most recently played row survives.
    std::vector<std::string> hashes;
    auto pass1 = read_groups(conn, fmt::format(
        "SELECT audio_hash, {} FROM track_stats WHERE audio_hash IN "
        "(SELECT audio_hash FROM track_stats WHERE audio_hash IS NOT NULL GROUP BY audio_hash HAVING COUNT(*) > 1) "
        "ORDER BY audio_hash, last_played DESC NULLS LAST",
        kGroupColumns), nullptr, &hashes);
    // The later passes run even when no hash repeats: once a first merge has folded every
    // hash twin, a song moved to a new path before it was hashed is found by them alone.
    // A hash of digital silence (a WAV or AIFF rip that ends so) is shared by every song of
    // that exact length: two such files that are both here are two songs. Only a row that
    // names no file here (one gone, most likely moved to the survivor, or a paired device's
    // copy) is taken in.
    for (std::size_t n = 0; n < pass1.size(); ++n) {
        auto& g = pass1[n];
        const auto survivor = newest_existing(g);
        if (audio_hash_of_uniform_block(hashes[n])) {
            std::vector<MergeRow> kept;
            kept.push_back(g[survivor]);
            for (std::size_t i = 0; i < g.size(); ++i)
                if (i != survivor && (!platform::is_local_path(g[i].path) || platform::file_gone(g[i].path)))
                    kept.push_back(std::move(g[i]));
            merge_group(conn, std::move(kept), 0, removed);
            continue;
        }
        merge_group(conn, std::move(g), survivor, removed);
    }

    // Pass 2: the same end-of-file block with different sizes.
    auto pass2 = read_groups(conn, fmt::format(
        "SELECT substr(audio_hash, 1, instr(audio_hash, '_') - 1) AS prefix, {} FROM track_stats "
        "WHERE instr(audio_hash, '_') > 0 AND substr(audio_hash, 1, instr(audio_hash, '_') - 1) IN "
        "(SELECT substr(audio_hash, 1, instr(audio_hash, '_') - 1) FROM track_stats "
        " WHERE instr(audio_hash, '_') > 0 GROUP BY 1 HAVING COUNT(*) > 1) "
        "ORDER BY prefix, last_played DESC NULLS LAST",
        kGroupColumns), &audio_hash_of_uniform_block);
    // The block can lie in what the tracks of one album share at their ends (a cover in a
    // trailing tag), so a row joins the survivor only when its length agrees with the
    // survivor's. A block of one byte value (the digital silence a WAV or AIFF track ends
    // in) is shared by every song that ends so, and two of them a second apart in length
    // are still two songs: such a prefix groups nothing (read_groups leaves it out).
    for (auto& g : pass2)
        merge_agreeing(conn, std::move(g), removed, [](const MergeRow&) { return false; });

    // Pass 3: equal title and artist. Two tracks called "Intro" by one artist are often
    // different recordings, so a row joins the survivor only when its file is gone or
    // its length agrees with the survivor's. Names are compared as they are stored now,
    // trimmed and composed (merge_name_key): a row an earlier build wrote keeps a name as
    // its tag spelt it, and the song's new row must take in its history rather than be
    // listed beside it in the duplicate finder, where removing the copy loses those plays.
    define_merge_name_key(conn);
    auto pass3 = read_groups(conn, fmt::format(
        "WITH named AS (SELECT {0}(title) AS key_title, {0}(artist) AS key_artist, * FROM track_stats "
        " WHERE title IS NOT NULL AND artist IS NOT NULL) "
        "SELECT key_title || char(31) || key_artist AS k, {1} FROM named "
        "WHERE key_title <> '' AND key_artist <> '' AND (key_title, key_artist) IN (SELECT key_title, key_artist "
        " FROM named WHERE key_title <> '' AND key_artist <> '' GROUP BY 1, 2 HAVING COUNT(*) > 1) "
        "ORDER BY k, last_played DESC NULLS LAST",
        kMergeNameKey, kGroupColumns));
    for (auto& g : pass3)
        merge_agreeing(conn, std::move(g), removed, [](const MergeRow& r) { return platform::file_gone(r.path); });

    sp.release();
    log::info("[Mavelin] Merged {} duplicate entries.", removed.removed);
    return removed.removed;
}

// The merges read before they write: in a transaction begun by reading, SQLite refuses the
// first write at once while another connection (the background build of the query
// structures) holds the file's write lock. Announced writes (StatsDatabase::write) take that
// lock first, and the build lets them in between its steps.
std::vector<MergedRow> merge_duplicate_rows(StatsDatabase& db) {
    auto merged = db.write(
        [](Connection& conn) {
            std::vector<MergedRow> rows;
            if (merge_duplicates(conn, &rows) > 0) notify_store_change(conn, Rebase{});
            return rows;
        },
        kLockPoisoned);
    std::vector<PathMove> moves;
    moves.reserve(merged.size());
    for (const auto& m : merged) moves.push_back({m.path, m.into});
    announce_path_moves(db, moves);
    return merged;
}

std::uint32_t merge_duplicate_tracks(StatsDatabase& db) {
    return static_cast<std::uint32_t>(merge_duplicate_rows(db).size());
}

std::size_t backfill_audio_hashes(StatsDatabase db) {
    std::vector<std::string> paths;
    try {
        paths = db.locked([](Connection& conn) {
            std::vector<std::string> out;
            try {
                auto st = conn.prepare("SELECT path FROM track_stats WHERE audio_hash IS NULL");
                while (st.step()) {
                    try {
                        out.push_back(st.text(0));
                    } catch (const sqlite::RowError&) {
                    }
                }
            } catch (const sqlite::Error&) {
                out.clear();
            }
            return out;
        });
    } catch (const sqlite::PoisonedError&) {
        return 0;
    }
    if (paths.empty()) return 0;
    log::info("[Mavelin] Backfilling audio hashes for {} tracks...", paths.size());
    std::size_t count = 0;
    for (std::size_t start = 0; start < paths.size(); start += kChunk) {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (std::size_t i = start; i < std::min(paths.size(), start + kChunk); ++i)
            if (auto h = compute_audio_hash(paths[i])) pairs.emplace_back(paths[i], std::move(*h));
        if (!pairs.empty()) {
            // One announced write a chunk: unannounced, each of its updates polled for the
            // lock while the background build ran, up to the busy time-out, and was lost.
            try {
                count += db.write([&](Connection& conn) {
                    std::size_t written = 0;
                    // The rows were read before their files: one that got its hash since (a
                    // merge named its recording, a play hashed it) keeps it, and one purged
                    // since is no track to announce.
                    auto up = conn.prepare(
                        "UPDATE track_stats SET audio_hash = ?1 WHERE path = ?2 AND audio_hash IS NULL");
                    for (const auto& [path, hash] : pairs) {
                        try {
                            up.reset();
                            up.bind(1, hash).bind(2, path);
                            up.run();
                        } catch (const sqlite::Error&) {
                            sqlite::rethrow_if_transaction_lost(conn);
                            continue;
                        }
                        if (conn.changes() == 0) continue;
                        ++written;
                        notify_store_change(conn, HashAssigned{hash, path});
                    }
                    return written;
                });
            } catch (const sqlite::Error&) {
                // The chunk is rolled back; its rows stay without a hash until the next start.
            } catch (const sqlite::PoisonedError&) {
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    log::info("[Mavelin] Backfilled {} audio hashes.", count);
    return count;
}

void stats_maintenance_thread(StatsDatabase db) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    backfill_audio_hashes(db);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    merge_duplicates_at_start(db);
}

void merge_duplicates_at_start(StatsDatabase& db) {
    try {
        const auto merged = merge_duplicate_rows(db);
        if (!merged.empty()) log::info("[Mavelin] Auto-merged {} duplicate entries on startup.", merged.size());
    } catch (const sqlite::Error&) {
        // A failed automatic merge is dropped without a message.
    } catch (const sqlite::PoisonedError&) {
    }
}

void start_stats_maintenance(std::shared_ptr<sqlite::Database> holder) {
    try {
        std::thread([db = StatsDatabase(std::move(holder))] {
            try {
                stats_maintenance_thread(db);
            } catch (const std::exception& e) {
                report_panic(std::string("statistics maintenance: ") + e.what());
            }
        }).detach();
    } catch (const std::system_error& e) {
        log::error("[stats] maintenance thread not started: {}", e.what());
    }
}

}  // namespace mavelin::stats
