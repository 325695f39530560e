// A snapshot arrives with a backup of the data folder and is unpacked and opened as
// SQLite: whatever its bytes, the restore must fail cleanly or restore a checked database,
// never unpack beyond its cap and never leave its temporary file behind.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "settings/backup_snapshot.hpp"

namespace fs = std::filesystem;

namespace {
const fs::path& folder() {
    static const fs::path dir = [] {
        auto d = fs::temp_directory_path() / ("mavelin-fuzz-snapshot-" + std::to_string(::getpid()));
        fs::create_directories(d / "backup");
        return d;
    }();
    return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& dir = folder();
    {
        std::ofstream out(dir / "backup" / "stats-snapshot.db.gz", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::error_code ec;
    fs::remove(dir / "stats.db", ec);
    auto r = mavelin::settings::restore_snapshot_file(dir, "stats.db", "backup/stats-snapshot.db.gz", "track_stats",
                                                      1 << 20);
    if (fs::exists(dir / ".backup-restore.tmp")) std::abort();
    if (!r.ok() && fs::exists(dir / "stats.db")) std::abort();
    if (r.ok() && r.value() && fs::file_size(dir / "stats.db") > (1u << 20)) std::abort();
    return 0;
}
