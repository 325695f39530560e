// FLAC frame headers on arbitrary bytes: every offset is tried as a header start, and the
// search for the last frames must stay inside the bytes it is given.
#include <cstdint>
#include <span>

#include "core/flac_frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    (void)mavelin::flac::parse_frame_header(bytes);
    (void)mavelin::flac::samples_through_last_frame(bytes);
    return 0;
}
