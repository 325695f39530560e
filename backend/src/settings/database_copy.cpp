// Consistent copies of SQLite databases that may be open elsewhere (the console program,
// an earlier installation that still runs). VACUUM INTO reads through SQLite's own locking,
// so content still in the write-ahead log is part of the copy.
#include <filesystem>

#include "lib/sqlite/sqlite.hpp"
#include "settings/db_dir.hpp"
#include "settings/db_files.hpp"

namespace mavelin::settings {

namespace fs = std::filesystem;

Result<void> vacuum_into_copy(const fs::path& source, const fs::path& destination) {
    CopyStep ignored{};
    return vacuum_into_copy(source, destination, ignored);
}

Result<void> vacuum_into_copy(const fs::path& source, const fs::path& destination, CopyStep& failed_step) {
    failed_step = CopyStep::open_source;
    try {
        auto conn = sqlite::Connection::open(source.string(), {.read_only = true, .create = false, .pragmas = false});
        failed_step = CopyStep::copy;
        auto st = conn.prepare("VACUUM INTO ?1");
        st.bind(1, destination.string());
        st.run();
        return {};
    } catch (const sqlite::Error& e) {
        return fail(e.what());
    }
}

Result<void> backup_database_file(const fs::path& source, const fs::path& target) {
    if (files::present(target)) return fail(files::text(target) + " already exists");
    auto tmp = files::with_suffix(target, ".tmp");
    files::remove_quietly(tmp);
    if (auto r = vacuum_into_copy(source, tmp); !r) {
        files::remove_quietly(tmp);
        return r;
    }
    if (auto err = files::rename_replacing(tmp, target)) {
        files::remove_quietly(tmp);
        return fail(*err);
    }
    return {};
}

}  // namespace mavelin::settings
