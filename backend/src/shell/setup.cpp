#include "shell/setup.hpp"

#include <charconv>
#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "audio/controller.hpp"
#include "audio/sleep_timer.hpp"
#include "audio/visualizer.hpp"
#include "ipc/command_call.hpp"
#include "ipc/command_dispatch.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "library/library_database.hpp"
#include "library/library_handle.hpp"
#include "ml/analysis_setup.hpp"
#include "settings/panic_log.hpp"
#include "platform/folders.hpp"
#include "settings/db_dir.hpp"
#include "settings/secret_migration.hpp"
#include "settings/settings_database.hpp"
#include "shell/app_lifecycle.hpp"
#include "shell/exit_flag.hpp"
#include "shell/media_controls.hpp"
#include "shell/player_event_forwarder.hpp"
#include "shell/tray.hpp"
#include "stats/fingerprint_job.hpp"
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

// Starts a command the way a window would, dropping its answer.
void run_command_detached(App& app, std::string name) {
    ipc::Call call;
    call.name = std::move(name);
    call.args = json::object();
    call.app = &app;
    call.responder = ipc::Responder([](bool, std::string) {});
    ipc::dispatch_or_reject(std::move(call));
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

void setup(ShellApp& app) {
    auto& state = app.state();

    // 1-2. The application data folder, and the panic log in its "logs" folder.
    auto app_data = platform::app_roaming_dir();
    if (!app_data) throw Error("the application data folder cannot be resolved (no $XDG_CONFIG_HOME or $HOME)");
    install_panic_hook(*app_data / "logs");

    // 3-5. The database folder, prepared before any store opens it.
    std::vector<std::filesystem::path> earlier_roots;
    if (auto roaming = platform::roaming_base()) earlier_roots.push_back(*roaming);
    auto prepared = settings::prepare_databases(*app_data, settings::data_dir_override(), earlier_roots,
                                                settings::kProgramVersion);
    const auto folder = prepared.folder;
    state.manage(std::make_shared<settings::SharedDbDir>(settings::SharedDbDir{folder}));

    // 6. The statistics store (schema, migrations, maintenance thread).
    auto stats_db = stats::create_stats_database(folder);

    // 8-9. Where the statistics came from.
    state.manage(std::make_shared<settings::DbOrigin>(settings::make_db_origin(prepared, count_tracks(*stats_db))));

    // 10-11. The feature store and the batch analysis's progress.
    ml::install_feature_services(state, *stats_db);

    // 12-13. The "start" row goes in before any command can reach the store.
    record_app_event(*stats_db, "start");
    state.manage(stats_db);

    // 14-15. The settings store and the secrets' migrations.
    auto settings_result = settings::open_settings_db(folder);
    if (!settings_result) throw Error(settings_result.error());
    auto settings_db = std::make_shared<settings::SettingsDatabase>(std::move(settings_result).value());
    state.manage(settings_db);
    secrets::migrate_secrets_namespace(*settings_db);
    secrets::migrate_plaintext_secrets(*settings_db);

    // 17. The library store, also published as the process-wide handle.
    std::shared_ptr<library::LibraryDatabase> library_db;
    try {
        library_db = library::open_library_db(folder);
    } catch (const std::exception& e) {
        throw Error(e.what());
    }
    library::set_library_db_handle(library_db);
    state.manage(library_db);

    // 18. The fingerprint job, started by itself after 15 s unless switched off.
    state.manage(std::make_shared<stats::FingerprintJob>());
    if (settings_db->get_or_none("library.fingerprint_auto").value_or("") != "false") {
        spawn_detached([&app] {
            std::this_thread::sleep_for(std::chrono::seconds(15));
            run_command_detached(app, "fingerprint_start");
        });
    }

    // 24. The OS media controls; a failure only disables the media keys.
    start_media_controls(app);

    // 25-26. The stored output device and crossfade length go to the player.
    auto controller = state.get<audio::AudioController>();
    if (controller) {
        if (auto device = settings_db->get_or_none("audio.output_device"); device && !trim_unicode(*device).empty())
            (void)controller->set_output_device(*device);
        if (auto text = settings_db->get_or_none("audio.crossfade_secs")) {
            auto t = trim_unicode(*text);
            double secs = 0;
            auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), secs);
            if (!t.empty() && ec == std::errc() && end == t.data() + t.size()) (void)controller->set_crossfade_secs(secs);
        }
    }

    // 27. The sleep timer, empty.
    state.manage(std::make_shared<audio::SleepTimer>());

    // 28. The stop flag of the background loops.
    auto exit_flag = std::make_shared<ExitFlag>();
    state.manage(exit_flag);

    // 29. The player-event forwarder.
    if (controller)
        spawn_detached([&app, exit_flag, controller] { forward_player_events(app, exit_flag, controller); });

    // 30. The visualizer thread; failing to start it stops start-up.
    if (controller) audio::spawn_visualizer_thread(app, controller, [exit_flag] { return exit_flag->is_set(); });

    // 31. The tray icon and its menu (the browser mode has no tray).
    if (app.windows().has_tray()) build_tray(app);
}

}  // namespace mavelin::shell
