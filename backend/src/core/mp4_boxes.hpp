#pragma once
// The boxes an MP4 file is laid out in: a 32-bit big-endian size and a four-letter type,
// then a 64-bit size when the first is 1; a size of 0 runs to the end. Only the layout: where
// the bytes come from is the caller's, so that a file, a buffer and a demuxer's input are
// walked alike.
#include <array>
#include <cstdint>
#include <cstring>
#include <span>

namespace mavelin::mp4 {

struct Box {
    std::uint64_t offset = 0;  // from the start of what is walked
    std::uint64_t size = 0;    // header included
    std::array<char, 4> type{};
    std::uint32_t header = 8;  // 16 when the box carries a 64-bit size
};

inline std::uint32_t be32(const std::uint8_t* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint64_t be64(const std::uint8_t* p) noexcept { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

inline bool is_type(const Box& b, const char* t) noexcept { return std::memcmp(b.type.data(), t, 4) == 0; }

// Walks the boxes in [start, end). `peek(offset, out)` fills `out` (8 or 16 bytes) or
// returns false. `visit(box)` returns false to stop. The walk ends at the first box that
// does not fit.
template <class Peek, class Visit>
void walk(Peek&& peek, std::uint64_t start, std::uint64_t end, Visit&& visit) {
    std::uint64_t a = start;
    std::uint8_t head[16];
    while (a <= end && end - a >= 8) {
        if (!peek(a, std::span<std::uint8_t>(head, 8))) return;
        Box b;
        b.offset = a;
        b.size = be32(head);
        std::memcpy(b.type.data(), head + 4, 4);
        if (b.size == 1) {
            if (end - a < 16) return;
            if (!peek(a, std::span<std::uint8_t>(head, 16))) return;
            b.size = be64(head + 8);
            b.header = 16;
        } else if (b.size == 0) {
            b.size = end - a;
        }
        if (b.size < b.header || b.size > end - a) return;
        if (!visit(b)) return;
        a += b.size;
    }
}

}  // namespace mavelin::mp4
