#pragma once
// Plays written straight into play_sessions at chosen UTC times, for the query tests.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "stats/stats_fixture.hpp"

namespace mavelin::stats::test {

inline Timestamp utc(const char* text) { return *parse_rfc3339(text); }

// One ended play of `path` (its track row must exist) started at `started` (stored text).
inline void add_play(StatsDatabase& db, const std::string& path, const std::string& started, double played = 100.0) {
    using namespace std::chrono;
    auto t = *parse_rfc3339(started);
    auto secs = floor<seconds>(t);
    auto day = floor<days>(secs);
    int hour = static_cast<int>((secs - day).count() / 3600);
    int weekday = static_cast<int>(std::chrono::weekday{day}.iso_encoding()) - 1;
    exec(db, "INSERT INTO play_sessions (path, started_at, played_duration, play_hour, play_weekday) VALUES (" +
                 sqlite::quote_literal(path) + ", " + sqlite::quote_literal(started) + ", " + std::to_string(played) +
                 ", " + std::to_string(hour) + ", " + std::to_string(weekday) + ")");
}

// The virtual machine's steps a call takes on the store's connection: a count of the work
// done that no load of the machine changes.
inline std::int64_t steps_of(StatsDatabase& db, const std::function<void()>& call) {
    std::int64_t ticks = 0;
    db.locked([&](Connection& c) {
        sqlite3_progress_handler(
            c.raw(), 100,
            [](void* n) {
                ++*static_cast<std::int64_t*>(n);
                return 0;
            },
            &ticks);
    });
    call();
    db.locked([](Connection& c) { sqlite3_progress_handler(c.raw(), 0, nullptr, nullptr); });
    return ticks;
}

}  // namespace mavelin::stats::test
