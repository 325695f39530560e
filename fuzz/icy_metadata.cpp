// ICY metadata blocks come from radio servers: any bytes must give a title or none.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "audio/icy_metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto title = mavelin::audio::parse_icy_metadata(std::string_view(reinterpret_cast<const char*>(data), size));
    if (title && title->empty()) __builtin_trap();  // an empty title is reported as none
    return 0;
}
