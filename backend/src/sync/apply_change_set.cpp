#include "sync/change_feed.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "stats/played_duration.hpp"
#include "stats/start_day.hpp"
#include "sync/feed_rows.hpp"
#include "sync/feed_store.hpp"
#include "sync/seeding.hpp"
#include "sync/sync_context.hpp"
#include "tags/user_tags.hpp"

namespace mavelin::sync {

namespace {

double larger_time(double local, double received) {
    if (std::isnan(received)) return local;
    if (std::isnan(local)) return received;
    return received > local ? received : local;
}

// What one peer's pages may leave waiting here for tracks this device does not know. A
// waiting row never leaves before its track arrives, so without a bound a paired device
// could fill the disk. A row past the bound is left out, not the page: the page's other
// rows still count, and the run goes on to its push. The origin keeps what is left out.
class Parking {
public:
    Parking(sqlite::Connection& conn, std::string_view peer, ParkingBounds bounds, std::optional<std::string>& held_back)
        : conn_(conn), peer_(peer), bounds_(bounds), held_back_(held_back) {}

    // False when the row would take the peer's waiting rows past either bound; it then
    // waits not.
    bool park(std::string_view uuid, std::string_view kind, std::string_view key, const std::string& payload) {
        if (!held_) held_ = upper_bound();
        const auto size = static_cast<std::int64_t>(uuid.size() + key.size() + payload.size());
        const auto past = [&] { return held_->first + 1 > bounds_.rows || held_->second + size > bounds_.bytes; };
        if (past() && !exact_) {
            auto st = conn_.prepare(
                "SELECT COUNT(*), COALESCE(SUM(size), 0) FROM sync_pending WHERE parked_by = ?1");
            st.bind(1, peer_);
            st.step();
            held_ = {st.i64(0), st.i64(1)};
            exact_ = true;
        }
        if (past()) {
            // A row already waiting takes no more room.
            if (!waiting_)
                waiting_ = conn_.prepare("SELECT 1 FROM sync_pending WHERE uuid = ?1");
            waiting_->reset();
            waiting_->bind(1, uuid);
            if (waiting_->step()) return true;
            if (!held_back_)
                held_back_ = fmt::format(
                    "Zu viele wartende Einträge von diesem Gerät: höchstens {} Einträge und {} MiB für Titel, die "
                    "hier fehlen",
                    bounds_.rows, bounds_.bytes >> 20);
            ++left_out_;
            return false;
        }
        if (!insert_)
            insert_ = conn_.prepare(
                "INSERT INTO sync_pending (uuid, kind, track_key, payload, parked_by, size, seq) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(uuid) DO NOTHING");
        insert_->reset();
        // Numbered as every row this device passes on: a device paired here that has the
        // track is owed the play, whether or not this one has it.
        insert_->bind_all(uuid, kind, key, payload, peer_, size, next_seq(conn_));
        insert_->run();
        if (conn_.changes() == 0) return true;
        held_->first += 1;
        held_->second += size;
        return true;
    }

    void close() const {
        if (left_out_ != 0)
            log::error("[sync] {} rows of {} for missing tracks left out: its waiting rows reached their bound",
                       left_out_, peer_);
    }

private:
    // At most as many rows and bytes as the peer has waiting, read in three index lookups: the
    // exact sums walk every waiting row of the peer, and a phone lacking most of a long history
    // took one such walk for every page of its first sync. The sums are read only once this
    // bound comes near the limits; a bound that cannot be read is the limits themselves.
    std::pair<std::int64_t, std::int64_t> upper_bound() {
        auto st = conn_.prepare(
            "SELECT (SELECT MIN(rowid) FROM sync_pending), (SELECT MAX(rowid) FROM sync_pending), "
            "(SELECT MAX(size) FROM sync_pending WHERE parked_by = ?1)");
        st.bind(1, peer_);
        st.step();
        if (st.is_null(0)) return {0, 0};
        // As many distinct row ids as lie between the least and the greatest, each no larger than
        // the peer's largest.
        std::int64_t rows = 0, bytes = 0;
        if (st.type(2) != sqlite::ColumnType::Integer || __builtin_sub_overflow(st.i64(1), st.i64(0), &rows) ||
            __builtin_add_overflow(rows, 1, &rows) ||
            __builtin_mul_overflow(rows, std::max<std::int64_t>(st.i64(2), 0), &bytes))
            return {bounds_.rows, bounds_.bytes};
        return {rows, bytes};
    }

