#include "stats/open_plays.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "stats/play_recording.hpp"
#include "stats/played_duration.hpp"
#include "stats/query_rows.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::stats {

namespace {

struct OpenPlay {
    std::int64_t id = 0;
    std::string path;
    std::optional<std::string> played_as;
    std::optional<std::string> started_at;
    double noted = 0;    // the time played as noted
    double reached = 0;  // the point of the track last noted
    double held = 0;     // the time the row itself holds already
    double duration = 0;
};

// The play stopped making progress at its start plus the time played; a later guess than
// the end by the clock (seeks forward) or a start that cannot be read gives that end.
std::string ended_at(const std::optional<std::string>& started_at, double played, Timestamp now) {
    const auto start = started_at ? parse_rfc3339(*started_at) : std::nullopt;
    const auto by_clock = play_end_time(started_at, played, now);
    if (!start) return rfc3339_utc(by_clock);
    const auto end = *start + std::chrono::duration_cast<Timestamp::duration>(std::chrono::duration<double>(played));
    return rfc3339_utc(std::min(end, by_clock));
}

// The seconds a play sounded between the point last noted and the engine's position now, at
// most `most_heard`. A seek back adds nothing for its own interval; what sounds after it (a
// part heard again) counts from the next note on.
double heard_since(double from, double position, double most_heard) {
    if (!(position > from)) return 0.0;
    return std::min(position - from, std::max(0.0, most_heard));
}

}  // namespace

void note_open_play_position(StatsDatabase& db, std::string_view path, double position, double most_heard) {
    if (!std::isfinite(position)) return;
    // Announced (StatsDatabase::write): the player's event thread takes the note, and an
    // unannounced one beside the background build held it, and every statistics call, up to
    // the busy time-out and was then refused.
    db.write([&](Connection& c) {
        auto st = c.prepare(
            "SELECT p.session_id, p.position, COALESCE(p.reached, p.position) FROM open_play_positions p CROSS JOIN "
            "play_sessions s ON s.id = p.session_id WHERE s.ended_at IS NULL AND (s.path = ?1 OR p.played_as = ?1) "
            "ORDER BY s.id DESC LIMIT 1");
        st.bind(1, path);
        if (!st.step()) return;
        const std::int64_t id = st.i64(0);
        const double played = st.f64(1), reached = st.f64(2);
        st.reset();
        auto up = c.prepare("UPDATE open_play_positions SET position = ?2, reached = ?3 WHERE session_id = ?1");
        up.bind(1, id).bind(2, played + heard_since(reached, position, most_heard)).bind(3, position);
        up.run();
    });
}

std::size_t close_open_plays(StatsDatabase& db, const std::optional<PlayPosition>& current, Timestamp now,
                             double most_heard) {
    const auto open = db.locked([](Connection& c) {
        std::vector<OpenPlay> out;
        // From the position table's few rows to their sessions (CROSS JOIN keeps that order):
        // led by the sessions, the query would walk every open row of a paired device.
        auto st = c.prepare(
            "SELECT s.id, s.path, p.played_as, s.started_at, p.position, COALESCE(p.reached, p.position), "
            "COALESCE(s.played_duration, 0), COALESCE(t.duration, 0) FROM open_play_positions p "
            "CROSS JOIN play_sessions s ON s.id = p.session_id LEFT JOIN track_stats t ON t.path = s.path WHERE s.ended_at IS NULL ORDER BY s.id DESC");
        // One row another program or a database editor left of another kind kept every open
        // play open at each start and exit: it stays open with its note, and the others close.
        for_each_readable_row(st, "the open plays", [&](const Statement& r) {
            try {
                // The track's length is the statistics row's, not the play's: one of another
                // kind is a length not known.
                const auto length = r.type(7);
                const double duration =
                    length == sqlite::ColumnType::Real || length == sqlite::ColumnType::Integer ? f64_or_zero(r, 7)
                                                                                               : 0.0;
                out.push_back({r.i64(0), r.text(1), r.opt_text(2), r.opt_text(3), r.f64(4), r.f64(5), r.f64(6),
                               duration});
            } catch (const sqlite::RowError& e) {
                log::error("[stats] open play {} left open: {}", r.opt_i64(0).value_or(-1), e.what());
            }
        });
        return out;
    });
    bool current_taken = false;
    std::size_t closed = 0;
    for (const auto& play : open) {
        double played = play.noted;
        if (current && !current_taken && (current->path == play.path || current->path == play.played_as)) {
            if (std::isfinite(current->seconds)) played += heard_since(play.reached, current->seconds, most_heard);
            current_taken = true;
        }
        played = std::max(played, play.held);
        played = clamp_played_duration(played, play.duration);
        const PlayClose how{.played = played,
                            .total = play.duration,
                            .ended_at = ended_at(play.started_at, played, now)};
        db.locked([&](Connection& c) {
            // The page may have ended it meanwhile (its last end racing the exit).
            auto still = c.prepare("SELECT 1 FROM play_sessions WHERE id = ?1 AND ended_at IS NULL");
            still.bind(1, play.id);
            if (!still.step()) return;
            still.reset();
            close_play_session(c, play.id, play.path, how);
            ++closed;
        });
    }
    db.locked([](Connection& c) {
        c.exec("DELETE FROM open_play_positions WHERE NOT EXISTS "
               "(SELECT 1 FROM play_sessions s WHERE s.id = session_id AND s.ended_at IS NULL)");
    });
    return closed;
}

}  // namespace mavelin::stats
