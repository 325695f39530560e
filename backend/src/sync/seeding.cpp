#include "sync/seeding.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/text_map.hpp"
#include "stats/query_rows.hpp"
#include "sync/feed_rows.hpp"
#include "sync/feed_store.hpp"
#include "sync/sync_context.hpp"

namespace mavelin::sync {

namespace {

struct Folded {
    std::int64_t plays = 0, skips = 0, completes = 0;
    double play_time = 0.0;
};

Folded read_folded(sqlite::Connection& conn, std::string_view key) {
    auto st = conn.prepare("SELECT plays, skips, completes, play_time FROM sync_folded WHERE track_key = ?1");
    st.bind(1, key);
    if (!st.step()) return {};
    return Folded{st.i64(0), st.i64(1), st.i64(2), st.f64(3)};
}

std::int64_t own_part(std::int64_t local, std::int64_t folded) noexcept {
    const auto d = saturating_add(local, folded == std::numeric_limits<std::int64_t>::min()
                                             ? std::numeric_limits<std::int64_t>::max()
                                             : -folded);
    return d < 0 ? 0 : d;
}

CounterRow own_row(std::string_view key, std::string_view device, const LocalAggregates& a, const Folded& f) {
    CounterRow row = empty_counter_row(key, device);
    row.plays = own_part(a.plays, f.plays);
    row.skips = own_part(a.skips, f.skips);
    row.completes = own_part(a.completes, f.completes);
    const double t = a.play_time - f.play_time;
    row.play_time = t > 0 ? t : 0.0;
    row.first_played = a.first_played;
    row.last_played = a.last_played;
    return row;
}

// The rebase's test of an own row against the one the local totals ask for: the dates are
// not compared, and play times closer than a millisecond count as equal.
bool same_counts(std::int64_t plays, std::int64_t skips, std::int64_t completes, double play_time,
                 const CounterRow& desired) noexcept {
    return plays == desired.plays && skips == desired.skips && completes == desired.completes &&
           std::fabs(play_time - desired.play_time) < 0.001;
}

bool nothing_counted(const CounterRow& row) noexcept {
    return row.plays == 0 && row.skips == 0 && row.completes == 0 && row.play_time <= 0;
}

// A transaction of its own, or a savepoint inside the caller's: the start-up's deferred
// set-up runs adoption and rebase in one transaction, to install the context before it ends.
class WriteStep {
public:
    WriteStep(sqlite::Connection& conn, const char* name) {
        // Reads then writes: a deferred transaction would fail at once, without waiting, when
        // another connection wrote in between (the start-up scans do).
        if (conn.in_transaction())
            savepoint_.emplace(conn, name);
        else
            tx_.emplace(conn, "BEGIN IMMEDIATE");
    }
    void commit() {
        if (savepoint_) savepoint_->release();
        if (tx_) tx_->commit();
    }

private:
    std::optional<sqlite::Transaction> tx_;
    std::optional<sqlite::Savepoint> savepoint_;
};

std::uint64_t stamp_ms(const std::optional<std::string>& text) {
    if (!text) return 1;
    return timestamp_to_ms(*text).value_or(1);
}

// The rating at `col` and the time after it of a track's row rated last, as every seeding
// reads them: a value no writer of this version stores (none, a word) is no rating, and a
// time that is no text no time. Failing there refused the whole adoption, or every page of a
// paired device that names the track, on every run.
struct RatedLast {
    std::int64_t rating;
    std::uint64_t ms;
};
RatedLast rated_last(const sqlite::Statement& st, int col) {
    const std::int64_t rating = stats::stored_rating(st, col);
    std::optional<std::string> rated_at;
    try {
        rated_at = st.opt_text(col + 1);
    } catch (const sqlite::RowError&) {
    }
    return {rating, stamp_ms(rated_at)};
}

// A seeded stamp is one this device has issued, so the clock moves past the latest of them:
// a stored change time may lie ahead of it (a phone's push), and a later change here stamped
// below it would lose on every device that took the seeded value.
void observe_seeded(sqlite::Connection& conn, SyncContext& ctx, std::optional<std::uint64_t> latest_ms) {
    if (latest_ms) (void)hlc_observe(ctx, conn, *latest_ms, 0);
}

}  // namespace

namespace {

// Each value of a kind the rebase's row-by-row reading takes (KeyTotals), the others left out:
// SQL ranks a text above every number, so one path's counter left as a word (an import's
// empty text) read as the whole recording's, which counted as none and had the plays here
// written over by the first plays of another device folded in.
constexpr const char* kAggregateColumns =
    "COUNT(*), MAX(IIF(typeof(t.play_count) = 'integer', t.play_count, NULL)), "
    "MAX(IIF(typeof(t.skip_count) = 'integer', t.skip_count, NULL)), "
    "MAX(IIF(typeof(t.complete_count) = 'integer', t.complete_count, NULL)), "
    "MAX(IIF(typeof(t.total_play_time) IN ('integer', 'real'), t.total_play_time, NULL)), "
    "MIN(IIF(typeof(t.first_played) = 'text', t.first_played, NULL)), "
    "MAX(IIF(typeof(t.last_played) = 'text', t.last_played, NULL))";

// The aggregate columns from `first` on (the count itself at `first`); a value of the
// wrong kind counts as absent, and clears `counters_read` when it is a counter.
LocalAggregates aggregates_at(const sqlite::Statement& st, int first, bool* counters_read = nullptr) {
    auto unread = [&] {
        if (counters_read) *counters_read = false;
    };
    auto int_or_zero = [&](int c) -> std::int64_t {
        try {
            return st.opt_i64(c).value_or(0);
        } catch (const sqlite::RowError&) {
            unread();
            return 0;
        }
    };
    LocalAggregates a;
    a.plays = int_or_zero(first + 1);
    a.skips = int_or_zero(first + 2);
    a.completes = int_or_zero(first + 3);
    try {
        a.play_time = st.opt_f64(first + 4).value_or(0.0);
    } catch (const sqlite::RowError&) {
        unread();
    }
    for (int c : {first + 5, first + 6}) {
        try {
            (c == first + 5 ? a.first_played : a.last_played) = st.opt_text(c);
        } catch (const sqlite::RowError&) {
        }
    }
    return a;
}

}  // namespace

std::optional<LocalAggregates> local_aggregates_for_key(sqlite::Connection& conn, std::string_view key) {
    auto st = conn.prepare(std::string("SELECT ") + kAggregateColumns + " FROM track_stats t WHERE t.audio_hash = ?1");
    st.bind(1, key);
    if (!st.step() || st.i64(0) < 1) return std::nullopt;
    return aggregates_at(st, 0);
}

void seed_key(sqlite::Connection& conn, SyncContext& ctx, std::string_view key) {
    auto agg = local_aggregates_for_key(conn, key);
    if (!agg) return;
    std::optional<std::uint64_t> stamped;
    if (!read_counter_row(conn, key, ctx.device_id)) {
        const auto row = own_row(key, ctx.device_id, *agg, read_folded(conn, key));
        if (row.plays > 0 || row.skips > 0 || row.completes > 0 || row.play_time > 0) write_counter_row(conn, row);
    }
    {
        auto st = conn.prepare(
            "SELECT rating, rating_updated_at FROM track_stats WHERE audio_hash = ?1 "
            "ORDER BY rating_updated_at DESC NULLS LAST LIMIT 1");
        st.bind(1, key);
        if (st.step()) {
            const auto [rating, ms] = rated_last(st, 0);
            st.reset();
            if (rating >= 1) {
                auto reg = read_rating_register(conn, key);
                if (!reg || ms > reg->hlc.ms) {
                    write_rating_register(conn, key, rating, hlc_from_ms(ms, ctx.device_id));
                    stamped = std::max(stamped.value_or(0), ms);
                }
            }
        }
    }
    struct LocalTag {
        std::string tag, created_at;
        std::optional<std::string> deleted_at;
    };
    std::vector<LocalTag> tags;
    {
        auto st = conn.prepare(
            "SELECT t.tag, t.created_at, t.deleted_at FROM track_tags t JOIN track_stats s ON s.path = t.path "
            "WHERE s.audio_hash = ?1");
        st.bind(1, key);
        while (true) {
            try {
                if (!st.step()) break;
                tags.push_back({st.text(0), st.text(1), st.opt_text(2)});
            } catch (const sqlite::RowError&) {
            }
        }
    }
    // A tag on several paths of the key is in the state of its latest change on any of them:
    // one taken off an old copy and put on another since is on the track.
    std::map<std::string, std::pair<bool, std::uint64_t>, std::less<>> latest;
    for (const auto& t : tags) {
        const auto ms = stamp_ms(t.deleted_at ? t.deleted_at : std::optional<std::string>(t.created_at));
        auto [it, fresh] = latest.try_emplace(t.tag, t.deleted_at.has_value(), ms);
        if (!fresh && ms > it->second.second) it->second = {t.deleted_at.has_value(), ms};
    }
    for (const auto& [tag, change] : latest) {
        // As with the rating: a register older than the change here (one made while the copy
        // had no hash yet, or pushed from the phone with its own time) gives way to it.
        if (auto reg = read_tag_register(conn, key, tag); reg && change.second <= reg->hlc.ms) continue;
        write_tag_register(conn, key, tag, change.first, hlc_from_ms(change.second, ctx.device_id));
        stamped = std::max(stamped.value_or(0), change.second);
    }
    observe_seeded(conn, ctx, stamped);
}

void rebase_key_counters(sqlite::Connection& conn, SyncContext& ctx, std::string_view key) {
    auto agg = local_aggregates_for_key(conn, key);
    if (!agg) return;
    const auto desired = own_row(key, ctx.device_id, *agg, read_folded(conn, key));
    const auto current = read_counter_row(conn, key, ctx.device_id);
    if (current ? same_counts(current->plays, current->skips, current->completes, current->play_time, desired)
                : nothing_counted(desired))
        return;
    write_counter_row(conn, desired);
}

namespace {

// What seed_key does to one key, done to every key at once: adoption covers the whole
// library, and a handful of statements per key was most of the first start on a large one.
// Everything is read before the first write. False when a key's counters did not all read
// (they count as absent here, where the rebase leaves such a row out of its figures).
bool seed_all_keys(sqlite::Connection& conn, SyncContext& ctx) {
    bool counters_read = true;
    FeedRowWriter out(conn, FeedRowWriter::Numbers::counted);
    std::vector<CounterRow> counters;
    {
        auto st = conn.prepare(
            std::string("SELECT t.audio_hash, ") + kAggregateColumns +
            ", f.track_key IS NOT NULL, f.plays, f.skips, f.completes, f.play_time FROM track_stats t "
            "LEFT JOIN sync_folded f ON f.track_key = t.audio_hash WHERE t.audio_hash IS NOT NULL AND NOT EXISTS "
            "(SELECT 1 FROM sync_counters c WHERE c.track_key = t.audio_hash AND c.device_id = ?1) "
            "GROUP BY t.audio_hash");
        st.bind(1, ctx.device_id);
        while (st.step()) {
            std::string key;
            try {
                key = st.text(0);
            } catch (const sqlite::RowError&) {
                continue;
            }
            const Folded folded = st.i64(8) ? Folded{st.i64(9), st.i64(10), st.i64(11), st.f64(12)} : Folded{};
            auto row = own_row(key, ctx.device_id, aggregates_at(st, 1, &counters_read), folded);
            if (row.plays > 0 || row.skips > 0 || row.completes > 0 || row.play_time > 0)
                counters.push_back(std::move(row));
        }
    }
    struct Rating {
        std::string key;
        std::int64_t rating;
        std::uint64_t ms;
    };
    std::vector<Rating> ratings;
    {
        // Of each key's rows the one rated last, rows without a time last, beside the
        // key's register.
        auto st = conn.prepare(
            "SELECT t.audio_hash, t.rating, t.rating_updated_at, r.hlc FROM (SELECT audio_hash, rating, "
            "rating_updated_at, ROW_NUMBER() OVER (PARTITION BY audio_hash ORDER BY rating_updated_at DESC NULLS "
            "LAST) AS n FROM track_stats WHERE audio_hash IS NOT NULL) t LEFT JOIN sync_ratings r ON "
            "r.track_key = t.audio_hash WHERE t.n = 1");
        while (st.step()) {
            std::string key;
            try {
                key = st.text(0);
            } catch (const sqlite::RowError&) {
                continue;
            }
            const auto [rating, ms] = rated_last(st, 1);
            if (rating < 1) continue;
            std::optional<Hlc> reg;
            if (!st.is_null(3)) reg = parse_hlc(st.text(3));
            if (!reg || ms > reg->ms) ratings.push_back({std::move(key), rating, ms});
        }
    }
    struct Tag {
        std::string key, tag;
        bool deleted;
        std::uint64_t ms;
        std::optional<std::uint64_t> register_ms;
    };
    std::vector<Tag> tags;
    {
        auto st = conn.prepare(
            "SELECT s.audio_hash, t.tag, t.created_at, t.deleted_at, g.hlc FROM track_tags t "
            "JOIN track_stats s ON s.path = t.path LEFT JOIN sync_tags g ON g.track_key = s.audio_hash AND "
            "g.tag = t.tag WHERE s.audio_hash IS NOT NULL");
        // Another path of the key with the tag: its latest change stands, as in seed_key.
        std::map<std::pair<std::string, std::string>, std::size_t> seen;
        while (st.step()) {
            try {
                auto key = st.text(0);
                auto tag = st.text(1);
                auto created = st.text(2);
                auto deleted = st.opt_text(3);
                std::optional<std::uint64_t> register_ms;
                if (!st.is_null(4))
                    if (auto h = parse_hlc(st.text(4))) register_ms = h->ms;
                const auto ms = stamp_ms(deleted ? deleted : std::optional<std::string>(created));
                auto [it, fresh] = seen.try_emplace({key, tag}, tags.size());
                if (fresh) tags.push_back({std::move(key), std::move(tag), deleted.has_value(), ms, register_ms});
                else if (ms > tags[it->second].ms)
                    tags[it->second] = {std::move(key), std::move(tag), deleted.has_value(), ms, register_ms};
            } catch (const sqlite::RowError&) {
            }
        }
    }
    std::optional<std::uint64_t> stamped;
    for (const auto& row : counters) out.counter(row);
    for (const auto& r : ratings) {
        out.rating(r.key, r.rating, hlc_from_ms(r.ms, ctx.device_id));
        stamped = std::max(stamped.value_or(0), r.ms);
    }
    for (const auto& t : tags) {
        if (t.register_ms && t.ms <= *t.register_ms) continue;
        out.tag(t.key, t.tag, t.deleted, hlc_from_ms(t.ms, ctx.device_id));
        stamped = std::max(stamped.value_or(0), t.ms);
    }
    out.finish();
    observe_seeded(conn, ctx, stamped);
    return counters_read;
}

}  // namespace

void adopt_existing_counters(sqlite::Connection& conn, SyncContext& ctx) {
    const std::string marker = "adopted:" + ctx.device_id;
    if (meta_get(conn, marker)) return;
    WriteStep tx(conn, "adoption");
    // Summed here rather than by SQL SUM, which fails on overflow: one absurd peer row must
    // not block adoption for ever.
    std::map<std::string, Folded> sums;
    {
        auto st = conn.prepare(
            "SELECT track_key, plays, skips, completes, play_time FROM sync_counters WHERE device_id != ?1");
        st.bind(1, ctx.device_id);
        while (true) {
            try {
                if (!st.step()) break;
                auto& f = sums[st.text(0)];
                f.plays = saturating_add(f.plays, st.i64(1));
                f.skips = saturating_add(f.skips, st.i64(2));
                f.completes = saturating_add(f.completes, st.i64(3));
                f.play_time += st.f64(4);
            } catch (const sqlite::RowError&) {
            }
        }
    }
    auto up = conn.prepare(
        "INSERT INTO sync_folded (track_key, plays, skips, completes, play_time) VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT(track_key) DO UPDATE SET plays = excluded.plays, skips = excluded.skips, "
        "completes = excluded.completes, play_time = excluded.play_time");
    for (const auto& [key, f] : sums) {
        up.reset();
        up.bind_all(key, f.plays, f.skips, f.completes, f.play_time);
        up.run();
    }
    bool had_own_rows = false;
    {
        auto st = conn.prepare("SELECT 1 FROM sync_counters WHERE device_id = ?1 LIMIT 1");
        st.bind(1, ctx.device_id);
        had_own_rows = st.step();
    }
    const bool counters_read = seed_all_keys(conn, ctx);
    meta_set(conn, marker, "1");
    // Seeded from nothing, every own row is what the rebase would write from the same
    // rows, and no key without a track has one: the rebase that follows at start-up would
    // read the whole library again only to change nothing. A change after this commit
    // removes the marker as it does after a rebase.
    if (!had_own_rows && counters_read) meta_set(conn, kRebasedForKey, ctx.device_id);
    tx.commit();
}

namespace {

// One key's aggregate of local_aggregates_for_key, summed up row by row: the largest
// counters and play time, the earliest first and latest last play. A value that does not
// read counts as absent.
struct KeyTotals {
    std::optional<std::int64_t> plays, skips, completes;
    std::optional<double> play_time;
    std::optional<std::string> first_played, last_played;

