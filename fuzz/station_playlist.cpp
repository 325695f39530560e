// A station's playlist answer over arbitrary bytes: each stream it names is an address the
// radio can open, written as the parser writes it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "audio/station_playlist.hpp"
#include "radio/station_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // Read bare and at an address of its own, as the radio reads what a station sent; also
    // at a link-local one, whose zone its entries keep.
    for (std::string_view base : {std::string_view(), std::string_view("http://a.example:8000/lists/listen.m3u"),
                                  std::string_view("http://[fe80::1%25eth0]:8000/lists/listen.m3u")}) {
        for (const auto& stream : mavelin::audio::playlist_streams(bytes, base)) {
            auto again = mavelin::radio::parse_station_url(stream);
            if (!again || again->text != stream) std::abort();
        }
    }
    return 0;
}
