// The firewall commands of the LAN settings.
#include "ipc/command_registry.hpp"
#include "server/firewall.hpp"

namespace mavelin::server {

/// Whether inbound connections to the program are blocked on an active network. This
/// platform has no firewall of that kind: {"supported":false,"blocked":false,"network":""}.
[[mavelin::command]]
auto firewall_status() -> Result<FirewallCapability> { return probe_firewall_status(); }
MAVELIN_REGISTER_COMMAND(firewall_status);

/// Asks for administrator rights to let the program through the firewall, then probes
/// again. Here, as firewall_status, answered as not supported; nothing is started.
[[mavelin::command]]
auto firewall_allow() -> Result<FirewallCapability> { return allow_app_through_firewall(); }
MAVELIN_REGISTER_COMMAND(firewall_allow);

}  // namespace mavelin::server
