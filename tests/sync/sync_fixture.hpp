/*
 * Tests reach the database through one locked call, which the helpers for statements, single
 * values and tracks share. Assigning to the wall value moves the time that the context's clock
 * reads.
 */
#pragma once
// A statistics store in a temporary folder with a sync context of its own, whose wall
// clock the test sets.
#include <memory>
#include <string>

#include "stats/stats_database.hpp"
#include "support/temp_dir.hpp"
#include "sync/sync_context.hpp"

namespace mavelin::sync::test {

struct Store {
    explicit Store(std::string device) : device_id(std::move(device)) {
        db = stats::create_stats_database(dir.path(), stats::OpenStatsOptions{.start_maintenance = false});
        db->locked([&](sqlite::Connection& c) {
            // The clock keeps a pointer to this object, so a Store must stay where it was built
            // for as long as its context is used.
            ctx = sync_context_new(c, device_id, [this] { return *wall; });
        });
    }
    template <class F>
    decltype(auto) with(F&& f) {
        return db->locked([&](sqlite::Connection& c) { return f(c); });
    }
    void exec(const std::string& sql) {
        with([&](sqlite::Connection& c) { c.exec(sql); });
    }
    std::int64_t count(const std::string& sql) {
        // A query without a value gives -1, which a test can tell from a real 0.
        return with([&](sqlite::Connection& c) { return c.query_int(sql).value_or(-1); });
    }
    std::optional<std::string> text(const std::string& sql) {
        return with([&](sqlite::Connection& c) { return c.query_text(sql); });
    }
    void add_track(const std::string& path, const std::string& hash, int plays = 0) {
        exec("INSERT INTO track_stats (path, audio_hash, play_count) VALUES (" + sqlite::quote_literal(path) + ", " +
             sqlite::quote_literal(hash) + ", " + std::to_string(plays) + ")");
    }

    // Declared first and so destroyed last: the folder outlives this object's hold on the database
    // inside it.
    mavelin::test::TempDir dir;
    std::string device_id;
    std::shared_ptr<std::uint64_t> wall = std::make_shared<std::uint64_t>(1'700'000'000'000ULL);
    std::shared_ptr<stats::StatsDatabase> db;
    std::shared_ptr<SyncContext> ctx;
};

}  // namespace mavelin::sync::test
