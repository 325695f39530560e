#include "shell/setup.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "audio/controller.hpp"
#include "audio/sleep_timer.hpp"
#include "audio/visualizer.hpp"
#include "ipc/runtime.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "integrations/lastfm_client.hpp"
#include "integrations/listenbrainz_client.hpp"
#include "integrations/scrobble_clients.hpp"
#include "library/library_database.hpp"
#include "library/library_handle.hpp"
#include "lib/ffmpeg/media_libraries.hpp"
#include "ml/analysis_setup.hpp"
#include "peers/peer_records.hpp"
#include "settings/panic_log.hpp"
#include "platform/folders.hpp"
#include "settings/db_dir.hpp"
#include "settings/secret_migration.hpp"
#include "settings/settings_database.hpp"
#include "settings/store_recovery.hpp"
#include "settings/stored_number.hpp"
#include "sources/source_reference.hpp"
#include "sync/feed_store.hpp"
#include "sync/sync_context.hpp"
#include "sync/sync_hooks.hpp"
#include "peers/peer_stream.hpp"
#include "peers/peer_sync.hpp"
#include "peers/peer_track_meta.hpp"
#include "peers/remote_state.hpp"
#include "relocate/moved_tracks.hpp"
#include "server/lan_server.hpp"
#include "server/lan_setup.hpp"
#include "server/ws_hub.hpp"
#include "shell/app_lifecycle.hpp"
#include "shell/exit_flag.hpp"
#include "shell/media_controls.hpp"
#include "shell/player_event_forwarder.hpp"
#include "shell/tray.hpp"
#include "sinks/sink_registries.hpp"
#include "library/fingerprint_job.hpp"
#include "stats/open_plays.hpp"
#include "stats/query_indexes.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::shell {

