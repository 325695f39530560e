#include "audio/mp4_faststart.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/error.hpp"

namespace mavelin::audio {

namespace {

// Real files have a handful of top-level boxes (fragmented ones some thousands); a
// crafted file of millions of empty boxes must not grow the box list without bound.
constexpr std::size_t kMaxTopLevelBoxes = 100000;
// The index of a long audiobook is some megabytes; a larger claim is refused.
constexpr std::uint64_t kMaxMoovSize = 256ull << 20;

using mp4::be32;
using mp4::be64;
using mp4::is_type;
using mp4::walk;

void put_be32(std::uint8_t* p, std::uint32_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
void put_be64(std::uint8_t* p, std::uint64_t v) noexcept {
    put_be32(p, static_cast<std::uint32_t>(v >> 32));
    put_be32(p + 4, static_cast<std::uint32_t>(v));
}

auto memory_peek(std::span<const std::uint8_t> buf) {
    return [buf](std::uint64_t off, std::span<std::uint8_t> out) {
        if (off > buf.size() || buf.size() - off < out.size()) return false;
        std::memcpy(out.data(), buf.data() + off, out.size());
        return true;
    };
}

bool is_container(const Box& b) noexcept {
    for (const char* t : {"moov", "trak", "edts", "mdia", "minf", "stbl"})
        if (is_type(b, t)) return true;
    return false;
}

// Where the bytes of one top-level box of the input land in the output.
struct Moved {
    std::uint64_t from = 0;
    std::uint64_t size = 0;
    std::uint64_t to = 0;
};

// The new place of input offset `v`: a chunk inside a box that moves moves with it. Only
// the boxes before the 'moov' move by its size; those behind it (a second 'mdat') stay, and
// raising their chunks too would point the decoder into other bytes. An offset that lies
// in no box that is kept (inside the index itself, past the end) is raised by `fallback`,
// the move of the media before the index.
std::uint64_t relocate(const std::vector<Moved>& moved, std::uint64_t v, std::uint64_t fallback, bool& overflow) {
    auto it = std::upper_bound(moved.begin(), moved.end(), v, [](std::uint64_t x, const Moved& m) { return x < m.from; });
    if (it != moved.begin()) {
        --it;
        if (v - it->from < it->size) return it->to + (v - it->from);
    }
    if (v > std::numeric_limits<std::uint64_t>::max() - fallback) overflow = true;
    return v + fallback;
}

// Moves every entry of the tables to its new place; false (and nothing certain about the
// buffer, which the caller then drops) when an entry would overflow its width.
bool patch_tables(std::vector<std::uint8_t>& moov, const std::vector<ChunkOffsetTable>& tables,
                  const std::vector<Moved>& moved, std::uint64_t fallback) {
    bool overflow = false;
    for (const auto& t : tables) {
        if (t.size < 16) continue;
        const std::uint64_t h = t.offset;
        const std::uint64_t count = be32(moov.data() + h + 12);
        const std::uint64_t width = t.co64 ? 8 : 4;
        const std::uint64_t room = (t.size - 16) / width;  // entries wholly inside the box
        const std::uint64_t n = std::min(count, room);
        for (std::uint64_t i = 0; i < n; ++i) {
            std::uint8_t* p = moov.data() + h + 16 + i * width;
            if (t.co64) {
                put_be64(p, relocate(moved, be64(p), fallback, overflow));
            } else {
                const std::uint64_t v = relocate(moved, be32(p), fallback, overflow);
                if (v > std::numeric_limits<std::uint32_t>::max()) return false;
                put_be32(p, static_cast<std::uint32_t>(v));
            }
            if (overflow) return false;
        }
    }
    return true;
}

}  // namespace

std::vector<Box> scan_boxes(std::span<const std::uint8_t> buf, std::uint64_t start, std::uint64_t end) {
    std::vector<Box> out;
    end = std::min<std::uint64_t>(end, buf.size());
    walk(memory_peek(buf), start, end, [&](const Box& b) {
        out.push_back(b);
        return true;
    });
    return out;
}

namespace {
// False when a searched container ends in a box that does not fit it (a size past the
// container's end, or below its own header). A decoder reads such a box up to its parent's
// end, chunk-offset tables included, so a table this walk cannot reach would still be read
// there: the index cannot be moved without pointing it into other bytes.
bool collect(std::span<const std::uint8_t> buf, std::uint64_t start, std::uint64_t end, int depth,
             std::vector<ChunkOffsetTable>& list) {
    bool whole = true;
    std::uint64_t next = start;
    walk(memory_peek(buf), start, end, [&](const Box& b) {
        next = b.offset + b.size;
        if (is_type(b, "co64")) {
            list.push_back({b.offset, b.size, true});
        } else if (is_type(b, "stco")) {
            list.push_back({b.offset, b.size, false});
        } else if (is_container(b) && depth <= 7) {
            // The contents start after the real header, 16 bytes for a 64-bit size.
            whole = collect(buf, b.offset + b.header, b.offset + b.size, depth + 1, list) && whole;
        }
        return true;
    });
    // Fewer bytes than a box header left over (a terminator some writers put) break nothing.
    return whole && (next >= end || end - next < 8);
}
}  // namespace

void collect_chunk_offset_tables(std::span<const std::uint8_t> buf, std::uint64_t start, std::uint64_t end,
                                 int depth, std::vector<ChunkOffsetTable>& list) {
    collect(buf, start, std::min<std::uint64_t>(end, buf.size()), depth, list);
}

std::optional<FaststartLayout> plan_faststart(const ReadAt& read_at, std::uint64_t size) {
    if (size <= 15) return std::nullopt;
    std::vector<Box> boxes;
    bool too_many = false;
    walk(read_at, 0, size, [&](const Box& b) {
        if (boxes.size() >= kMaxTopLevelBoxes) {
            too_many = true;
            return false;
        }
        boxes.push_back(b);
        return true;
    });
    if (too_many) return std::nullopt;
    auto find = [&](const char* t) {
        return std::find_if(boxes.begin(), boxes.end(), [t](const Box& b) { return is_type(b, t); });
    };
    auto moov = find("moov");
    auto mdat = find("mdat");
    if (moov == boxes.end() || mdat == boxes.end() || moov->offset < mdat->offset) return std::nullopt;
    if (moov->size > kMaxMoovSize) return std::nullopt;

    FaststartLayout layout;
    layout.moov.resize(static_cast<std::size_t>(moov->size));
    if (!read_at(moov->offset, layout.moov)) throw Error("short read of the 'moov' box");
    // A size of 0 ("to the end of the file") holds only for the last box; in front of the
    // media it would take them in. The index's size is far below 4 GiB (kMaxMoovSize).
    if (be32(layout.moov.data()) == 0) put_be32(layout.moov.data(), static_cast<std::uint32_t>(moov->size));
    auto ftyp = find("ftyp");
    if (ftyp != boxes.end()) layout.pieces.push_back({false, ftyp->offset, ftyp->size});
    layout.pieces.push_back({true, 0, moov->size});
    for (const auto& b : boxes) {
        if (is_type(b, "ftyp") || is_type(b, "moov")) continue;
        layout.pieces.push_back({false, b.offset, b.size});
    }
    std::vector<Moved> moved;
    for (const auto& p : layout.pieces) {
        if (!p.index) moved.push_back({p.source_offset, p.size, layout.total});
        layout.total += p.size;
    }
    std::sort(moved.begin(), moved.end(), [](const Moved& a, const Moved& b) { return a.from < b.from; });

    std::vector<ChunkOffsetTable> tables;
    if (!collect(layout.moov, 0, layout.moov.size(), 0, tables)) return std::nullopt;
    if (!patch_tables(layout.moov, tables, moved, moov->size)) return std::nullopt;
    return layout;
}

std::vector<std::uint8_t> faststart(std::vector<std::uint8_t> input) {
    std::optional<FaststartLayout> layout;
    try {
        layout = plan_faststart(memory_peek(input), input.size());
    } catch (const std::exception&) {
        return input;
    }
    if (!layout) return input;
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(layout->total));
    for (const auto& p : layout->pieces) {
        if (p.index)
            out.insert(out.end(), layout->moov.begin(), layout->moov.end());
        else
            out.insert(out.end(), input.begin() + static_cast<std::ptrdiff_t>(p.source_offset),
                       input.begin() + static_cast<std::ptrdiff_t>(p.source_offset + p.size));
    }
    return out;
}

namespace {

// Bytes at an offset of a seekable input, read until they are all there or it ends.
std::size_t read_input_at(ByteReader& in, std::uint64_t offset, std::span<std::uint8_t> out) {
    if (!in.seek(offset)) return 0;
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t n = in.read(out.subspan(done));
        if (n == 0) break;
        done += n;
    }
    return done;
}

class FaststartReader final : public ByteReader {
public:
    FaststartReader(std::unique_ptr<ByteReader> file, FaststartLayout layout)
        : file_(std::move(file)), layout_(std::move(layout)) {
        std::uint64_t at = 0;
        for (const auto& p : layout_.pieces) {
            starts_.push_back(at);
            at += p.size;
        }
    }

