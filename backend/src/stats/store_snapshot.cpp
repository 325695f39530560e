#include "stats/store_snapshot.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace mavelin::stats {

namespace {

sqlite::Connection open_reader_connection(const std::string& file) {
    auto c = sqlite::Connection::open(file, {.read_only = true, .create = false, .pragmas = false});
    // No map: several readers pass over the same large indexes, and each one's map
    // would count those pages again in the program's resident size (a report at
    // 1M sessions rose by 2 GB). A pass reads each page once, so a small cache is
    // enough. The schema is read here, not under the shared lock.
    c.exec("PRAGMA mmap_size = 0; PRAGMA cache_size = -256; PRAGMA temp_store = MEMORY");
    c.query_int("SELECT COUNT(*) FROM sqlite_master");
    return c;
}

}  // namespace

StatsDatabase open_private_reader(const std::filesystem::path& file) {
    return StatsDatabase(std::make_shared<sqlite::Database>(open_reader_connection(file.string())));
}

std::vector<StatsDatabase> open_snapshot_readers(const StatsDatabase& shared, std::size_t n) noexcept {
    try {
        const auto file = shared.locked([](Connection& c) -> std::optional<std::string> {
            auto st = c.prepare("SELECT file FROM pragma_database_list WHERE name = 'main'");
            if (!st.step() || st.type(0) != sqlite::ColumnType::Text) return std::nullopt;
            return st.text(0);
        });
        if (!file || file->empty()) return {};

        std::vector<sqlite::Connection> conns;
        conns.reserve(n);
        for (std::size_t i = 0; i < n; ++i) conns.push_back(open_reader_connection(*file));
        // A read transaction's state is fixed by its first read: all of them here, with no
        // write of ours in between.
        shared.locked([&](Connection&) {
            for (auto& c : conns) {
                c.exec("BEGIN");
                c.query_int("SELECT 1 FROM sqlite_master LIMIT 1");
            }
        });

        std::vector<StatsDatabase> readers;
        readers.reserve(n);
        for (auto& c : conns) readers.emplace_back(std::make_shared<sqlite::Database>(std::move(c)));
        return readers;
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace mavelin::stats
