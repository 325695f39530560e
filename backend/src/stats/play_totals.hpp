#pragma once
// The figures of the play sessions that the profile and the report show alike: the first
// recorded play, the longest single play and the number of plays heard to the end. Each
// has this one definition and is read here only, so two views of one store agree. Also
// the windows of row ids in which the long passes over the sessions go.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "stats/stats_database.hpp"

namespace mavelin::stats {

// The passes over every session go in batches of about this many, each batch under the
// lock on its own: play recording then waits for one batch, not for the whole pass.
inline constexpr std::int64_t kSessionsPerBatch = 50000;

// The row ids of play_sessions from `first` to `last` in consecutive windows of about
// `per_batch` ids (wider where the range is so sparse that there would be very many):
// f(lo, hi) for each, in order, until f returns false.
template <class F>
void for_each_id_window(std::int64_t first, std::int64_t last, std::int64_t per_batch, F&& f) {
    if (last < first) return;
    const auto span = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first);
    const std::uint64_t width = std::max<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(per_batch, 1)),
                                                        span / 64 + 1);
    for (std::int64_t lo = first;;) {
        const bool final = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(lo) < width;
        const std::int64_t hi = final ? last : static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + width - 1);
        if (!f(lo, hi) || final) return;
        lo = hi + 1;
    }
}

// The lowest and highest row id of play_sessions, none for an empty table. Needs the lock.
std::optional<std::pair<std::int64_t, std::int64_t>> session_id_span(Connection& conn);

// MAX(played_duration) as SQLite gives it, gathered from any number of values or partial
// maxima: values compare as SQLite orders them (NULL below numbers below texts below blobs,
// texts and blobs by their bytes). A text or blob maximum does not read as a number, so the
// longest play is 0 then, as for the single statement.
class LongestPlay {
public:
    void add(const sqlite::Statement& st, int col);
    double seconds() const noexcept { return kind_ == Kind::Number ? number_ : 0.0; }
    // The greatest value itself (NULL when there is none) as parameter i of `st`.
    void bind(sqlite::Statement& st, int i) const;

private:
    enum class Kind { None, Number, Text, Blob };
    Kind kind_ = Kind::None;
    double number_ = 0.0;
    std::string bytes_;
};

struct PlayTotals {
    std::optional<std::string> first_play;
    double longest_seconds = 0.0;
    std::int64_t completed = 0;
};
// In one short hold from the session summaries' kept totals; until they are built (or
// while the longest play is to be recomputed after its row went), a pass over the sessions
// taking the lock per batch.
PlayTotals play_totals(StatsDatabase& db, std::int64_t sessions_per_batch = kSessionsPerBatch);

}  // namespace mavelin::stats
