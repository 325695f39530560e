#include "shell/run.hpp"

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "app_config/app_config.hpp"
#include "assets/asset_table.hpp"
#include "audio/controller.hpp"
#include "core/log.hpp"
#include "core/panic_hook.hpp"
#include "core/random_token.hpp"
#include "ipc/restart_request.hpp"
#include "lib/glibc/free_memory.hpp"
#include "platform/open_file_limit.hpp"
#include "platform/self_exec.hpp"
#include "platform/standard_streams.hpp"
#include "shell/browser_bridge.hpp"
#include "shell/app_lifecycle.hpp"
#include "shell/headless_loop.hpp"
#include "shell/setup.hpp"
#include "shell/shell_app.hpp"
#include "shell/shell_operation.hpp"
#include "shell/single_instance.hpp"
#include "shell/stop_signals.hpp"
#include "shell/tray.hpp"
#include "platform/folders.hpp"
#include "settings/db_dir.hpp"
#include "settings/db_guard.hpp"
#include "settings/panic_log.hpp"
#include "settings/webview_profile.hpp"

namespace mavelin::shell {

namespace {

[[noreturn]] void end_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Workers, servers and the engine end with the process; the databases stay
    // consistent through their write-ahead logs. No static destructor runs under them.
    std::_Exit(code);
}

// Builds the context on a thread with an 8 MiB stack and joins it.
AppContext context_on_big_stack() {
    struct Job {
        AppContext ctx;
        std::string failure;
        bool failed = false;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            set_thread_name("mavelin-context");
            try {
                j->ctx = build_app_context();
            } catch (const std::exception& e) {
                j->failed = true;
                j->failure = e.what();
            } catch (...) {
                j->failed = true;
                j->failure = "unknown panic";
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        report_panic("unable to create thread with 8MiB stack");
        end_process(101);
    }
    pthread_join(thread, nullptr);
    if (job.failed) {
        log::error("[Mavelin v9] the generated application context panicked during creation: {}", job.failure);
        end_process(101);
    }
    return std::move(job.ctx);
}

// A restart hands its address over, so that the pages still open reconnect by themselves:
// the port and the start token come back through the environment of the new image.
constexpr const char* kPortVariable = "MAVELIN_UI_PORT";
constexpr const char* kTokenVariable = "MAVELIN_UI_TOKEN";

std::uint16_t ui_port() {
    const char* v = std::getenv(kPortVariable);
    if (!v || !*v) return 0;
    std::string_view s(v);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
    if (ec != std::errc() || end != s.data() + s.size() || port == 0 || port > 65535) {
        log::error("[Mavelin v9] MAVELIN_UI_PORT is not a port number: {}", s);
        end_process(1);
    }
    return static_cast<std::uint16_t>(port);
}

// The token a restart handed over, if any. It leaves the environment at once: no program
// started from here (a file manager, a browser) learns it.
std::optional<std::string> handed_over_token() {
    const char* v = std::getenv(kTokenVariable);
    std::string token = v ? v : "";
    ::unsetenv(kTokenVariable);
    const bool well_formed =
        token.size() == 64 && token.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!well_formed) return std::nullopt;
    return token;
}

}  // namespace

AppContext build_app_context() {
    if (!assets::find_asset("/index.html")) throw Error("the asset table holds no /index.html");
    AppContext ctx;
    for (const auto& w : app_config::windows())
        ctx.windows.push_back(WindowConfig{.label = std::string(w.label),
                                           .url = "/" + std::string(w.url == "index.html" ? "" : w.url),
                                           .title = std::string(w.title),
                                           .width = w.width,
                                           .height = w.height,
                                           .min_width = w.min_width,
                                           .min_height = w.min_height,
                                           .center = w.center,
                                           .decorated = w.decorations,
                                           .resizable = w.resizable,
                                           .visible = w.visible,
                                           .focus = w.focus});
    ctx.content_security_policy = std::string(assets::content_security_policy());
    return ctx;
}

