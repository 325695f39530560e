#include "settings/db_seed.hpp"

#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/private_files.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "settings/db_dir.hpp"
#include "settings/db_files.hpp"
#include "settings/db_seed_detail.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::settings {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSeededDatabases[] = {"library.db", "settings.db", "stats.db"};
constexpr std::string_view kQueueFiles[] = {"scrobble_queue_lastfm.json", "scrobble_queue_listenbrainz.json"};

// The earlier installation's own redirect, when it names a folder with a stats.db.
fs::path follow_redirect(const fs::path& candidate) {
    auto bytes = files::read_bytes(candidate / "db_path_override.txt");
    if (!bytes || !is_valid_utf8(bytes.value())) return candidate;
    auto trimmed = trim_unicode(bytes.value());
    if (trimmed.empty()) return candidate;
    fs::path named{std::string(trimmed)};
    // Read as the folder resolver reads its own redirect: beside the file.
    if (named.is_relative()) named = candidate / named;
    if (files::is_regular(named / "stats.db")) return named;
    return candidate;
}

void reset_first_run_flag(const fs::path& staged_settings) {
    try {
        // No pragma batch: the staging file must stay a single file until it is renamed.
        auto conn = sqlite::Connection::open(staged_settings.string(), {.pragmas = false});
        conn.prepare("DELETE FROM settings WHERE key = ?1").bind(1, "firstrun.acknowledged").run();
    } catch (const sqlite::Error& e) {
        std::string msg = e.what();
        if (msg.find("no such table") == std::string::npos)
            log::error("[Mavelin v9] Seeding: could not reset firstrun.acknowledged: {}", msg);
    }
}

}  // namespace

namespace detail {

SeedOutcome seed_with_rename(const fs::path& folder, const std::vector<fs::path>& earlier_roots,
                             const RenameFn& rename) {
    if (files::present(folder / "stats.db")) return SeedNotNeeded{};

    std::optional<fs::path> found;
    std::string app_id;
    for (const auto& root : earlier_roots) {
        for (auto id : kEarlierAppIds) {
            auto c = root / id;
            if (!files::is_regular(c / "stats.db")) continue;
            // A file of no bytes was made by a start that never wrote it (a console run, a full
            // disk): no history of it. It gave "0 tracks carried over" and hid the older
            // installation that holds the user's history.
            auto source = follow_redirect(c);
            if (stats::stats_db_holds_nothing(source)) continue;
            found = std::move(source);
            app_id = std::string(id);
            break;
        }
        if (found) break;
    }
    if (!found) return SeedNotNeeded{};
    const fs::path source = *found;

    {
        std::error_code ec;
        create_private_folders(folder, ec);
        if (ec) return SeedFailed{app_id, "could not create data dir " + files::text(folder) + ": " + ec.message()};
    }

    // Copies that fit but leave the stores no room to open would end this start and every
    // later one; without them the new folder starts on empty stores, and a later start,
    // with room, seeds.
    {
        std::vector<fs::path> sources;
        for (auto name : kSeededDatabases)
            if (files::is_regular(source / name)) sources.push_back(source / name);
        if (auto no_room = no_room_for_copies(sources, folder)) return SeedFailed{app_id, *no_room};
    }

    // Stage every database first: nothing takes a final name until all were copied.
    std::vector<std::string_view> staged;
    auto staging_of = [&](std::string_view name) { return folder / (std::string(name) + std::string(files::kStagingSuffix)); };
    for (auto name : kSeededDatabases) {
        auto from = source / name;
        if (!files::is_regular(from)) continue;
        auto tmp = staging_of(name);
        files::remove_quietly(tmp);
        if (auto r = vacuum_into_copy(from, tmp); !r) {
            log::error("[Mavelin v9] Seeding {} from {} failed: {}", name, files::text(from), r.error());
            files::remove_quietly(tmp);
            for (auto done : staged) files::remove_quietly(staging_of(done));
            return SeedFailed{app_id, std::string(name) + ": " + r.error()};
        }
        staged.push_back(name);
    }

    for (auto name : staged) {
        if (name == "settings.db") reset_first_run_flag(staging_of(name));
    }

    // Move into place. A file of the final name (the folder's own library or settings
    // database) is set aside rather than replaced, so a failure can put it back.
    std::vector<std::string_view> moved;
    for (std::size_t i = 0; i < staged.size(); ++i) {
        auto name = staged[i];
        auto final_path = folder / name;
        std::optional<std::string> err = files::set_aside(final_path);
        if (!err) err = rename(staging_of(name), final_path);
        if (err) {
            log::error("[Mavelin v9] Seeding: could not move {} into place: {}", name, *err);
            for (auto done : moved) files::remove_quietly(folder / done);
            for (std::size_t k = i; k < staged.size(); ++k) files::remove_quietly(staging_of(staged[k]));
            for (std::size_t k = 0; k <= i; ++k) files::restore_set_aside(folder / staged[k]);
            return SeedFailed{app_id, std::string(name) + ": " + *err};
        }
        moved.push_back(name);
    }
    for (auto name : moved) files::discard_set_aside(folder / name);

    for (auto queue : kQueueFiles) {
        auto from = source / queue;
        if (!files::is_regular(from)) continue;
        // Written as the queue writes itself: private, and never half there after a stop.
        const auto to = folder / queue;
        auto bytes = files::read_bytes(from);
        std::optional<std::string> err = bytes ? write_file_atomically(to, bytes.value(), files::with_suffix(to, ".tmp"))
                                               : std::optional<std::string>(bytes.error());
        if (err) log::error("[Mavelin v9] Seeding: {} not copied: {}", queue, *err);
    }

    (void)files::write_bytes(folder / "seeded_from.txt", app_id + "\n" + files::text(source) + "\n");
    log::info("[Mavelin v9] Seeded {} from {} ({})", fmt::join(moved, ", "), app_id, files::text(source));
    return SeedSeeded{app_id};
}

}  // namespace detail

SeedOutcome seed_from_previous_install(const fs::path& folder, const std::vector<fs::path>& earlier_roots) {
    return detail::seed_with_rename(folder, earlier_roots, files::rename_replacing);
}

}  // namespace mavelin::settings