    sqlite::Connection& conn_;
    std::string_view peer_;
    ParkingBounds bounds_;
    std::optional<std::string>& held_back_;
    std::optional<sqlite::Statement> insert_;
    std::optional<sqlite::Statement> waiting_;
    std::optional<std::pair<std::int64_t, std::int64_t>> held_;
    bool exact_ = false;
    std::uint64_t left_out_ = 0;
};

// The plays one sender's pages add for tracks known here, its own and those it passes on
// for devices further away. A play past the page's bound, or past its day's, is left out
// and the rest of the page taken: a device whose clock stood still puts weeks of plays on
// one day, and refusing its pages whole would stop its every later sync at that page.
//
// A passed-on play does not say which paired device brought it, so the plays of all devices
// not paired here share one day's bound, whoever names them and whoever passes them on:
// naming invented devices then dodges nothing, and a flood of them fills only that shared
// bound, never a paired device's own.
class KnownPlays {
public:
    KnownPlays(sqlite::Connection& conn, std::string_view sender, std::function<bool(std::string_view)> relayed,
               std::optional<std::string>& held_back)
        : conn_(conn), sender_(sender), relayed_(std::move(relayed)), held_back_(held_back) {}

    // False for a play past either bound, which is then not taken.
    bool add(std::string_view started_at, bool relayed) {
        const auto ms = timestamp_to_ms(started_at);
        const Day day{static_cast<std::int64_t>(ms.value_or(0) / kDayMs), relayed};
        auto it = per_day_.find(day);
        if (it == per_day_.end()) it = per_day_.emplace(day, stored_on(day)).first;
        if (in_page_ + 1 > kMaxKnownSessionsPerPage || it->second + 1 > kMaxKnownSessionsPerDay) {
            if (!held_back_)
                held_back_ = fmt::format(
                    "Zu viele Wiedergaben von diesem Gerät: höchstens {} je Seite und {} je Tag für Titel, die hier "
                    "bekannt sind",
                    kMaxKnownSessionsPerPage, kMaxKnownSessionsPerDay);
            ++left_out_;
            return false;
        }
        ++in_page_;
        ++it->second;
        return true;
    }

    void close() const {
        if (left_out_ != 0)
            log::error("[sync] {} plays of {} left out: more than a page's or a day's plays of known tracks",
                       left_out_, sender_);
    }

private:
    static constexpr std::uint64_t kDayMs = 24ULL * 60 * 60 * 1000;
    // A UTC day, and whether it counts the plays of devices further away or the sender's own.
    using Day = std::pair<std::int64_t, bool>;

    // The plays stored for that day and that bound. Stored times keep the offset they came
    // with, so the dates around it are read and each time is placed by its own offset.
    std::int64_t stored_on(Day day) {
        using std::chrono::days;
        const std::chrono::sys_days d{days(day.first)};
        if (!around_)
            around_ = conn_.prepare(
                "SELECT started_at, origin_device FROM play_sessions WHERE "
                MAVELIN_STARTED_BETWEEN("started_at", "?1", "?2") " AND origin_device IS NOT NULL");
        around_->reset();
        around_->bind_all(date_text(d - days(1)), date_text(d + days(2)));
        std::int64_t n = 0;
        while (around_->step()) {
            const auto origin = around_->text(1);
            if (day.second ? !relayed_(origin) : origin != sender_) continue;
            const auto ms = timestamp_to_ms(around_->text(0));
            if (ms && static_cast<std::int64_t>(*ms / kDayMs) == day.first) ++n;
        }
        return n;
    }

