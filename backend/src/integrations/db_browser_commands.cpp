// The database panel: its rows by view and the triage counts beside the view buttons.
// Both only read and emit nothing.
#include <cstdint>
#include <string>
#include <vector>

#include "ipc/command_registry.hpp"
#include "integrations/metadata_triage.hpp"

namespace mavelin {

/// The statistics rows of one view, at most `limit`: "gaps", "hashed", "rated" and the
/// file-name views "parseable", "copies", "junk"; any other text lists every row, most
/// recently played first. Fails with "Failed to get db browser rows: " + the store's text.
[[mavelin::command]]
auto get_db_browser_rows(std::uint32_t limit, std::string viewMode, stats::StatsDatabase& statsDb)
    -> Result<std::vector<stats::DbBrowserRow>> {
    return worded("Failed to get db browser rows: ", [&] { return integrations::browser_view_rows(statsDb, limit, viewMode); });
}
MAVELIN_REGISTER_COMMAND(get_db_browser_rows, "limit", "viewMode", "statsDb");

/// How many rows lack an artist, lack a title, carry junk in the file name, are numbered
/// copies, or lack an artist that the file name gives. Fails with "Failed to get rows: " +
/// the store's text.
[[mavelin::command]]
auto get_metadata_triage_counts(stats::StatsDatabase& statsDb) -> Result<integrations::TriageCounts> {
    return worded("Failed to get rows: ", [&] { return integrations::triage_counts(statsDb); });
}
MAVELIN_REGISTER_COMMAND(get_metadata_triage_counts, "statsDb");

}  // namespace mavelin
