// The CSV record reader over arbitrary bytes: it always moves on and never reads past the
// input, records start on increasing lines, and a closed record written back in the
// quoted form reads back to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/csv_records.hpp"

namespace {

std::string quoted_again(const mavelin::CsvRow& row) {
    std::string out;
    for (std::size_t i = 0; i < row.fields.size(); ++i) {
        if (i) out += ',';
        out += '"';
        for (char c : row.fields[i].text) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    return out + "\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::size_t lines = 1;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        lines += bytes[i] == '\n' || (bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n'));
    mavelin::CsvRecordReader reader(bytes);
    std::size_t last = 0;
    while (!reader.at_end()) {
        const auto row = reader.read_record();
        if (row.line <= last || row.line > lines || row.fields.empty()) std::abort();
        if (row.raw.data() < bytes.data() || row.raw.data() + row.raw.size() > bytes.data() + bytes.size()) std::abort();
        last = row.line;
        if (!row.closed) continue;
        const std::string again = quoted_again(row);
        mavelin::CsvRecordReader back(again);
        const auto reread = back.read_record();
        if (!reread.closed || !back.at_end() || reread.fields.size() != row.fields.size()) std::abort();
        for (std::size_t i = 0; i < row.fields.size(); ++i)
            if (reread.fields[i].text != row.fields[i].text) std::abort();
    }
    return 0;
}
