#pragma once
// A stand-in for the background build of the query structures: a second connection to the
// store's file that holds the file's write lock one step after another and, between two
// steps, lets in only the writes announced to the store (sqlite::Database::yield_to_writers).
// A write that is not announced polls for the lock step after step, holding the statistics
// lock meanwhile, and is refused at the busy time-out.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "stats/stats_database.hpp"

namespace mavelin::stats::test {

class StandInBuild {
public:
    // Returns once the first step holds the write lock.
    StandInBuild(StatsDatabase& db, const std::filesystem::path& dir)
        : conn_(sqlite::Connection::open(stats_db_file(dir).string())) {
        // The write lock is free between two steps only for the instant from one's commit to
        // the next one's begin: a checkpoint run at the commit would hold the gap open long
        // enough for a write that polls to slip in by luck, and then a test of one that is not
        // announced would pass.
        conn_.exec("PRAGMA wal_autocheckpoint = 0");
        conn_.exec("CREATE TABLE IF NOT EXISTS build_scratch (v INTEGER)");
        std::promise<void> first_step;
        auto started = first_step.get_future();
        thread_ = std::thread([this, &db, first = std::move(first_step)]() mutable {
            for (bool at_first = true; !done_; at_first = false) {
                conn_.exec("BEGIN IMMEDIATE");
                if (at_first) first.set_value();
                conn_.exec(
                    "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i < 100000) "
                    "INSERT INTO build_scratch SELECT i FROM seq; DELETE FROM build_scratch");
                conn_.exec("COMMIT");
                ++steps_;
                db.holder()->yield_to_writers(std::chrono::seconds(30));
            }
        });
        started.wait();
    }
    StandInBuild(const StandInBuild&) = delete;
    StandInBuild& operator=(const StandInBuild&) = delete;
    ~StandInBuild() { stop(); }

    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // Runs `f` beside the build and expects it over within the step under way and the one or
    // two begun while it was on its way in (unannounced, a write sits out a hundred steps and
    // more, and then often fails).
    template <class F>
    void expect_within_a_few_steps(const std::string& what, F&& f) {
        const int before = steps_;
        std::forward<F>(f)();
        EXPECT_LE(steps_ - before, 3) << what;
    }

private:
    sqlite::Connection conn_;
    std::atomic<bool> done_{false};
    std::atomic<int> steps_{0};
    std::thread thread_;
};

}  // namespace mavelin::stats::test
