#pragma once
// From the LOCATIONs an SSDP search heard to device records: each description is fetched
// in turn (at most 5 s each) and read. A LOCATION that fails is logged to standard error
// and skipped; it never fails the discovery. The first device with an id wins.
#include <set>
#include <string>
#include <vector>

#include "net/http_client.hpp"
#include "sinks/dlna.hpp"
#include "sinks/sonos.hpp"

namespace mavelin::sinks {

std::vector<SonosDevice> sonos_devices_at(const std::set<std::string>& locations, const net::HttpClient& client);
std::vector<DlnaDevice> dlna_devices_at(const std::set<std::string>& locations, const net::HttpClient& client);

}  // namespace mavelin::sinks
