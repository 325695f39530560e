#pragma once
// The host and port of a device's LOCATION URL, as both UPnP kinds read it.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace mavelin::sinks {

struct LocationHost {
    std::string host;  // as the URL writes it (an IPv6 address in brackets)
    std::uint16_t port = 0;
};

// Fails with the URL reader's text, or `no_host_text` for a URL without a host. A port
// that is not written, or is the scheme's default, gives `fallback_port`.
Result<LocationHost> read_location(std::string_view location, std::uint16_t fallback_port, std::string_view no_host_text);

}  // namespace mavelin::sinks
