#pragma once
// SSDP search for UPnP devices: one M-SEARCH to the multicast group, then the LOCATION of
// every answer heard until the deadline. Blocking for about the time-out (up to 500 ms
// more): run on the blocking pool. Each search has its own socket and shares nothing.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "core/error.hpp"

namespace mavelin::sinks {

inline constexpr std::string_view kSonosSearchTarget = "urn:schemas-upnp-org:device:ZonePlayer:1";
inline constexpr std::string_view kDlnaSearchTarget = "urn:schemas-upnp-org:service:AVTransport:1";

// The value of the first line that, upper-cased, begins with the upper-cased name and a
// colon; trimmed, in its own letter case. Lines end at LF, a CR before it dropped.
std::optional<std::string> parse_ssdp_response(std::string_view answer, std::string_view header);

// The six-line request for `search_target`, CR LF after each line.
std::string m_search_text(std::string_view search_target);

// Whether an answer from `sender` may name `location`: a LOCATION whose host is a loopback
// address (or "localhost") is taken only from a loopback sender, so no LAN host can aim
// our description fetch at this machine's own loopback services. A LOCATION that is not
// a URL passes: reading it fails later, with its own text.
bool location_acceptable(std::string_view location, const boost::asio::ip::address& sender);

// Which answers a search keeps: those whose text mentions "sonos" (any case), or the others.
enum class SonosAnswers { Keep, Drop };

// Fails with "bind udp: {}" or "udp send: {}"; a time-out whose deadline cannot be
// represented fails with "timeoutSecs too large". A time-out of 0 still sends.
Result<std::set<std::string>> ssdp_search(std::string_view search_target, SonosAnswers which,
                                          std::uint64_t timeout_secs);
Result<std::set<std::string>> ssdp_search_sonos(std::uint64_t timeout_secs);
Result<std::set<std::string>> ssdp_search_dlna(std::uint64_t timeout_secs);

}  // namespace mavelin::sinks
