#pragma once
// Moves an MP4 file's index box ('moov') in front of its media data ('mdat') and moves
// each chunk offset with the box its chunk lies in (the media before the index by the
// index's size, a second 'mdat' behind it not at all), so a front-to-back reader finds
// the sample tables first. Only box order and the 'stco'/'co64' tables change, and an index
// whose size was left open (0, allowed for the last box only) gets its real one.
//
// Bounds are checked as "size > end - a", never "a + size > end", so a size near 2^64
// cannot wrap. A 32-bit chunk offset that would pass 4 GiB refuses the whole rewrite
// (the file is then left as it is) rather than wrapping into a wrong offset.
// So does a sample-table box whose size runs past its parent's end: a decoder reads it up to
// that end, and a table inside it that could not be moved with the index would point it
// into other bytes.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/byte_reader.hpp"
#include "core/mp4_boxes.hpp"

namespace mavelin::audio {

using Box = mp4::Box;

struct ChunkOffsetTable {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    bool co64 = false;
};

// The boxes laid end to end in [start, end) of `buf`, up to the first that does not fit.
std::vector<Box> scan_boxes(std::span<const std::uint8_t> buf, std::uint64_t start, std::uint64_t end);

// Appends the 'stco'/'co64' boxes in [start, end), descending into the sample-table
// containers while depth <= 7.
void collect_chunk_offset_tables(std::span<const std::uint8_t> buf, std::uint64_t start, std::uint64_t end,
                                 int depth, std::vector<ChunkOffsetTable>& list);

// The rewritten file, or the input unchanged when there is nothing to move (or the move
// is refused). Never fails.
std::vector<std::uint8_t> faststart(std::vector<std::uint8_t> input);

// The rewritten layout as pieces: the patched index held in memory, everything else as
// ranges of the original input.
struct FaststartLayout {
    struct Piece {
        bool index = false;             // the patched 'moov' copy
        std::uint64_t source_offset = 0;  // into the input, when not the index
        std::uint64_t size = 0;
    };
    std::vector<std::uint8_t> moov;
    std::vector<Piece> pieces;
    std::uint64_t total = 0;
};

// Reads `size` bytes at an offset of the input; false when fewer are there.
using ReadAt = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;

// The layout for an input of `size` bytes, or none when the input stays as it is.
// Reads only box headers and the 'moov' box. Throws mavelin::Error when reading fails.
std::optional<FaststartLayout> plan_faststart(const ReadAt& read_at, std::uint64_t size);

// A reader that presents the rewritten layout of `input` without copying its media data;
// `input` itself when there is nothing to move. The input must know its size and seek
// (a file, a paired device's stream); its reads may come back short. Throws what its
// reads throw, and mavelin::Error when the index cannot be read.
std::unique_ptr<ByteReader> faststart_reader(std::unique_ptr<ByteReader> input);

}  // namespace mavelin::audio
