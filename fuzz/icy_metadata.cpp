// ICY metadata blocks come from radio servers: any bytes must give a title or none.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "audio/icy_metadata.hpp"
#include "core/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    auto title = mavelin::audio::parse_icy_metadata(raw);
    if (title && title->empty()) __builtin_trap();  // an empty title is reported as none
    // Decoded as the radio reader does: whatever the bytes, the title is well-formed text.
    auto decoded = mavelin::audio::parse_icy_metadata(mavelin::audio::icy_block_text(raw));
    if (decoded && !mavelin::is_valid_utf8(*decoded)) __builtin_trap();
    return 0;
}