    sqlite::Connection& conn_;
    std::string_view sender_;
    std::function<bool(std::string_view)> relayed_;
    std::optional<std::string>& held_back_;
    std::optional<sqlite::Statement> around_;
    std::map<Day, std::int64_t> per_day_;
    std::int64_t in_page_ = 0;
    std::uint64_t left_out_ = 0;
};

// Refused rows are logged one by one only up to a few per page, then counted: a page can
// carry tens of thousands of false rows, and a line each would flood the log.
class RefusalLog {
public:
    template <class... A>
    void refused(fmt::format_string<A...> f, A&&... a) {
        if (++count_ <= kLogged) log::error(f, std::forward<A>(a)...);
    }
    void close() const {
        if (count_ > kLogged) log::error("[sync] {} more rows of the page refused", count_ - kLogged);
    }

private:
    static constexpr std::uint64_t kLogged = 20;
    std::uint64_t count_ = 0;
};

// Parses and shows a received timestamp to the clock; none when it does not parse or lies
// so far ahead that the clock refuses it (the row is then skipped, and counted in `ahead`:
// adopting it would carry every later change of this device into that year).
std::optional<Hlc> observed(sqlite::Connection& conn, SyncContext& ctx, std::string_view text, RefusalLog& refusals,
                            std::uint64_t& ahead) {
    auto h = parse_hlc(text);
    if (!h) return h;
    if (!hlc_observe(ctx, conn, h->ms, h->counter)) {
        // A device whose clock ran into a far year stamps every row of its pages so.
        refusals.refused("[sync] timestamp {} lies more than a day ahead of this clock; row skipped", text);
        ++ahead;
        return std::nullopt;
    }
    return h;
}

// Why a received row is refused. A row refused only for lying ahead of this clock is not
// false for good: it is taken once the clocks agree.
struct Fault {
    Fault(std::string what, bool ahead = false) : what(std::move(what)), ahead(ahead) {}
    std::string what;
    bool ahead;
};

// Per device and track; no one listens to one track a million times.
constexpr std::int64_t kMaxCount = 1'000'000;
// The longest a play may last when the track's own length is not known here.
constexpr double kMaxPlaySeconds = 24.0 * 60 * 60;

// The most seconds one play of a key may last: as many times the track's length as the
// statistics store records for a play sought back, with a little slack for the length each
// device reads, or a day when it is not known here. Asked once per key of a page; the page
// writes no track length.
class PlayLengths {
public:
    // Lengths only: a text another writer left in a row (MAX puts any text above every
    // number) would fail the whole page, and every later one naming the track.
    explicit PlayLengths(sqlite::Connection& conn)
        : st_(conn.prepare("SELECT MAX(duration) FROM track_stats WHERE audio_hash = ?1 "
                           "AND typeof(duration) IN ('integer', 'real')")) {}

    double longest(const std::string& key) {
        if (auto it = known_.find(key); it != known_.end()) return it->second;
        double length = 0.0;
        st_.reset();
        st_.bind(1, key);
        if (st_.step() && !st_.is_null(0)) length = st_.f64(0);
        const double most = std::isfinite(length) && length > 0
                                ? stats::kMaxPlaysPerSession * length * 1.05 + 1.0
                                : kMaxPlaySeconds;
        known_.emplace(key, most);
        return most;
    }

private:
    sqlite::Statement st_;
    std::map<std::string, double, std::less<>> known_;
};

// This device's own plays and thumbs passed back by a paired device are never taken again.
// A local row of the same play or thumb under another name is one a copy of the store
// from before the feed, put back here, named anew: it takes the name the paired devices
// know, with a number past every cursor, or each of them would count it twice. The times
// are matched as instants: a paired device keeps them in its store's UTC form, which need
// not be the form an older version wrote here.
class OwnRowNames {
public:
    explicit OwnRowNames(sqlite::Connection& conn) : conn_(conn) {}

