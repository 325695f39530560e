// The crash log's commands: the newest unseen entry, and marking everything as seen.
#include "ipc/command_registry.hpp"
#include "settings/panic_log.hpp"

namespace mavelin {

/// The newest crash entry of "panic.log" that lies beyond the acknowledged length, or
/// null when there is none.
[[mavelin::command]]
auto get_last_panic(App& app) -> Result<std::optional<LastPanic>> {
    auto dir = log_dir(app);
    if (!dir) return fail(dir.error());
    return read_last_panic(dir.value());
}
MAVELIN_REGISTER_COMMAND(get_last_panic, "app");

/// Marks everything in "panic.log" so far as seen by the user.
[[mavelin::command]]
auto ack_last_panic(App& app) -> Result<void> {
    auto dir = log_dir(app);
    if (!dir) return fail(dir.error());
    write_panic_ack(dir.value());
    return {};
}
MAVELIN_REGISTER_COMMAND(ack_last_panic, "app");

}  // namespace mavelin