void run(const DesktopFactory& make_desktop) {
    // Before anything opens a file: a closed standard stream would make that file the log.
    platform::keep_standard_streams_open();
    // Before the engine, the desktop and the wait for a copy still running: a crash there
    // is logged and told of at the next start like any later one. Set-up installs the same
    // folder again, which then changes nothing.
    if (auto app_data = platform::app_roaming_dir()) install_panic_hook(*app_data / "logs");
    // SIGTERM, SIGINT and SIGHUP end the program the way the tray's "Quit" does: one thread
    // waits for them, every other thread has them blocked (main blocks them before any thread
    // exists; this covers a caller that did not).
    block_stop_signals();
    ::signal(SIGPIPE, SIG_IGN);
    // Before the threads and their arenas: what a report or a scan frees goes back.
    glibc::keep_heap_returnable();
    // Before anything sizes itself from it: the LAN server's connection places.
    platform::raise_open_file_limit();

    // The web view's stored values move over from the previous identifier first. The hold
    // keeps a later start from moving folders in beneath this copy's web view.
    const auto webview_profile = carry_over_webview_profile();

    // Playback exists before any window.
    auto controller = std::make_shared<audio::AudioController>();

    // Several copies may run side by side when each names its own database folder; an
    // empty name is no folder (the default one would be used).
    std::atomic<ShellApp*> running_app{nullptr};
    std::atomic<bool> set_up{false};
    std::unique_ptr<SingleInstance> guard;
    const auto data_dir = settings::data_dir_override();
    if (!data_dir) {
        guard = SingleInstance::claim(SingleInstance::default_name(),
                                      [&running_app, &set_up](std::shared_ptr<SecondLaunch> launch) {
            ShellApp* a = running_app.load();
            // Still starting: the window comes up by itself.
            if (!a || !set_up.load()) return launch->answer();
            // Answered from the loop: once the loop has ended (the program is on its way
            // out) nothing answers, and the later copy starts when this one is gone.
            a->windows().post([a, launch] {
                focus_main_window(*a);
                launch->answer();
            });
        });
        if (!guard) end_process(0);
    }
    // A copy that waited for the one before it to end may have been told to end meanwhile
    // (a logout ends both): it ends now, before it opens or starts anything.
    if (stop_signal_pending()) end_process(0);

    // Whatever the guard decided, one program per database folder: two on one set of files
    // would each take the other's rows for their own. The lock is held for the run.
    std::optional<settings::ResolvedDbDir> folder;
    std::unique_ptr<settings::DataFolderLock> folder_lock;
    if (auto app_data = platform::app_roaming_dir()) {
        // Announced by set-up, where the start's other folder lines are.
        folder = settings::resolve_db_dir(*app_data, data_dir, false);
        auto lock = settings::DataFolderLock::acquire(folder->folder);
        if (!lock) {
            log::error_line(lock.error());
            end_process(1);
        }
        folder_lock = std::move(lock).value();
    }

    AppContext context = context_on_big_stack();

    const char* shell_env = std::getenv("MAVELIN_SHELL");
    bool browser = shell_env && std::string_view(shell_env) == "browser";
    std::unique_ptr<WindowSystem> windows;
    if (!browser && make_desktop) windows = make_desktop(context);
    if (!windows) {
        browser = true;
        windows = std::make_unique<HeadlessLoop>();
    }
    ShellApp app(*windows);
    app.state().manage(controller);
    auto restart = std::make_shared<ipc::RestartRequest>([w = windows.get()] { w->request_exit(0); });
    app.state().manage(restart);

    std::unique_ptr<BrowserBridge> bridge;
    if (browser) {
        const auto port = ui_port();
        const auto handed_over = handed_over_token();
        const auto serve = [&](std::uint16_t at, std::string token) {
            bridge = std::make_unique<BrowserBridge>(
                app, at, std::move(token),
                [w = windows.get()](std::function<void()> call) { w->post(std::move(call)); });
        };
        try {
            serve(port, handed_over.value_or(random_token()));
        } catch (const std::exception& e) {
            // The port of a restart was free only while the image changed: another program
            // (another user's, as like as not) took it meanwhile. The pages that reconnect
            // there show that program the token, so the new address gets a new one.
            if (!handed_over || port == 0) {
                log::error("[Mavelin v9] Front end not served: {}", e.what());
                end_process(1);
            }
            log::error("[Mavelin v9] The front end's address was taken during the restart ({}); it moves to a "
                       "new address with a new token: open the address below",
                       e.what());
            try {
                serve(0, random_token());
            } catch (const std::exception& again) {
                log::error("[Mavelin v9] Front end not served: {}", again.what());
                end_process(1);
            }
        }
        app.add_sink([b = bridge.get()](std::string_view event, const json& payload) { b->broadcast(event, payload); });
        // The browser's page plays the main window's part in the access control.
        bridge->set_operation_handler([w = windows.get()](json message, ipc::Responder responder) {
            run_operation(*w, parse_operation(message, "main"), true, std::move(responder));
        });
        bridge->start();
        log::info("[Mavelin v9] Front end at {}", bridge->front_end_url());
        log::info("[Mavelin v9] Open pages reconnect when the program restarts itself; after a new start, open the "
                  "address it prints then");
    }

    std::thread([w = windows.get()] {
        set_thread_name("mavelin-signals");
        const sigset_t signals = stop_signals();
        int sig = 0;
        while (sigwait(&signals, &sig) == 0)
            if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) w->request_exit(0);
    }).detach();

    windows->set_display_lost([&app, &folder_lock] {
        on_exit_requested(app);
        folder_lock.reset();
        end_process(0);
    });

    running_app.store(&app);
    int code = 0;
    try {
        code = windows->run(app, [&app, &folder, &set_up] {
            setup(app, folder);
            set_up.store(true);
        });
    } catch (const std::exception& e) {
        report_panic(fmt::format("Failed to setup app: {}", e.what()));
        end_process(101);
    }
    on_exit_requested(app);
    if (bridge) bridge->stop();
    // A restart leaves through the same steps and then becomes the new start.
    if (restart->requested()) {
        std::string port, token;
        std::vector<platform::EnvEntry> handed_over;
        if (bridge) {
            port = std::to_string(bridge->port());
            token = bridge->token();
            handed_over = {{kPortVariable, port}, {kTokenVariable, token}};
        }
        log::error("[Mavelin v9] Restart failed: {}", platform::exec_self(handed_over));
        end_process(1);
    }
    // A later copy waiting for this one to end takes the folder as soon as the guard's
    // name is free, and that goes with the process.
    folder_lock.reset();
    end_process(code);
}

}  // namespace mavelin::shell
