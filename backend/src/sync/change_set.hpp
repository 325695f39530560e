#pragma once
// The records exchanged with paired devices (one page of a change feed, and the report of
// applying it) and their JSON text. Writing is compact with every key present; a page sent
// as an answer lists keys in byte order, a pushed page in declaration order. Reading takes
// objects in any key order or the positional array form, and fails with the reader's exact
// text followed by " at line L column C". Stateless; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace mavelin::sync {

struct CounterRow {
    std::string key;
    std::string device;
    std::int64_t plays = 0;
    std::int64_t skips = 0;
    std::int64_t completes = 0;
    double play_time = 0.0;
    std::optional<std::string> first_played;
    std::optional<std::string> last_played;
    bool operator==(const CounterRow&) const = default;
};

struct RatingRow {
    std::string key;
    std::int64_t rating = 0;
    std::string hlc;
    bool operator==(const RatingRow&) const = default;
};

struct TagRow {
    std::string key;
    std::string tag;
    bool deleted = false;
    std::string hlc;
    bool operator==(const TagRow&) const = default;
};

struct PlaylistRow {
    std::string name;
    std::string rules_json;
    std::optional<std::int64_t> limit_n;
    std::string order_by;
    bool deleted = false;
    std::string hlc;
    bool operator==(const PlaylistRow&) const = default;
};

struct SessionRow {
    std::string uuid;
    std::string key;
    std::string origin_device;
    std::string path_hint;
    std::string started_at;
    std::optional<std::string> ended_at;
    double played_duration = 0.0;
    bool was_skipped = false;
    bool was_completed = false;
    bool naturally_ended = false;
    std::optional<std::int64_t> play_hour;
    std::optional<std::int64_t> play_weekday;
    std::optional<std::string> source;
    std::optional<std::string> listening_session_id;
    std::optional<std::string> data_quality_flag;
    bool operator==(const SessionRow&) const = default;
};

struct FeedbackRow {
    std::string uuid;
    std::string key;
    std::string origin_device;
    std::string path_hint;
    std::string thumb;
    std::optional<std::string> note;
    std::string created_at;
    bool operator==(const FeedbackRow&) const = default;
};

struct ChangeSet {
    std::string device_id;
    std::string feed_id;
    std::int64_t seq_to = 0;
    bool more = false;
    std::vector<CounterRow> counters;
    std::vector<RatingRow> ratings;
    std::vector<TagRow> tags;
    std::vector<SessionRow> sessions;
    std::vector<FeedbackRow> feedback;
    std::vector<PlaylistRow> playlists;
    bool operator==(const ChangeSet&) const = default;

    // Rows of every kind together: what a page carries, whatever its sequence range spans.
    std::uint64_t rows() const noexcept {
        return counters.size() + ratings.size() + tags.size() + sessions.size() + feedback.size() + playlists.size();
    }
};

struct ApplyReport {
    std::uint64_t playlists = 0;
    std::uint64_t counters = 0;
    std::uint64_t ratings = 0;
    std::uint64_t tags = 0;
    std::uint64_t sessions = 0;
    std::uint64_t feedback = 0;
    std::uint64_t tracks_updated = 0;
    // Rows refused only because their time lies more than a day ahead of this device's clock:
    // nothing false about them once the clocks agree, so the sender's position must not pass
    // them. Absent in the answers of older devices, which refuse such rows without a word.
    std::uint64_t ahead = 0;
    // Here only, never on the wire: the plays of the page that entered this device's history
    // (counted in `sessions` with those left waiting for their track).
    std::uint64_t sessions_added = 0;
    // Here only, never on the wire: the text of the first bound the page's sender passed
    // (waiting rows, plays of known tracks), whose rows beyond it were left out.
    std::optional<std::string> held_back;
    bool operator==(const ApplyReport&) const = default;
};

// A change set or row that cannot be read; what() is the reader's full message.
class ReadError : public mavelin::Error {
public:
    using mavelin::Error::Error;
};

enum class KeyOrder { Declaration, Sorted };

// Sorted for answers of the peer API, Declaration for a push body.
std::string serialize_change_set(const ChangeSet& cs, KeyOrder order);
// Always sorted: it is only ever an answer.
std::string serialize_apply_report(const ApplyReport& r);
// Declaration order: the parked payload and the row inside a pushed page alike.
std::string serialize_session_row(const SessionRow& r);
std::string serialize_feedback_row(const FeedbackRow& r);

// Throw ReadError.
ChangeSet deserialize_change_set(std::string_view text);
ApplyReport deserialize_apply_report(std::string_view text);
CounterRow deserialize_counter_row(std::string_view text);
RatingRow deserialize_rating_row(std::string_view text);
TagRow deserialize_tag_row(std::string_view text);
PlaylistRow deserialize_playlist_row(std::string_view text);
SessionRow deserialize_session_row(std::string_view text);
FeedbackRow deserialize_feedback_row(std::string_view text);

// The shortest text that reads back to the same double, integral values with ".0",
// exponent form below 1e-5 and from 1e16 ("2.5e-7", "1e16"); non-finite values as null.
std::string json_float_text(double v);

}  // namespace mavelin::sync
