#pragma once
// Chromecast and AirPlay receivers found over mDNS, through the platform's browser. A
// browse blocks its thread for the whole listening time: the commands run it on the
// blocking pool. What a browse returns came from the LAN; the records made of it are
// valid UTF-8 (what becomes of a TXT value that is not: see each record's reader).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/mdns.hpp"
#include "sinks/airplay_device.hpp"
#include "sinks/cast_device.hpp"

namespace mavelin::sinks {

// The TXT value of `key` (letter case ignored); a key without a value, or whose value is
// not UTF-8, gives the empty text (it is present: no fall-back to another key).
std::optional<std::string> txt_value(const platform::MdnsInstance& i, std::string_view key);

// None without an IPv4 address. Unlike an AirPlay record, a Cast one falls back past a
// TXT "id", "fn" or "md" that is empty (or an "id" that is not UTF-8); a name or model
// that is not UTF-8 is read as windows-1252.
std::optional<CastDevice> cast_device_from(const platform::MdnsInstance& i);
std::optional<AirPlayDevice> airplay_device_from(const platform::MdnsInstance& i, AirPlayFlavor flavor);
// Keyed by id: the first sighting stays, except that a Modern one turns a Legacy entry
// Modern and gives it its port.
void merge_airplay_device(std::map<std::string, AirPlayDevice>& found, AirPlayDevice d);

// Listen for `seconds` (the caller raises 0 to 1). Fail with the mDNS layer's text, or
// "listening time too long" when the end of it cannot be represented.
Result<std::vector<CastDevice>> mdns_browse_chromecast(std::uint64_t seconds);
Result<std::vector<AirPlayDevice>> mdns_browse_airplay(std::uint64_t seconds);

}  // namespace mavelin::sinks
