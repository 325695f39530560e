// The ratings CSV reader over arbitrary bytes: every record names a line within the file,
// and the reader never reads past the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "stats/ratings_csv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::size_t lines = 1;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        lines += bytes[i] == '\n' || (bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n'));
    std::size_t last = 0;
    for (const auto& item : mavelin::stats::read_ratings_csv(bytes)) {
        std::size_t line = std::visit([](const auto& x) { return x.line; }, item);
        if (line == 0 || line > lines || line <= last) std::abort();
        last = line;
        if (const auto* r = std::get_if<mavelin::stats::CsvRecord>(&item)) (void)mavelin::stats::parse_csv_rating(r->rating);
    }
    return 0;
}
