#pragma once
// Whether a session bus can exist at all, told from the environment alone, before any of
// GIO's D-Bus code is called: where none can, a failed attempt would still leave most of a
// megabyte of that code resident for the whole run. The media controls and the credential
// store both ask here first.
#include <optional>
#include <string>
#include <string_view>

namespace mavelin::platform {

// Why no session bus can be reached, when that is certain: `address` (the value of
// DBUS_SESSION_BUS_ADDRESS, or null) names a single socket path that is not there; or there
// is no address, no "bus" socket in `runtime_dir` and no `display` (DISPLAY, or null)
// through which GIO would start a bus. For a missing socket the text is the one GIO gives.
// Nothing for every other case, which only a connection can tell.
std::optional<std::string> session_bus_absent(const char* address, const char* display, std::string_view runtime_dir);

// The same for this process's environment and runtime folder.
std::optional<std::string> session_bus_absent();

}  // namespace mavelin::platform
