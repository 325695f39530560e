/*
 * Picks the report's short track lists: best and worst completion, gems, unloved songs, last plays
 * and recommendations. completion works on rows the caller already has, and pick_tracks walks the
 * track rows once, feeding two bounded rankings so that no full list is kept or sorted. The last
 * plays and recommendations keep the order they are delivered in and become empty when their read
 * fails.
 */
#include "report/sections.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "ml/recommendations.hpp"
#include "stats/recent_plays.hpp"
#include "stats/top_lists.hpp"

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
        // One play would give a rate of only 0 or 1 on thin evidence, and zero plays would divide
        // by zero below.
        if (r.play_count < 2) continue;
        candidates.push_back({r.title, r.artist, r.play_count, r.skip_count,
                              static_cast<double>(r.complete_count) / static_cast<double>(r.play_count)});
    }
    Completion c;
    c.top = candidates;
    // Stable, so equal rates keep the order of top_rows. The bottom list is sorted from the
    // untouched candidates for the same reason: reversing the top list would turn ties around.
    // With few candidates a track can stand in both lists.
    std::stable_sort(c.top.begin(), c.top.end(),
                     [](const auto& a, const auto& b) { return a.completion_rate > b.completion_rate; });
    keep_first(c.top, kCompletionLength);
    c.bottom = std::move(candidates);
    std::stable_sort(c.bottom.begin(), c.bottom.end(),
                     [](const auto& a, const auto& b) { return a.completion_rate < b.completion_rate; });
    keep_first(c.bottom, kCompletionLength);
    return c;
}

namespace {

// The first `n` of the rows offered, by `Key` and then in the order offered (the row order,
// which is also the order of equal play counts in all_tracks_by_play_count).
template <class Key>
class Leading {
public:
    // Room for one more than n, because add inserts first and then drops the last. n must be at
    // least 1, since ranks looks at the last entry once the list is full.
    explicit Leading(std::size_t n) : n_(n) { kept_.reserve(n + 1); }
    // Lets the caller skip building a ReportTrack that would be dropped at once. When the list is
    // full, a key equal to the last one is refused, so the row offered earlier stays.
    bool ranks(const Key& key) const { return kept_.size() < n_ || key < kept_.back().first; }
    void add(Key key, ReportTrack track) {
        // upper_bound places a key behind its equals, which keeps ties in the order offered: with
        // keys 1, 2, 2, 3 a new 2 goes in just before the 3.
        const auto at = std::upper_bound(kept_.begin(), kept_.end(), key,
                                         [](const Key& k, const auto& entry) { return k < entry.first; });
        kept_.insert(at, {std::move(key), std::move(track)});
        if (kept_.size() > n_) kept_.pop_back();
    }
    std::vector<ReportTrack> take() {
        std::vector<ReportTrack> out;
        out.reserve(kept_.size());
        for (auto& [key, track] : kept_) out.push_back(std::move(track));
        return out;
    }

private:
    std::size_t n_;
    std::vector<std::pair<Key, ReportTrack>> kept_;
};

}  // namespace

TrackPicks pick_tracks(stats::StatsDatabase& db) {
    // Gems: the highest rating first, then the fewest plays; unloved: the most plays first.
    using GemKey = std::pair<int, std::uint32_t>;
    Leading<GemKey> gems(kGemsLength);
    Leading<std::int64_t> unloved(kUnlovedLength);
    std::size_t count = 0;
    // A song kept in two folders is one gem or one unloved song, not two.
    const auto stood_for = or_default(std::set<std::string>{}, [&] { return stats::copies_stood_for(db); });
    stats::for_each_track_row(db, [&](const stats::TrackStatsRow& r) {
        // Counted before the copies are skipped, so the total covers every row while the two lists
        // leave copies out.
        ++count;
        if (stood_for.contains(r.path)) return;
        if (r.rating >= 4 && r.play_count <= 3) {
            // Smaller keys rank first, hence the negated rating: 5 stars with 3 plays gives (-5,
            // 3) and comes before 4 stars with 0 plays, (-4, 0).
            const GemKey key{-static_cast<int>(r.rating), r.play_count};
            if (gems.ranks(key)) gems.add(key, report_track(r, std::nullopt));
        }
        if (r.play_count >= 3 && r.skip_count > r.complete_count) {
            // Widened to a signed type before negating, as an unsigned count would wrap around. 12
            // plays become -12 and rank before -7.
            const std::int64_t key = -static_cast<std::int64_t>(r.play_count);
            if (unloved.ranks(key)) unloved.add(key, report_track(r, completion_of(r)));
        }
    });
    return {static_cast<std::uint32_t>(count & 0xFFFFFFFFu), gems.take(), unloved.take()};
}

std::vector<LastPlay> last_plays(stats::StatsDatabase& db) {
    const auto rows =
        or_default(std::vector<stats::RecentPlay>{}, [&] { return stats::recent_plays(db, kLastPlays, 0); });
    std::vector<LastPlay> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back({r.title, r.artist, r.started_at, r.was_completed, r.was_skipped});
    return out;
}

std::vector<ReportRecommendation> recommendations(ml::MusicPredictor& predictor) {
    // A track the user hid from the recommendations is not recommended here either.
    auto scored = or_default(std::vector<ml::ScoredTrack>{},
                             [&] { return ml::predict_unhidden_tracks(predictor, kRecommendations); });
    if (scored.size() > kRecommendations) scored.resize(kRecommendations);
    std::vector<ReportRecommendation> out;
    out.reserve(scored.size());
    for (const auto& s : scored) out.push_back({s.title, s.artist, s.score, std::string(ml::reason_label(s.reason))});
    return out;
}

}  // namespace mavelin::report::sections
