// Track records arrive as text from the decoding plug-in and from paired devices: any
// bytes either decode to a record or give an error, and what a record writes reads back
// as the same record text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "audio/track_metadata.hpp"

namespace {
template <class Decode>
void check(std::string_view text, Decode&& decode) {
    auto first = decode(text);
    if (!first.ok()) return;
    const auto written = mavelin::audio::to_json_text(first.value());
    auto again = decode(written);
    if (!again.ok() || mavelin::audio::to_json_text(again.value()) != written) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check(text, [](std::string_view t) { return mavelin::audio::decode_track_metadata_text(t); });
    check(text, [](std::string_view t) { return mavelin::audio::decode_album_art_text(t); });
    return 0;
}
