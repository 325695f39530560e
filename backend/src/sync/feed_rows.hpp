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
#include "sync/feed_store.hpp"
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

// Many feed rows inside one transaction the caller holds, each statement prepared once per
// writer on first use: an insert into play_sessions compiles the table's triggers with it,
// which for a page of 100k rows cost more than the inserts themselves. Every row draws a
// feed number; `drawn` takes each from the store (others may draw in between), `counted`
// reads the store's number once and counts here — for a caller that alone writes the feed
// in its transaction — and finish() stores it, before the transaction ends.
class FeedRowWriter {
public:
    enum class Numbers { drawn, counted };
    explicit FeedRowWriter(sqlite::Connection& conn, Numbers numbers = Numbers::drawn);

    void counter(const CounterRow& row);
    void rating(std::string_view key, std::int64_t rating, const Hlc& hlc);
    void tag(std::string_view key, std::string_view tag, bool deleted, const Hlc& hlc);

    // Known by a stored uuid, or as a back-filled session's computed one (BackfilledSessions,
    // whose range the writer reads once).
    bool has_session(std::string_view uuid);
    bool has_feedback(std::string_view uuid);
    // The most recently played path of the key, as path_for_key, asked once per key: the
    // answer holds while track_stats is not written, which the rows written here do not do.
    const std::optional<std::string>& path_for(std::string_view key);
    // Inserts a received session under the local path. A uuid already present fails with
    // the database's uniqueness error.
    void insert_session(const SessionRow& row, std::string_view path);
    // The same for feedback.
    void insert_feedback(const FeedbackRow& row, std::string_view path);

    // Stores a counted writer's last number; a drawing writer has nothing to store.
    void finish();

private:
    sqlite::Statement& statement(std::optional<sqlite::Statement>& slot, std::string_view sql);
    bool exists(std::optional<sqlite::Statement>& slot, std::string_view sql, std::string_view uuid);
    std::int64_t next_seq();

    sqlite::Connection& conn_;
    Numbers numbers_;
    std::int64_t counted_ = 0;
    std::optional<sqlite::Statement> seq_, session_known_, backfilled_known_, feedback_known_, path_, session_,
        feedback_, counter_, rating_, tag_;
    std::optional<std::optional<BackfilledSessions>> backfilled_;
    std::map<std::string, std::optional<std::string>, std::less<>> paths_;
};

// a + b without wrapping: other devices' counters are outside input.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept;

}  // namespace mavelin::sync
