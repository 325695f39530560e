#include "stats/stats_database.hpp"

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <cmath>
#include <system_error>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/private_files.hpp"
#include "lib/sqlite/log_tie.hpp"
#include "platform/folders.hpp"
#include "platform/path_policy.hpp"
#include "stats/audio_hash.hpp"
#include "stats/maintenance.hpp"
#include "stats/query_indexes.hpp"
#include "stats/query_rows.hpp"
#include "stats/schema_extensions.hpp"
#include "stats/stats_schema.hpp"
#include "stats/store_changes.hpp"
#include "stats/time_stats.hpp"

namespace mavelin::stats {

namespace fs = std::filesystem;

namespace {

// Rated or played rows without a hash are hashed at once; the rest waits for the
// maintenance thread so that start-up is not held up. `early`: the rows as the early session
// scan read them, when they still stand; otherwise they are read here.
void hash_important_tracks(Connection& conn, std::optional<ImportantTracks> early) {
    ImportantTracks important;
    if (early) {
        important = std::move(*early);
    } else {
        try {
            // The planner, without statistics of the table, takes the index of the hashes; the
            // background build's index of these rows alone is named once it is there.
            const bool own_index = conn.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
                                                  "name = 'idx_track_stats_unhashed_important'")
                                       .value_or(0) > 0;
            auto st = conn.prepare(fmt::format(
                "SELECT path FROM track_stats {} WHERE audio_hash IS NULL AND (rating > 0 OR play_count > 0)",
                own_index ? "INDEXED BY idx_track_stats_unhashed_important" : ""));
            important = read_important_tracks(st);
        } catch (const std::exception&) {
            important = {};
        }
    }
    if (important.count == 0) return;
    log::info("[Mavelin] Hashing {} important tracks...", important.count);
    std::size_t hashed = 0;
    auto update = conn.prepare("UPDATE track_stats SET audio_hash = ?1 WHERE path = ?2");
    for (const auto& p : important.paths) {
        auto hash = compute_audio_hash(p);
        if (!hash) continue;
        try {
            update.reset();
            update.bind(1, *hash).bind(2, p);
            update.run();
            ++hashed;
            // Before the sync listens: its set-up takes the notice up (take_unheard_hashes).
            notify_store_change(conn, HashAssigned{*hash, p});
        } catch (const std::exception&) {
        }
    }
    log::info("[Mavelin] Hashed {} important tracks.", hashed);
}

// The global statistics read beside an older store's migrations, when they still hold at the
// opening's end, with the marks they hold for from then on. They hold when nothing since
// their snapshot changed a row they read, or the order equal counts are met in: the steps
// before the repair change neither (EarlySessionScan), the repair wrote nothing
// (EarlySessionScan::global_stats), nor did the steps after it (`unwritten`: the hashing
// only writes hashes); no other connection committed since before the snapshot; the plan
// is the same; and the hashes, which the reset and the hashing write, make the same copies
// of recordings.
KeptGlobalStats early_global_stats(Connection& conn, std::optional<EarlySessionScan::GlobalStatsRead> read,
                                   bool unwritten) noexcept {
    if (!read || !unwritten) return {};
    try {
        KeptGlobalStats kept{std::move(read->stats), sqlite::change_marks(conn)};
        if (kept.marks.data_version != read->data_version || global_stats_plan(conn) != read->plan ||
            read_recording_copies(conn) != read->copies)
            return {};
        return kept;
    } catch (const std::exception&) {
        return {};
    }
}

struct OpenedStore {
    std::shared_ptr<sqlite::Database> holder;
    KeptGlobalStats global;  // without stats when the early ones do not hold
};

OpenedStore open_store(const fs::path& dir, const OpenStatsOptions& opts) {
    // The opening makes what is missing and writes the schema and our id into the file.
    if (auto why = stats_db_refusal(dir)) throw mavelin::Error(*why);
    std::error_code ec;
    create_private_folders(dir, ec);
    // Opening applies the pragma batch (WAL, synchronous NORMAL, cache, no mmap, temp store).
    auto conn = Connection::open(stats_db_file(dir).string());
    sqlite::tie_log_to_file(conn);
    auto early_scan = EarlySessionScan::start(conn);
    const bool defer = opts.defer_to_background && !opts.build_query_structures;
    // A commit that finds the log past its limit copies it into the file and waits for the
    // disk (the adoption of a large library at a first start, the migration of an older
    // store: a second and more); the background build does that copy instead.
    if (defer) conn.set_autocheckpoint(0);
    const auto before = ask_before_migration(conn);
    if (opts.before_changes) opts.before_changes();
    create_and_migrate(conn, defer ? LargeTableIndexes::later : LargeTableIndexes::now);
    sqlite::claim_application_id(conn, platform::kStoreApplicationId);
    const auto extensions = schema_extensions();
    for (const auto& extension : extensions)
        if (extension.migrate) extension.migrate(conn, defer);
    run_version_repairs(conn, &early_scan, before);
    // What the early scan read stands as long as nothing else writes.
    const auto changes_before = conn.total_changes();
    for (const auto& extension : extensions)
        if (extension.repair) extension.repair(conn);
    if (opts.build_query_structures) build_query_structures(conn);
    const bool unwritten = conn.total_changes() == changes_before;
    auto global = early_scan.global_stats();
    auto important = early_scan.important_tracks();
    if (!unwritten) important.reset();
    if (opts.hash_at_opening) hash_important_tracks(conn, std::move(important));
    // A kept answer of the global statistics outlasts writes of other tables: set-up's own
    // before the first call (the start's event), the events recorded while the panel is open.
    conn.watch_row_changes("track_stats");
    auto kept = early_global_stats(conn, std::move(global), unwritten);
    auto holder = std::make_shared<sqlite::Database>(std::move(conn));
    if (opts.start_maintenance) start_stats_maintenance(holder);
    return {std::move(holder), std::move(kept)};
}

}  // namespace

