#include "stats/open_plays.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "stats/play_recording.hpp"
#include "stats/played_duration.hpp"

namespace mavelin::stats {

namespace {

// The share of a track below which leaving it counts as a skip, as at a track change.
constexpr double kSkipBelow = 0.8;

struct OpenPlay {
    std::int64_t id = 0;
    std::string path;
    double noted = 0;
    double duration = 0;
};

}  // namespace

void note_open_play_position(StatsDatabase& db, std::string_view path, double position) {
    db.locked([&](Connection& c) {
        auto st = c.prepare(
            "INSERT OR REPLACE INTO open_play_positions (session_id, position) "
            "SELECT id, ?2 FROM play_sessions WHERE path = ?1 AND ended_at IS NULL ORDER BY id DESC LIMIT 1");
        st.bind(1, path).bind(2, position);
        st.run();
    });
}

std::size_t close_open_plays(StatsDatabase& db, const std::optional<PlayPosition>& current,
                             const std::vector<std::int64_t>* unended) {
    const auto open = db.locked([unended](Connection& c) {
        std::vector<OpenPlay> out;
        constexpr const char* kOpen =
            "SELECT s.id, s.path, COALESCE(p.position, 0), COALESCE(t.duration, 0) FROM play_sessions s "
            "LEFT JOIN open_play_positions p ON p.session_id = s.id LEFT JOIN track_stats t ON t.path = s.path "
            "WHERE s.ended_at IS NULL";
        if (!unended) {
            auto st = c.prepare(std::string(kOpen) + " ORDER BY s.id DESC");
            while (st.step()) out.push_back({st.i64(0), st.text(1), st.f64(2), st.f64(3)});
            return out;
        }
        auto st = c.prepare(std::string(kOpen) + " AND s.id = ?1");
        for (auto id : *unended) {
            st.reset();
            st.bind(1, id);
            if (st.step()) out.push_back({st.i64(0), st.text(1), st.f64(2), st.f64(3)});
        }
        std::sort(out.begin(), out.end(), [](const OpenPlay& a, const OpenPlay& b) { return a.id > b.id; });
        return out;
    });
    bool current_taken = false;
    for (const auto& play : open) {
        double played = play.noted;
        if (current && !current_taken && current->path == play.path) {
            played = current->seconds;
            current_taken = true;
        }
        played = clamp_played_duration(played, play.duration);
        // finish_play closes the newest open session of the path: this one, as they come
        // newest first.
        finish_play(db, play.path, played, play.duration, played < kSkipBelow * play.duration, false);
    }
    db.locked([](Connection& c) {
        // Each position looks up its own session: asking for the open sessions first would
        // read every session while the index of the open ones is not built yet.
        c.exec("DELETE FROM open_play_positions WHERE NOT EXISTS "
               "(SELECT 1 FROM play_sessions s WHERE s.id = session_id AND s.ended_at IS NULL)");
    });
    return open.size();
}

}  // namespace mavelin::stats
