#pragma once
// The Remote API's exchange of changed statistics with a companion client: two paged
// reads ordered by a change key the client keeps as its cursor, and one push of the
// client's ratings, feedback and tags. They work on stats.db's tables directly (no sync
// hooks); pushed feedback enters the paired-device feed through the sync trigger.
//
// Locks: each read holds the statistics lock for its statements, a push for all of its
// statements inside one transaction.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/remote_api.hpp"

namespace mavelin::stats {
class StatsDatabase;
}

namespace mavelin::server {

inline constexpr std::size_t kSyncPageRows = 5000;

struct RemoteTagRow {
    std::string path, tag, created_at;
    std::optional<std::string> deleted_at;
};
struct RemoteStatsRow {
    std::string path;
    std::uint8_t rating = 0;
    std::uint32_t play_count = 0, skip_count = 0, complete_count = 0;
    std::optional<std::string> last_played, rating_updated_at;
};

// Between the change key and the row's unique key in a cursor that ends inside a run of
// rows sharing one change key. Stored times never hold it.
inline constexpr char kCursorTieMark = '|';

// One page: at most kSyncPageRows rows after `since` (all when absent) in the order of
// (change key, unique key) — the path of a statistics row, the id of a tag row — and the
// cursor to ask with next: the last row's change key, or, when the page ends inside a run
// of rows sharing that key, that key, kCursorTieMark and the last row's unique key. A
// `since` without the mark is a plain change key (rows with greater keys follow), so the
// cursors clients kept from earlier versions still page. Throws mavelin::Error
// (kRemoteDbLockPoisoned for a poisoned lock, else the storage error).
template <class Row>
struct SyncPage {
    std::vector<Row> rows;
    std::optional<std::string> next_since;  // none for an empty page
};
SyncPage<RemoteTagRow> track_tags_since(const stats::StatsDatabase& db, const std::optional<std::string>& since);
SyncPage<RemoteStatsRow> track_stats_since(const stats::StatsDatabase& db, const std::optional<std::string>& since);

struct PushResult {
    std::uint32_t accepted_stats = 0, rejected_stats_stale = 0, accepted_feedback = 0, accepted_tags = 0;
};

// A push body that does not read (nothing was written).
class PushBodyError : public Error {
public:
    using Error::Error;
};

struct PushedStats {
    std::string path;
    std::optional<std::uint8_t> rating;
    std::string rating_updated_at;
};
struct PushedFeedback {
    std::string path, thumb;
    std::optional<std::string> note;
    std::string created_at;
};
struct PushedTag {
    std::string path, tag, created_at;
    std::optional<std::string> deleted_at;
};
struct PushBody {
    std::vector<PushedStats> track_stats;
    std::vector<PushedFeedback> track_feedback;
    std::vector<PushedTag> track_tags;
};

// The push body: keys other than the declared ones ignored, a key twice refused, absent
// lists empty. Throws PushBodyError with the reader's message.
PushBody parse_push_body(std::string_view text);

// Parses the body (throws PushBodyError with the reader's message) and applies it in one
// transaction: a failing statement leaves the store as it was (throws its text) and the
// accepted ratings are appended only on success. Pushed times are stored in the store's
// form (UTC, "+00:00"); an entry whose time does not read, or lies more than a day ahead
// of this clock, is skipped.
PushResult apply_push_body(const stats::StatsDatabase& db, std::string_view body, std::vector<RatingChange>& accepted);

// The three routes: a page {"next_since","rows"} or a PushResult as sorted JSON, or the
// status and text to answer.
ApiResult handle_sync_track_tags(const stats::StatsDatabase& db, const std::optional<std::string>& since);
ApiResult handle_sync_track_stats(const stats::StatsDatabase& db, const std::optional<std::string>& since);
ApiResult handle_sync_push(const stats::StatsDatabase& db, std::string_view body, std::vector<RatingChange>& accepted);

}  // namespace mavelin::server
