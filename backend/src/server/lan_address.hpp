#pragma once
// Where the LAN server is found: its preferred port, this machine's LAN address and the
// base URL built from it, and which adapters are virtual (not offered to other devices).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/network_interfaces.hpp"

namespace mavelin::server {

inline constexpr std::uint16_t kDefaultHttpPort = 4533;

// MAVELIN_HTTP_PORT read as an optional "+" then decimal digits up to 65535; anything
// else (unset, blanks, a sign, too large) gives 4533. "0" gives 0: an OS-assigned port.
std::uint16_t http_port_from_env() noexcept;
// The same rule on a given text.
std::uint16_t parse_http_port(std::optional<std::string_view> text) noexcept;

// The first IPv4 address of an interface with a link carrying a default route that is not
// a point-to-point tunnel; without one, the first private IPv4 address (10/8, 172.16/12,
// 192.168/16) of an adapter with a link that is neither virtual nor a tunnel; without one,
// the first of any interface carrying a default route; else none. Read afresh.
std::optional<std::string> primary_lan_ip() noexcept;
// The same choice over given data (tests).
std::optional<std::string> choose_primary_lan_ip(const std::vector<std::string>& default_interfaces,
                                                 const std::vector<platform::InterfaceAddress>& addresses);

// The kernel's index of the interface that holds `address`, 0 when none does (now).
unsigned lan_interface_index(std::string_view address) noexcept;

// "http://<primary_lan_ip or 127.0.0.1>:<port>", evaluated anew on each call.
std::string lan_base_url(std::uint16_t port);

// True when the pair is not one of this machine's own LAN addresses: a virtual or
// Bluetooth adapter by name, loopback, link-local or unspecified.
bool is_virtual_adapter(std::string_view adapter_name, std::string_view address) noexcept;

// This machine's own addresses for other devices: the interface addresses without the
// ones is_virtual_adapter drops, in the system's order.
std::vector<std::string> own_lan_addresses();

}  // namespace mavelin::server