fs::path stats_db_file(const fs::path& dir) { return dir / "stats.db"; }

std::shared_ptr<sqlite::Database> open_stats_db(const fs::path& dir, OpenStatsOptions opts) {
    return open_store(dir, opts).holder;
}

StatsDatabase::StatsDatabase(std::shared_ptr<sqlite::Database> holder) : StatsDatabase(std::move(holder), {}) {}

StatsDatabase::StatsDatabase(std::shared_ptr<sqlite::Database> holder, KeptGlobalStats kept)
    : holder_(std::move(holder)),
      readers_(std::make_shared<StoreReaders>()),
      kept_global_(std::make_shared<KeptGlobalStats>(std::move(kept))) {}

sqlite::Connection reference_schema() {
    auto reference = Connection::open(":memory:", {.pragmas = false});
    create_and_migrate(reference);
    for (const auto& extension : schema_extensions())
        if (extension.migrate) extension.migrate(reference, false);
    build_query_structures(reference);
    return reference;
}

void resume_automatic_checkpoints(StatsDatabase& db) {
    db.locked([](Connection& c) { c.set_autocheckpoint(kAutoCheckpointPages); });
}

std::shared_ptr<StatsDatabase> create_stats_database(const fs::path& dir, OpenStatsOptions opts) {
    try {
        auto opened = open_store(dir, opts);
        return std::make_shared<StatsDatabase>(std::move(opened.holder), std::move(opened.global));
    } catch (const std::exception& e) {
        throw mavelin::Error(fmt::format("Failed to create stats database: {}", e.what()));
    }
}

std::shared_ptr<StatsDatabase> empty_stats_database() {
    return std::make_shared<StatsDatabase>(std::make_shared<sqlite::Database>(reference_schema()));
}

bool stats_db_absent(const fs::path& dir) {
    std::error_code ec;
    // A folder that is not there (one that could not be made, a name beneath a file) holds
    // no store the first start could fill: it is one the opening cannot reach, and says why.
    if (!fs::is_directory(dir, ec)) return false;
    return fs::symlink_status(stats_db_file(dir), ec).type() == fs::file_type::not_found;
}

bool stats_db_holds_nothing(const fs::path& dir) {
    if (stats_db_absent(dir)) return true;
    const auto file = stats_db_file(dir);
    std::error_code ec;
    if (fs::symlink_status(file, ec).type() != fs::file_type::regular || fs::file_size(file, ec) != 0 || ec)
        return false;
    // A log with frames beside an empty file is for the opening to judge.
    auto wal = file;
    wal += "-wal";
    const auto log = fs::symlink_status(wal, ec).type();
    if (log == fs::file_type::not_found) return true;
    return log == fs::file_type::regular && fs::file_size(wal, ec) == 0 && !ec;
}

std::optional<std::string> stats_db_refusal(const fs::path& dir) noexcept {
    return stats_file_refusal(stats_db_file(dir));
}

std::optional<std::string> stats_file_refusal(const fs::path& file) noexcept {
    return sqlite::store_file_refusal(file, platform::kStoreApplicationId, "track_stats", "Statistik");
}

namespace {

// The read-only connection a reader takes to a store that is current by schema_is_current.
std::optional<Connection> current_store_for_reading(const fs::path& dir) noexcept {
    try {
        const auto file = stats_db_file(dir);
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) return std::nullopt;
        auto conn = sqlite::open_for_reading(file.string());
        if (schema_is_current(conn)) return conn;
    } catch (const std::exception&) {
        // Whatever keeps the file from being read this way, the full opening reports.
    }
    return std::nullopt;
}

}  // namespace

