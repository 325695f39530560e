#pragma once
// The read rows of a scan as the one INSERT … SELECT of the scan's write takes them:
// "SELECT … FROM scan_rows(?1)", straight from the rows in memory.
#include <optional>
#include <string>
#include <vector>

#include "lib/sqlite/row_source.hpp"
#include "library/library_database.hpp"

namespace mavelin::library {

inline constexpr const char* kScanRowsFunction = "scan_rows";

// Defines scan_rows on the library's connection.
void define_scan_rows(sqlite::Connection& c);

// Columns: path, title, artist, album, album_artist, genre, year, track_number,
// disc_number, duration, bitrate, sample_rate, channels, file_size, scan_size,
// scan_mtime_ns (these two null without marks), date_added (the row's earlier one, from
// `earlier`, which has one entry per row).
class ScanRows final : public sqlite::RowSource {
public:
    ScanRows(const std::vector<const ScannedFile*>& rows, bool with_marks,
             const std::vector<std::optional<std::string>>& earlier)
        : rows_(rows), with_marks_(with_marks), earlier_(earlier) {}
    std::size_t size() const noexcept override { return rows_.size(); }
    void column(std::size_t row, int col, sqlite::ColumnResult& out) const noexcept override;

private:
    const std::vector<const ScannedFile*>& rows_;
    bool with_marks_;
    const std::vector<std::optional<std::string>>& earlier_;
};

}  // namespace mavelin::library
