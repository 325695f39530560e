/*
 * Delivers each event to the windows first, then to a copy of the sink list.
 */
#include "shell/shell_app.hpp"

namespace mavelin::shell {

void ShellApp::add_sink(EventSink sink) {
    std::lock_guard lock(mutex_);
    sinks_.push_back(std::move(sink));
}

void ShellApp::emit(std::string_view event, const json& payload) noexcept {
    windows_.emit_to_windows(event, payload);
    std::vector<EventSink> sinks;
    try {
        std::lock_guard lock(mutex_);
        sinks = sinks_;
    } catch (...) {
        return;
    }
    // The lock is already released here, so a sink may call add_sink or emit without deadlocking.
    for (const auto& sink : sinks) {
        try {
            sink(event, payload);
        } catch (...) {
        }
    }
}

}  // namespace mavelin::shell
