// "eval-recs": options, the two header lines, the evaluator, and the result table beside
// the most-played and random baselines.
#include <fmt/format.h>

#include <optional>

#include "commands.hpp"
#include "core/utf8.hpp"
#include "number_argument.hpp"
#include "recommendation_evaluation.hpp"

namespace mavelin::cli {

namespace {

// Leaves db unset when "--db" is absent, so that run_eval_command, not the parser, asks
// cli_data_dir for the default store.
struct EvalArguments {
    EvalOptions options;
    std::optional<std::string> db;
};

Result<EvalArguments> parse_eval_arguments(const Args& args) {
    EvalArguments out;
    // Position 0 is the command word, and the rest are read as option and value pairs. The value
    // is taken whatever it looks like: "--db --seed" names a database "--seed". A repeated option
    // keeps its last value.
    for (std::size_t i = 1; i < args.size(); i += 2) {
        const std::string& word = args[i];
        const bool known = word == "--db" || word == "--folds" || word == "--mode" || word == "--gewichte" ||
                           word == "--weights" || word == "--seed";
        if (!known) return fail("unbekannte Option '" + word + "'");
        if (i + 1 >= args.size()) return fail(word + " braucht einen Wert");
        const std::string& value = args[i + 1];
        if (word == "--db") {
            out.db = value;
        } else if (word == "--folds" || word == "--seed") {
            auto n = parse_u64(value);
            if (!n) return fail(word + ": Zahl erwartet");
            (word == "--folds" ? out.options.folds : out.options.seed) = *n;
        } else if (word == "--mode") {
            if (value == "kalt" || value == "cold")
                out.options.mode = EvalMode::Cold;
            else if (value == "warm")
                out.options.mode = EvalMode::Warm;
            else
                return fail("--mode: 'kalt' oder 'warm', nicht '" + value + "'");
        } else {
            // The check for known words leaves only "--gewichte" and "--weights" for this branch,
            // so a new option needs a branch of its own above it.
            if (value == "standard" || value == "default")
                out.options.weights = EvalWeights::Standard;
            else if (value == "gelernt" || value == "learned")
                out.options.weights = EvalWeights::Learned;
            else
                return fail("--gewichte: 'standard' oder 'gelernt', nicht '" + value + "'");
        }
    }
    return out;
}

// Keeps the columns under the header: the label fills 22 places plus a blank, matching the
// header's 23 blanks, and a cell is 10 places plus "%", as wide as "Recall@" with its padded
// number. A recall of 0.125 shows as 12.5%.
std::string result_row(std::string_view label, const RankingMetrics& m) {
    std::string line = fmt::format("{:<22} ", label);
    for (std::size_t k = 0; k < m.recall_at_k.size(); ++k)
        line += fmt::format("{}{:>10.1f}%", k ? " " : "", m.recall_at_k[k] * 100.0);
    return line + fmt::format("   {:.4f}", m.mrr);
}

}  // namespace

Result<void> run_eval_command(const Args& args) {
    auto parsed = parse_eval_arguments(args);
    if (!parsed) return fail(parsed.error());
    const EvalOptions& options = parsed.value().options;
    // cli_data_dir prints its notice line, so it runs before the first out_line here, and not at
    // all when "--db" was given.
    std::string db = parsed.value().db ? *parsed.value().db : (cli_data_dir() / "stats.db").string();

    out_line("Datenbank: " + printable(db) + " (nur gelesen, gemessen wird an Kopien)");
    out_line(fmt::format("Modus: {} · {} {} · Gewichte: {} · Seed {}",
                         options.mode == EvalMode::Cold ? "kalt (versteckte Titel wie nie gehört)"
                                                        : "warm (nur Sterne versteckt)",
                         options.folds, options.folds == 1 ? "Durchgang" : "Durchgänge",
                         options.weights == EvalWeights::Standard ? "Standard" : "gelernt (verfälscht nach oben!)",
                         options.seed));
    out_line("");

    // The header lines are already out by now, so a failing evaluation leaves them on standard
    // output before its error.
    auto result = run_recommendation_evaluation(db, options);
    if (!result) return fail(result.error());
    const EvalReport& report = result.value();

    out_line(fmt::format("{} Lieblingstitel (4★/5★) · {} Titel in der Statistik · {} mit Audio-Merkmalen",
                         report.favourite_count, report.stats_track_count, report.feature_track_count));
    out_line("");
    std::string header(23, ' ');
    for (std::size_t k = 0; k < options.ks.size(); ++k)
        header += fmt::format("{}{:<4}", k ? " Recall@" : "Recall@", options.ks[k]);
    out_line(header + "   MRR");
    // The rows take as many recall columns as the header printed; mean_over_folds fills a column
    // that a fold lacks with zero.
    const auto n = options.ks.size();
    out_line(result_row("Empfehlungen", mean_over_folds(report, Ranking::Model, n)));
    out_line(result_row("Meistgespielt zuerst", mean_over_folds(report, Ranking::MostPlayed, n)));
    out_line(result_row("Zufall (Erwartung)", mean_over_folds(report, Ranking::Random, n)));

    // Each favourite is hidden in exactly one fold, so the hidden counts add up to
    // favourite_count: 10 favourites in 5 folds give 2 per fold and 10 here.
    std::uint64_t hidden = 0, returned = 0;
    for (const auto& f : report.fold_results) {
        hidden += f.hidden_count;
        returned += f.returned_count;
    }
    out_line("");
    // whole_percent shows 0 and 100 only for exactly none and all when something was hidden: 1 of
    // 300 gives 1, and 299 of 300 gives 99.
    out_line(fmt::format("Von {} versteckten Lieblingstiteln lieferte die Engine {} überhaupt zurück ({} %).",
                         hidden, returned, whole_percent(returned, hidden)));
    out_line("Der Rest fällt aus ihrem Kandidatenpool (Top-2000 nach Wiedergaben, ohne Audio-Merkmale nicht sichtbar).");
    out_line("");
    out_line("Lesart: Recall@50 = Anteil der versteckten Lieblingstitel unter den ersten 50 Vorschlägen.");
    out_line("Die Engine ist nur dann gut, wenn sie deutlich über „Zufall“ und „Meistgespielt“ liegt.");
    return {};
}

}  // namespace mavelin::cli
