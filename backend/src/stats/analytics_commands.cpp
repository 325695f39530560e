// The analytics commands: focus changes of the main window, the audio output in use and the
// recommendations shown. Failures answer "invalid event_type: …" / "invalid device_type: …"
// with the value as sent, "lock" for a poisoned statistics lock, otherwise SQLite's text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "ipc/command_registry.hpp"
#include "stats/analytics_events.hpp"

namespace mavelin::stats::commands {

/// Logs a focus change of the main window ("focus", "blur", "start" or "stop").
[[mavelin::command]]
auto record_app_focus_event(std::string eventType, StatsDatabase& statsDb) -> Result<void> {
    stats::record_app_focus_event(statsDb, eventType);
    return {};
}
MAVELIN_REGISTER_COMMAND(record_app_focus_event, "eventType", "statsDb");

/// Logs the output device in use with its kind ("headphones", "bluetooth", "speaker" or
/// "unknown").
[[mavelin::command]]
auto record_device_output_event(std::optional<std::string> deviceName, std::string deviceType,
                                StatsDatabase& statsDb) -> Result<void> {
    stats::record_device_output_event(statsDb, deviceName, deviceType);
    return {};
}
MAVELIN_REGISTER_COMMAND(record_device_output_event, "deviceName", "deviceType", "statsDb");

/// Logs the recommended tracks shown, all with one time, all or none. Answers the number
/// of rows stored.
[[mavelin::command]]
auto record_recommendation_impressions(std::vector<ImpressionRow> impressions, StatsDatabase& statsDb)
    -> Result<std::uint32_t> {
    return stats::record_recommendation_impressions(statsDb, impressions);
}
MAVELIN_REGISTER_COMMAND(record_recommendation_impressions, "impressions", "statsDb");

}  // namespace mavelin::stats::commands
