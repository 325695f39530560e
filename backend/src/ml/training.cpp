/*
 * Learns the scoring weights from play history and stores them. train_weights_from_history turns
 * the top tracks into labelled samples, hands them to fit_scoring_weights and saves the fitted
 * weights as JSON. A history with too few samples, with one label only or with no weight above 0
 * ends in an Error before the save. Weights travel through the fit as plain arrays, so the array
 * helpers and the sample features must keep one common order.
 */
#include "ml/training.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include "stats/analysis_tables.hpp"
#include "stats/time_stats.hpp"
#include "stats/top_lists.hpp"

namespace mavelin::ml {

namespace {

constexpr int kEpochs = 250;
constexpr double kLearningRate = 0.1;
constexpr double kL2 = 0.01;

// The inverse of from_array; a field moved in one must move in the other and in the feature list
// of train_weights_from_history.
std::array<double, 8> as_array(const ScoringWeights& w) {
    return {w.time, w.weekday, w.sequence, w.completion, w.frequency, w.rating, w.similarity, w.volume_engagement};
}

ScoringWeights from_array(const std::array<double, 8>& a) {
    return {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]};
}

// Beyond 30 either way the curve is within about 1e-13 of its limit, and the cut also keeps
// std::exp from overflowing for very negative z.
double logistic(double z) {
    if (z > 30) return 1.0;
    if (z < -30) return 0.0;
    return 1.0 / (1.0 + std::exp(-z));
}

// The mean count divided by the largest: 2, 4, 0 and 6 give 12 / (4 * 6) = 0.5, and equal counts
// give 1. The floor of 1 on the largest makes all-zero counts yield 0 instead of dividing by zero.
// `counts` must not be empty.
template <class Counts>
double flat_share(const Counts& counts) {
    const double total = std::accumulate(counts.begin(), counts.end(), 0.0);
    const double largest = std::max(1.0, static_cast<double>(*std::max_element(counts.begin(), counts.end())));
    return total / (static_cast<double>(counts.size()) * largest);
}

}  // namespace

TrainingResult fit_scoring_weights(const std::vector<TrainingSample>& samples) {
    const double n = static_cast<double>(samples.size());
    std::array<bool, 8> active{};
    for (std::size_t f = 0; f < 8; ++f) {
        double mean = 0.0, var = 0.0;
        for (const auto& s : samples) mean += s.features[f];
        mean /= n;
        for (const auto& s : samples) var += (s.features[f] - mean) * (s.features[f] - mean);
        // A factor that hardly varies across the samples cannot separate the labels; it sits out
        // the descent and its weight ends at 0.
        active[f] = var / n >= 1e-6;
    }
    const auto positive = static_cast<std::uint64_t>(std::count_if(samples.begin(), samples.end(), [](const auto& s) { return s.liked; }));
    const double share = static_cast<double>(positive) / n;
    // With a single label one of the divisions below would be by zero, so both classes then weigh
    // 1.
    const bool one_class = positive == 0 || positive == samples.size();
    // Gives both labels the same total weight: with 8 liked of 10, a liked sample weighs 0.625 and
    // another 2.5, so each side sums to 5.
    const double w_pos = one_class ? 1.0 : 1.0 / (2.0 * share);
    const double w_neg = one_class ? 1.0 : 1.0 / (2.0 * (1.0 - share));
    auto class_weight = [&](const TrainingSample& s) { return s.liked ? w_pos : w_neg; };
    auto z_of = [](const std::array<double, 8>& w, double bias, const TrainingSample& s) {
        double z = bias;
        for (std::size_t f = 0; f < 8; ++f) z += w[f] * s.features[f];
        return z;
    };

    auto w = as_array(ScoringWeights{});
    double bias = 0.0;
    for (int epoch = 0; epoch < kEpochs; ++epoch) {
        // The gradient is summed over all samples before any weight moves, so each sample of an
        // epoch is judged by the same weights and bias.
        std::array<double, 8> grad{};
        double error_sum = 0.0, weight_sum = 0.0;
        for (const auto& s : samples) {
            const double cw = class_weight(s);
            // Negative when a liked sample is rated too low: a prediction of 0.7 at class weight
            // 0.625 gives -0.1875, which pushes the weights of its positive features up.
            const double e = (logistic(z_of(w, bias, s)) - (s.liked ? 1.0 : 0.0)) * cw;
            for (std::size_t f = 0; f < 8; ++f) grad[f] += e * s.features[f];
            error_sum += e;
            weight_sum += cw;
        }
        const double d = std::max(weight_sum, 1.0);
        // Clamping at 0 keeps a factor that speaks against liking from getting a negative weight;
        // it just stops counting. The L2 pull applies to the weights, not to the bias.
        for (std::size_t f = 0; f < 8; ++f)
            if (active[f]) w[f] = std::max(0.0, w[f] - kLearningRate * (kL2 * w[f] + grad[f] / d));
        bias -= kLearningRate * error_sum / d;
    }
    for (std::size_t f = 0; f < 8; ++f)
        if (!active[f]) w[f] = 0.0;

    // Accuracy is class-weighted like the fit, so guessing the more frequent label throughout
    // scores only 0.5. It is measured before the rescaling, because the bias fits the unscaled
    // weights.
    double right = 0.0, all = 0.0;
    for (const auto& s : samples) {
        const double z = z_of(w, bias, s);
        const bool predicted = z > 30 || (z >= -30 && logistic(z) >= 0.5);
        all += class_weight(s);
        if (predicted == s.liked) right += class_weight(s);
    }
    // Only the proportions matter from here on, as the bias is not returned: 0.5 and 1.25 become
    // 0.8 and 2. All-zero weights stay as they are, which the caller checks for.
    const double m = *std::max_element(w.begin(), w.end());
    if (m > 1e-6)
        for (auto& x : w) x *= 2.0 / m;
    return {samples.size(), positive, all > 0 ? right / all : 0.0, from_array(w)};
}

