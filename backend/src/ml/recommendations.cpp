#include "ml/recommendations.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "core/saturating.hpp"
#include "ml/prediction_stats.hpp"
#include "relocate/moved_tracks.hpp"
#include "stats/duplicate_finder.hpp"
#include "stats/maintenance.hpp"
#include "stats/recommendation_tables.hpp"
#include "stats/track_resolution.hpp"

namespace mavelin::ml {

double shown_damping(std::int64_t days) noexcept {
    if (days < 0 || days == 0) return 0.35;
    if (days == 1) return 0.5;
    if (days <= 3) return 0.75;
    if (days <= 6) return static_cast<double>(0.9f);
    return 1.0;
}

std::optional<std::string> copy_key(const std::optional<std::string>& artist, const std::optional<std::string>& title) {
    if (!artist || artist->empty() || !title || title->empty()) return std::nullopt;
    return stats::duplicate_key(*artist, *title);
}

std::optional<std::pair<std::string, double>> song_of_row(stats::StatsDatabase& db, const std::string& path,
                                                         const std::optional<stats::TrackStatsRow>& row) {
    if (!row || !stats::has_track_row(db, path)) return std::nullopt;
    auto key = copy_key(row->artist, row->title);
    if (!key) return std::nullopt;
    return std::pair{std::move(*key), row->duration};
}

// Two tracks of one artist and title are one song unless both lengths are known and differ:
// the "Intro" or "Interlude" of each of an artist's albums shares its artist and title with
// the others' and is still another song, which hiding one of them must not hide.
bool copy_of_one_seen(const CopiesSeen& seen, const std::string& key, double length) {
    const auto it = seen.find(key);
    if (it == seen.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(), [&](double other) {
        return !(length > 0 && other > 0) || stats::durations_agree(length, other);
    });
}

HiddenTracks hidden_tracks(stats::StatsDatabase& db, std::set<std::string> paths) {
    HiddenTracks hidden{std::move(paths), {}};
    for (const auto& track : hidden.paths)
        if (auto song = song_of_row(db, track, stats_row_or_none(db, track)))
            hidden.songs[song->first].push_back(song->second);
    return hidden;
}

std::vector<SoundNeighbour> offered_sound_neighbours(stats::StatsDatabase& db, std::string_view path, std::size_t n,
                                                     const HiddenTracks& hidden, const SoundRanking& ranking) {
    const std::string own(path);
    std::size_t asked = saturating_add<std::size_t>(n, hidden.paths.size());
    std::size_t walked = 0;
    std::optional<CopiesSeen> songs;
    std::vector<SoundNeighbour> out;
    // The ranking may be rebuilt between two askings and move a track already offered down.
    std::set<std::string> offered;
    while (true) {
        const auto ranked = ranking(asked);
        if (ranked.size() <= walked) return out;
        std::optional<std::set<std::string>> analysed;
        try {
            std::vector<std::string> paths;
            paths.reserve(ranked.size() - walked + 1);
            for (std::size_t i = walked; i < ranked.size(); ++i) paths.push_back(ranked[i].first);
            if (!songs) paths.push_back(own);
            analysed = stats::paths_with_features(db, paths);
        } catch (const Error&) {
        }
        if (!songs) {
            // Its analysis in the ranking is of the audio it had, not of what it holds now.
            if (analysed && !analysed->contains(own)) return {};
            songs.emplace(hidden.songs);
            if (auto song = song_of_row(db, own, stats_row_or_none(db, own))) (*songs)[song->first].push_back(song->second);
        }
        for (; walked < ranked.size() && out.size() < n; ++walked) {
            const auto& [other, figure] = ranked[walked];
            if (hidden.paths.contains(other) || offered.contains(other) || (analysed && !analysed->contains(other)))
                continue;
            // A deleted file keeps its analysis until the next purge, one on a disk that is
            // away until the disk is back; neither can be played.
            if (relocate::is_missing_track(other, relocate::path_is_playable)) continue;
            SoundNeighbour kept{other, figure, stats_row_or_none(db, other)};
            // Only a row of exactly the path names the song, as in the discovery list.
            if (auto song = song_of_row(db, other, kept.row)) {
                if (copy_of_one_seen(*songs, song->first, song->second)) continue;
                (*songs)[song->first].push_back(song->second);
            }
            offered.insert(other);
            out.push_back(std::move(kept));
        }
        if (out.size() == n || ranked.size() < asked) return out;
        asked = saturating_mul<std::size_t>(asked, 2);
    }
}

std::vector<ScoredTrack> predict_unhidden_tracks(MusicPredictor& p, std::size_t limit, const ScoringClock& clock) {
    std::set<std::string> ignored;
    try {
        ignored = stats::ignored_paths(p.db(), clock.utc);
    } catch (const Error&) {
    }
    // A library holding a song twice (a copy in another folder, a second rip) has both ranked
    // close together, so a mix would play it twice in a row, and a hidden song came back as
    // its copy. The predictor ranks every track anyway; its ranking is walked over the same
    // `limit` plus the ignores' places as before, a later copy giving its place to the next
    // track and a copy of a hidden one staying hidden.
    auto ranked = predict_top_tracks(p, std::numeric_limits<std::size_t>::max(), std::nullopt, clock);
    const std::size_t places = saturating_add<std::size_t>(limit, ignored.size());
    std::vector<std::optional<std::string>> keys_of;
    keys_of.reserve(ranked.size());
    std::map<std::string, std::size_t> key_uses;
    for (const auto& t : ranked) {
        keys_of.push_back(copy_key(t.artist, t.title));
        if (keys_of.back()) ++key_uses[*keys_of.back()];
    }
    // Lengths are read only for the tracks that share their key with another.
    std::vector<std::string> shared;
    for (std::size_t i = 0; i < ranked.size(); ++i)
        if (keys_of[i] && key_uses[*keys_of[i]] > 1) shared.push_back(ranked[i].path);
    std::map<std::string, double> lengths;
    try {
        lengths = stats::durations_for_paths(p.db(), shared);
    } catch (const Error&) {
    }
    const auto length_of = [&](const std::string& path) {
        const auto it = lengths.find(path);
        return it == lengths.end() ? 0.0 : it->second;
    };
    CopiesSeen hidden;
    for (std::size_t i = 0; i < ranked.size(); ++i)
        if (keys_of[i] && ignored.contains(ranked[i].path)) hidden[*keys_of[i]].push_back(length_of(ranked[i].path));
    CopiesSeen kept;
    std::vector<ScoredTrack> tracks;
    std::size_t taken = 0;
    for (std::size_t i = 0; i < ranked.size(); ++i) {
        if (taken == places) break;
        auto& t = ranked[i];
        // The history of a deleted file stays, and that of a file on a disk that is away;
        // offering it would start a track that cannot play (a copy of it elsewhere still can).
        if (relocate::is_missing_track(t.path, relocate::path_is_playable)) continue;
        const auto& key = keys_of[i];
        const double length = key ? length_of(t.path) : 0.0;
        if (key && copy_of_one_seen(kept, *key, length)) continue;
        if (key) kept[*key].push_back(length);
        ++taken;
        if (!ignored.contains(t.path) && !(key && copy_of_one_seen(hidden, *key, length)))
            tracks.push_back(std::move(t));
    }
    return tracks;
}

std::vector<Prediction> for_you_recommendations(MusicPredictor& p, std::size_t limit, const ScoringClock& clock) {
    // The damping below may lift a candidate past the first `limit`, so all are kept.
    auto candidates = predict_unhidden_tracks(p, limit, clock);
    const double confidence = predictor_stats(p).confidence;

    std::vector<std::string> paths;
    paths.reserve(candidates.size());
    for (const auto& c : candidates) paths.push_back(c.path);
    try {
        const auto shown = stats::days_since_last_shown(p.db(), paths, clock.utc);
        if (!shown.empty()) {
            for (auto& c : candidates)
                if (auto it = shown.find(c.path); it != shown.end()) c.score *= shown_damping(it->second);
            // A NaN compares false both ways, so it counts as equal to everything.
            std::stable_sort(candidates.begin(), candidates.end(),
                             [](const auto& a, const auto& b) { return a.score > b.score; });
        }
    } catch (const Error&) {
    }

    std::vector<Prediction> out;
    for (const auto& c : candidates) {
        if (out.size() >= limit) break;
        out.push_back(make_prediction(c, confidence, stats_row_or_none(p.db(), c.path)));
    }
    return out;
}

}  // namespace mavelin::ml
