#include "report/sections.hpp"

#include <algorithm>

#include "stats/recent_plays.hpp"

namespace mavelin::report::sections {

namespace {
constexpr std::size_t kCompletionLength = 10;
constexpr std::size_t kGemsLength = 15;
constexpr std::size_t kUnlovedLength = 15;
constexpr std::uint32_t kLastPlays = 50;
constexpr std::size_t kRecommendations = 20;

template <class T>
void keep_first(std::vector<T>& v, std::size_t n) {
    if (v.size() > n) v.resize(n);
}
}  // namespace

Completion completion(const std::vector<stats::TrackStatsRow>& top_rows) {
    std::vector<CompletionEntry> candidates;
    for (const auto& r : top_rows) {
        if (r.play_count < 2) continue;
        candidates.push_back({r.title, r.artist, r.play_count, r.skip_count,
                              static_cast<double>(r.complete_count) / static_cast<double>(r.play_count)});
    }
    Completion c;
    c.top = candidates;
    std::stable_sort(c.top.begin(), c.top.end(),
                     [](const auto& a, const auto& b) { return a.completion_rate > b.completion_rate; });
    keep_first(c.top, kCompletionLength);
    c.bottom = std::move(candidates);
    std::stable_sort(c.bottom.begin(), c.bottom.end(),
                     [](const auto& a, const auto& b) { return a.completion_rate < b.completion_rate; });
    keep_first(c.bottom, kCompletionLength);
    return c;
}

// The candidates are ranked as pointers and only the listed ones copied: most tracks of a
// large library pass the filters.
std::vector<ReportTrack> hidden_gems(const std::vector<stats::TrackStatsRow>& rows) {
    std::vector<const stats::TrackStatsRow*> picked;
    for (const auto& r : rows)
        if (r.rating >= 4 && r.play_count <= 3) picked.push_back(&r);
    std::stable_sort(picked.begin(), picked.end(), [](const auto* a, const auto* b) {
        if (a->rating != b->rating) return a->rating > b->rating;
        return a->play_count < b->play_count;
    });
    keep_first(picked, kGemsLength);
    std::vector<ReportTrack> out;
    out.reserve(picked.size());
    for (const auto* r : picked) out.push_back(report_track(*r, std::nullopt));
    return out;
}

std::vector<ReportTrack> unloved(const std::vector<stats::TrackStatsRow>& rows) {
    std::vector<const stats::TrackStatsRow*> picked;
    for (const auto& r : rows)
        if (r.play_count >= 3 && r.skip_count > r.complete_count) picked.push_back(&r);
    std::stable_sort(picked.begin(), picked.end(),
                     [](const auto* a, const auto* b) { return a->play_count > b->play_count; });
    keep_first(picked, kUnlovedLength);
    std::vector<ReportTrack> out;
    out.reserve(picked.size());
    for (const auto* r : picked) out.push_back(report_track(*r, completion_of(*r)));
    return out;
}

std::vector<LastPlay> last_plays(stats::StatsDatabase& db) {
    const auto rows =
        or_default(std::vector<stats::RecentPlay>{}, [&] { return stats::recent_plays(db, kLastPlays, 0); });
    std::vector<LastPlay> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back({r.title, r.artist, r.started_at, r.was_completed, r.was_skipped});
    return out;
}

std::string_view reason_text(ml::PredictionReason r) noexcept {
    switch (r) {
        case ml::PredictionReason::TimeOfDay: return "Passt zur Uhrzeit";
        case ml::PredictionReason::WeekdayPattern: return "Typisch für den Wochentag";
        case ml::PredictionReason::SequentialPattern: return "Oft nach vorherigem Song";
        case ml::PredictionReason::HighCompletion: return "Hörst du meist zu Ende";
        case ml::PredictionReason::Favorite: return "Einer deiner Favoriten";
        case ml::PredictionReason::SimilarSound: return "Klingt wie deine Lieblinge";
        case ml::PredictionReason::TurnsItUp: return "Du drehst diesen Song lauter";
        case ml::PredictionReason::Combined: return "Mehrere Faktoren";
    }
    return "Mehrere Faktoren";
}

std::vector<ReportRecommendation> recommendations(ml::MusicPredictor& predictor) {
    const auto scored = or_default(std::vector<ml::ScoredTrack>{},
                                   [&] { return ml::predict_top_tracks(predictor, kRecommendations); });
    std::vector<ReportRecommendation> out;
    out.reserve(scored.size());
    for (const auto& s : scored) out.push_back({s.title, s.artist, s.score, std::string(reason_text(s.reason))});
    return out;
}

}  // namespace mavelin::report::sections