std::shared_ptr<StatsDatabase> open_stats_database_for_reading(const fs::path& dir, OpenStatsOptions opts) {
    if (stats_db_holds_nothing(dir)) return empty_stats_database();
    if (auto conn = current_store_for_reading(dir))
        return std::make_shared<StatsDatabase>(std::make_shared<sqlite::Database>(std::move(*conn)));
    return create_stats_database(dir, opts);
}

bool read_as_it_stands(const fs::path& dir) noexcept {
    try {
        return stats_db_holds_nothing(dir) || current_store_for_reading(dir).has_value();
    } catch (const std::exception&) {
        return false;
    }
}

bool opening_would_migrate(const fs::path& dir) noexcept {
    try {
        auto conn = Connection::open(stats_db_file(dir).string(), {.read_only = true, .create = false, .pragmas = false});
        // The rows' rewrites too: the background build runs them on a store whose schema
        // is current, and they change what the user's history holds.
        if (!schema_is_current(conn) || row_rewrites_due(conn)) return true;
        for (const auto& extension : schema_extensions())
            if (extension.is_complete && !extension.is_complete(conn)) return true;
        return false;
    } catch (...) {
        return true;
    }
}

std::optional<Timestamp> parse_stored_time(const std::optional<std::string>& text) noexcept {
    if (!text) return std::nullopt;
    return parse_rfc3339(*text);
}

std::string track_stats_columns(std::string_view alias) {
    std::string out;
    std::string_view cols = kTrackStatsColumns;
    while (!cols.empty()) {
        auto comma = cols.find(',');
        auto name = cols.substr(0, comma);
        while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
        if (!out.empty()) out += ", ";
        out += alias;
        out += name;
        if (comma == std::string_view::npos) break;
        cols.remove_prefix(comma + 1);
    }
    return out;
}

double f64_or_zero(const Statement& st, int col) {
    if (st.is_null(col)) return 0.0;
    // Infinite or below none, a damaged row's seconds would outweigh or cancel every other
    // row's wherever they are compared or summed.
    const double v = st.f64(col);
    return std::isfinite(v) && v > 0 ? v : 0.0;
}

TrackStatsRow read_track_stats_row(const Statement& st, int c) {
    TrackStatsRow r;
    r.path = st.text(c + 0);
    r.title = st.opt_text(c + 1);
    r.artist = st.opt_text(c + 2);
    r.album = st.opt_text(c + 3);
    r.play_count = count_or_zero(st, c + 4);
    r.skip_count = count_or_zero(st, c + 5);
    r.complete_count = count_or_zero(st, c + 6);
    r.total_play_time = f64_or_zero(st, c + 7);
    r.duration = f64_or_zero(st, c + 8);
    r.first_played = st.type(c + 9) == sqlite::ColumnType::Text ? parse_stored_time(st.text(c + 9)) : std::nullopt;
    r.last_played = st.type(c + 10) == sqlite::ColumnType::Text ? parse_stored_time(st.text(c + 10)) : std::nullopt;
    r.rating = stored_rating(st, c + 11);
    r.seek_forward_count = st.opt_u32(c + 12).value_or(0);
    r.seek_backward_count = st.opt_u32(c + 13).value_or(0);
    return r;
}

void StoreReaders::open_for(const std::string& file, std::size_t n) {
    // A store restored or moved into place is another file under the same name; readers of
    // the old one would answer what it held.
    struct stat st {};
    const bool known = ::stat(file.c_str(), &st) == 0;
    const std::uint64_t id[2] = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    if (file != file_ || !known || id[0] != file_id_[0] || id[1] != file_id_[1]) {
        conns_.clear();
        file_ = file;
        file_id_[0] = known ? id[0] : 0;
        file_id_[1] = known ? id[1] : 0;
    }
    while (conns_.size() < n) conns_.push_back(open_mapped_reader(file));
}

Connection open_mapped_reader(const std::string& file) {
    auto reader = Connection::open(file, {.read_only = true, .create = false, .pragmas = false});
    reader.exec("PRAGMA mmap_size = 268435456");
    return reader;
}

void let_waiting_callers_in() noexcept {
    // Long enough for a woken thread to be scheduled on a busy machine, short beside a batch.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

std::string same_path_sql(std::string_view column, int param) {
    if constexpr (platform::names_ignore_case()) return fmt::format("{} = ?{} COLLATE NOCASE", column, param);
    return fmt::format("{} = ?{}", column, param);
}

}  // namespace mavelin::stats