namespace {

std::optional<std::uint32_t> count_tracks(stats::StatsDatabase& db) {
    try {
        return db.locked([](sqlite::Connection& c) -> std::optional<std::uint32_t> {
            auto n = c.query_int("SELECT COUNT(*) FROM track_stats");
            if (!n || *n < 0) return std::nullopt;
            return static_cast<std::uint32_t>(std::min<std::int64_t>(*n, UINT32_MAX));
        });
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

template <class F>
void spawn_detached(F&& body) {
    try {
        std::thread(std::forward<F>(body)).detach();
    } catch (const std::system_error&) {
        report_panic("failed to spawn thread");
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(101);
    }
}

}  // namespace

namespace {

const settings::PlacedDatabase* placed_database(const settings::PreparedDatabases& prepared, const std::string& name) {
    for (const auto& p : prepared.placed)
        if (p.name == name) return &p;
    return nullptr;
}

// Steps 1-5: the application data folder with the panic log in its "logs" folder, and the
// database folder, prepared before any store opens it.
settings::PreparedDatabases prepare_folders(ShellApp& app, const std::optional<settings::ResolvedDbDir>& resolved) {
    auto app_data = platform::app_roaming_dir();
    if (!app_data) throw Error("the application data folder cannot be resolved (no $XDG_CONFIG_HOME or $HOME)");
    install_panic_hook(*app_data / "logs");

    std::vector<std::filesystem::path> earlier_roots;
    if (auto roaming = platform::roaming_base()) earlier_roots.push_back(*roaming);
    if (resolved) settings::announce_db_dir(*resolved);
    auto prepared = resolved ? settings::prepare_databases(*resolved, earlier_roots, settings::kProgramVersion)
                             : settings::prepare_databases(*app_data, settings::data_dir_override(), earlier_roots,
                                                           settings::kProgramVersion);
    app.state().manage(std::make_shared<settings::SharedDbDir>(settings::SharedDbDir{prepared.folder}));
    return prepared;
}

// Steps 6-13: the statistics store with its own schema, migrations and repairs, where it
// came from, and the "start" row before any command can reach it. What only speeds up its
// queries (indexes, summaries) is built in the background once set-up is done
// (start_query_structure_build), so that a large store of an older version does not hold up
// the first answer.
void open_stats(ShellApp& app, const settings::PreparedDatabases& prepared) {
    const auto& folder = prepared.folder;
    const stats::OpenStatsOptions options{.build_query_structures = false,
                                          .defer_to_background = true,
                                          .before_changes = [&] { prepared.backup.ready_for_changes(); }};
    std::vector<std::string> set_aside;
    // A damaged store beside the snapshot that came with the folder's backup: the user's
    // history is in the snapshot, not in a new, empty store.
    settings::StoreRecovery recovery(folder, "stats.db", placed_database(prepared, "stats.db"),
                                     [&](std::vector<std::string>& notices) {
                                         return settings::restore_snapshot_over_damaged_stats(prepared, notices);
                                     });
    auto stats_db = recovery.open(set_aside, [&] { return stats::create_stats_database(folder, options); });
    ml::prune_expired_ignores(*stats_db);
    auto origin = std::make_shared<settings::DbOrigin>(settings::make_db_origin(prepared, count_tracks(*stats_db)));
    if (!set_aside.empty()) {
        origin->set_aside.insert(origin->set_aside.end(), set_aside.begin(), set_aside.end());
        // What this start put into place may be gone again, or a snapshot in its place.
        const auto* in_use = recovery.placed();
        origin->imported = in_use && in_use->how == settings::PlacedDatabase::How::imported;
        if (in_use && in_use->how == settings::PlacedDatabase::How::restored) origin->source = "restored";
        else if (origin->source == "restored") origin->source = "own";
    }
    app.state().manage(origin);
    // 10-11. The feature store, the predictor, the batch analysis's progress, the index.
    ml::install_feature_services(app.state(), stats_db, stats::stats_db_file(folder));
    // Before the first play can find a moved file, and well before the maintenance merge.
    relocate::follow_store_moves(app, *stats_db);
    // A play a crash left open is closed with the last position this program knew of it,
    // before anything can open a new one.
    try {
        (void)stats::close_open_plays(*stats_db, std::nullopt);
    } catch (const Error& e) {
        log::error("[stats] open plays not closed: {}", e.what());
    }
    record_app_event(*stats_db, "start");
    app.state().manage(stats_db);
}

// The build holds the file's write lock for one index or summary at a time, each up to a
// second on a large store: the sync set-up's adoption and rebase go before its first step,
// on its thread, or the paired devices would wait for the whole build.
void start_query_structure_build(ShellApp& app, const std::filesystem::path& folder,
                                 std::shared_ptr<sync::SyncContext> sync_context) {
    std::function<void(sqlite::Connection&)> first;
    if (sync_context) {
        // Whoever waits for the context is let go, with sync off, should the step never run.
        struct Pending {
            std::shared_ptr<sync::SyncContext> context;
            ~Pending() {
                if (context) sync::abandon_expected_sync_context();
            }
        };
        auto pending = std::make_shared<Pending>();
        pending->context = std::move(sync_context);
        first = [pending](sqlite::Connection& conn) {
            auto context = std::move(pending->context);
            try {
                sync::define_sync_functions(conn);
                sync::complete_sync_setup(conn, std::move(context));
            } catch (...) {
                sync::abandon_expected_sync_context();
                throw;
            }
        };
    }
    app.state().manage(stats::QueryStructureBuild::start(stats::stats_db_file(folder),
                                                         app.state().get<stats::StatsDatabase>(), std::move(first)));
}

// Step 14; step 15's secret migrations come later (start_secret_migrations).
std::shared_ptr<settings::SettingsDatabase> open_settings(ShellApp& app, const settings::PreparedDatabases& prepared) {
    const auto& folder = prepared.folder;
    // No command has run yet: the record is still set-up's to complete.
    auto origin = app.state().get<settings::DbOrigin>();
    std::vector<std::string> set_aside;
    // As for the statistics: the user's settings are in the snapshot, not in the defaults.
    settings::StoreRecovery recovery(folder, std::string(settings::kSettingsFile),
                                     placed_database(prepared, std::string(settings::kSettingsFile)),
                                     [&](std::vector<std::string>& notices) {
                                         return settings::restore_snapshot_over_damaged_settings(prepared, notices);
                                     });
    auto settings_db = std::make_shared<settings::SettingsDatabase>(recovery.open(set_aside, [&] {
        auto opened = settings::open_settings_db(folder);
        if (!opened) throw Error(opened.error());
        return std::move(opened).value();
    }));
    if (origin) origin->set_aside.insert(origin->set_aside.end(), set_aside.begin(), set_aside.end());
    app.state().manage(settings_db);
    return settings_db;
}

// Step 15, once the scrobbling clients are registered: the secret migrations wait for the
// window and run on a worker (the credential store may wait for an unlock prompt). The
// clients read their entries when they were made, before the older namespace's copies were
// in; they take those once the migrations are through.
void start_secret_migrations(ShellApp& app, const std::shared_ptr<settings::SettingsDatabase>& settings_db) {
    auto lastfm = app.state().get<integrations::LastfmClient>();
    auto lb = app.state().get<integrations::ListenBrainzClient>();
    app.windows().post([settings_db, lastfm, lb] {
        Runtime::instance().spawn_blocking([settings_db, lastfm, lb] {
            secrets::migrate_secrets(*settings_db, peers::paired_device_ids(*settings_db));
            integrations::take_migrated_scrobble_accounts(lastfm.get(), lb.get());
        });
    });
}

// A statistics store put back from a copy carries the copy's feed: paired devices stand
// further on in it, and this device further on in theirs, than the copy knows. The mark the
// preparation left says so until both are done, also to a start after one that ended first.
void restart_feeds_of_a_placed_store(ShellApp& app, const settings::PreparedDatabases& prepared,
                                     const settings::SettingsDatabase& settings_db) {
    const auto origin = app.state().get<settings::DbOrigin>();
    // A placed file that failed to open was set aside, and the record says neither; a
    // snapshot put in place of a damaged store is not the preparation's, and the record says so.
    const bool placed_now = origin && (origin->imported || origin->source == "restored");
    if (!placed_now && !settings::feed_restart_owed(prepared.folder)) return;
    try {
        app.state().get<stats::StatsDatabase>()->locked(
            [](sqlite::Connection& conn) { sync::start_new_feed_incarnation(conn); });
    } catch (const std::exception& e) {
        log::error("[sync] the feed of the placed statistics store was not renewed: {}", e.what());
        return;
    }
    if (auto r = peers::forget_peer_feed_positions(settings_db); !r) {
        log::error("[sync] the paired devices' feed positions were not reset: {}", r.error());
        return;
    }
    settings::feed_restart_done(prepared.folder);
}

// Step 17: the library store, also published as the process-wide handle.
void open_library(ShellApp& app, const std::filesystem::path& folder) {
    std::vector<std::string> set_aside;
    std::shared_ptr<library::LibraryDatabase> library_db;
    try {
        library_db = settings::open_recovering(folder, library::kLibraryFile, nullptr, set_aside,
                                               [&] { return library::open_library_db(folder); });
    } catch (const std::exception& e) {
        throw Error(e.what());
    }
    if (auto origin = app.state().get<settings::DbOrigin>())
        origin->set_aside.insert(origin->set_aside.end(), set_aside.begin(), set_aside.end());
    library::set_library_db_handle(library_db);
    app.state().manage(library_db);
}

// Step 18: the fingerprint job, started by itself after 15 s unless switched off. The switch
// is read when the pass is about to begin: one turned off within the delay holds for it.
void start_fingerprint_job(ShellApp& app, std::shared_ptr<ExitFlag> exit_flag) {
    app.state().manage(std::make_shared<library::FingerprintJob>());
    // Like the player loops, it holds the stop flag while it may still reach the app, and
    // lets go soon after the flag is set: a program that ends within the delay starts no pass.
    spawn_detached([&app, exit_flag = std::move(exit_flag)] {
        const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < due) {
            if (exit_flag->is_set()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (exit_flag->is_set()) return;
        const auto settings_db = app.state().get<settings::SettingsDatabase>();
        if (settings_db && settings_db->get_or_none("library.fingerprint_auto").value_or("") == "false") return;
        // The tracks a scan brought in are searched for moved history once the pass after it
        // has fingerprinted them. A program that ended before (killed, logged out) left that
        // to this pass, and no rescan comes back to them: it finds every file as it was.
        (void)library::start_automatic_fingerprint_pass(app, [&app] {
            auto stats_db = app.state().get<stats::StatsDatabase>();
            auto library_db = app.state().get<library::LibraryDatabase>();
            if (stats_db && library_db) relocate::spawn_moved_track_scan(app, std::move(stats_db), std::move(library_db));
        });
    });
}

// Steps 25-26: the stored output device and crossfade length go to the player.
void hand_over_audio_settings(audio::AudioController& controller, const settings::SettingsDatabase& settings_db) {
    if (auto device = settings_db.get_or_none("audio.output_device"); device && !trim_unicode(*device).empty())
        (void)controller.set_output_device(*device);
    if (auto text = settings_db.get_or_none("audio.crossfade_secs"))
        if (auto secs = settings::stored_number(*text, 0.0, audio::kMaxCrossfadeSecs))
            (void)controller.set_crossfade_secs(*secs);
}

// Steps 28-30: the loops that watch the stop flag, the player-event forwarder, the
// position notes of the open play and the visualizer (failing to start the latter stops
// start-up).
void start_player_loops(ShellApp& app, const std::shared_ptr<audio::AudioController>& controller,
                        const std::shared_ptr<ExitFlag>& exit_flag) {
    if (!controller) return;
    spawn_detached([&app, exit_flag, controller, hub = app.state().get<server::WsHub>()] {
        forward_player_events(app, exit_flag, controller, hub);
    });
    // The open session's position is kept for the case of a crash.
    spawn_detached([&app, exit_flag] { note_play_positions(app, exit_flag); });
    audio::spawn_visualizer_thread(app, controller, [exit_flag] { return exit_flag->is_set(); });
}

}  // namespace

void setup(ShellApp& app, const std::optional<settings::ResolvedDbDir>& resolved) {
    const auto prepared = prepare_folders(app, resolved);
    prepared.backup.make_durable_in_background();
    const auto& folder = prepared.folder;
    open_stats(app, prepared);
    auto settings_db = open_settings(app, prepared);
    restart_feeds_of_a_placed_store(app, prepared, *settings_db);
    // 16. The sync context; with the statistics lock poisoned, or this device's id not to be
    // read from the settings, sync stays off for this run.
    // Its adoption of the store (at this device's first start every track key, a second
    // and more on a large library) is no part of any answer but the paired devices', which
    // wait for it: it runs first thing on the background build's thread.
    std::shared_ptr<sync::SyncContext> sync_context;
    try {
        sync_context = app.state().get<stats::StatsDatabase>()->locked(
            [&](auto& conn) { return sync::prepare_sync_context(conn, *settings_db); });
        sync::expect_sync_context();
    } catch (const sqlite::PoisonedError&) {
    } catch (const std::exception& e) {
        sync::log_unreadable_device_id(e);
    }
    open_library(app, folder);
    // The stop flag, before the first thread that watches it.
    auto exit_flag = std::make_shared<ExitFlag>();
    app.state().manage(exit_flag);
    start_fingerprint_job(app, exit_flag);

    // 21-22. The push channel's hub and the LAN server; the player state offered to paired
    // devices exists before the server can answer them.
    app.state().manage(std::make_shared<peers::RemoteStateHub>());
    server::install_lan_server(app, settings_db);
    sources::install_source_address_resolver(app.state().get<library::LibraryDatabase>(),
                                             app.state().get<server::LanServer>(), settings_db);
    // The four network-target registries, empty: every start begins without devices.
    sinks::manage_sink_registries(app.state());
    // Paired-device streams: left-over part files go before the first track can open.
    if (auto cache = platform::app_cache_dir()) peers::clean_peer_stream_cache(*cache);
    peers::install_peer_track_client();
    peers::start_peer_sync_thread(app.state().get<stats::StatsDatabase>(), settings_db,
                                  [&app](const std::string& what) { server::emit_peers_changed(app, what); });

    // 24. The OS media controls; a failure only disables the media keys.
    start_media_controls(app);

    auto controller = app.state().get<audio::AudioController>();
    if (controller) hand_over_audio_settings(*controller, *settings_db);

    // 27. The sleep timer, empty; the scrobbling clients with their queue files.
    app.state().manage(std::make_shared<audio::SleepTimer>());
    integrations::register_scrobble_clients(app.state(), folder);
    start_secret_migrations(app, settings_db);

    start_player_loops(app, controller, exit_flag);

    // 31. The tray icon and its menu (the browser mode has no tray).
    if (app.windows().has_tray()) build_tray(app);

    start_query_structure_build(app, folder, std::move(sync_context));
    prepared.backup.complete_in_background();
    // No start decodes before its first answer, and the decoding libraries are not mapped
    // at exec: they are opened now, beside the first answers, so that a first play or scan
    // does not wait for them.
    media::preload_in_background();
}

}  // namespace mavelin::shell
