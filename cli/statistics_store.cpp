#include "statistics_store.hpp"

#include "core/error.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "settings/db_dir.hpp"

namespace mavelin::cli {

namespace {

// A file that does not read as a database at all is the opening's to report, in the one
// line a failure has; the backup would add a line of its own about the same file.
bool reads_as_database(const std::filesystem::path& folder) noexcept {
    try {
        auto conn = sqlite::Connection::open(stats::stats_db_file(folder).string(),
                                             {.read_only = true, .create = false, .pragmas = false});
        (void)conn.query_int("SELECT COUNT(*) FROM sqlite_master");
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::shared_ptr<stats::StatsDatabase> open_statistics(const std::filesystem::path& folder, StatisticsUse use) {
    // No statistics yet, or an empty file in their place: nothing to read, back up or set up.
    if (stats::stats_db_holds_nothing(folder)) return stats::empty_stats_database();
    // Another program's database under the store's name, or a link to nothing, is not ours to
    // back up, set up or migrate: the command fails naming it, and the file stays as it is.
    if (auto why = stats::stats_db_refusal(folder)) throw mavelin::Error(*why);
    // Nothing is copied of a store that opens as it stands, or of none. A listing reads a
    // store whose schema is current as it stands, even one whose rows the full opening
    // would still rewrite: the copy is for the opening that does.
    const bool unchanged = use == StatisticsUse::reading && stats::read_as_it_stands(folder);
    const auto backup = !unchanged && reads_as_database(folder)
                            ? settings::pre_migration_backup(folder, settings::kProgramVersion)
                            : settings::PendingBackup{};
    // No maintenance thread, and no hashing at the opening: the hashes they fill in and the
    // duplicates merged are told to the sync feed only by the desktop program, which listens
    // to the store's changes; written here, paired devices would never hear of those rows'
    // ratings and tags, nor of plays recorded before their hash. The desktop program's own
    // start does that work.
    const stats::OpenStatsOptions options{.start_maintenance = false,
                                          .hash_at_opening = false,
                                          .before_changes = [&] { backup.ready_for_changes(); }};
    std::shared_ptr<stats::StatsDatabase> db;
    if (use == StatisticsUse::reading)
        db = stats::open_stats_database_for_reading(folder, options);
    else
        db = stats::create_stats_database(folder, options);
    backup.complete();
    return db;
}

}  // namespace mavelin::cli
