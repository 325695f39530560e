#include "ml/discovery.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "core/random_token.hpp"
#include "core/saturating.hpp"
#include "ml/prediction_stats.hpp"
#include "ml/recommendations.hpp"
#include "stats/duplicate_finder.hpp"
#include "stats/recommendation_tables.hpp"
#include "stats/track_resolution.hpp"

namespace mavelin::ml {

namespace {
// A track played this often is no discovery any more.
constexpr std::uint32_t kDiscoveryPlaysBelow = 3;
}  // namespace

std::vector<ScoredTrack> similar_tracks(MusicPredictor& p, std::string_view path, std::size_t n,
                                        const HiddenTracks& hidden,
                                        const std::function<bool(const std::string&)>& keep) {
    // The vectors in memory are those of the last load: a track purged from the statistics
    // since, or moved and relinked to its new path, keeps its old entry there; the purged
    // spare copy of a favourite would sound most like it, and with no statistics row pass as
    // never played, first in the discovery list (offered_sound_neighbours leaves it out).
    const auto ranking = [&](std::size_t asked) {
        return p.features().read([&](const FeatureStore& store) {
            return store.size() == 0 ? std::vector<std::pair<std::string, float>>{}
                                     : top_similar_by_features(store, path, asked, keep);
        });
    };
    std::vector<ScoredTrack> out;
    for (auto& kept : offered_sound_neighbours(p.db(), path, n, hidden, ranking)) {
        ScoredTrack t;
        t.path = std::move(kept.path);
        if (kept.row) {
            t.title = std::move(kept.row->title);
            t.artist = std::move(kept.row->artist);
            t.album = std::move(kept.row->album);
        }
        t.score = kept.figure;
        t.reason = PredictionReason::SimilarSound;
        t.factors.similarity_score = kept.figure;
        t.factors.volume_engagement_score = 0.5;
        out.push_back(std::move(t));
    }
    return out;
}

float discovery_jitter(std::uint64_t seed, std::string_view path) noexcept {
    std::uint64_t h = 14695981039346656037ull ^ seed;
    for (unsigned char byte : path) h = (h ^ byte) * 1099511628211ull;
    const double u = static_cast<double>(h >> 11) * 0x1p-53;
    return (static_cast<float>(u) - 0.5f) * 0.16f + 1.0f;
}

std::vector<ScoredTrack> discover_recommendations(MusicPredictor& p, std::size_t limit,
                                                  const std::set<std::string>& ignored, std::uint64_t seed) {
    if (p.features().read([](const FeatureStore& s) { return s.size(); }) == 0) return {};
    const auto seeds = stats::favourite_candidates(p.db(), 12);
    if (seeds.empty()) return {};
    const std::size_t per_seed = std::max<std::size_t>(saturating_mul<std::size_t>(limit, 3) / seeds.size(), 5);

    const auto hidden = hidden_tracks(p.db(), ignored);
    // In a long history the tracks that sound most like a favourite have long been heard many
    // times over, and the few heard once or twice lie further down its ranking: taken from
    // the top and dropped below, each seed's share was all often played tracks and the list
    // came out empty. Each seed's ranking passes over them, and over the seeds, instead.
    const auto often = stats::paths_played_at_least(p.db(), kDiscoveryPlaysBelow);
    const auto offerable = [&](const std::string& path) {
        return !std::binary_search(often.begin(), often.end(), path) &&
               std::find(seeds.begin(), seeds.end(), path) == seeds.end();
    };
    std::vector<ScoredTrack> collected;
    std::unordered_map<std::string, std::size_t> position;
    for (const auto& seed_path : seeds) {
        for (auto& t : similar_tracks(p, seed_path, per_seed, hidden, offerable)) {
            if (ignored.contains(t.path) || std::find(seeds.begin(), seeds.end(), t.path) != seeds.end()) continue;
            t.score = static_cast<double>(static_cast<float>(t.score) * discovery_jitter(seed, t.path));
            auto [it, added] = position.try_emplace(t.path, collected.size());
            if (added)
                collected.push_back(std::move(t));
            else if (t.score > collected[it->second].score)
                collected[it->second] = std::move(t);
        }
    }
    if (collected.empty()) return {};

    std::vector<std::string> paths;
    paths.reserve(collected.size());
    for (const auto& t : collected) paths.push_back(t.path);
    const auto plays = stats::play_counts_for_paths(p.db(), paths);
    std::erase_if(collected, [&](const ScoredTrack& t) {
        auto it = plays.find(t.path);
        return it != plays.end() && it->second >= kDiscoveryPlaysBelow;
    });
    std::stable_sort(collected.begin(), collected.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
    // A copy of a favourite in another folder sounds exactly like it and, never played under
    // its own path, came first as a discovery; two copies of one unknown song took two
    // places, and a hidden song came back as its copy. One copy of each song is offered,
    // none of a seed's, a hidden or disliked track's or a song played often under another
    // path; a song of the same name and another length is another song (copy_of_one_seen).
    CopiesSeen songs = hidden.songs;
    // Only a row of exactly the path names the song: the lookup's fallbacks would read an
    // unknown file for its hash, or take another folder's file of the same name.
    auto known = [&](const std::string& path) {
        if (auto song = song_of_row(p.db(), path, stats_row_or_none(p.db(), path)))
            songs[song->first].push_back(song->second);
    };
    for (const auto& path : seeds) known(path);
    // A track heard once or twice and given one or two stars is not new to the user but
    // unwanted, and so is its copy in another folder.
    std::set<std::string> disliked;
    for (const auto& t : collected)
        if (stats::has_track_row(p.db(), t.path))
            if (auto row = stats_row_or_none(p.db(), t.path); row && stats::is_disliked(row->rating)) {
                disliked.insert(t.path);
                known(t.path);
            }
    // A song heard often under another path is not new either (its copy here has no plays).
    // Only the candidates' songs are ever looked up: in a long history nearly every row is
    // played that often, and a map of all their names cost more than the rankings.
    std::set<std::string> candidate_songs;
    for (const auto& t : collected)
        if (auto key = copy_key(t.artist, t.title)) candidate_songs.insert(std::move(*key));
    try {
        if (!candidate_songs.empty())
            for (const auto& named : stats::names_played_at_least(p.db(), kDiscoveryPlaysBelow))
                if (auto key = stats::duplicate_key(named.artist, named.title); candidate_songs.contains(key))
                    songs[std::move(key)].push_back(named.duration);
    } catch (const Error&) {
    }
    std::map<std::string, double> lengths;
    try {
        lengths = stats::durations_for_paths(p.db(), paths);
    } catch (const Error&) {
    }
    std::vector<ScoredTrack> out;
    for (auto& t : collected) {
        if (out.size() == limit) break;
        if (disliked.contains(t.path)) continue;
        if (auto key = copy_key(t.artist, t.title)) {
            const auto it = lengths.find(t.path);
            const double length = it == lengths.end() ? 0.0 : it->second;
            if (copy_of_one_seen(songs, *key, length)) continue;
            songs[*key].push_back(length);
        }
        out.push_back(std::move(t));
    }
    return out;
}

std::vector<Prediction> recommendations_discover(MusicPredictor& p, std::size_t limit, Timestamp now) {
    std::set<std::string> ignored;
    try {
        ignored = stats::ignored_paths(p.db(), now);
    } catch (const Error&) {
    }
    const auto seed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
    const auto tracks = discover_recommendations(p, limit, ignored, seed);
    const double confidence = predictor_stats(p).confidence;
    std::vector<Prediction> out;
    out.reserve(tracks.size());
    for (const auto& t : tracks) out.push_back(make_prediction(t, confidence, stats_row_or_none(p.db(), t.path)));
    return out;
}

void ignore_track_for_days(stats::StatsDatabase& db, const std::string& path, std::int32_t days, Timestamp now) {
    using namespace std::chrono;
    // In whole seconds the sum cannot overflow (|days| × 86400 < 2^48); the store's
    // nanosecond clock reaches only about 292 years either side of 1970.
    const std::int64_t until_s = duration_cast<seconds>(now.time_since_epoch()).count() + std::int64_t{days} * 86400;
    constexpr std::int64_t limit_s = std::numeric_limits<Timestamp::rep>::max() / 1'000'000'000 - 1;
    if (until_s > limit_s || until_s < -limit_s) throw Error("date out of range");
    const Timestamp until{duration_cast<nanoseconds>(seconds(until_s)) + (now.time_since_epoch() % seconds(1))};
    stats::ignore_track_until(db, path, until, now);
}

void record_impression(stats::StatsDatabase& db, const std::string& path, std::string_view action, Timestamp now) {
    const bool clicked = action == "Queued" || action == "Clicked";
    const bool skipped = action == "Skipped";
    const std::string shown = rfc3339_utc(now);
    const std::string uuid = random_uuid();
    // Announced (StatsDatabase::write): unannounced, a card's action while the background
    // build of the query structures ran polled for the lock up to the busy time-out and was
    // refused, "Impression write failed: database is locked".
    db.write(
        [&](stats::Connection& conn) {
            try {
                auto st = conn.prepare(
                    "INSERT INTO recommendation_impressions\n"
                    "         (rec_uuid, track_path, context, source, shown_at, clicked, clicked_at, skipped)\n"
                    "         VALUES (?1, ?2, NULL, 'card', ?3, ?4, ?5, ?6)");
                st.bind(1, uuid).bind(2, path).bind(3, shown).bind(4, clicked ? 1 : 0);
                if (clicked)
                    st.bind(5, shown);
                else
                    st.bind(5, nullptr);
                st.bind(6, skipped ? 1 : 0);
                st.run();
            } catch (const sqlite::Error& e) {
                throw Error(std::string("Impression write failed: ") + e.what());
            }
        },
        "lock");
}

}  // namespace mavelin::ml