    void session(FeedRowWriter& rows, const SessionRow& r) {
        if (rows.has_session(r.uuid)) return;
        rename(find_session_, rename_session_,
               "SELECT p.id, p.started_at FROM play_sessions p LEFT JOIN track_stats s ON s.path = p.path WHERE "
               "p.origin_device IS NULL AND p.ended_at IS NOT NULL AND "
               MAVELIN_STARTED_BETWEEN("p.started_at", "?1", "?2")
               " AND COALESCE(p.sync_key, s.audio_hash) = ?3 ORDER BY p.id",
               "UPDATE play_sessions SET uuid = ?1, sync_seq = ?2 WHERE id = ?3", r.uuid, r.started_at,
               [&](sqlite::Statement& st, std::string_view lo, std::string_view hi) { st.bind_all(lo, hi, r.key); });
    }
    void feedback(FeedRowWriter& rows, const FeedbackRow& r) {
        if (rows.has_feedback(r.uuid)) return;
        rename(find_feedback_, rename_feedback_,
               "SELECT f.id, f.created_at FROM track_feedback f LEFT JOIN track_stats s ON s.path = f.path WHERE "
               "f.origin_device IS NULL AND f.created_at >= ?1 AND f.created_at < ?2 AND f.thumb = ?3 AND "
               "COALESCE(f.sync_key, s.audio_hash) = ?4 ORDER BY f.id",
               "UPDATE track_feedback SET uuid = ?1, sync_seq = ?2 WHERE id = ?3", r.uuid, r.created_at,
               [&](sqlite::Statement& st, std::string_view lo, std::string_view hi) {
                   st.bind_all(lo, hi, r.thumb, r.key);
               });
    }

private:
    // The first local row, by id, whose time is the instant of `at`; the rows are read from
    // the days around that instant's UTC day, as any offset places it within them. A time
    // that does not read matches only its own text.
    template <class Bind>
    void rename(std::optional<sqlite::Statement>& find, std::optional<sqlite::Statement>& update,
                const char* find_sql, const char* update_sql, std::string_view uuid, std::string_view at, Bind bind) {
        using std::chrono::days;
        const auto instant = parse_rfc3339(at);
        std::string lo(at), hi = std::string(at) + '\0';
        if (instant) {
            const auto day = std::chrono::floor<days>(*instant);
            lo = date_text(day - days(1));
            hi = date_text(day + days(2));
        }
        if (!find) find = conn_.prepare(find_sql);
        find->reset();
        bind(*find, lo, hi);
        std::optional<std::int64_t> id;
        while (!id && find->step()) {
            try {
                const auto text = find->text(1);
                if (instant ? parse_rfc3339(text) == instant : text == at) id = find->i64(0);
            } catch (const sqlite::RowError&) {
            }
        }
        find->reset();
        if (!id) return;
        if (!update) update = conn_.prepare(update_sql);
        update->reset();
        update->bind_all(uuid, next_seq(conn_), *id);
        update->run();
    }

