#pragma once
// Records of a CSV file as RFC 4180 reads them: fields split at commas (or another
// separator), a field that starts with a double quote runs to its closing quote and may
// hold commas, doubled quotes (one quote each) and line breaks; a record ends at a line
// end outside quotes: a line feed, a carriage return and line feed, or a carriage return
// alone. Lenient where files in the wild are: text after a closing quote belongs to the
// field, a quote inside an unquoted field is a quote. Positions are physical lines, from
// 1, ended the same way.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mavelin {

struct CsvField {
    std::string text;     // quotes removed, doubled quotes undone
    bool quoted = false;  // the field started with a double quote
};

struct CsvRow {
    std::size_t line = 0;  // the physical line the record starts on
    std::vector<CsvField> fields;
    std::string_view raw;  // the record's bytes, its line end excluded
    bool closed = true;    // false: a quoted field was still open at the end of the input
};

// Reads records one after another from bytes it does not own; fields end at `separator`
// (spreadsheets set up for a language whose decimal mark is the comma write semicolons).
// Never throws.
class CsvRecordReader {
public:
    explicit CsvRecordReader(std::string_view bytes, char separator = ',') noexcept
        : bytes_(bytes), separator_(separator) {}

    bool at_end() const noexcept { return pos_ >= bytes_.size(); }
    // The physical line the reader stands on.
    std::size_t line() const noexcept { return line_; }
    // The rest of the physical line the reader stands on, its line end excluded.
    std::string_view current_line() const noexcept;
    // Moves to the start of the next physical line.
    void skip_line() noexcept;
    // Moves `n` bytes on within the current line (never past its end).
    void advance(std::size_t n) noexcept;
    // Reads the record starting here. A record whose quote never closes is answered with
    // `closed` false and the fields read so far; the reader then goes on with the line
    // after the record's first, so the rest of the file is not lost to one stray quote.
    CsvRow read_record();

private:
    std::string_view bytes_;
    char separator_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
};

}  // namespace mavelin
