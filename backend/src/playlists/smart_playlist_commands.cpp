// The smart playlist commands: save, list, evaluate and delete definitions kept in the
// statistics store's smart_playlists table. Each holds the statistics connection's lock from
// its first database access to its end, the sync store's writes it triggers included; saves
// and deletions reach the sync store through the "smart playlist" hooks, which stay idle
// until start-up has set the sync context.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/guarded.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "ipc/command_registry.hpp"
#include "playlists/smart_playlists.hpp"
#include "stats/stats_database.hpp"
#include "stats/store_changes.hpp"
#include "sync/feed_store.hpp"

namespace mavelin::playlists {

namespace {

// What a poisoned statistics lock answers here.
const std::string kDbLockPoisoned = std::string("DB-Lock: ") + kPoisonedLockText;
// The database's text when a row that must exist does not.
constexpr const char* kNoRow = "Query returned no rows";

std::optional<std::string> stored_name(sqlite::Connection& c, std::int64_t id) noexcept {
    try {
        auto st = c.prepare("SELECT name FROM smart_playlists WHERE id = ?1");
        st.bind(1, id);
        if (st.step()) return st.text(0);
    } catch (const sqlite::Error&) {
    }
    return std::nullopt;
}

void report_saved(sqlite::Connection& c, const std::string& name, const std::string& rules_json,
                  std::optional<std::int64_t> limit_n, const std::string& order_by) {
    stats::notify_store_change(c, stats::PlaylistSaved{name, rules_json, limit_n, order_by});
}

// A name gone here (its playlist deleted, or renamed to another name key). Paired devices
// keep one playlist per name key: while another playlist here still has that key ("Chill"
// beside "chill") it is told again as saved, and only the last one's going is a deletion,
// which would take it off every other device.
void report_gone(sqlite::Connection& c, const std::string& name) {
    struct Kept {
        std::string name, rules, order;
        std::optional<std::int64_t> limit;
    };
    std::optional<Kept> kept;
    try {
        auto st = c.prepare(
            "SELECT name, rules_json, limit_n, order_by FROM smart_playlists WHERE sync_name_key(name) = ?1 "
            "ORDER BY updated_at DESC, id DESC LIMIT 1");
        st.bind(1, sync::name_key(name));
        if (st.step()) kept = Kept{st.text(0), st.text(1), st.text(3), st.opt_i64(2)};
    } catch (const sqlite::Error&) {
    }
    // Told outside the lookup's guard: a report that undid the transaction must end the
    // command, not be followed by a deletion committed on its own.
    if (kept) report_saved(c, kept->name, kept->rules, kept->limit, kept->order);
    else stats::notify_store_change(c, stats::PlaylistDeleted{name});
}

}  // namespace

// Saves and deletions go through the store's announced write (StatsDatabase::write): the
// background build of the query structures lets only those in between its steps, and an
// unannounced one would be refused with "database is locked" after the busy time-out, the
// user's change lost. The sync store's report is part of the same transaction.

// The save command's database step. With an id the row is updated (a rename is reported to
// the sync store as the old name's deletion, after the update succeeded); an id that names
// no row is refused. Without one the row of the same exact name is inserted or replaced.
Result<std::int64_t> smart_playlist_upsert(stats::StatsDatabase& db, std::optional<std::int64_t> id,
                                           const std::string& name, std::optional<std::int64_t> limit_n,
                                           const std::string& order_by, const std::string& rules_json,
                                           const std::string& now) {
    return db.write(
        [&](sqlite::Connection& c) -> Result<std::int64_t> {
            if (id) {
                const std::optional<std::string> old_name = stored_name(c, *id);
                try {
                    auto st = c.prepare(
                        "UPDATE smart_playlists SET name = ?1, rules_json = ?2, limit_n = ?3, order_by = ?4, "
                        "updated_at = ?5 WHERE id = ?6");
                    st.bind(1, name).bind(2, rules_json).bind(3, limit_n).bind(4, order_by).bind(5, now).bind(6, *id);
                    st.run();
                } catch (const sqlite::Error& e) {
                    return fail(std::string("Update fehlgeschlagen: ") + e.what());
                }
                // Answering success here would tell the sync store of a playlist that is
                // stored nowhere.
                if (c.changes() == 0)
                    return fail(fmt::format("Update fehlgeschlagen: no smart playlist with id {}", *id));
                if (old_name && sync::name_key(*old_name) != sync::name_key(name)) report_gone(c, *old_name);
                report_saved(c, name, rules_json, limit_n, order_by);
                return *id;
            }
            try {
                auto st = c.prepare(
                    "INSERT INTO smart_playlists (name, rules_json, limit_n, order_by, created_at, updated_at) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?5) "
                    "ON CONFLICT(name) DO UPDATE SET rules_json = excluded.rules_json, limit_n = excluded.limit_n, "
                    "order_by = excluded.order_by, updated_at = excluded.updated_at");
                st.bind(1, name).bind(2, rules_json).bind(3, limit_n).bind(4, order_by).bind(5, now);
                st.run();
            } catch (const sqlite::Error& e) {
                return fail(std::string("Insert fehlgeschlagen: ") + e.what());
            }
            std::int64_t new_id = 0;
            try {
                auto st = c.prepare("SELECT id FROM smart_playlists WHERE name = ?1");
                st.bind(1, name);
                if (!st.step()) return fail(std::string("ID-Lookup: ") + kNoRow);
                new_id = st.i64(0);
            } catch (const sqlite::Error& e) {
                return fail(std::string("ID-Lookup: ") + e.what());
            }
            report_saved(c, name, rules_json, limit_n, order_by);
            return new_id;
        },
        kDbLockPoisoned.c_str());
}

/// Saves a definition: checked by compiling it, then stored under its exact name (with an
/// id: that row updated, renamed if the name changed). Answers the playlist's id. Fails with
/// "Name darf nicht leer sein", the compiler's text, "Update fehlgeschlagen: …" (also for an
/// id with no row), "Insert fehlgeschlagen: …", "ID-Lookup: …" or "DB-Lock: …".
[[mavelin::command]]
auto smart_playlist_save(SmartPlaylist sp, stats::StatsDatabase& statsDb) -> Result<std::int64_t> {
    if (trim_unicode(sp.name).empty()) return fail("Name darf nicht leer sein");
    if (auto compiled = compile_to_sql(sp); !compiled) return fail(compiled.error());
    std::string rules_json;
    try {
        rules_json = encode_rule_node(sp.rules);
    } catch (const std::exception& e) {
        return fail(std::string("JSON-Serialisierung fehlgeschlagen: ") + e.what());
    }
    const std::string now = now_rfc3339();
    return smart_playlist_upsert(statsDb, sp.id, sp.name, sp.limit_n, sp.order_by, rules_json, now);
}
MAVELIN_REGISTER_COMMAND(smart_playlist_save, "sp", "statsDb");

/// Every saved playlist, ordered by name in byte order, its rules as stored JSON text.
/// Fails with "Prepare: …", "Row: …" or "DB-Lock: …".
[[mavelin::command]]
auto smart_playlist_list(stats::StatsDatabase& statsDb) -> Result<std::vector<SmartPlaylistRow>> {
    return statsDb.locked(
        [](sqlite::Connection& c) -> Result<std::vector<SmartPlaylistRow>> {
            sqlite::Statement st;
            try {
                st = c.prepare(
                    "SELECT id, name, rules_json, limit_n, order_by, created_at, updated_at FROM smart_playlists "
                    "ORDER BY name ASC");
            } catch (const sqlite::Error& e) {
                return fail(std::string("Prepare: ") + e.what());
            }
            std::vector<SmartPlaylistRow> rows;
            try {
                while (st.step()) {
                    rows.push_back(SmartPlaylistRow{st.i64(0), st.text(1), st.text(2), st.opt_i64(3), st.text(4),
                                                    st.text(5), st.text(6)});
                }
            } catch (const sqlite::Error& e) {
                return fail(std::string("Row: ") + e.what());
            }
            return rows;
        },
        kDbLockPoisoned.c_str());
}
MAVELIN_REGISTER_COMMAND(smart_playlist_list, "statsDb");

/// The tracks of a saved playlist (`id`, which wins) or of an unsaved definition
/// (`inline`), in the playlist's order; `offset` pages by the playlist's own limit. Fails
/// with "Smart Playlist nicht gefunden: …", "Regel-JSON kaputt: …", "Weder id noch
/// inline-Definition übergeben", the compiler's and the query's texts, or "DB-Lock: …". The
/// list is written while the lock is held, straight from the rows.
[[mavelin::command]]
auto smart_playlist_evaluate(std::optional<std::int64_t> id, std::optional<SmartPlaylist> inline_def,
                             std::optional<std::int64_t> offset, stats::StatsDatabase& statsDb)
    -> Result<WrittenJson<std::vector<SmartPlaylistTrack>>> {
    return statsDb.locked(
        [&](sqlite::Connection& c) -> Result<WrittenJson<std::vector<SmartPlaylistTrack>>> {
            const std::int64_t off = offset.value_or(0);
            if (id) {
                SmartPlaylist sp;
                std::string rules_json;
                try {
                    auto st = c.prepare(
                        "SELECT name, rules_json, limit_n, order_by, created_at, updated_at FROM smart_playlists "
                        "WHERE id = ?1");
                    st.bind(1, *id);
                    if (!st.step()) return fail(std::string("Smart Playlist nicht gefunden: ") + kNoRow);
                    sp.id = id;
                    sp.name = st.text(0);
                    rules_json = st.text(1);
                    sp.limit_n = st.opt_i64(2);
                    sp.order_by = st.text(3);
                    sp.created_at = st.opt_text(4);
                    sp.updated_at = st.opt_text(5);
                } catch (const sqlite::Error& e) {
                    return fail(std::string("Smart Playlist nicht gefunden: ") + e.what());
                }
                try {
                    sp.rules = decode_rule_node_text(rules_json);
                } catch (const Error& e) {
                    return fail(std::string("Regel-JSON kaputt: ") + e.what());
                }
                return write_smart_playlist_query(c, sp, off, &statsDb.readers());
            }
            if (inline_def) return write_smart_playlist_query(c, *inline_def, off, &statsDb.readers());
            return fail("Weder id noch inline-Definition übergeben");
        },
        kDbLockPoisoned.c_str());
}
MAVELIN_REGISTER_COMMAND(smart_playlist_evaluate, "id", "inline", "offset", "statsDb");

/// Deletes a saved playlist and reports its name to the sync store; an id with no row
/// answers null and reports nothing. Fails with "Delete fehlgeschlagen: …" or "DB-Lock: …".
[[mavelin::command]]
auto smart_playlist_delete(std::int64_t id, stats::StatsDatabase& statsDb) -> Result<void> {
    return statsDb.write(
        [&](sqlite::Connection& c) -> Result<void> {
            const std::optional<std::string> name = stored_name(c, id);
            try {
                auto st = c.prepare("DELETE FROM smart_playlists WHERE id = ?1");
                st.bind(1, id);
                st.run();
            } catch (const sqlite::Error& e) {
                return fail(std::string("Delete fehlgeschlagen: ") + e.what());
            }
            if (name) report_gone(c, *name);
            return {};
        },
        kDbLockPoisoned.c_str());
}
MAVELIN_REGISTER_COMMAND(smart_playlist_delete, "id", "statsDb");

}  // namespace mavelin::playlists
