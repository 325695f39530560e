#include "ipc/command_registry.hpp"
#include "settings/db_dir.hpp"

namespace mavelin::settings {

/// Where the statistics database came from at this start (own folder, environment,
/// redirect file, restored snapshot or an earlier installation), as recorded at set-up.
[[mavelin::command]]
auto get_db_origin(DbOrigin& origin) -> DbOrigin { return origin; }
MAVELIN_REGISTER_COMMAND(get_db_origin, "origin");

}  // namespace mavelin::settings
