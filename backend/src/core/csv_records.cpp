#include "core/csv_records.hpp"

namespace mavelin {

namespace {

// The length of the line end at `i` ("\n", "\r\n" or a "\r" alone), 0 when none starts
// there. Spreadsheets on older Macs end their lines with the carriage return alone: read at
// line feeds only, such a file is one line, and behind its header not one record is read.
std::size_t line_end_at(std::string_view b, std::size_t i) noexcept {
    if (i >= b.size()) return 0;
    if (b[i] == '\n') return 1;
    if (b[i] != '\r') return 0;
    return i + 1 < b.size() && b[i + 1] == '\n' ? 2 : 1;
}

}  // namespace

std::string_view CsvRecordReader::current_line() const noexcept {
    if (at_end()) return {};
    std::string_view rest = bytes_.substr(pos_);
    return rest.substr(0, rest.find_first_of("\r\n"));
}

void CsvRecordReader::skip_line() noexcept {
    if (at_end()) return;
    auto eol = bytes_.find_first_of("\r\n", pos_);
    pos_ = eol == std::string_view::npos ? bytes_.size() : eol + line_end_at(bytes_, eol);
    ++line_;
}

void CsvRecordReader::advance(std::size_t n) noexcept {
    std::size_t room = current_line().size();
    pos_ += n < room ? n : room;
}

CsvRow CsvRecordReader::read_record() {
    CsvRow rec;
    rec.line = line_;
    const std::size_t start = pos_;
    const std::size_t start_line = line_;
    std::size_t i = pos_;
    std::size_t feeds = 0;
    while (true) {
        CsvField field;
        if (i < bytes_.size() && bytes_[i] == '"') {
            field.quoted = true;
            ++i;
            bool open = true;
            while (i < bytes_.size()) {
                char c = bytes_[i];
                if (c == '"') {
                    if (i + 1 < bytes_.size() && bytes_[i + 1] == '"') {
                        field.text += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    open = false;
                    break;
                }
                // A line break kept in the field, counted once however it is written.
                if (line_end_at(bytes_, i) == 1) ++feeds;
                field.text += c;
                ++i;
            }
            if (open) {
                rec.fields.push_back(std::move(field));
                rec.raw = bytes_.substr(start);
                rec.closed = false;
                pos_ = start;
                line_ = start_line;
                skip_line();
                return rec;
            }
        }
        // Unquoted text, or what follows a closing quote, up to a separator or the line end.
        while (i < bytes_.size() && bytes_[i] != separator_ && !line_end_at(bytes_, i)) field.text += bytes_[i++];
        rec.fields.push_back(std::move(field));
        if (i < bytes_.size() && bytes_[i] == separator_) {
            ++i;
            continue;
        }
        break;
    }
    rec.raw = bytes_.substr(start, i - start);
    if (std::size_t end = line_end_at(bytes_, i)) {
        i += end;
        ++feeds;
    }
    pos_ = i;
    line_ = start_line + feeds;
    return rec;
}

}  // namespace mavelin
