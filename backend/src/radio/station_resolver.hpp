#pragma once
// Turns what the user typed for a station of their own (a stream, a playlist or the
// station's web page) into one directory station record.
#include <string_view>

#include "radio/radio_browser.hpp"

namespace mavelin::radio {

// Probes the address (HEAD), looks a stream up in the directory by URL or builds a record
// from the probe, and otherwise searches the directory by names guessed from the host.
// Blocks on the network, one request after the other. Throws mavelin::Error with the
// user-facing German text.
RadioBrowserStation resolve_station_url(std::string_view raw_url);

}  // namespace mavelin::radio
