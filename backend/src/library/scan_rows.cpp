/*
 * Lets SQL read the scanned files straight from memory: the column names are registered under the
 * function's name, and a cell is then answered by position from the row's ScannedFile.
 */
#include "library/scan_rows.hpp"

namespace mavelin::library {

void define_scan_rows(sqlite::Connection& c) {
    // A name's position here is the number `column` switches on: scan_mtime_ns, sixteenth in the
    // list, is case 15. Moving or inserting a name means renumbering the cases.
    sqlite::define_row_source(c, kScanRowsFunction,
                              {"path", "title", "artist", "album", "album_artist", "genre", "year", "track_number",
                               "disc_number", "duration", "bitrate", "sample_rate", "channels", "file_size",
                               "scan_size", "scan_mtime_ns", "date_added"});
}

void ScanRows::column(std::size_t row, int col, sqlite::ColumnResult& out) const noexcept {
    // Nothing is checked here, so `row` must be below size() and its pointer non-null.
    const ScannedFile& f = *rows_[row];
    const LibraryTrack& t = f.row;
    // A file flagged `unmarked` gets null in both mark columns even when `with_marks_` is set; its
    // file_size is still given.
    auto mark = [&](std::int64_t v) {
        return with_marks_ && !f.unmarked ? std::optional<std::int64_t>(v) : std::nullopt;
    };
    switch (col) {
        case 0: out.text(t.path); break;
        case 1: out.optional_text(t.title); break;
        case 2: out.optional_text(t.artist); break;
        case 3: out.optional_text(t.album); break;
        case 4: out.optional_text(t.album_artist); break;
        case 5: out.optional_text(t.genre); break;
        case 6: out.optional_integer(t.year); break;
        case 7: out.optional_integer(t.track_number); break;
        case 8: out.optional_integer(t.disc_number); break;
        case 9: out.optional_real(t.duration); break;
        case 10: out.optional_integer(t.bitrate); break;
        case 11: out.optional_integer(t.sample_rate); break;
        case 12: out.optional_integer(t.channels); break;
        case 13: out.integer(t.file_size); break;
        case 14: out.optional_integer(mark(f.mark.size)); break;
        case 15: out.optional_integer(mark(f.mark.changed_ns)); break;
        // Shares its index with `rows_`, so both vectors must keep the same order.
        case 16: out.optional_text(earlier_[row]); break;
        default: out.null();
    }
}

}  // namespace mavelin::library
