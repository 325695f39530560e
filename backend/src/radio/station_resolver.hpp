#pragma once
// Turns what the user typed for a station of their own (a stream, a playlist or the
// station's web page) into one directory station record.
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "radio/radio_browser.hpp"

namespace mavelin::radio {

// The head of a station server's answer for `url`: a HEAD request's, or, when the server
// refuses that method with a 4xx or 5xx (Icecast 2.4 answers every HEAD with 400), a GET's
// whose body is left unread. Throws net::HttpError when no answer came.
net::Response station_head(const net::HttpClient& client, const std::string& url);

// Probes the address (station_head; typed without a scheme, over https and then over
// plain http), looks a stream up in the directory by URL or builds a record
// from the probe, and otherwise searches the directory by names guessed from the host.
// Blocks on the network, one request after the other. Throws mavelin::Error with the
// user-facing German text.
RadioBrowserStation resolve_station_url(std::string_view raw_url);

}  // namespace mavelin::radio
