// Start times come from other devices' feeds and imported stores: a text that UtcDay takes
// for the stored form must have the UTC day SQLite's DATE() gives it, in its first ten
// characters.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "stats/utc_day.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto conn = mavelin::sqlite::Connection::open(":memory:");
    static auto date = conn.prepare("SELECT DATE(?1)");
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!mavelin::stats::UtcDay::stored_form(text)) return 0;
    date.reset();
    date.bind(1, text);
    if (!date.step() || date.type(0) != mavelin::sqlite::ColumnType::Text || date.text(0) != text.substr(0, 10))
        std::abort();
    return 0;
}
