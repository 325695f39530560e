#pragma once
// The seeding with its rename step replaceable, so tests can make a move into place fail.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "settings/db_seed.hpp"

namespace mavelin::settings::detail {

using RenameFn = std::function<std::optional<std::string>(const std::filesystem::path&, const std::filesystem::path&)>;

SeedOutcome seed_with_rename(const std::filesystem::path& folder,
                             const std::vector<std::filesystem::path>& earlier_roots, const RenameFn& rename);

}  // namespace mavelin::settings::detail
