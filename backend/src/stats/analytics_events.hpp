#pragma once
// Raw observations appended to three log tables of stats.db: the main window's focus
// changes, the kind of audio output in use, and the recommended tracks shown. Values are
// checked before the statistics lock is taken; a poisoned lock reads "lock"; any other
// failure throws SQLite's own text. Times are the current UTC time.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/path_argument.hpp"
#include "core/json.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::stats {

// One shown recommendation, from {"rec_uuid", "track_path", "context", "source"} or the
// array of the four.
struct ImpressionRow {
    std::string rec_uuid;
    StoredPathArgument track_path;
    std::optional<std::string> context;
    std::optional<std::string> source;
};
MAVELIN_RECORD(ImpressionRow, rec_uuid, track_path, context, source)

// Throws mavelin::Error "invalid event_type: <type>" unless the type is exactly "focus",
// "blur", "start" or "stop".
void record_app_focus_event(StatsDatabase& db, const std::string& event_type);
// Throws "invalid device_type: <type>" unless it is "headphones", "bluetooth", "speaker"
// or "unknown".
void record_device_output_event(StatsDatabase& db, const std::optional<std::string>& device_name,
                                const std::string& device_type);
// All rows in one transaction with one shown_at; at the first failure nothing of the call
// stays. Answers the number of rows inserted.
std::uint32_t record_recommendation_impressions(StatsDatabase& db, const std::vector<ImpressionRow>& rows);

}  // namespace mavelin::stats