    std::size_t read(std::span<std::uint8_t> out) override {
        std::size_t done = 0;
        while (done < out.size() && pos_ < layout_.total) {
            auto it = std::upper_bound(starts_.begin(), starts_.end(), pos_);
            std::size_t i = static_cast<std::size_t>(it - starts_.begin()) - 1;
            const auto& piece = layout_.pieces[i];
            std::uint64_t within = pos_ - starts_[i];
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - done, piece.size - within));
            if (piece.index) {
                std::memcpy(out.data() + done, layout_.moov.data() + within, n);
            } else {
                std::size_t got = read_input_at(*file_, piece.source_offset + within, out.subspan(done, n));
                if (got < n) {
                    done += got;
                    pos_ += got;
                    break;  // the file shrank under us: end here
                }
            }
            done += n;
            pos_ += n;
        }
        return done;
    }
    bool seek(std::uint64_t offset) override {
        pos_ = offset;
        return true;
    }
    std::optional<std::uint64_t> size() const noexcept override { return layout_.total; }
    std::uint64_t position() const noexcept override { return pos_; }

private:
    std::unique_ptr<ByteReader> file_;
    FaststartLayout layout_;
    std::vector<std::uint64_t> starts_;
    std::uint64_t pos_ = 0;
};

}  // namespace

std::unique_ptr<ByteReader> faststart_reader(std::unique_ptr<ByteReader> input) {
    const auto size = input->size();
    if (!size) throw Error("the index cannot be found in an input of unknown length");
    ByteReader& in = *input;
    auto layout = plan_faststart(
        [&in](std::uint64_t off, std::span<std::uint8_t> out) { return read_input_at(in, off, out) == out.size(); },
        *size);
    if (!input->seek(0)) throw Error("the input cannot return to its start");
    if (!layout) return input;
    return std::make_unique<FaststartReader>(std::move(input), std::move(*layout));
}

}  // namespace mavelin::audio
