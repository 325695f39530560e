// A station's playlist answer over arbitrary bytes: the stream it names is an address the
// radio can open, written as the parser writes it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "audio/station_playlist.hpp"
#include "radio/station_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto stream = mavelin::audio::playlist_stream(bytes)) {
        auto again = mavelin::radio::parse_station_url(*stream);
        if (!again || again->text != *stream) std::abort();
    }
    return 0;
}
