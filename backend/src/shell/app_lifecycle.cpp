#include "shell/app_lifecycle.hpp"

#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "audio/controller.hpp"
#include "core/time.hpp"
#include "library/library_database.hpp"
#include "report/report_generation.hpp"
#include "settings/db_guard.hpp"
#include "settings/settings_database.hpp"
#include "shell/exit_flag.hpp"
#include "stats/analytics_events.hpp"
#include "stats/open_plays.hpp"
#include "stats/query_indexes.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::shell {

void record_app_event(App& app, const char* event_type) noexcept {
    try {
        if (auto db = app.state().get<stats::StatsDatabase>()) record_app_event(*db, event_type);
    } catch (...) {
    }
}

void record_app_event(stats::StatsDatabase& db, const char* event_type) noexcept {
    try {
        if (db.poisoned()) return;
        stats::record_app_focus_event(db, event_type);
    } catch (...) {
    }
}

namespace {

// The track the engine holds and where it stands in it; none while nothing is loaded.
std::optional<stats::PlayPosition> engine_position(App& app, bool only_playing) {
    auto controller = app.state().get<audio::AudioController>();
    if (!controller) return std::nullopt;
    const auto state = controller->get_player_state();
    if (!state.current_track || (only_playing && !state.is_playing)) return std::nullopt;
    return stats::PlayPosition{state.current_track->path, state.position};
}

// The most a track can have played in `since`, give or take the engine's steps of position.
double most_heard_in(std::chrono::steady_clock::duration since) {
    return std::chrono::duration<double>(since).count() + 1.0;
}

// What the noting thread saw at its last look: the quit may come before the next one.
struct PlayLook {
    std::mutex mutex;
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
    // Where the last stop was noted, until the track is seen sounding again.
    std::optional<stats::PlayPosition> stopped_at;
};

// The track sounds again further on than it could have played since it was last seen
// stopped: it was moved on while stopped, and the way there was never heard.
bool moved_on_while_stopped(const std::optional<stats::PlayPosition>& stop, const stats::PlayPosition& at,
                            std::chrono::steady_clock::duration since_look) {
    return stop && stop->path == at.path && at.seconds > stop->seconds + most_heard_in(since_look);
}

// The page that opened the session goes with the program and cannot close it. The last
// note of a playing track lies at most about one interval back. A paused track adds
// nothing: its last note was taken as it stopped sounding, and where the engine stands
// now may be a seek made since, over time that never sounded. One played again further on
// since the last look, which has not yet been noted where it resumed, adds nothing either:
// it has sounded for less than one look's interval, within the engine's step of position.
void close_open_plays_at_exit(App& app) noexcept {
    try {
        auto db = app.state().get<stats::StatsDatabase>();
        if (!db || db->poisoned()) return;
        const auto at = engine_position(app, true);
        double most_heard = most_heard_in(2 * kPlayNoteEvery);
        if (auto look = app.state().get<PlayLook>(); look && at) {
            std::lock_guard lock(look->mutex);
            if (moved_on_while_stopped(look->stopped_at, *at, std::chrono::steady_clock::now() - look->at))
                most_heard = 0.0;
        }
        stats::close_open_plays(*db, at, now_utc(), most_heard);
    } catch (...) {
    }
}

void note_heard_position(App& app, const stats::PlayPosition& at, double most_heard) noexcept {
    try {
        auto db = app.state().get<stats::StatsDatabase>();
        if (!db || db->poisoned()) return;
        stats::note_open_play_position(*db, at.path, at.seconds, most_heard);
    } catch (...) {
    }
}

}  // namespace

void note_play_positions(App& app, const std::shared_ptr<ExitFlag>& exit_flag) noexcept {
    std::shared_ptr<PlayLook> look;
    try {
        look = std::make_shared<PlayLook>();
        if (!app.state().manage(look)) look = app.state().get<PlayLook>();
    } catch (...) {
        return;
    }
    auto noted = std::chrono::steady_clock::now();
    // Where the track stood at the last look while it sounded. Once it has stopped, that is
    // the end of what was heard: a seek while paused moves the engine over time no one heard.
    std::optional<std::pair<stats::PlayPosition, std::chrono::steady_clock::time_point>> sounding;
    while (!exit_flag->is_set()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto now = std::chrono::steady_clock::now();
        if (exit_flag->is_set()) break;
        std::optional<stats::PlayPosition> at;
        try {
            at = engine_position(app, true);
        } catch (...) {
        }
        std::optional<stats::PlayPosition> stop;
        std::chrono::steady_clock::duration since_look{};
        {
            std::lock_guard lock(look->mutex);
            if (at && !sounding) stop = look->stopped_at;
            since_look = now - look->at;
        }
        if (at && moved_on_while_stopped(stop, *at, since_look)) {
            // The resume is noted where the engine stands, adding nothing, so that the next
            // note and the quit count only what sounded since; what it may have played since
            // the last look is within the engine's step of position. Until that note is in,
            // the quit sees the stop and counts the same.
            note_heard_position(app, *at, 0.0);
            {
                std::lock_guard lock(look->mutex);
                look->stopped_at.reset();
                look->at = now;
            }
            sounding.emplace(*at, now);
            noted = now;
            continue;
        }
        {
            std::lock_guard lock(look->mutex);
            if (at) look->stopped_at.reset();
            else if (sounding) look->stopped_at = sounding->first;
            look->at = now;
        }
        if (at) {
            sounding.emplace(*at, now);
        } else if (sounding) {
            note_heard_position(app, sounding->first, most_heard_in(sounding->second - noted));
            sounding.reset();
            noted = now;
            continue;
        }
        if (now - noted < kPlayNoteEvery) continue;
        if (at) note_heard_position(app, *at, most_heard_in(now - noted));
        noted = now;
    }
}

void on_exit_requested(App& app) noexcept {
    if (auto flag = app.state().get<ExitFlag>()) flag->set();
    // A background build holds the file's write lock for a step at a time; it gives way
    // (rolled back, built again at the next start) so that the "stop" row gets in.
    if (auto build = app.state().get<stats::QueryStructureBuild>()) build->stop();
    close_open_plays_at_exit(app);
    record_app_event(app, "stop");
    checkpoint_stores(app);
}

void checkpoint_stores(App& app) noexcept {
    // A user's usual backup is a copy of the ".db" files: with the rows still in the logs,
    // such a copy would miss them.
    auto on = [](auto& db, sqlite::CheckpointMode mode) {
        try {
            db.locked([mode](sqlite::Connection& c) { return settings::checkpoint_store(c, mode); });
        } catch (...) {
        }
    };
    // A report being built reads one earlier state of the statistics on connections of its
    // own until it is done: emptying that log would wait out the whole busy timeout for it
    // in vain, and the quit with it, the data folder still taken for a start right after.
    // What no reader needs still goes into the file.
    const auto stats_mode =
        report::report_generation_running() ? sqlite::CheckpointMode::passive : sqlite::CheckpointMode::truncate;
    if (auto db = app.state().get<stats::StatsDatabase>()) on(*db, stats_mode);
    if (auto db = app.state().get<library::LibraryDatabase>()) on(*db, sqlite::CheckpointMode::truncate);
    if (auto db = app.state().get<settings::SettingsDatabase>()) (void)db->checkpoint();
}

}  // namespace mavelin::shell
