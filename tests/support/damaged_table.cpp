#include "support/damaged_table.hpp"

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

#include "lib/sqlite/sqlite.hpp"

namespace mavelin::test {

void damage_table(const std::filesystem::path& db_file, std::string_view table) {
    std::int64_t page_size = 0, root = 0;
    {
        auto c = sqlite::Connection::open(db_file.string());
        c.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        page_size = c.query_int("PRAGMA page_size").value_or(0);
        root = c.query_int("SELECT rootpage FROM sqlite_master WHERE name = '" + std::string(table) + "'").value_or(0);
    }
    if (root <= 1 || page_size <= 0) throw std::runtime_error("no table " + std::string(table) + " to damage");
    std::fstream f(db_file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((root - 1) * page_size);
    const std::string garbage(static_cast<std::size_t>(page_size), '\xab');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    if (!f.good()) throw std::runtime_error("could not damage " + db_file.string());
}

}  // namespace mavelin::test
