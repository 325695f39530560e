#pragma once
// Watching and steering a paired device's player: the long poll of its player state and
// the remote command, each through the per-device calls. Both block their thread.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "peers/remote_command.hpp"
#include "peers/remote_state.hpp"

namespace mavelin::settings {
class SettingsDatabase;
}

namespace mavelin::peers {

Result<RemoteState> peer_get_remote_state(std::string_view host, std::uint16_t port, std::string_view pin,
                                          std::string_view token, std::uint64_t since, std::chrono::seconds wait);
Result<void> peer_post_remote_command(std::string_view host, std::uint16_t port, std::string_view pin,
                                      std::string_view token, const RemoteCommand& command);

// `wait` is capped at 25 s; the request may take it plus 10 s.
Result<RemoteState> peer_remote_state_task(const settings::SettingsDatabase& db, std::string_view device_id,
                                           std::uint64_t since, std::uint64_t wait);
Result<void> peer_remote_command_task(const settings::SettingsDatabase& db, std::string_view device_id,
                                      const RemoteCommand& command);

}  // namespace mavelin::peers
