#pragma once
// The rows of this device's change feed: counter rows and the last-writer-wins registers
// of ratings, tags and smart playlists, and received play sessions. Every write draws a
// new feed sequence number first. All run on the locked statistics connection inside the
// caller's transaction, if any; database failures throw sqlite::Error.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/sqlite/sqlite.hpp"
#include "sync/change_set.hpp"
#include "sync/hlc.hpp"

namespace mavelin::sync {

struct SyncContext;

struct RatingRegister {
    std::int64_t rating = 0;
    Hlc hlc;
};
struct TagRegister {
    bool deleted = false;
    Hlc hlc;
};

std::optional<CounterRow> read_counter_row(sqlite::Connection& conn, std::string_view key, std::string_view device);
void write_counter_row(sqlite::Connection& conn, const CounterRow& row);
CounterRow empty_counter_row(std::string_view key, std::string_view device);

// A stored hlc that does not parse reads as no register.
std::optional<RatingRegister> read_rating_register(sqlite::Connection& conn, std::string_view key);
void write_rating_register(sqlite::Connection& conn, std::string_view key, std::int64_t rating, const Hlc& hlc);
std::optional<TagRegister> read_tag_register(sqlite::Connection& conn, std::string_view key, std::string_view tag);
void write_tag_register(sqlite::Connection& conn, std::string_view key, std::string_view tag, bool deleted,
                        const Hlc& hlc);
// Keyed by name_key(row.name).
void write_playlist_register(sqlite::Connection& conn, const PlaylistRow& row);

// The "smart playlist" hook bodies; each draws a timestamp from the clock.
void on_playlist_saved(sqlite::Connection& conn, SyncContext& ctx, std::string_view name, std::string_view rules_json,
                       std::optional<std::int64_t> limit_n, std::string_view order_by);
void on_playlist_deleted(sqlite::Connection& conn, SyncContext& ctx, std::string_view name);

// Received sessions and feedback rows, written with statements prepared once per writer:
// an insert into play_sessions compiles the table's triggers with it, which for a page of
// 100k rows cost more than the inserts themselves. Each statement is prepared on first use;
// a writer lives inside one transaction of the caller on one connection.
class RemoteRowWriter {
public:
    explicit RemoteRowWriter(sqlite::Connection& conn) noexcept : conn_(conn) {}

    bool has_session(std::string_view uuid);
    bool has_feedback(std::string_view uuid);
    // The most recently played path of the key, as path_for_key, asked once per key: the
    // answer holds while track_stats is not written, which the rows written here do not do.
    const std::optional<std::string>& path_for(std::string_view key);
    // Inserts a received session under the local path with a new feed number. A uuid
    // already present fails with the database's uniqueness error.
    void insert_session(const SessionRow& row, std::string_view path);
    // The same for feedback.
    void insert_feedback(const FeedbackRow& row, std::string_view path);

private:
    sqlite::Statement& statement(std::optional<sqlite::Statement>& slot, std::string_view sql);
    bool exists(std::optional<sqlite::Statement>& slot, std::string_view sql, std::string_view uuid);
    std::int64_t next_seq();

    sqlite::Connection& conn_;
    std::optional<sqlite::Statement> seq_, session_known_, feedback_known_, path_, session_, feedback_;
    std::map<std::string, std::optional<std::string>, std::less<>> paths_;
};


// The same writes for many rows inside one transaction the caller holds: each statement
// prepared once and the sequence numbers counted here, stored by finish(), which must run
// before the transaction ends and before anything else draws a number.
class FeedRowWriter {
public:
    explicit FeedRowWriter(sqlite::Connection& conn);
    void counter(const CounterRow& row);
    void rating(std::string_view key, std::int64_t rating, const Hlc& hlc);
    void tag(std::string_view key, std::string_view tag, bool deleted, const Hlc& hlc);
    void finish();

private:
    sqlite::Connection& conn_;
    sqlite::Statement counter_, rating_, tag_;
    std::int64_t seq_ = 0;
};

// a + b without wrapping: other devices' counters are outside input.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept;

}  // namespace mavelin::sync
