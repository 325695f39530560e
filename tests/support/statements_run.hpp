#pragma once
// The statements a store's connection runs while a call is made, for tests of how a call
// reads the store: whether it walks a whole table, or runs one statement per row it lists.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "lib/sqlite/sqlite.hpp"

namespace mavelin::test {

struct RanStatement {
    std::string sql;                // as prepared, parameters unbound
    std::int64_t table_scan_steps;  // rows stepped over in full scans of a table
};

// Each run of a statement on `store`'s connection (a store with `locked`) while `call` runs,
// in the order they finished.
template <class Store>
std::vector<RanStatement> statements_run(Store& store, const std::function<void()>& call) {
    std::vector<RanStatement> ran;
    const auto trace = [](unsigned, void* into, void* stmt, void*) {
        auto* st = static_cast<sqlite3_stmt*>(stmt);
        const char* sql = sqlite3_sql(st);
        static_cast<std::vector<RanStatement>*>(into)->push_back(
            {sql ? sql : "", sqlite3_stmt_status(st, SQLITE_STMTSTATUS_FULLSCAN_STEP, 0)});
        return 0;
    };
    store.locked([&](sqlite::Connection& c) { sqlite3_trace_v2(c.raw(), SQLITE_TRACE_PROFILE, trace, &ran); });
    call();
    store.locked([](sqlite::Connection& c) { sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr); });
    return ran;
}

}  // namespace mavelin::test