    void add(const sqlite::Statement& st) {
        auto larger = [&](std::optional<std::int64_t>& into, int c) {
            try {
                if (auto v = st.opt_i64(c); v && (!into || *v > *into)) into = v;
            } catch (const sqlite::RowError&) {
            }
        };
        larger(plays, 1);
        larger(skips, 2);
        larger(completes, 3);
        try {
            if (auto v = st.opt_f64(4); v && (!play_time || *v > *play_time)) play_time = v;
        } catch (const sqlite::RowError&) {
        }
        // Compared where they stand; only a new earliest or latest is copied.
        auto text_at = [&](int c) -> std::optional<std::string_view> {
            if (st.type(c) != sqlite::ColumnType::Text) return std::nullopt;
            return st.text_view(c);
        };
        if (auto v = text_at(5); v && (!first_played || *v < *first_played)) first_played = std::string(*v);
        if (auto v = text_at(6); v && (!last_played || *v > *last_played)) last_played = std::string(*v);
    }
    LocalAggregates aggregates() const {
        return {plays.value_or(0), skips.value_or(0), completes.value_or(0), play_time.value_or(0.0), first_played,
                last_played};
    }
};

}  // namespace

std::uint64_t rebase_local_counters(sqlite::Connection& conn, SyncContext& ctx) {
    // Nothing it reads changed since the last rebase for this device: it would write nothing.
    // A change made after this look removes the marker and is met by the next rebase.
    if (meta_get(conn, kRebasedForKey) == ctx.device_id) return 0;
    WriteStep tx(conn, "rebase");
    // At start-up this runs over the whole library, nearly always to find nothing changed:
    // the folded parts, the own rows and the track rows are read in one pass each and met in
    // memory, with no lookup per row. A key whose folded or own row does not read is left as
    // it is.
    struct Own {
        std::optional<Folded> counters;  // none: the row does not read
        bool seen = false;
    };
    TextMap<std::optional<Folded>> folded;
    TextMap<Own> own;
    auto read_rows = [&](sqlite::Statement st, auto&& keep) {
        while (true) {
            std::string key;
            try {
                if (!st.step()) break;
                key = st.text(0);
                keep(std::move(key), Folded{st.i64(1), st.i64(2), st.i64(3), st.f64(4)});
            } catch (const sqlite::RowError&) {
                if (!key.empty()) keep(std::move(key), std::nullopt);
            }
        }
    };
    read_rows(conn.prepare("SELECT track_key, plays, skips, completes, play_time FROM sync_folded"),
              [&](std::string key, std::optional<Folded> f) { folded.emplace(std::move(key), f); });
    {
        auto st = conn.prepare("SELECT track_key, plays, skips, completes, play_time FROM sync_counters WHERE device_id = ?1");
        st.bind(1, ctx.device_id);
        read_rows(std::move(st), [&](std::string key, std::optional<Folded> c) { own.emplace(std::move(key), Own{c}); });
    }

    // The keys' totals from one pass over the table in its own order: grouping through the
    // index of the keys visits the rows in random order, several times slower.
    TextMap<KeyTotals> totals;
    {
        auto st = conn.prepare(
            "SELECT audio_hash, play_count, skip_count, complete_count, total_play_time, first_played, last_played "
            "FROM track_stats NOT INDEXED WHERE audio_hash IS NOT NULL");
        while (true) {
            try {
                if (!st.step()) break;
                const auto key = st.text_view(0);
                auto at = totals.find(key);
                if (at == totals.end()) at = totals.try_emplace(std::string(key)).first;
                at->second.add(st);
            } catch (const sqlite::RowError&) {
            }
        }
    }
    std::vector<CounterRow> changed;
    for (const auto& [key, t] : totals) {
        const auto mine = own.find(key);
        if (mine != own.end()) mine->second.seen = true;
        const auto f = folded.find(key);
        if ((mine != own.end() && !mine->second.counters) || (f != folded.end() && !f->second)) continue;
        const auto desired = own_row(key, ctx.device_id, t.aggregates(), f == folded.end() ? Folded{} : *f->second);
        if (mine != own.end()) {
            const auto& c = *mine->second.counters;
            if (same_counts(c.plays, c.skips, c.completes, c.play_time, desired)) continue;
        } else if (nothing_counted(desired)) {
            continue;
        }
        changed.push_back(desired);
    }
    // Numbered in the order of the keys, whatever the order of the map.
    std::sort(changed.begin(), changed.end(), [](const CounterRow& a, const CounterRow& b) { return a.key < b.key; });
    for (const auto& row : changed) write_counter_row(conn, row);
    // Own rows of keys no track carries any more; the table is asked again, so a key the
    // pass above could not read is judged by the table itself.
    std::uint64_t deleted = 0;
    auto gone = conn.prepare("SELECT NOT EXISTS (SELECT 1 FROM track_stats WHERE audio_hash = ?1)");
    for (const auto& [key, mine] : own) {
        if (mine.seen) continue;
        gone.reset();
        gone.bind(1, key);
        const bool vanished = gone.step() && gone.i64(0) != 0;
        gone.reset();
        if (vanished && empty_own_counter_row(conn, ctx, key)) ++deleted;
    }
    meta_set(conn, kRebasedForKey, ctx.device_id);
    tx.commit();
    return changed.size() + deleted;
}

bool empty_own_counter_row(sqlite::Connection& conn, SyncContext& ctx, std::string_view key) {
    try {
        const auto own = read_counter_row(conn, key, ctx.device_id);
        if (!own || nothing_counted(*own)) return false;
    } catch (const sqlite::RowError&) {
        // A row that does not read is emptied all the same.
    }
    write_counter_row(conn, empty_counter_row(key, ctx.device_id));
    return true;
}

std::uint64_t adopt_smart_playlists(sqlite::Connection& conn, SyncContext& ctx) {
    struct Row {
        std::string name, rules;
        std::optional<std::int64_t> limit;
        std::string order;
    };
    std::vector<Row> rows;
    {
        // Matched by our own name key, the same rule the register was written with.
        auto st = conn.prepare(
            "SELECT s.name, s.rules_json, s.limit_n, s.order_by FROM smart_playlists s WHERE NOT EXISTS "
            "(SELECT 1 FROM sync_playlists p WHERE p.name_key = sync_name_key(s.name))");
        while (true) {
            try {
                if (!st.step()) break;
                rows.push_back({st.text(0), st.text(1), st.opt_i64(2), st.text(3)});
            } catch (const sqlite::RowError&) {
            }
        }
    }
    for (const auto& r : rows) on_playlist_saved(conn, ctx, r.name, r.rules, r.limit, r.order);
    return rows.size();
}

}  // namespace mavelin::sync
