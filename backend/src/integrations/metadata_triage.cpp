/*
 * Sorts track rows by what their file names and blank tags show, as a filtered list or as counts.
 * Both go through the same row tests, so an uncut list has as many rows as its counter for the
 * same input. A mode is first matched to a file-name view; a mode that matches none goes to the
 * database query unchanged.
 */
#include "integrations/metadata_triage.hpp"

#include <limits>

#include "core/text.hpp"
#include "integrations/filename_analysis.hpp"

namespace mavelin::integrations {

namespace {

constexpr std::uint32_t kAllRows = std::numeric_limits<std::uint32_t>::max();

// A tag of nothing but whitespace counts as missing, like an absent one.
bool blank(const std::optional<std::string>& v) { return !v || trim_unicode(*v).empty(); }

bool has_junk(const DbBrowserRow& r) { return !find_title_junk(file_stem(r.path)).empty(); }
bool is_copy(const DbBrowserRow& r) { return copy_original_name(r.path).has_value(); }
// The analysis is the expensive test: it runs only for rows without an artist.
bool parseable(const DbBrowserRow& r) {
    return blank(r.artist) && analyze_filename(r.path).artist.has_value();
}

bool passes(const DbBrowserRow& r, FileNameView view) {
    switch (view) {
        case FileNameView::Parseable: return parseable(r);
        case FileNameView::Copies: return is_copy(r);
        case FileNameView::Junk: return has_junk(r);
    }
    return false;
}

}  // namespace

std::optional<FileNameView> file_name_view(std::string_view mode) noexcept {
    if (mode == "parseable") return FileNameView::Parseable;
    if (mode == "copies") return FileNameView::Copies;
    if (mode == "junk") return FileNameView::Junk;
    return std::nullopt;
}

std::vector<DbBrowserRow> filter_by_file_name(std::span<const DbBrowserRow> rows, FileNameView view,
                                              std::uint32_t limit) {
    std::vector<DbBrowserRow> out;
    for (const auto& r : rows) {
        // Checked before the row is tested: with limit 2 and matches in rows 1 and 4, row 5 ends
        // the loop unanalysed.
        if (out.size() >= limit) break;
        if (passes(r, view)) out.push_back(r);
    }
    return out;
}

TriageCounts count_triage(std::span<const DbBrowserRow> rows) {
    TriageCounts c;
    for (const auto& r : rows) {
        // Each test adds 0 or 1 independently, so one row may raise several counters; parseable
        // never exceeds no_artist.
        c.no_artist += blank(r.artist);
        c.no_title += blank(r.title);
        c.junk += has_junk(r);
        c.copies += is_copy(r);
        c.parseable += parseable(r);
    }
    return c;
}

std::vector<DbBrowserRow> browser_view_rows(StatsDatabase& db, std::uint32_t limit, std::string_view mode) {
    const auto view = file_name_view(mode);
    if (!view) return stats::db_browser_rows(db, limit, mode);
    if (limit == 0) return {};
    // The limit cuts matches, not rows read; passed to the query, it would lose matches further
    // down.
    return filter_by_file_name(stats::db_browser_rows(db, kAllRows, "all"), *view, limit);
}

TriageCounts triage_counts(StatsDatabase& db) { return count_triage(stats::db_browser_rows(db, kAllRows, "all")); }

}  // namespace mavelin::integrations
