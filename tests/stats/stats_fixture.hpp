#pragma once
// Shared helpers of the statistics store's tests: an opened store in a temporary folder
// (without the maintenance thread) and short SQL helpers.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "settings/db_dir.hpp"
#include "stats/stats_database.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace mavelin::stats::test {

inline std::shared_ptr<StatsDatabase> open_store(const mavelin::test::TempDir& dir) {
    return create_stats_database(dir.path(), OpenStatsOptions{.start_maintenance = false});
}

// A program with an opened store and its data folder, for commands that take both.
struct StoreApp {
    mavelin::test::TempDir dir;
    mavelin::test::TestApp app;
    std::shared_ptr<StatsDatabase> db = open_store(dir);
    StoreApp() {
        app.state().manage(db);
        app.state().manage(std::make_shared<settings::SharedDbDir>(settings::SharedDbDir{dir / "program-data"}));
    }
};

// Leaves the store's lock poisoned, as a crash inside it would: every later call fails.
inline void poison_lock(StatsDatabase& db) {
    try {
        db.locked([](Connection&) -> int { throw std::runtime_error("crash inside the lock"); });
    } catch (const std::runtime_error&) {
    }
}

inline void exec(StatsDatabase& db, const std::string& sql) {
    db.locked([&](Connection& c) { c.exec(sql); });
}

inline std::int64_t count(StatsDatabase& db, const std::string& sql) {
    return db.locked([&](Connection& c) { return c.query_int(sql).value_or(-1); });
}

inline std::optional<std::string> text(StatsDatabase& db, const std::string& sql) {
    return db.locked([&](Connection& c) { return c.query_text(sql); });
}

// A track_stats row with the given counters (other columns default).
inline void add_track(StatsDatabase& db, const std::string& path, int plays = 0, int rating = 0,
                      const std::string& extra_cols = "", const std::string& extra_vals = "") {
    exec(db, "INSERT INTO track_stats (path, play_count, rating" + extra_cols + ") VALUES (" +
                 sqlite::quote_literal(path) + ", " + std::to_string(plays) + ", " + std::to_string(rating) +
                 extra_vals + ")");
}

}  // namespace mavelin::stats::test
