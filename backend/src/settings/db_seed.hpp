#pragma once
// Seeding a new database folder from the newest earlier installation's data folder: its
// three databases are staged as consistent copies, moved into place only when all were
// copied, and its offline scrobble queues follow. The earlier folder is only read.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mavelin::settings {

// Data-folder names of earlier versions, newest first: 9.0, 8, 7, 6, 5, 3, 2, then the
// base identifier without a version. The first is also the previous identifier whose web
// view profile is carried over.
inline constexpr std::array<std::string_view, 8> kEarlierAppIds{
    "org.mavelin.player.v9", "org.mavelin.player.v8", "org.mavelin.player.v7", "org.mavelin.player.v6",
    "org.mavelin.player.v5", "org.mavelin.player.v3", "org.mavelin.player.v2", "org.mavelin.player",
};
inline constexpr std::string_view kPreviousAppId = kEarlierAppIds[0];

struct SeedSeeded {
    std::string app_id;
};
struct SeedNotNeeded {};
struct SeedFailed {
    std::string app_id;
    std::string message;
};
using SeedOutcome = std::variant<SeedSeeded, SeedNotNeeded, SeedFailed>;

// Seeds `folder` when it has no stats.db and an earlier folder under one of
// `earlier_roots` has one. On failure nothing seeded is left in `folder`, and any of the
// folder's own files that a seeded copy was about to replace is back in place.
// Never throws.
SeedOutcome seed_from_previous_install(const std::filesystem::path& folder,
                                       const std::vector<std::filesystem::path>& earlier_roots);

}  // namespace mavelin::settings