    sqlite::Connection& conn_;
    std::optional<sqlite::Statement> find_session_, rename_session_, find_feedback_, rename_feedback_;
};

// 2000-01-01T00:00:00Z: no play, rating or note synced here can be older.
constexpr std::uint64_t kEarliestMs = 946'684'800'000ULL;

// A date-and-time that no clock of a paired device can have written: not one at all, older
// than any play can be, or further ahead of this clock than its hybrid timestamps may be.
// The clock reads its last stamp while the wall clock lags behind it (set back, or a board
// without a battery-backed clock before its first time sync): the plays of paired devices
// up to then are no later than times this device has already seen.
std::optional<Fault> time_fault(const SyncContext& ctx, std::string_view text) {
    const auto ms = timestamp_to_ms(text);
    const auto now = std::max(ctx.clock.wall_ms(), ctx.clock.current().ms);
    if (!ms || *ms < kEarliestMs) return Fault(fmt::format("time {}", text));
    if (*ms > now + kHlcMaxAheadMs) return Fault(fmt::format("time {} more than a day ahead", text), true);
    return std::nullopt;
}

// Why a received counter row cannot be true, or none. A row is a device's running totals, so
// a false one would lower (negative) or inflate the folded counts for good.
std::optional<Fault> counter_row_fault(PlayLengths& lengths, const CounterRow& r) {
    const std::pair<const char*, std::int64_t> counts[] = {
        {"plays", r.plays}, {"skips", r.skips}, {"completes", r.completes}};
    for (const auto& [name, v] : counts)
        if (v < 0 || v > kMaxCount) return fmt::format("{} {}", name, v);
    // A null time (sent for a value that is not finite) is no total either.
    const double per_play = lengths.longest(r.key);
    if (!std::isfinite(r.play_time) || r.play_time < 0 || r.play_time > per_play * static_cast<double>(r.plays))
        return fmt::format("play time {}", r.play_time);
    return std::nullopt;
}

// The row without a first or last play no clock can have read right (one set to 1970 before
// its first time sync, or a year ahead). The counts are true all the same; a device keeps
// its earliest and latest play for good, so refusing the row would lose them for good.
CounterRow without_impossible_times(const SyncContext& ctx, const CounterRow& r, RefusalLog& refusals) {
    CounterRow out = r;
    for (auto* t : {&out.first_played, &out.last_played})
        if (*t)
            if (auto fault = time_fault(ctx, **t)) {
                refusals.refused("[sync] counter row of {} for {} taken without its {}", r.device, r.key, fault->what);
                t->reset();
            }
    return out;
}

// Whether the devices other than this one, with `row` in place of its device's stored row,
// count no more plays, skips or completes of the track than one device may. Rows passed on
// for devices further away cannot be told from invented ones, so together they never raise
// a track past what a single device could have played.
bool within_track_cap(sqlite::Connection& conn, const SyncContext& ctx, const CounterRow& row) {
    auto st = conn.prepare(
        "SELECT plays, skips, completes FROM sync_counters WHERE track_key = ?1 AND device_id != ?2 "
        "AND device_id != ?3");
    st.bind_all(row.key, ctx.device_id, row.device);
    std::int64_t sums[] = {row.plays, row.skips, row.completes};
    while (st.step())
        for (int i = 0; i < 3; ++i) sums[i] = saturating_add(sums[i], st.i64(i));
    return std::ranges::all_of(sums, [](std::int64_t v) { return v <= kMaxCount; });
}

// A device's time as the track's first or last play, in the store's own UTC form.
std::optional<std::string> in_stored_form(const std::optional<std::string>& text) {
    if (!text) return text;
    return mavelin::in_stored_form(std::string_view(*text));
}

// Sessions are never merged, so a false one stays in every figure drawn from the plays.
std::optional<Fault> session_row_fault(PlayLengths& lengths, const SyncContext& ctx, const SessionRow& r) {
    if (!std::isfinite(r.played_duration) || r.played_duration < 0 || r.played_duration > lengths.longest(r.key))
        return fmt::format("played duration {}", r.played_duration);
    if (auto fault = time_fault(ctx, r.started_at)) return fault;
    // A device sends only plays that have ended; an open one would stay open here for good.
    if (!r.ended_at) return Fault("no end");
    if (auto fault = time_fault(ctx, *r.ended_at)) return fault;
    if (r.play_hour && (*r.play_hour < 0 || *r.play_hour > 23)) return fmt::format("hour {}", *r.play_hour);
    if (r.play_weekday && (*r.play_weekday < 0 || *r.play_weekday > 6))
        return fmt::format("weekday {}", *r.play_weekday);
    return std::nullopt;
}

std::optional<Fault> feedback_row_fault(const SyncContext& ctx, const FeedbackRow& r) {
    if (r.thumb != "up" && r.thumb != "down" && r.thumb != "clear") return Fault(fmt::format("thumb {}", r.thumb));
    return time_fault(ctx, r.created_at);
}

}  // namespace

ApplyReport apply_change_set(sqlite::Connection& conn, SyncContext& ctx, const ChangeSet& cs,
                             std::span<const std::string> paired, bool own_rows_back) {
    // Within the caller's write (the store's announced write, whose transaction holds the
    // file's write lock before the first read): one begun here by reading would be refused at
    // its first write while the background build held the lock.
    sqlite::Savepoint tx(conn, "apply_change_set");
    ApplyReport report;
    std::set<std::string> touched;

    {
        std::set<std::string_view> keys;
        for (const auto& r : cs.counters) keys.insert(r.key);
        for (const auto& r : cs.ratings) keys.insert(r.key);
        for (const auto& r : cs.tags) keys.insert(r.key);
        for (auto key : keys) seed_key(conn, ctx, key);
    }

    // Rows that name a device carry that device's plays. This device's own, and those of a
    // device paired here, come from that device itself, so a copy passed on by another is
    // dropped unseen (every page echoes them). Rows of devices further away are taken as the
    // sender's own are, within the same checks; what they park counts against the sender.
    // Registers carry no device and pass.
    const std::string_view sender = cs.device_id;
    enum class From { sender, relayed, elsewhere };
    auto from = [&](std::string_view device) {
        if (device == ctx.device_id) return From::elsewhere;
        if (device == sender) return From::sender;
        if (std::ranges::find(paired, device) != paired.end()) return From::elsewhere;
        return From::relayed;
    };
    PlayLengths lengths(conn);
    RefusalLog refusals;

    for (const auto& r : cs.counters) {
        const auto origin = from(r.device);
        // This device's counts only ever grow here, except where they came back from an
        // older copy: the sender's copy of them, larger, is then what this device had counted.
        const bool own_back = own_rows_back && r.device == ctx.device_id;
        if (origin == From::elsewhere && !own_back) continue;
        if (auto fault = counter_row_fault(lengths, r)) {
            refusals.refused("[sync] counter row of {} for {} refused: {}", r.device, r.key, fault->what);
            continue;
        }
        const CounterRow received = without_impossible_times(ctx, r, refusals);
        CounterRow merged = received;
        if (auto local = read_counter_row(conn, r.key, r.device)) {
            merged.plays = std::max(local->plays, r.plays);
            merged.skips = std::max(local->skips, r.skips);
            merged.completes = std::max(local->completes, r.completes);
            merged.play_time = larger_time(local->play_time, r.play_time);
            merged.first_played = earlier_timestamp(local->first_played, received.first_played);
            merged.last_played = later_timestamp(local->last_played, received.last_played);
            const bool same_time = merged.play_time == local->play_time ||
                                   (std::isnan(merged.play_time) && std::isnan(local->play_time));
            if (merged.plays == local->plays && merged.skips == local->skips && merged.completes == local->completes &&
                same_time && merged.first_played == local->first_played && merged.last_played == local->last_played)
                continue;
        }
        if (origin == From::relayed && !within_track_cap(conn, ctx, merged)) {
            refusals.refused("[sync] counter row of {} for {} refused: more than one device's plays of the track",
                             r.device, r.key);
            continue;
        }
        write_counter_row(conn, merged);
        touched.insert(r.key);
        ++report.counters;
    }

    for (const auto& r : cs.ratings) {
        auto h = observed(conn, ctx, r.hlc, refusals, report.ahead);
        if (!h) continue;
        auto reg = read_rating_register(conn, r.key);
        if (reg && !(*h > reg->hlc)) continue;
        write_rating_register(conn, r.key, std::clamp<std::int64_t>(r.rating, 0, 5), *h);
        touched.insert(r.key);
        ++report.ratings;
    }

    for (const auto& r : cs.tags) {
        const auto tag = name_key(r.tag);
        // The tag commands' bound: no command here could have put any other tag on a track.
        if (!tags::tag_length_allowed(tag)) {
            refusals.refused("[sync] tag row for {} refused: a tag of {} characters", r.key, utf8_length(tag));
            continue;
        }
        auto h = observed(conn, ctx, r.hlc, refusals, report.ahead);
        if (!h) continue;
        auto reg = read_tag_register(conn, r.key, tag);
        if (reg && !(*h > reg->hlc)) continue;
        write_tag_register(conn, r.key, tag, r.deleted, *h);
        touched.insert(r.key);
        ++report.tags;
    }

    // The rows below write no track_stats row, so each key's path is asked once.
    FeedRowWriter rows(conn);
    Parking parking(conn, sender, ctx.parking, report.held_back);
    KnownPlays known_plays(
        conn, sender, [&](std::string_view device) { return from(device) == From::relayed; }, report.held_back);
    OwnRowNames own_names(conn);
    for (const auto& r : cs.sessions) {
        const auto origin = from(r.origin_device);
        if (origin == From::elsewhere && r.origin_device == ctx.device_id) own_names.session(rows, r);
        // Plays made here that an older copy of the store lacks come back as the counts do; a
        // uuid known here (kept, or named above) is the row itself and never comes twice.
        const bool own_back = own_rows_back && r.origin_device == ctx.device_id;
        if ((origin == From::elsewhere && !own_back) || rows.has_session(r.uuid)) continue;
        if (auto fault = session_row_fault(lengths, ctx, r)) {
            refusals.refused("[sync] session {} of {} refused: {}", r.uuid, r.origin_device, fault->what);
            if (fault->ahead) ++report.ahead;
            continue;
        }
        if (const auto& path = rows.path_for(r.key)) {
            if (!known_plays.add(r.started_at, origin == From::relayed)) continue;
            rows.insert_session(r, *path);
            ++report.sessions_added;
        } else if (!parking.park(r.uuid, "session", r.key, serialize_session_row(r)))
            continue;
        ++report.sessions;
    }

    for (const auto& r : cs.playlists) {
        auto h = observed(conn, ctx, r.hlc, refusals, report.ahead);
        if (!h) continue;
        const auto key = name_key(r.name);
        {
            auto st = conn.prepare("SELECT hlc FROM sync_playlists WHERE name_key = ?1");
            st.bind(1, key);
            if (st.step()) {
                auto stored = parse_hlc(st.text(0));
                if (stored && !(*h > *stored)) continue;
            }
        }
        write_playlist_register(conn, r);
        // Matched by the same key the register uses; the ASCII-only lower(trim()) of SQL would
        // miss names such as "Ärger" and then collide with the UNIQUE name on insert. Names
        // saved here may share one key ("Rock", "rock "): the value goes to one of them, the
        // same name first, as renaming all to one name breaks the UNIQUE name.
        if (r.deleted) {
            auto del = conn.prepare("DELETE FROM smart_playlists WHERE sync_name_key(name) = ?1");
            del.bind(1, key);
            del.run();
        } else {
            const auto now = now_rfc3339();
            auto up = conn.prepare(
                "UPDATE smart_playlists SET name = ?2, rules_json = ?3, limit_n = ?4, order_by = ?5, updated_at = ?6 "
                "WHERE id = (SELECT id FROM smart_playlists WHERE sync_name_key(name) = ?1 "
                "ORDER BY name = ?2 DESC, id LIMIT 1)");
            up.bind_all(key, r.name, r.rules_json, r.limit_n, r.order_by, now);
            up.run();
            if (conn.changes() == 0) {
                auto ins = conn.prepare(
                    "INSERT INTO smart_playlists (name, rules_json, limit_n, order_by, created_at, updated_at) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?5)");
                ins.bind_all(r.name, r.rules_json, r.limit_n, r.order_by, now);
                ins.run();
            }
        }
        ++report.playlists;
    }

    for (const auto& r : cs.feedback) {
        if (r.origin_device == ctx.device_id) own_names.feedback(rows, r);
        const bool own_back = own_rows_back && r.origin_device == ctx.device_id;
        if ((from(r.origin_device) == From::elsewhere && !own_back) || rows.has_feedback(r.uuid)) continue;
        if (auto fault = feedback_row_fault(ctx, r)) {
            refusals.refused("[sync] feedback {} of {} refused: {}", r.uuid, r.origin_device, fault->what);
            if (fault->ahead) ++report.ahead;
            continue;
        }
        if (const auto& path = rows.path_for(r.key))
            rows.insert_feedback(r, *path);
        else if (!parking.park(r.uuid, "feedback", r.key, serialize_feedback_row(r)))
            continue;
        ++report.feedback;
    }

    for (const auto& key : touched)
        if (fold_key(conn, ctx, key)) ++report.tracks_updated;

    tx.release();
    refusals.close();
    parking.close();
    known_plays.close();
    return report;
}

bool fold_key(sqlite::Connection& conn, SyncContext& ctx, std::string_view key) {
    std::vector<std::string> paths;
    {
        auto st = conn.prepare("SELECT path FROM track_stats WHERE audio_hash = ?1");
        st.bind(1, key);
        while (true) {
            try {
                if (!st.step()) break;
                paths.push_back(st.text(0));
            } catch (const sqlite::RowError&) {
            }
        }
    }
    if (paths.empty()) return false;
    bool changed = false;

    const auto own = read_counter_row(conn, key, ctx.device_id);
    // The others' totals, summed here with saturation: SQL SUM fails on overflow and would
    // stop every later apply on one absurd row.
    CounterRow others = empty_counter_row(key, "");
    std::int64_t other_rows = 0;
    {
        auto st = conn.prepare(
            "SELECT plays, skips, completes, play_time, first_played, last_played FROM sync_counters "
            "WHERE track_key = ?1 AND device_id != ?2");
        st.bind(1, key).bind(2, ctx.device_id);
        while (st.step()) {
            ++other_rows;
            others.plays = saturating_add(others.plays, st.i64(0));
            others.skips = saturating_add(others.skips, st.i64(1));
            others.completes = saturating_add(others.completes, st.i64(2));
            others.play_time += st.f64(3);
            // Each device writes its times with its own offset: compared as instants.
            others.first_played = earlier_timestamp(others.first_played, st.opt_text(4));
            others.last_played = later_timestamp(others.last_played, st.opt_text(5));
        }
    }

    if (own || other_rows > 0) {
        const CounterRow base = own ? *own : empty_counter_row(key, ctx.device_id);
        const auto first = in_stored_form(earlier_timestamp(base.first_played, others.first_played));
        const auto last = in_stored_form(later_timestamp(base.last_played, others.last_played));
        const auto before = local_aggregates_for_key(conn, key);
        const auto plays = saturating_add(base.plays, others.plays);
        const auto skips = saturating_add(base.skips, others.skips);
        const auto completes = saturating_add(base.completes, others.completes);
        auto up = conn.prepare(
            "UPDATE track_stats SET play_count = ?2, skip_count = ?3, complete_count = ?4, total_play_time = ?5, "
            "first_played = COALESCE(?6, first_played), last_played = COALESCE(?7, last_played) "
            "WHERE audio_hash = ?1");
        up.bind_all(key, plays, skips, completes, base.play_time + others.play_time, first, last);
        up.run();
        auto fold = conn.prepare(
            "INSERT INTO sync_folded (track_key, plays, skips, completes, play_time) VALUES (?1, ?2, ?3, ?4, ?5) "
            "ON CONFLICT(track_key) DO UPDATE SET plays = excluded.plays, skips = excluded.skips, "
            "completes = excluded.completes, play_time = excluded.play_time");
        fold.bind_all(key, others.plays, others.skips, others.completes, others.play_time);
        fold.run();
        changed = before && (before->plays != plays || before->skips != skips || before->completes != completes);
    }

    if (auto reg = read_rating_register(conn, key)) {
        const auto when = hlc_ms_to_timestamp(reg->hlc);
        auto up = conn.prepare(
            "UPDATE track_stats SET rating = ?2, rating_updated_at = ?3 WHERE audio_hash = ?1 AND "
            "(rating IS NOT ?2 OR rating_updated_at IS NULL OR rating_updated_at != ?3)");
        up.bind_all(key, reg->rating, when);
        up.run();
        if (conn.changes() > 0) changed = true;
    }

    struct Reg {
        std::string tag;
        bool deleted;
        std::string when;
    };
    std::vector<Reg> regs;
    {
        auto st = conn.prepare("SELECT tag, deleted, hlc FROM sync_tags WHERE track_key = ?1");
        st.bind(1, key);
        while (true) {
            try {
                if (!st.step()) break;
                auto h = parse_hlc(st.text(2));
                regs.push_back({st.text(0), st.i64(1) != 0, h ? hlc_ms_to_timestamp(*h) : std::string()});
            } catch (const sqlite::RowError&) {
            }
        }
    }
    if (!regs.empty()) {
        auto tomb = conn.prepare(
            "UPDATE track_tags SET deleted_at = ?3 WHERE path = ?1 AND tag = ?2 AND deleted_at IS NULL");
        auto revive = conn.prepare(
            "UPDATE track_tags SET deleted_at = NULL, created_at = ?3 WHERE path = ?1 AND tag = ?2 "
            "AND deleted_at IS NOT NULL");
        auto ins = conn.prepare("INSERT OR IGNORE INTO track_tags (path, tag, created_at) VALUES (?1, ?2, ?3)");
        for (const auto& r : regs)
            for (const auto& p : paths) {
                if (r.deleted) {
                    tomb.reset();
                    tomb.bind_all(p, r.tag, r.when);
                    tomb.run();
                } else {
                    revive.reset();
                    revive.bind_all(p, r.tag, r.when);
                    revive.run();
                    if (conn.changes() == 0) {
                        ins.reset();
                        ins.bind_all(p, r.tag, r.when);
                        ins.run();
                    }
                }
            }
    }
    return changed;
}

}  // namespace mavelin::sync
