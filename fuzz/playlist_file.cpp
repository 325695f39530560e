// The playlist file parser over arbitrary bytes, read by both rule sets: every entry comes
// out as valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/utf8.hpp"
#include "playlists/playlist_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const char* list : {"/lists/mix.m3u", "/lists/mix.pls"})
        for (const auto& entry : mavelin::playlists::parse_playlist_text(list, bytes))
            if (!mavelin::is_valid_utf8(entry)) std::abort();
    return 0;
}
