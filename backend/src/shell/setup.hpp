#pragma once
// The setup hook: called once on the main thread when the event loop is ready, before any
// window's command is handled. It opens the stores and starts every long-lived service in
// a fixed order, registering each as managed state; nothing registered is ever replaced.
#include <optional>

#include "settings/db_dir.hpp"
#include "shell/shell_app.hpp"

namespace mavelin::shell {

// Throws mavelin::Error for a fatal step; the steps before it stay done. `resolved`: the
// database folder the program chose (and locked) before; without it set-up resolves it.
void setup(ShellApp& app, const std::optional<settings::ResolvedDbDir>& resolved = std::nullopt);

}  // namespace mavelin::shell
