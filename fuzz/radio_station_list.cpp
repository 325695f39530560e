// Station lists come from the radio directory over the network: any bytes fail with an
// error or decode to stations whose written form decodes to the same stations.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "radio/radio_browser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mavelin::radio;
    std::vector<RadioBrowserStation> list;
    try {
        list = decode_station_list(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const mavelin::Error&) {
        return 0;
    }
    // The written form holds coordinates past double range as null.
    for (auto& s : list) {
        if (s.geo_lat && !std::isfinite(*s.geo_lat)) s.geo_lat.reset();
        if (s.geo_long && !std::isfinite(*s.geo_long)) s.geo_long.reset();
    }
    const auto written = mavelin::dump(mavelin::json(list));
    try {
        if (decode_station_list(written) != list) std::abort();
    } catch (const mavelin::Error&) {
        std::abort();
    }
    return 0;
}
