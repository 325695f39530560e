#pragma once
// The offline evaluation of the recommendations: a cross-validation on copies of a
// statistics database. Favourites (rating above 3) are shuffled with a seeded generator and
// dealt into folds; per fold a copy hides that fold's favourites and the engine ranks on it.
// The given database is only read, once, to make the first copy; every copy lives in a
// private working folder that the run creates and removes. Runs on the caller's thread.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"

namespace mavelin::cli {

enum class EvalMode { Cold, Warm };
enum class EvalWeights { Standard, Learned };

struct EvalOptions {
    std::vector<std::uint64_t> ks{10, 50, 200};
    std::uint64_t folds = 5;  // 0, 1 and 2 all make two folds
    std::uint64_t seed = 42;  // 0 acts as 1
    EvalMode mode = EvalMode::Cold;
    EvalWeights weights = EvalWeights::Standard;
};

struct RankingMetrics {
    std::vector<double> recall_at_k;  // one per K, in the order of the options' ks
    double mrr = 0.0;
};

struct FoldResult {
    RankingMetrics model;
    RankingMetrics most_played;
    RankingMetrics random;
    std::uint64_t hidden_count = 0;
    std::uint64_t returned_count = 0;
    std::uint64_t candidate_count = 0;
};

struct EvalReport {
    std::vector<FoldResult> fold_results;
    std::uint64_t favourite_count = 0;
    std::uint64_t stats_track_count = 0;
    std::uint64_t feature_track_count = 0;
};

enum class Ranking { Model, MostPlayed, Random };

// The whole run. The error text is the whole message. The working folder
// "mavelin-eval-<pid>" in the temporary folder is created with mode 0700 and refused when
// it already exists (another user may have made it to read the copies), and removed in
// every outcome once this run has created it; the folders of this user's earlier runs whose
// process is gone (killed outright) are removed before it is made.
Result<EvalReport> run_recommendation_evaluation(const std::filesystem::path& db_path, const EvalOptions& options);

// The fold average of one ranking's measures; each fold's value is divided before it is
// added, and a report without folds gives zeros.
RankingMetrics mean_over_folds(const EvalReport& report, Ranking which, std::size_t k_count);

// The pieces of the run, for the tests.
// The favourites shuffled by xorshift64* and Fisher–Yates, from their byte-sorted order.
std::vector<std::string> shuffled_favourites(std::vector<std::string> sorted, std::uint64_t seed);
// The entries at positions p with p mod folds = fold.
std::vector<std::string> fold_members(std::span<const std::string> shuffled, std::uint64_t folds, std::uint64_t fold);
RankingMetrics fold_recall_and_mrr(std::span<const std::string> ranking,
                                   const std::unordered_set<std::string>& hidden, std::span<const std::uint64_t> ks);
RankingMetrics random_recall_expectation(std::uint64_t n, std::span<const std::uint64_t> ks);
// `part` of `whole` in whole percent, 0 for an empty whole. A part that is neither none nor
// all reads between 1 and 99, as the report shows its rates: 999 of 1,000 is not "100 %".
std::uint64_t whole_percent(std::uint64_t part, std::uint64_t whole);

}  // namespace mavelin::cli
