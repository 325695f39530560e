#pragma once
// The database browser's file-name views ("parseable", "copies", "junk") and the five
// triage counts beside its view buttons. Both read every row with one query (the store's
// lock is held only for that) and test the rows afterwards in the caller's thread; nothing
// is cached. A query failure leaves as the store's exception.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "stats/db_browser.hpp"

namespace mavelin::integrations {

using stats::DbBrowserRow;
using stats::StatsDatabase;

struct TriageCounts {
    std::uint32_t no_artist = 0;
    std::uint32_t no_title = 0;
    std::uint32_t junk = 0;
    std::uint32_t copies = 0;
    std::uint32_t parseable = 0;
};
MAVELIN_RECORD(TriageCounts, no_artist, no_title, junk, copies, parseable)

// The view a mode names when it is one of the three file-name views (exact text).
enum class FileNameView { Parseable, Copies, Junk };
std::optional<FileNameView> file_name_view(std::string_view mode) noexcept;

// The rows of view "all" (in its order) that pass the view's test, at most `limit`.
std::vector<DbBrowserRow> filter_by_file_name(std::span<const DbBrowserRow> rows, FileNameView view,
                                              std::uint32_t limit);
TriageCounts count_triage(std::span<const DbBrowserRow> rows);

// The browser's answer for any mode: the three file-name views filtered here, the others
// straight from db_browser_rows.
std::vector<DbBrowserRow> browser_view_rows(StatsDatabase& db, std::uint32_t limit, std::string_view mode);
TriageCounts triage_counts(StatsDatabase& db);

}  // namespace mavelin::integrations
