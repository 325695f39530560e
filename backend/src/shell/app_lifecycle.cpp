#include "shell/app_lifecycle.hpp"

#include "core/time.hpp"
#include "library/library_database.hpp"
#include "settings/db_guard.hpp"
#include "settings/settings_database.hpp"
#include "shell/exit_flag.hpp"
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
        db.locked([&](sqlite::Connection& c) {
            try {
                c.prepare("INSERT INTO app_focus_events (event_type, at) VALUES (?1, ?2)")
                    .bind(1, event_type)
                    .bind(2, now_rfc3339())
                    .run();
            } catch (const sqlite::Error&) {
            }
        });
    } catch (...) {
    }
}

void on_exit_requested(App& app) noexcept {
    if (auto flag = app.state().get<ExitFlag>()) flag->set();
    // A background build holds the file's write lock for a step at a time; it gives way
    // (rolled back, built again at the next start) so that the "stop" row gets in.
    if (auto build = app.state().get<stats::QueryStructureBuild>()) build->stop();
    record_app_event(app, "stop");
    checkpoint_stores(app);
}

void checkpoint_stores(App& app) noexcept {
    // A user's usual backup is a copy of the ".db" files: with the rows still in the logs,
    // such a copy would miss them.
    auto on = [](auto& db) {
        try {
            db.locked([](sqlite::Connection& c) { return settings::checkpoint_store(c); });
        } catch (...) {
        }
    };
    if (auto db = app.state().get<stats::StatsDatabase>()) on(*db);
    if (auto db = app.state().get<library::LibraryDatabase>()) on(*db);
    if (auto db = app.state().get<settings::SettingsDatabase>()) (void)db->checkpoint();
}

}  // namespace mavelin::shell
