/*
 * Pairs tracks known to the statistics whose file is gone with tracks of the library, and moves
 * their history over. match_moved_track collects the missing rows, builds one Candidates index for
 * the run, and has match_one test each row against it, strongest evidence first. The label
 * match_one puts on a result decides its fate: auto_relink_moved passes on "fingerprint" and
 * "hash" matches, while "name" matches are only returned. Relinks go through the statistics store,
 * which calls back the handler set by follow_store_moves; set that handler before the first
 * relink, or guests and feature views miss the move.
 */
#include "relocate/moved_tracks.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <set>
#include <thread>
#include <unordered_map>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "core/panic_hook.hpp"
#include "core/text.hpp"
#include "integrations/featured_artists.hpp"
#include "lib/glibc/free_memory.hpp"
#include "ml/batch_extraction.hpp"
#include "platform/path_policy.hpp"
#include "stats/audio_hash.hpp"
#include "stats/maintenance.hpp"
#include "stats/path_rewrite.hpp"

namespace mavelin::relocate {

namespace fs = std::filesystem;
using library::LibraryTrack;
using stats::KnownTrack;

namespace {

// The guests that the featured-artist index read from the old name give way to those the
// new one credits: a file renamed in a file manager often was so to put a guest's name
// right. The move stands either way.
void reindex_guests(stats::StatsDatabase& db, const std::string& path) {
    // Each path fails alone: the exception ends here, so the loops in follow_store_moves reach the
    // remaining paths and the reload of the feature views after them.
    try {
        integrations::reindex_featured_artists_of(db, path);
    } catch (const std::exception& e) {
        log::error("[relocate] featured artists of {}: {}", path, e.what());
    }
}

// Cuts at either kind of slash, so "C:\Music\a.mp3" gives "a.mp3" just as "/music/a.mp3" does. A
// path without a slash comes back whole. The view points into the argument, which must outlive it.
std::string_view file_name_of(std::string_view path) {
    auto cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// Composed first: a name copied from a Mac spells "é" decomposed, the same name written
// by another tool or share composed.
std::string name_key(std::string_view path) { return to_lower_unicode(to_nfc(file_name_of(path))); }

// Reads the number after the last underscore, which match_one looks up among the library's file
// sizes: "ab_4096" gives 4096. No underscore, no digits, or a number beyond 64 bits gives nullopt,
// and the size step is skipped.
std::optional<std::int64_t> hash_size(const std::string& hash) {
    auto cut = hash.rfind('_');
    if (cut == std::string::npos) return std::nullopt;
    std::string_view digits(hash);
    digits.remove_prefix(cut + 1);
    // from_chars accepts a minus sign but no plus, so one leading plus is dropped: "ab_+12" gives
    // 12.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // from_chars stops quietly at the first character that is no digit; comparing `end` rejects
    // "ab_12x" instead of reading it as 12.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return v;
}

// Cuts at the first underscore, where hash_size cuts at the last. A hash without one is returned
// whole, since find then yields npos.
std::string_view hash_prefix(std::string_view hash) { return hash.substr(0, hash.find('_')); }

// The limit itself still counts as within; an unknown length never does.
bool within(double a, const std::optional<double>& b, double tolerance) {
    return b && std::fabs(a - *b) <= tolerance;
}

// The run's view of the library: indexes built in one pass, and a cache of audio hashes.
class Candidates {
public:
    // The indexes hold pointers into `library`, so that vector must outlive this object and must
    // not change meanwhile. `fingerprints` maps a path to its fingerprint and is turned round
    // here, to find tracks by fingerprint.
    Candidates(const std::vector<LibraryTrack>& library, const std::map<std::string, std::string>& fingerprints,
               std::set<std::string> missing_paths)
        : missing_(std::move(missing_paths)) {
        for (const auto& t : library) {
            by_size_[t.file_size].push_back(&t);
            by_name_[name_key(t.path)].push_back(&t);
            if (!fingerprints.empty()) {
                auto fp = fingerprints.find(t.path);
                if (fp != fingerprints.end()) by_fp_[fp->second].push_back(&t);
            }
        }
    }

    std::vector<const LibraryTrack*> by_name(const std::string& key) const { return pick(by_name_, key); }
    std::vector<const LibraryTrack*> by_fingerprint(const std::string& fp) const { return pick(by_fp_, fp); }
    std::vector<const LibraryTrack*> by_size(std::int64_t size) const { return pick(by_size_, size); }
    bool has_fingerprints() const { return !by_fp_.empty(); }
    bool has_sizes() const { return !by_size_.empty(); }

    // A hash that could not be computed is cached as nullopt as well, so the file is not read
    // again. The returned reference survives later calls, because an unordered_map keeps its
    // elements in place when it grows. Nothing is locked: one index belongs to one thread.
    const std::optional<std::string>& hash_of(const LibraryTrack& t) {
        auto it = hashes_.find(t.path);
        if (it == hashes_.end()) it = hashes_.emplace(t.path, stats::compute_audio_hash(t.path)).first;
        return it->second;
    }

private:
    // The library may still list a path that was just judged missing. Such a track is left out, or
    // a missing row would match its own old entry.
    template <class Map, class Key>
    std::vector<const LibraryTrack*> pick(const Map& map, const Key& key) const {
        std::vector<const LibraryTrack*> out;
        auto it = map.find(key);
        if (it == map.end()) return out;
        for (const auto* t : it->second)
            if (!missing_.count(t->path)) out.push_back(t);
        return out;
    }

    std::set<std::string> missing_;
    std::unordered_map<std::int64_t, std::vector<const LibraryTrack*>> by_size_;
    std::unordered_map<std::string, std::vector<const LibraryTrack*>> by_name_;
    std::unordered_map<std::string, std::vector<const LibraryTrack*>> by_fp_;
    // Keyed by path, so a track met first by size and again by name, or for several missing rows,
    // is hashed once.
    std::unordered_map<std::string, std::optional<std::string>> hashes_;
};

// Rating and play count come from the statistics row, whose history is to move. Title and artist
// each fall back on the library's value separately.
MovedTrackMatch make_match(const KnownTrack& m, const LibraryTrack& c, std::string method) {
    return MovedTrackMatch{m.path,         c.path,       std::move(method), m.rating, m.play_count,
                           m.title ? m.title : c.title, m.artist ? m.artist : c.artist};
}

// Steps run from strongest to weakest and the first hit returns: fingerprint, full hash, hash
// prefix under the same name, then name and length. Equal bytes alone do not earn the label
// "hash"; the length or the name must agree too.
std::optional<MovedTrackMatch> match_one(const KnownTrack& m, Candidates& index) {
    const double d = m.duration;
    const std::string n = name_key(m.path);
    const auto names = index.by_name(n);
    auto differs = [&](const LibraryTrack* c) { return name_key(c->path) != n; };

    if (m.fp_id && index.has_fingerprints()) {
        auto list = index.by_fingerprint(*m.fp_id);
        if (!list.empty()) {
            // False sorts before true, so a copy that kept the file name comes first, and the
            // smallest path settles ties. The choice thus does not depend on the library's order.
            std::stable_sort(list.begin(), list.end(), [&](const LibraryTrack* a, const LibraryTrack* b) {
                return std::make_tuple(differs(a), std::string_view(a->path)) <
                       std::make_tuple(differs(b), std::string_view(b->path));
            });
            return make_match(m, *list.front(), "fingerprint");
        }
    }
    if (m.audio_hash) {
        auto size = hash_size(*m.audio_hash);
        // The size narrows the field before any file is read: only candidates of exactly that many
        // bytes are hashed.
        if (size && index.has_sizes()) {
            std::vector<const LibraryTrack*> same;
            for (const auto* c : index.by_size(*size)) {
                const auto& h = index.hash_of(*c);
                if (h && *h == *m.audio_hash) same.push_back(c);
            }
            if (!same.empty()) {
                // With no known length (d of 0) each candidate counts as far, so name and path
                // alone decide the order.
                auto far = [&](const LibraryTrack* c) { return !(d > 0 && within(d, c->duration, 1.0)); };
                std::stable_sort(same.begin(), same.end(), [&](const LibraryTrack* a, const LibraryTrack* b) {
                    return std::make_tuple(far(a), differs(a), std::string_view(a->path)) <
                           std::make_tuple(far(b), differs(b), std::string_view(b->path));
                });
                const LibraryTrack& c = *same.front();
                std::string method;
                // For a known length of 180 s, a candidate of 180.8 s gives "hash" and one of 183
                // s only "name". Without a known length, an equal file name stands in for that
                // check.
                if (d > 0) method = within(d, c.duration, 1.0) ? "hash" : "name";
                else method = differs(&c) ? "name" : "hash";
                return make_match(m, c, method);
            }
        }
        // The block before a file's end alone, without its size, says nothing when it is one
        // byte value throughout (the silence a WAV or AIFF track ends in): another song of
        // that name ends so too, and is left to the name and length below.
        const auto prefix = hash_prefix(*m.audio_hash);
        if (!stats::audio_hash_of_uniform_block(prefix)) {
            // Here the size may differ: "ab_100" and "ab_120" share a prefix. The first such track
            // in library order wins, and the length again decides between "hash" and "name".
            for (const auto* c : names) {
                const auto& h = index.hash_of(*c);
                if (h && hash_prefix(*h) == prefix)
                    return make_match(m, *c, d > 0 && within(d, c->duration, 1.0) ? "hash" : "name");
            }
        }
    }
    // Last resort, valid only if exactly one track of that name lies within two seconds. For 200
    // s, candidates of 199 s and 201.5 s make `close` 2, and the row stays missing rather than
    // being guessed.
    if (d > 0) {
        const LibraryTrack* only = nullptr;
        int close = 0;
        for (const auto* c : names)
            if (within(d, c->duration, 2.0)) {
                only = c;
                ++close;
            }
        if (close == 1) return make_match(m, *only, "name");
    }
    return std::nullopt;
}

}  // namespace

bool path_is_reachable(const std::string& path) { return !platform::file_gone(path); }

bool path_is_playable(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec) && !ec;
}

// The tests on the text come first, so `reachable` is asked only about local paths.
bool is_missing_track(const std::string& path, const ReachableTest& reachable) {
    if (path.find("://") != std::string::npos) return false;
    if (!platform::is_local_path(path)) return false;
    if (path.rfind("/storage/", 0) == 0) return false;  // a phone's paths, never ours
    return !reachable(path);
}

// Each missing row ends in exactly one of the two lists, in the order of `known`. A match does not
// use up its candidate, so two missing rows may name the same new path.
MovedTracksResult match_moved_track(const std::vector<KnownTrack>& known, const std::vector<LibraryTrack>& library,
                                    const ReachableTest& reachable,
                                    const std::map<std::string, std::string>& fingerprints) {
    MovedTracksResult out;
    std::vector<const KnownTrack*> missing;
    for (const auto& k : known)
        if (is_missing_track(k.path, reachable)) missing.push_back(&k);
    // Without a missing row, no index is built over the library.
    if (missing.empty()) return out;
    std::set<std::string> missing_paths;
    for (const auto* m : missing) missing_paths.insert(m->path);
    Candidates index(library, fingerprints, std::move(missing_paths));
    for (const auto* m : missing) {
        if (auto found = match_one(*m, index))
            out.found.push_back(std::move(*found));
        else
            out.missing.push_back(MissingTrack{m->path, m->rating, m->play_count, m->title, m->artist});
    }
    return out;
}

namespace {

// An empty map leaves by_fp_ empty, so match_one skips the fingerprint step and goes on with the
// hash.
std::map<std::string, std::string> fingerprints_or_none(stats::StatsDatabase& db) {
    try {
        return stats::all_fingerprints(db);
    } catch (const mavelin::Error&) {
        return {};
    }
}

}  // namespace

MovedTracksResult find_moved_tracks(stats::StatsDatabase& stats_db, library::LibraryDatabase& library_db) {
    auto known = stats::known_tracks_with_fingerprints(stats_db);
    auto tracks = library_db.get_all_tracks();
    auto fps = fingerprints_or_none(stats_db);
    return match_moved_track(known, tracks, path_is_reachable, fps);
}

std::optional<MovedTrackMatch> locate_moved_track(stats::StatsDatabase& stats_db, library::LibraryDatabase& library_db,
                                                  const std::string& path) {
    auto known = stats::known_tracks_with_fingerprints(stats_db);
    // A stored path that differs in letter case only is a fallback for a path handed over
    // in another case. Where names compare with case it is another file: with the path
    // itself stored, a match of its twin would move the twin's history, not this one's.
    const bool stored = std::any_of(known.begin(), known.end(), [&](const KnownTrack& k) { return k.path == path; });
    // Leaves only the rows for this path. If none is left, nothing is missing and the result is
    // nullopt.
    std::erase_if(known, [&](const KnownTrack& k) {
        return stored ? k.path != path : !equal_ignoring_ascii_case(k.path, path);
    });
    auto tracks = library_db.get_all_tracks();
    auto fps = fingerprints_or_none(stats_db);
    auto result = match_moved_track(known, tracks, path_is_reachable, fps);
    if (result.found.empty()) return std::nullopt;
    auto match = std::move(result.found.front());
    // Uses the stored spelling of the old path, which may differ in case from `path`. Matches by
    // fingerprint or name are returned with their history still under the old path.
    if (match.method == "hash") stats::relink_path(stats_db, match.old_path, match.new_path);
    return match;
}

std::vector<RelinkPair> relink_track(stats::StatsDatabase& stats_db, const std::vector<RelinkPair>& pairs) {
    std::vector<stats::PathMove> moves;
    moves.reserve(pairs.size());
    for (const auto& p : pairs) moves.push_back({p.old_path, p.new_path});
    const auto done = stats::relink_paths(stats_db, moves, [](const stats::PathMove& m, const mavelin::Error& e) {
        log::error("[relocate] {} -> {}: {}", m.from, m.to, e.what());
    });
    std::vector<RelinkPair> relinked;
    relinked.reserve(done.size());
    for (const auto& m : done) relinked.push_back({m.from, m.to});
    return relinked;
}

void follow_store_moves(App& app, const stats::StatsDatabase& stats_db) {
    // Histories moved from one path into another's row, whether that row was there before
    // or not. The guests moved along say what the row's own name credits, and those left
    // under a path the statistics no longer know go.
    stats::follow_path_moves(stats_db, [&app](stats::StatsDatabase& db, const std::vector<stats::PathMove>& moves) {
        // Several histories may go to one path, and the set has it reindexed once: a -> c and b ->
        // c reindex a, b and c.
        std::vector<std::string> old_paths;
        std::set<std::string> kept;
        for (const auto& m : moves) {
            old_paths.push_back(m.from);
            kept.insert(m.to);
        }
        for (const auto& p : old_paths) reindex_guests(db, p);
        for (const auto& p : kept) reindex_guests(db, p);
        ml::reload_feature_views_if_moved(app, db, old_paths, "tracks moved");
    });
}

// "name" matches are dropped here and keep their history where it is.
std::vector<RelinkPair> auto_relink_moved(const std::vector<MovedTrackMatch>& matches, stats::StatsDatabase& stats_db,
                                          App& app) {
    std::vector<RelinkPair> certain;
    for (const auto& m : matches)
        if (m.method == "fingerprint" || m.method == "hash") certain.push_back({m.old_path, m.new_path});
    return relink_and_announce(certain, stats_db, app);
}

std::vector<RelinkPair> relink_and_announce(const std::vector<RelinkPair>& pairs, stats::StatsDatabase& stats_db,
                                            App& app) {
    if (pairs.empty()) return {};
    auto relinked = relink_track(stats_db, pairs);
    // The event follows the relinks and counts those that succeeded: three pairs with one failure
    // send a count of 2, and none at all sends no event.
    if (!relinked.empty()) {
        json payload = json::object();
        payload["count"] = relinked.size();
        payload["pairs"] = relinked;
        app.emit("tracks_relinked", payload);
    }
    return relinked;
}

void spawn_moved_track_scan(App& app, std::shared_ptr<stats::StatsDatabase> stats_db,
                            std::shared_ptr<library::LibraryDatabase> library_db) {
    try {
        // The thread shares ownership of both databases, so they last until the pass ends even if
        // the caller lets go; `app` is held by reference only.
        std::thread([&app, stats_db = std::move(stats_db), library_db = std::move(library_db)] {
            set_thread_name("moved-scan");
            // An exception that left the thread's function would end the program, so it is caught
            // inside. The outer try covers only a thread that cannot be started.
            try {
                auto result = find_moved_tracks(*stats_db, *library_db);
                auto_relink_moved(result.found, *stats_db, app);
                // The whole library was read for this one pass: its pages need not stay.
                library_db->release_memory();
                glibc::return_free_memory();
            } catch (const mavelin::Error&) {
                // A failed query ends the pass without a message; the next folder add retries.
            } catch (const std::exception& e) {
                report_panic(std::string("moved-track scan: ") + e.what());
            }
        }).detach();
    } catch (const std::system_error&) {
        report_panic("failed to spawn thread");
    }
}

}  // namespace mavelin::relocate
