#pragma once
// The statistics store as the console's commands open it. An older store is migrated by its
// opening; the copy of it as it was, which the desktop program's start takes before it
// migrates, is taken here first, or a console command run after an upgrade (a report from a
// timer, a listing) would leave the desktop program's start a current store and nothing to
// copy.
#include <filesystem>
#include <memory>

#include "stats/stats_database.hpp"

namespace mavelin::cli {

enum class StatisticsUse {
    // Listings: a current store through a read-only connection, a missing or empty one read
    // as empty.
    reading,
    // The report: the full opening of a present store, without the background maintenance,
    // a missing or empty one read as empty.
    full,
};

// Throws what the store's opening throws ("Failed to create stats database: ...").
// Another program's database under the store's name is left as it is: throws mavelin::Error
// naming it.
std::shared_ptr<stats::StatsDatabase> open_statistics(const std::filesystem::path& folder, StatisticsUse use);

}  // namespace mavelin::cli
