#pragma once
// Reading every row of a prepared statement into records, all or nothing: the first row
// that does not fit its record (sqlite::RowError) or a failing step ends the read with
// that error, so no caller ever hands out a silently shortened list.
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/sqlite/sqlite.hpp"

namespace mavelin::stats {

template <class T, class Read>
std::vector<T> read_all_rows(sqlite::Statement& st, Read&& read) {
    std::vector<T> out;
    while (st.step()) out.push_back(read(st));
    return out;
}

}  // namespace mavelin::stats

#include "core/log.hpp"

namespace mavelin::stats {

// For the grouped statistics that skip a row they cannot read (a text in a number column):
// calls f for every row, skipping those that throw sqlite::RowError, until f returns false
// (when it returns a bool). A failing step is not a short answer: it is logged with `what`
// and rethrown.
template <class F>
void for_each_readable_row(sqlite::Statement& st, const char* what, F&& f) {
    for (;;) {
        bool has = false;
        try {
            has = st.step();
        } catch (const sqlite::Error& e) {
            log::error("[stats] {} stopped while reading: {}", what, e.what());
            throw;
        }
        if (!has) return;
        try {
            if constexpr (std::is_same_v<decltype(f(st)), bool>) {
                if (!f(st)) return;
            } else {
                f(st);
            }
        } catch (const sqlite::RowError&) {
        }
    }
}

}  // namespace mavelin::stats
