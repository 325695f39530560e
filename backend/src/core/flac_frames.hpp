#pragma once
// The headers of a FLAC stream's audio frames: a sync code, the block's size and the place
// of its first sample (a frame number for streams of one block size, a sample number for
// the others), closed by a CRC-8. Only what tells where a stream's last whole frames begin.
#include <cstdint>
#include <optional>
#include <span>

namespace mavelin::flac {

struct FrameHeader {
    bool variable_blocks = false;  // `number` counts samples, else frames
    std::uint64_t number = 0;
    std::uint32_t block_size = 0;
};

// The frame header at the start of `bytes`, if one is there whole and its CRC-8 holds.
std::optional<FrameHeader> parse_frame_header(std::span<const std::uint8_t> bytes) noexcept;

// The sample just past the last frame whose header `tail` (the last bytes of a stream)
// holds, judged by the last two headers that follow one another; nothing where no such pair
// is found. A pair, not a single header: a header's 15 bits of sync and 8 of CRC turn up by
// chance in compressed audio now and then.
std::optional<std::uint64_t> samples_through_last_frame(std::span<const std::uint8_t> tail) noexcept;

}  // namespace mavelin::flac
