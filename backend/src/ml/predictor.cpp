/*
 * Turns the listening history into a ranked list of tracks, each with a score and the reason that
 * stands out most. A run reads the played tracks and the hour and weekday counts, brings the
 * transitions cache up to date, copies the weights and picks reference tracks, then gives each row
 * eight factors whose weighted mean is its score. The weights come from a stored text when the
 * predictor is built and can be replaced later under their own lock. The refill of the transitions
 * has to precede the scoring, which looks up followers in that cache for each row when a current
 * track is given.
 */
#include "ml/predictor.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

#include "core/json_decode.hpp"
#include "stats/analysis_tables.hpp"
#include "stats/recent_plays.hpp"
#include "stats/recommendation_tables.hpp"
#include "stats/time_stats.hpp"
#include "stats/top_lists.hpp"
#include "stats/track_resolution.hpp"

namespace mavelin::ml {

// ------------------------------------------------------------------ weights

void to_json(json& j, const ScoringWeights& w) {
    // The keys must stay the same as those from_json reads, since stored weights are written with
    // this function and read back with that one.
    j = json::object();
    j["time"] = w.time;
    j["weekday"] = w.weekday;
    j["sequence"] = w.sequence;
    j["completion"] = w.completion;
    j["frequency"] = w.frequency;
    j["rating"] = w.rating;
    j["similarity"] = w.similarity;
    j["volume_engagement"] = w.volume_engagement;
}

// The fields are filled one after another, so an error halfway leaves w partly overwritten.
// read_scoring_weights therefore reads into a local that is dropped when this throws.
void from_json(const json& j, ScoringWeights& w) {
    if (!j.is_object()) throw Error("invalid type: " + describe_json(j) + ", expected struct ScoringWeights");
    // No fallback marks a required key. The fallback applies only to an absent key: a key that is
    // present with null or a text is refused, even for the two optional ones.
    auto read = [&](const char* key, double& out, std::optional<double> fallback) {
        auto it = j.find(key);
        if (it == j.end()) {
            if (!fallback) throw Error(std::string("missing field `") + key + "`");
            out = *fallback;
            return;
        }
        if (!it->is_number()) throw Error("invalid type: " + describe_json(*it) + ", expected f64");
        out = it->get<double>();
    };
    read("time", w.time, std::nullopt);
    read("weekday", w.weekday, std::nullopt);
    read("sequence", w.sequence, std::nullopt);
    read("completion", w.completion, std::nullopt);
    read("frequency", w.frequency, std::nullopt);
    read("rating", w.rating, std::nullopt);
    // These two numbers repeat the member defaults of ScoringWeights and have to change together
    // with them. They are written explicitly so that a value w held before does not survive.
    read("similarity", w.similarity, 1.8);
    read("volume_engagement", w.volume_engagement, 0.7);
}

ScoringWeights read_scoring_weights(std::string_view text) {
    ScoringWeights w;
    from_json(parse_strict(text), w);
    // Training never leaves a weight below 0 and scales the largest to 2. A negative one
    // would rank the tracks the user dislikes first, and a sum past the largest double
    // divides every score down to 0 or NaN: such a text was damaged on the way. Every weight
    // 0 scores every track 0 alike; training no longer stores that, but a row stored before
    // would keep each start ranking by nothing.
    const double sum = w.time + w.weekday + w.sequence + w.completion + w.frequency + w.rating + w.similarity +
                       w.volume_engagement;
    // A NaN compares false with everything, so the minimum can miss it. It also makes the sum NaN,
    // which the isfinite test below refuses.
    const bool negative = std::min({w.time, w.weekday, w.sequence, w.completion, w.frequency, w.rating, w.similarity,
                                    w.volume_engagement}) < 0.0;
    if (negative || !std::isfinite(sum)) throw Error("scoring weights must be finite and not negative");
    if (!(sum > 0.0)) throw Error("scoring weights are all 0");
    return w;
}

// ------------------------------------------------------------------ reasons and records

namespace {

struct ReasonText {
    std::string_view name, description, label;
};
// The rows stand in the order of the PredictionReason enumerators, because the functions below
// index the table with the enum value. A new reason needs its row at the same position, and the
// name column is also the JSON form that from_json matches.
constexpr std::array<ReasonText, 8> kReasons{{
    {"TimeOfDay", "Passt zur aktuellen Uhrzeit", "Passt zur Uhrzeit"},
    {"WeekdayPattern", "Typisch für diesen Wochentag", "Typisch für den Wochentag"},
    {"SequentialPattern", "Oft nach dem vorherigen Song gespielt", "Oft nach vorherigem Song"},
    {"HighCompletion", "Du hörst diesen Song meist zu Ende", "Hörst du meist zu Ende"},
    {"Favorite", "Einer deiner Favoriten", "Einer deiner Favoriten"},
    {"SimilarSound", "Klingt wie Songs, die du liebst", "Klingt wie deine Lieblinge"},
    {"TurnsItUp", "Du drehst diesen Song oft lauter", "Du drehst diesen Song lauter"},
    {"Combined", "Passt zu deinen Gewohnheiten", "Mehrere Faktoren"},
}};

}  // namespace

// The index is not checked, so r has to be one of the declared enumerators.
std::string_view reason_name(PredictionReason r) noexcept { return kReasons[static_cast<std::size_t>(r)].name; }
std::string_view reason_description(PredictionReason r) noexcept {
    return kReasons[static_cast<std::size_t>(r)].description;
}
std::string_view reason_label(PredictionReason r) noexcept { return kReasons[static_cast<std::size_t>(r)].label; }

void to_json(json& j, PredictionReason r) { j = std::string(reason_name(r)); }

void from_json(const json& j, PredictionReason& r) {
    if (j.is_string()) {
        // The match is exact, including case, and the position found is the enum value. On no
        // match r keeps its old value and the error is thrown.
        for (std::size_t i = 0; i < kReasons.size(); ++i)
            if (kReasons[i].name == j.get_ref<const std::string&>()) {
                r = static_cast<PredictionReason>(i);
                return;
            }
    }
    throw Error("unknown variant " + describe_json(j) + ", expected a PredictionReason");
}

Prediction make_prediction(const ScoredTrack& track, double confidence, const std::optional<stats::TrackStatsRow>& row) {
    Prediction p;
    p.path = track.path;
    p.title = track.title;
    p.artist = track.artist;
    // The record carries the full sentence for the user, whereas the JSON of a ScoredTrack carries
    // the reason's name.
    p.reason = std::string(reason_description(track.reason));
    p.score = track.score;
    p.confidence = confidence;
    if (row) {
        p.plays = row->play_count;
        if (row->rating != 0) p.rating = row->rating;
    }
    return p;
}

std::optional<stats::TrackStatsRow> stats_row_or_none(stats::StatsDatabase& db, const std::string& path) {
    try {
        return stats::track_stats_for_path(db, path);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// m1 to m6 are running maxima, and the tests walk back from the last factor to the first, so on a
// tie the factor added later wins. With sequence 0.4, time 0.6, weekday 0.7, completion 0.9,
// volume 0.8 and no favourite, boost is 0.6 and m4 to m6 are 0.9. Boost stays below m4, completion
// reaches m3 = 0.7, and the answer is HighCompletion.
PredictionReason choose_reason(const ScoreBreakdown& f, bool favourite_track) noexcept {
    // An engagement of 0.5 is neutral and gives 0, while 0.8 gives 0.6 and 1.0 gives 1.0. This
    // spreads the upper half over the same 0 to 1 range as the other factors.
    const double boost = 2.0 * std::max(f.volume_engagement_score - 0.5, 0.0);
    // The sum of two factors can reach 2, so a favourite often outweighs every single factor.
    const double favourite = favourite_track ? f.rating_score + f.frequency_score : 0.0;
    const double m1 = std::max(f.similarity_score, f.sequence_score);
    const double m2 = std::max(m1, f.time_score);
    const double m3 = std::max(m2, f.weekday_score);
    const double m4 = std::max(m3, f.completion_score);
    const double m5 = std::max(m4, boost);
    const double m6 = std::max(m5, favourite);
    // Exactly 0.5 still counts as no dominant factor. Past this test a track that is no favourite
    // has m5 above 0.5, so its favourite value of 0 cannot win the next comparison.
    if (m6 <= 0.5) return PredictionReason::Combined;
    if (favourite >= m5) return PredictionReason::Favorite;
    if (boost >= m4) return PredictionReason::TurnsItUp;
    if (f.completion_score >= m3) return PredictionReason::HighCompletion;
    if (f.weekday_score >= m2) return PredictionReason::WeekdayPattern;
    if (f.time_score >= m1) return PredictionReason::TimeOfDay;
    if (f.similarity_score > f.sequence_score) return PredictionReason::SimilarSound;
    return PredictionReason::SequentialPattern;
}

// ------------------------------------------------------------------ the predictor

MusicPredictor::MusicPredictor(std::shared_ptr<stats::StatsDatabase> db, std::shared_ptr<SharedFeatureStore> features)
    : db_(std::move(db)), features_(std::move(features)) {
    // No lock is needed while the object is still being built. The text is read completely before
    // the assignment, so a refused one never leaves half of its weights behind.
    try {
        if (auto row = stats::load_model_weights(*db_, stats::kScoringWeightsName))
            weights_ = read_scoring_weights(row->weights);
    } catch (const Error&) {
        weights_ = ScoringWeights{};
    }
}

ScoringWeights MusicPredictor::current_weights() const {
    std::shared_lock lock(weights_mutex_);
    return weights_;
}

void MusicPredictor::set_scoring_weights(const ScoringWeights& w) {
    std::unique_lock lock(weights_mutex_);
    weights_ = w;
}

// ------------------------------------------------------------------ the scoring run

std::vector<std::string> reference_tracks(const std::vector<stats::TrackStatsRow>& rows) {
    // The pointers refer to paths inside rows, which must stay unchanged until the paths are
    // copied out at the end.
    std::vector<std::pair<double, const std::string*>> keyed;
    for (const auto& r : rows) {
        // They stand for the songs the user loves: one played through and then given one or
        // two stars would rank above the unrated by its stars, and its sound lift others.
        if (r.play_count == 0 || stats::is_disliked(r.rating)) continue;
        const double completion = static_cast<double>(r.complete_count) / static_cast<double>(r.play_count);
        // Stars weigh more than completion: one star adds 0.4, while playing a track through each
        // time adds 0.6. Five stars with no completed play give 2.0, an unrated track always
        // completed gives 0.6.
        keyed.emplace_back(0.6 * completion + 0.4 * rating_stars(r.rating), &r.path);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> out;
    for (std::size_t i = 0; i < keyed.size() && i < 15; ++i) out.push_back(*keyed[i].second);
    return out;
}

namespace {

constexpr auto kTransitionsMaxAge = std::chrono::seconds(300);

// The age check and the refill lock separately, so two runs may both find the cache stale and both
// refill it. Each clears and rebuilds the whole map under its lock, so the counts are not added
// twice.
void refresh_transitions(MusicPredictor& p, std::chrono::steady_clock::time_point now) {
    // The age is cut to whole seconds, so 299.9 s is still fresh and 300 s is not. A time that was
    // never set counts as stale.
    const bool fresh = p.transitions_refreshed_at().locked_or(
        [&](auto& at) { return at && std::chrono::duration_cast<std::chrono::seconds>(now - *at) < kTransitionsMaxAge; },
        [] { throw Error("transitions timestamp lock poisoned"); });
    if (fresh) return;

    std::vector<stats::TrackTransition> rows;
    try {
        // A failed load is treated like an empty table: the transitions are then counted from the
        // history.
        rows = stats::load_track_transitions(p.db());
    } catch (const Error&) {
    }
    p.transitions().locked_or(
        [&](TransitionMap& map) {
            map.clear();
            if (!rows.empty()) {
                for (auto& r : rows) map[r.from_path].emplace_back(std::move(r.to_path), r.count);
                return;
            }
            const auto history = reworded("Failed to load history: ", [&] { return stats::recent_plays(p.db(), 1000, 0); });
            // Newest first: each session is followed by the one before it in the list.
            for (std::size_t i = 1; i < history.size(); ++i) {
                // For the list C, B, A, B, A, newest first, this yields B to C once, A to B twice
                // and B to A once.
                auto& followers = map[history[i].path];
                const auto& next = history[i - 1].path;
                auto it = std::find_if(followers.begin(), followers.end(), [&](const auto& f) { return f.first == next; });
                if (it != followers.end())
                    ++it->second;
                else
                    followers.emplace_back(next, 1);
            }
        },
        [] { throw Error(std::string("Failed to lock transitions: ") + kPoisonedLockText); });
    // The time is set only after the refill went through, so one that threw is tried again by the
    // next run.
    try {
        p.transitions_refreshed_at().locked([&](auto& at) { at = now; });
    } catch (const PoisonedLock&) {
    }
}

// The share of the moves away from current that led to candidate: with followers B 3 times and C
// once, B scores 0.75. An unknown current track or a poisoned lock gives 0, which costs the run
// only this factor.
double sequence_score(MusicPredictor& p, std::string_view current, const std::string& candidate) {
    try {
        return p.transitions().locked([&](TransitionMap& map) {
            auto it = map.find(std::string(current));
            if (it == map.end()) return 0.0;
            std::uint64_t total = 0;
            std::optional<std::uint32_t> count;
            for (const auto& [to, n] : it->second) {
                total += n;
                if (!count && to == candidate) count = n;
            }
            if (total == 0 || !count) return 0.0;
            return std::min(static_cast<double>(*count) / static_cast<double>(total), 1.0);
        });
    } catch (const PoisonedLock&) {
        return 0.0;
    }
}

}  // namespace

std::vector<ScoredTrack> predict_top_tracks(MusicPredictor& p, std::size_t limit, std::optional<std::string_view> current,
                                            const ScoringClock& clock) {
    const auto [hour, day] = utc_hour_and_weekday(clock.utc);
    // This cap bounds the ranking even when a caller passes the largest possible limit.
    auto rows = reworded("Failed to get tracks: ", [&] { return stats::top_tracks(p.db(), 2000); });
    if (rows.empty()) return {};
    const auto h = reworded("Failed to get hourly stats: ", [&] { return stats::get_hourly_stats(p.db()); });
    const auto d = reworded("Failed to get weekday stats: ", [&] { return stats::get_weekday_stats(p.db()); });

    // Starting at 1 keeps the divisions below defined when nothing was counted.
    double max_plays = 1.0, max_time = 1.0;
    for (const auto& r : rows) {
        max_plays = std::max(max_plays, static_cast<double>(r.play_count));
        max_time = std::max(max_time, r.total_play_time);
    }
    const double max_hour = std::max(1.0, static_cast<double>(*std::max_element(h.begin(), h.end())));
    const double max_day = std::max(1.0, static_cast<double>(*std::max_element(d.begin(), d.end())));

    refresh_transitions(p, clock.mono);
    // One copy serves the whole run, so weights installed meanwhile cannot mix with the old ones.
    const ScoringWeights w = p.current_weights();

    std::vector<std::string> refs;
    try {
        refs = reference_tracks(stats::top_tracks(p.db(), 200));
    } catch (const Error&) {
    }

    // The neighbouring hours wrap around midnight, adding 23 instead of subtracting 1 to stay in
    // range. With 10 plays in this hour, 5 in the one before, none after and a peak of 10, the
    // score is 0.7. It is the same for each track, as is the weekday's, so both shift the scores
    // and influence the reason but not the order.
    const double time_score =
        std::min((0.6 * h[hour] + 0.2 * h[(hour + 23) % 24] + 0.2 * h[(hour + 1) % 24]) / max_hour, 1.0);
    const double weekday_score = std::min(d[day] / max_day, 1.0);
    const double weight_sum = w.time + w.weekday + w.sequence + w.completion + w.frequency + w.rating + w.similarity +
                              w.volume_engagement;

    // This moves the strings out of rows, so it can run over them only once.
    auto score_all = [&](const FeatureStore* store) {
        std::map<std::string, double> engagement;
        try {
            engagement = stats::volume_engagement_by_path(p.db());
        } catch (const Error&) {
        }
        const bool store_has_vectors = store && store->size() > 0;
        std::vector<ScoredTrack> out;
        out.reserve(rows.size());
        for (auto& r : rows) {
            // An unplayed track can only be judged by its sound, so it takes part only if the
            // store holds a vector for it.
            if (r.play_count == 0 && !(store_has_vectors && !store->find(r.path).empty())) continue;
            ScoreBreakdown f;
            f.time_score = time_score;
            f.weekday_score = weekday_score;
            // The transitions lock is taken here inside the feature store's read lock. Code
            // holding the transitions lock must not wait for the feature store.
            f.sequence_score = current ? sequence_score(p, *current, r.path) : 0.0;
            f.completion_score = r.play_count > 0 ? std::min(static_cast<double>(r.complete_count) / r.play_count, 1.0) : 0.0;
            // With 10 of at most 40 plays and half the longest play time, this is 0.125 + 0.25 =
            // 0.375.
            f.frequency_score = std::min(0.5 * std::min(r.play_count / max_plays, 1.0) +
                                             0.5 * std::min(r.total_play_time / max_time, 1.0),
                                         1.0);
            f.rating_score = rating_stars(r.rating) / 5.0;
            f.similarity_score = store ? static_cast<double>(mean_similarity_to(*store, r.path, refs)) : 0.0;
            auto e = engagement.find(r.path);
            // A track without a figure gets the neutral 0.5, which choose_reason turns into a
            // boost of 0.
            f.volume_engagement_score = e == engagement.end() ? 0.5 : e->second;
            double score = 0.0;
            if (weight_sum > 0) {
                score = f.time_score * w.time + f.weekday_score * w.weekday + f.sequence_score * w.sequence +
                        f.completion_score * w.completion + f.frequency_score * w.frequency +
                        f.rating_score * w.rating + f.similarity_score * w.similarity +
                        f.volume_engagement_score * w.volume_engagement;
                // The default weights add up to 12, so a five-star rating alone contributes 2.5 /
                // 12, about 0.21.
                score /= weight_sum;
            }
            out.push_back(ScoredTrack{std::move(r.path), std::move(r.title), std::move(r.artist), std::move(r.album),
                                      score, choose_reason(f, stats::is_favourite(r.rating, r.play_count, r.skip_count)), f});
        }
        return out;
    };

    std::vector<ScoredTrack> scored;
    bool entered = false;
    try {
        scored = p.features().read([&](const FeatureStore& store) {
            entered = true;
            return score_all(&store);
        });
    } catch (const Error&) {
        // An error after the scoring began may have left rows with moved-out strings, so it is
        // passed on. Only a lock that could not be had leads to the second attempt without the
        // store.
        if (entered) throw;
        scored = score_all(nullptr);
    }
    // Equal scores keep the order in which the rows were read.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
    if (scored.size() > limit) scored.resize(limit);
    return scored;
}

}  // namespace mavelin::ml
