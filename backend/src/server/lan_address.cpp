#include "server/lan_address.hpp"

#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "core/utf8.hpp"

namespace mavelin::server {

std::uint16_t parse_http_port(std::optional<std::string_view> text) noexcept {
    if (!text || !is_valid_utf8(*text)) return kDefaultHttpPort;
    std::string_view s = *text;
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return kDefaultHttpPort;
    std::uint32_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return kDefaultHttpPort;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return kDefaultHttpPort;
    }
    return static_cast<std::uint16_t>(value);
}

std::uint16_t http_port_from_env() noexcept {
    const char* v = std::getenv("MAVELIN_HTTP_PORT");
    return parse_http_port(v ? std::optional<std::string_view>(v) : std::nullopt);
}

namespace {

// 10/8, 172.16/12, 192.168/16: the ranges home networks use.
bool is_private_ipv4(std::string_view address) noexcept {
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address_v4(std::string(address), ec);
    if (ec) return false;
    const auto b = ip.to_bytes();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

}  // namespace

std::optional<std::string> choose_primary_lan_ip(const std::vector<std::string>& default_interfaces,
                                                 const std::vector<platform::InterfaceAddress>& addresses) {
    auto on_default_route = [&](const platform::InterfaceAddress& a) {
        if (a.ipv6) return false;
        for (const auto& iface : default_interfaces)
            if (a.interface == iface) return true;
        return false;
    };
    // A VPN may take the default route for its tunnel, which leads to one far end and to
    // no device of the LAN: the LAN is still reached through its own adapter. An adapter
    // set up by hand keeps its default route when its cable is pulled, and reaches no one.
    for (const auto& a : addresses)
        if (on_default_route(a) && !a.point_to_point && a.has_link) return a.address;
    // A home network without a gateway still has a LAN: loopback would send the devices
    // on it to themselves.
    for (const auto& a : addresses)
        if (!a.ipv6 && !a.point_to_point && a.has_link && is_private_ipv4(a.address) &&
            !is_virtual_adapter(a.interface, a.address))
            return a.address;
    // The tunnel, or the unplugged adapter, is the machine's one way out.
    for (const auto& a : addresses)
        if (on_default_route(a)) return a.address;
    return std::nullopt;
}

std::optional<std::string> primary_lan_ip() noexcept {
    try {
        return choose_primary_lan_ip(platform::default_route_interfaces(), platform::interface_addresses());
    } catch (...) {
        return std::nullopt;
    }
}

unsigned lan_interface_index(std::string_view address) noexcept {
    try {
        for (const auto& a : platform::interface_addresses())
            if (a.address == address) return a.index;
    } catch (...) {
    }
    return 0;
}

std::string lan_base_url(std::uint16_t port) {
    return fmt::format("http://{}:{}", primary_lan_ip().value_or("127.0.0.1"), port);
}

bool is_virtual_adapter(std::string_view adapter_name, std::string_view address) noexcept {
    std::string name(adapter_name);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    for (std::string_view word :
         {"vethernet", "wsl", "hyper-v", "virtualbox", "vmware", "docker", "vboxnet", "bluetooth"})
        if (name.find(word) != std::string::npos) return true;
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(std::string(address), ec);
    if (ec) return false;
    if (ip.is_v4()) {
        auto b = ip.to_v4().to_bytes();
        return b[0] == 127 || (b[0] == 169 && b[1] == 254) || ip.to_v4().to_uint() == 0;
    }
    auto v6 = ip.to_v6();
    return v6.is_unspecified() || v6.is_loopback() || v6.is_link_local();
}

std::vector<std::string> own_lan_addresses() {
    std::vector<std::string> out;
    for (const auto& a : platform::interface_addresses())
        if (!is_virtual_adapter(a.interface, a.address)) out.push_back(a.address);
    return out;
}

}  // namespace mavelin::server
