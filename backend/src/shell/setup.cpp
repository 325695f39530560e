#include "shell/setup.hpp"

#include <memory>

#include "core/error.hpp"
#include "platform/folders.hpp"
#include "shell/exit_flag.hpp"
#include "shell/media_controls.hpp"
#include "shell/tray.hpp"

namespace mavelin::shell {

void setup(ShellApp& app) {
    // The application data folder.
    auto app_data = platform::app_roaming_dir();
    if (!app_data) throw Error("the application data folder cannot be resolved (no $XDG_CONFIG_HOME or $HOME)");

    // The OS media controls; a failure only disables the media keys.
    start_media_controls(app);

    app.state().manage(std::make_shared<ExitFlag>());

    if (app.windows().has_tray()) build_tray(app);
}

}  // namespace mavelin::shell
