#pragma once
// What this device tells other devices about itself: the name it is shown under and the
// LAN addresses at which it can be reached. Nothing is kept: every call reads the setting,
// the host name and the adapter list anew.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/network_interfaces.hpp"

namespace mavelin::settings {
class SettingsDatabase;
}

namespace mavelin::peers {

inline constexpr std::string_view kDeviceNameSetting = "sync.device_name";
inline constexpr std::string_view kNameLengthText = "Name muss 1–40 Zeichen haben.";
inline constexpr std::size_t kMaxOwnHosts = 8;

// The setting when not blank (as stored), else the machine's name (platform::host_name:
// COMPUTERNAME, HOSTNAME, the kernel's host name), else "Mavelin-PC". Never fails.
std::string device_name(const settings::SettingsDatabase& db) noexcept;
// Stores the trimmed name of 1 to 40 characters; kNameLengthText otherwise, or the
// settings store's text.
Result<void> set_device_name(const settings::SettingsDatabase& db, std::string_view name);

// The addresses the LAN ports can be reached at, which listen on IPv4 only: the primary
// address first (brackets stripped), then the other usable IPv4 addresses, each once, at
// most 8.
std::vector<std::string> own_host_list() noexcept;
// The same over given data (tests).
std::vector<std::string> own_host_list(const std::optional<std::string>& primary,
                                       const std::vector<platform::InterfaceAddress>& adapters);

}  // namespace mavelin::peers
