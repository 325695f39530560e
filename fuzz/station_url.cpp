// Station addresses are typed by the user and come back from the directory and from
// redirects: any text is refused with an error or normalised to an http or https address
// with a lower-case host, which parses again to itself; the name guessing and ranking
// built on it take whatever the parser lets through.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/ascii.hpp"
#include "core/error.hpp"
#include "radio/station_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mavelin::radio;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto parsed = parse_station_url(text)) {
        if (parsed->host.empty()) std::abort();
        if (!parsed->text.starts_with("http://") && !parsed->text.starts_with("https://")) std::abort();
    }
    StationUrl url;
    try {
        url = normalize_station_url(text);
    } catch (const mavelin::Error&) {
        return 0;
    }
    // A zone ("[fe80::1%25eth0]") names an interface and keeps its letter case.
    const std::string_view name = std::string_view(url.host).substr(0, url.host.find("%25"));
    if (url.host.empty() || mavelin::ascii_lower(name) != name) std::abort();
    if (!url.text.starts_with("http://") && !url.text.starts_with("https://")) std::abort();
    const auto again = parse_station_url(url.text);
    if (!again || again->text != url.text || again->host != url.host || again->path != url.path) std::abort();

    const auto names = station_name_from_url(url);
    for (const auto& n : names)
        if (n.size() < 3) std::abort();
    RadioBrowserStation station;
    station.name = std::string(text);
    station.url = url.text;
    station.homepage = url.host;
    station.votes = station.clickcount = 2147483647;
    if (score_radio_candidate(station, url, names) < 4294967294LL) std::abort();
    (void)looks_like_stream_url(url, std::string(text));
    (void)is_usable_station_name(text);
    return 0;
}
