#include "core/csv_records.hpp"

namespace mavelin {

namespace {

// The length of the line end at `i` ("\n" or "\r\n"), 0 when none starts there.
std::size_t line_end_at(std::string_view b, std::size_t i) noexcept {
    if (i < b.size() && b[i] == '\n') return 1;
    if (i + 1 < b.size() && b[i] == '\r' && b[i + 1] == '\n') return 2;
    return 0;
}

}  // namespace

std::string_view CsvRecordReader::current_line() const noexcept {
    if (at_end()) return {};
    std::string_view rest = bytes_.substr(pos_);
    std::string_view l = rest.substr(0, rest.find('\n'));
    if (!l.empty() && l.back() == '\r' && l.size() < rest.size()) l.remove_suffix(1);
    return l;
}

void CsvRecordReader::skip_line() noexcept {
    if (at_end()) return;
    auto eol = bytes_.find('\n', pos_);
    pos_ = eol == std::string_view::npos ? bytes_.size() : eol + 1;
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
                if (c == '\n') ++feeds;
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
        // Unquoted text, or what follows a closing quote, up to a comma or the line end.
        while (i < bytes_.size() && bytes_[i] != ',' && !line_end_at(bytes_, i)) field.text += bytes_[i++];
        rec.fields.push_back(std::move(field));
        if (i < bytes_.size() && bytes_[i] == ',') {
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
