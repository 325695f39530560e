/*
 * Condenses play counts by hour and weekday, global totals and recommendation events into one
 * statistics record with a listener label, and turns both into JSON. The three count queries run
 * first, and a failure in one ends the call under its own prefix. The hit rate is read last and
 * falls back to 0 on a database error, so it cannot cost the caller the rest.
 */
#include "ml/prediction_stats.hpp"

#include <array>
#include <numeric>

namespace mavelin::ml {

void to_json(json& j, ListenerPersona p) {
    // Indexed by the enum's numeric value, so the order here must match the enumerators.
    static constexpr std::array<const char*, 6> names{"EarlyBird",      "WorkdayListener", "NightOwl",
                                                      "AllDayListener", "WeekendWarrior",  "Unknown"};
    j = names[static_cast<std::size_t>(p)];
}

void to_json(json& j, const PredictionStats& s) {
    j = json::object();
    j["confidence"] = s.confidence;
    j["patterns_learned"] = s.patterns_learned;
    j["peak_hour"] = s.peak_hour;
    j["peak_weekday"] = s.peak_weekday;
    j["avg_session_length"] = s.avg_session_length;
    j["persona"] = s.persona;
    j["recommendation_hit_rate"] = s.recommendation_hit_rate;
}

namespace {

// The index of the largest count; equal largest counts go to the highest index.
template <std::size_t N>
std::uint8_t peak(const std::array<std::uint32_t, N>& counts) {
    std::size_t best = 0;
    for (std::size_t i = 0; i < N; ++i)
        if (counts[i] >= counts[best]) best = i;
    return static_cast<std::uint8_t>(best);
}

std::uint64_t sum(const auto& counts, std::size_t from, std::size_t to) {
    return std::accumulate(counts.begin() + from, counts.begin() + to, std::uint64_t{0});
}

double hit_rate(stats::StatsDatabase& db) {
    try {
        return db.locked([](stats::Connection& conn) {
            auto st = conn.prepare(
                "SELECT COUNT(*), COUNT(CASE WHEN played_to_completion = 1 THEN 1 END)\n"
                "             FROM recommendation_events");
            if (!st.step()) return 0.0;
            const auto shown = st.u32(0), completed = st.u32(1);
            // A percentage: 3 completed of 12 shown gives 25. An empty table gives 0 instead of a
            // division by zero.
            return shown > 0 ? static_cast<double>(completed) / shown * 100.0 : 0.0;
        });
    } catch (const Error&) {
        return 0.0;
    }
}

}  // namespace

ListenerPersona listener_persona(const stats::HourCounts& h, const stats::WeekdayCounts& d) noexcept {
    const auto total = sum(h, 0, 24);
    if (total < 20) return ListenerPersona::Unknown;
    // The last two weekday slots must exceed one and a half times the first five: against 8 plays
    // there, 12 is not enough and 13 is.
    if (static_cast<double>(sum(d, 0, 5)) * 1.5 < static_cast<double>(sum(d, 5, 7)))
        return ListenerPersona::WeekendWarrior;
    const auto morning = sum(h, 6, 12), afternoon = sum(h, 12, 18), evening = sum(h, 18, 22);
    // Night wraps around midnight, so it adds both ends of the day.
    const auto night = sum(h, 22, 24) + sum(h, 0, 6);
    const auto best = std::max({morning, afternoon, evening, night});
    if (static_cast<double>(best) / static_cast<double>(total) < 0.35) return ListenerPersona::AllDayListener;
    // On a tie the earlier test wins; evening and night both end as NightOwl.
    if (morning == best) return ListenerPersona::EarlyBird;
    if (afternoon == best) return ListenerPersona::WorkdayListener;
    return ListenerPersona::NightOwl;
}

PredictionStats predictor_stats(MusicPredictor& p) {
    const auto h = reworded("Failed to get hourly stats: ", [&] { return stats::get_hourly_stats(p.db()); });
    const auto d = reworded("Failed to get weekday stats: ", [&] { return stats::get_weekday_stats(p.db()); });
    const auto g = reworded("Failed to get global stats: ", [&] { return stats::get_global_stats(p.db()); });
    PredictionStats s;
    s.peak_weekday = peak(d);
    s.peak_hour = peak(h);
    // Counts the hour and weekday slots with at least one play, so 31 at most.
    for (auto c : h) s.patterns_learned += c > 0;
    for (auto c : d) s.patterns_learned += c > 0;
    if (g.total_plays > 0) s.avg_session_length = g.total_listening_time / g.total_plays / 60.0;
    s.persona = listener_persona(h, d);
    s.recommendation_hit_rate = hit_rate(p.db());
    s.confidence = s.recommendation_hit_rate;
    return s;
}

}  // namespace mavelin::ml
