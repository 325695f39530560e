// The MP4 fast-start rewriter on arbitrary bytes: it must never crash, read out of
// bounds or grow its output beyond its input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/mp4_faststart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> in(data, data + size);
    std::vector<std::uint8_t> out = mavelin::audio::faststart(in);
    if (out.size() > size) std::abort();
    // The streamed layout must describe the same bytes as the in-memory rewrite.
    auto layout = mavelin::audio::plan_faststart(
        [&](std::uint64_t off, std::span<std::uint8_t> dst) {
            if (off > size || size - off < dst.size()) return false;
            std::memcpy(dst.data(), data + off, dst.size());
            return true;
        },
        size);
    if (layout) {
        if (layout->total != out.size()) std::abort();
    } else if (out != in) {
        std::abort();
    }
    (void)mavelin::audio::scan_boxes(in, 0, in.size());
    return 0;
}