TrainingResult train_weights_from_history(stats::StatsDatabase& db, SharedFeatureStore& features) {
    const auto tracks = reworded("load tracks: ", [&] { return stats::top_tracks(db, 5000); });
    const auto hours = reworded("hourly stats: ", [&] { return stats::get_hourly_stats(db); });
    const auto days = reworded("weekday stats: ", [&] { return stats::get_weekday_stats(db); });
    // These two are the same for every sample, so the fit finds no variance in them and their
    // weights come out 0.
    const double hour_feature = flat_share(hours), weekday_feature = flat_share(days);
    // Starting at 1 keeps the frequency division below defined.
    std::uint32_t max_plays = 1;
    for (const auto& t : tracks) max_plays = std::max(max_plays, t.play_count);
    const auto refs = reference_tracks(tracks);

    return features.read([&](const FeatureStore& store) {
        std::map<std::string, double> engagement;
        // Engagement is optional: if it cannot be read, the map stays empty, every sample gets the
        // neutral 0.5 and the factor drops out of the fit as flat.
        try {
            engagement = stats::volume_engagement_by_path(db);
        } catch (const Error&) {
        }
        std::vector<TrainingSample> samples;
        for (const auto& t : tracks) {
            // Tracks with fewer than 3 plays or fewer than 3 recorded outcomes say too little.
            // Widening to 64 bits keeps the sum of the two counts from wrapping, and the play
            // minimum makes the completion division valid.
            if (t.play_count < 3 || std::uint64_t{t.skip_count} + t.complete_count < 3) continue;
            TrainingSample s;
            auto e = engagement.find(t.path);
            // Same order as as_array. The third value, sequence, is a constant 0, so its weight is
            // also fitted to 0.
            s.features = {hour_feature,
                          weekday_feature,
                          0.0,
                          static_cast<double>(t.complete_count) / t.play_count,
                          std::min(static_cast<double>(t.play_count) / max_plays, 1.0),
                          rating_stars(t.rating) / 5.0,
                          static_cast<double>(mean_similarity_to(store, t.path, refs)),
                          e == engagement.end() ? 0.5 : e->second};
            // A tie counts as not liked: 5 completed and 5 skipped gives false.
            s.liked = t.complete_count > t.skip_count;
            samples.push_back(s);
        }
        if (samples.size() < 10)
            throw Error("Zu wenig Daten zum Trainieren (" + std::to_string(samples.size()) +
                        " Samples, brauche mindestens 10)");
        // With every sample on one side (only skips, or every track played through) there is
        // nothing to tell the two apart: the fit only drives the bias away and leaves the
        // factors it barely touched as the "learned" weights, reported at 100 % accuracy.
        // Ratings or completion could then stop counting on the strength of no evidence.
        const auto liked = std::count_if(samples.begin(), samples.end(), [](const auto& s) { return s.liked; });
        if (liked == 0 || static_cast<std::size_t>(liked) == samples.size())
            throw Error(std::string(kNothingToLearnText));
        auto result = fit_scoring_weights(samples);
        // When no factor tells the tracks played through from the skipped ones (each flat, or
        // alike under both labels) the fit ends with every weight at 0. Installed, those score
        // every track 0: each suggestion shows a 0 % match and ratings and completion no
        // longer count. The weights in use carry more than that, so they stay.
        const auto& w = result.weights;
        // The fit leaves no weight negative, so the sum is 0 only when each weight is.
        if (!(w.time + w.weekday + w.sequence + w.completion + w.frequency + w.rating + w.similarity +
                  w.volume_engagement >
              0.0))
            throw Error(std::string(kNothingToLearnText));
        const std::string text = dump(json(result.weights));
        reworded("save weights: ", [&] {
            stats::save_model_weights(db, stats::kScoringWeightsName, text, static_cast<std::int64_t>(result.samples),
                                      result.accuracy);
        });
        return result;
    });
}

}  // namespace mavelin::ml
