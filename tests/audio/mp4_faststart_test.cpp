#include "audio/mp4_faststart.hpp"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace mavelin::audio {
namespace {

using Bytes = std::vector<std::uint8_t>;

void be32(Bytes& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void be64(Bytes& b, std::uint64_t v) {
    be32(b, static_cast<std::uint32_t>(v >> 32));
    be32(b, static_cast<std::uint32_t>(v));
}
Bytes box(const char* type, const Bytes& body) {
    Bytes b;
    be32(b, static_cast<std::uint32_t>(body.size() + 8));
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes table(const char* type, std::uint32_t count, const std::vector<std::uint64_t>& entries) {
    Bytes body;
    be32(body, 0);
    be32(body, count);
    for (auto e : entries) {
        if (std::strcmp(type, "co64") == 0)
            be64(body, e);
        else
            be32(body, static_cast<std::uint32_t>(e));
    }
    return box(type, body);
}
// moov > trak > mdia > minf > stbl > table, padded with a 'free' box to `moov_size`.
Bytes moov_with(const Bytes& tab, std::size_t moov_size = 0) {
    Bytes stbl = box("stbl", tab);
    Bytes inner = box("trak", box("mdia", box("minf", stbl)));
    if (moov_size) {
        std::size_t pad = moov_size - 8 - inner.size() - 8;
        inner = cat({inner, box("free", Bytes(pad, 0))});
    }
    return box("moov", inner);
}
std::uint32_t read32(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
std::size_t find(const Bytes& b, const char* type) {
    std::string s(b.begin(), b.end());
    return s.find(type);
}

TEST(Faststart, UnchangedInputs) {
    Bytes ftyp = box("ftyp", Bytes{'M', '4', 'A', ' ', 0, 0, 0, 0});
    Bytes mdat = box("mdat", Bytes(32, 7));
    Bytes moov = moov_with(table("stco", 1, {100}));
    for (const Bytes& in : {Bytes(15, 1), cat({ftyp, mdat}), cat({ftyp, moov}), cat({ftyp, moov, mdat})})
        EXPECT_EQ(faststart(in), in);
    // An 'mdat' of size 0 runs to the end: no 'moov' is found behind it.
    Bytes open_mdat = {0, 0, 0, 0, 'm', 'd', 'a', 't'};
    Bytes tail = cat({ftyp, open_mdat, moov});
    EXPECT_EQ(faststart(tail), tail);
}

TEST(Faststart, MovesTheIndexAndRaisesTheOffsets) {
    Bytes ftyp = box("ftyp", Bytes{'M', '4', 'A', ' ', 0, 0, 0, 0});
    Bytes mdat = box("mdat", Bytes(40, 9));
    Bytes moov = moov_with(table("stco", 2, {100, 5000}), 800);
    ASSERT_EQ(moov.size(), 800u);
    Bytes out = faststart(cat({ftyp, mdat, moov}));
    ASSERT_EQ(out.size(), ftyp.size() + mdat.size() + moov.size());
    EXPECT_EQ(find(out, "ftyp"), 4u);
    EXPECT_EQ(find(out, "moov"), ftyp.size() + 4);
    EXPECT_EQ(find(out, "mdat"), ftyp.size() + moov.size() + 4);
    std::size_t stco = find(out, "stco") - 4;
    EXPECT_EQ(read32(out, stco + 16), 900u);
    EXPECT_EQ(read32(out, stco + 20), 5800u);
}

TEST(Faststart, Co64CountOverrunAndDepth) {
    Bytes mdat = box("mdat", Bytes(8, 0));
    // co64: raised as 64-bit values.
    Bytes moov64 = moov_with(table("co64", 1, {0x100000000ull}));
    Bytes out = faststart(cat({mdat, moov64}));
    std::size_t at = find(out, "co64") - 4 + 16;
    std::uint64_t v = (std::uint64_t{read32(out, at)} << 32) | read32(out, at + 4);
    EXPECT_EQ(v, 0x100000000ull + moov64.size());

    // The count says 10, the box holds 3: only those 3 change, nothing beyond is touched.
    Bytes moov3 = moov_with(table("stco", 10, {1, 2, 3}));
    out = faststart(cat({mdat, moov3}));
    at = find(out, "stco") - 4 + 16;
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(read32(out, at + 4 * i), i + 1 + moov3.size());

    // Nested deeper than the container walk goes: left as it is.
    Bytes deep = table("stco", 1, {77});
    for (int i = 0; i < 9; ++i) deep = box("trak", deep);
    Bytes moov_deep = box("moov", deep);
    out = faststart(cat({mdat, moov_deep}));
    EXPECT_EQ(find(out, "moov"), 4u);
    EXPECT_EQ(read32(out, find(out, "stco") - 4 + 16), 77u);
}

TEST(Faststart, OffsetsPast4GiBAreRefusedNotWrapped) {
    Bytes mdat = box("mdat", Bytes(8, 0));
    Bytes moov = moov_with(table("stco", 1, {0xFFFFFFF0u}));
    Bytes in = cat({mdat, moov});
    EXPECT_EQ(faststart(in), in);
}

TEST(Faststart, HugeAndBrokenBoxSizesEndTheScan) {
    Bytes ftyp = box("ftyp", Bytes(8, 0));
    Bytes mdat = box("mdat", Bytes(8, 0));
    Bytes moov = moov_with(table("stco", 1, {10}));
    // A 64-bit size near 2^64 must not wrap the bounds check.
    Bytes huge;
    be32(huge, 1);
    huge.insert(huge.end(), {'f', 'r', 'e', 'e'});
    be64(huge, 0xFFFFFFFFFFFFFFF8ull);
    Bytes in = cat({ftyp, mdat, moov, huge});
    Bytes out = faststart(in);
    EXPECT_EQ(out.size(), ftyp.size() + mdat.size() + moov.size());  // the broken box is dropped
    EXPECT_EQ(find(out, "moov"), ftyp.size() + 4);

    auto boxes = scan_boxes(in, 0, in.size());
    ASSERT_EQ(boxes.size(), 3u);
    // A box whose size runs past the end stops the scan.
    Bytes past;
    be32(past, 1000);
    past.insert(past.end(), {'m', 'o', 'o', 'v'});
    EXPECT_TRUE(scan_boxes(past, 0, past.size()).empty());
}

TEST(Faststart, ContainerWithA64BitSizeIsSearchedPastItsLongHeader) {
    Bytes mdat = box("mdat", Bytes(8, 0));
    Bytes inner = box("trak", box("stbl", table("stco", 1, {50})));
    Bytes moov;
    be32(moov, 1);
    moov.insert(moov.end(), {'m', 'o', 'o', 'v'});
    be64(moov, inner.size() + 16);
    moov.insert(moov.end(), inner.begin(), inner.end());
    Bytes out = faststart(cat({mdat, moov}));
    EXPECT_EQ(read32(out, find(out, "stco") - 4 + 16), 50u + moov.size());
}

// A last box may leave its size open (0: to the end of the file). Moved in front of the
// media, an index that says so would swallow them: a reader from the front finds no
// 'mdat' after it. The index comes out with its real size.
TEST(Faststart, AnIndexOfOpenSizeAtTheEndComesOutClosed) {
    const Bytes ftyp = box("ftyp", Bytes{'M', '4', 'A', ' ', 0, 0, 0, 0});
    const Bytes mdat = box("mdat", Bytes(40, 9));
    Bytes moov = moov_with(table("stco", 1, {ftyp.size() + 8}));
    const std::uint32_t real = static_cast<std::uint32_t>(moov.size());
    std::fill(moov.begin(), moov.begin() + 4, std::uint8_t{0});
    const Bytes in = cat({ftyp, mdat, moov});

    const Bytes out = faststart(in);
    ASSERT_EQ(out.size(), in.size());
    EXPECT_EQ(read32(out, ftyp.size()), real);
    const auto boxes = scan_boxes(out, 0, out.size());
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(std::string(boxes[1].type.data(), 4), "moov");
    EXPECT_EQ(std::string(boxes[2].type.data(), 4), "mdat");
    EXPECT_EQ(boxes[2].size, mdat.size());
    // The chunk still points at the media's first byte.
    EXPECT_EQ(read32(out, find(out, "stco") - 4 + 16), ftyp.size() + real + 8);
}

// A sample-table box that claims more than its parent holds is read by a decoder up to the
// parent's end, chunk offsets included. Had they been left where they were while the index
// moved, they would point into other bytes: the file is better left as it is.
TEST(Faststart, AnIndexWhoseBoxesRunPastTheirParentIsLeftAsItIs) {
    const Bytes ftyp = box("ftyp", Bytes{'M', '4', 'A', ' ', 0, 0, 0, 0});
    const Bytes mdat = box("mdat", Bytes(40, 9));
    for (const char* widened : {"mdia", "minf", "stbl"}) {
        SCOPED_TRACE(widened);
        Bytes moov = moov_with(table("stco", 1, {ftyp.size() + 8}));
        const std::size_t at = find(moov, widened) - 4;
        const std::uint32_t claimed = read32(moov, at) + 16;
        for (int i = 0; i < 4; ++i) moov[at + i] = static_cast<std::uint8_t>(claimed >> (24 - 8 * i));
        const Bytes in = cat({ftyp, mdat, moov});
        EXPECT_EQ(faststart(in), in);
    }
    // Less than a box header left over at a container's end (a terminator) is no break.
    Bytes stbl = box("stbl", cat({table("stco", 1, {28 + 8}), Bytes(4, 0)}));
    const Bytes moov = box("moov", box("trak", box("mdia", box("minf", stbl))));
    const Bytes out = faststart(cat({ftyp, mdat, moov}));
    EXPECT_EQ(read32(out, find(out, "stco") - 4 + 16), 28 + 8 + moov.size());
}

// Every chunk offset of the rewritten file must still point at the bytes it pointed at
// before, wherever its box went.
TEST(Faststart, ChunkOffsetsFollowTheirBoxes) {
    auto media = [](const char* type, std::uint8_t first) {
        Bytes body(64);
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(first + i);
        return box(type, body);
    };
    const Bytes ftyp = box("ftyp", Bytes{'M', '4', 'A', ' ', 0, 0, 0, 0});
    const Bytes wide = box("wide", {});
    const Bytes free = box("free", Bytes(12, 0));
    const Bytes first = media("mdat", 0x10), second = media("mdat", 0x80);
    // Two tracks: one's chunks in each media box (a chunk at 8 bytes and at 40 into it).
    auto index = [&](std::uint64_t a, std::uint64_t b, bool co64) {
        const char* t = co64 ? "co64" : "stco";
        Bytes trak_a = box("trak", box("mdia", box("minf", box("stbl", table(t, 2, {a + 8, a + 40})))));
        Bytes trak_b = box("trak", box("mdia", box("minf", box("stbl", table(t, 2, {b + 8, b + 40})))));
        return box("moov", cat({trak_a, trak_b}));
    };
    struct Case {
        const char* name;
        std::vector<const Bytes*> order;  // the media boxes before and after the index
        std::size_t moov_at;              // position of the index among them
        bool co64;
    };
    const std::vector<Case> cases = {
        {"media on both sides of the index", {&ftyp, &first, &second}, 2, false},
        {"the same with 64-bit offsets", {&ftyp, &first, &second}, 2, true},
        {"padding and a box before the file type", {&free, &ftyp, &wide, &first, &second}, 4, false},
        {"no file type box", {&wide, &first, &second}, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Where each media box lies in the input decides the offsets the index holds.
        std::uint64_t at = 0, a = 0, b = 0;
        std::size_t moov_size = index(0, 0, c.co64).size();
        for (std::size_t i = 0; i < c.order.size(); ++i) {
            if (i == c.moov_at) at += moov_size;
            if (c.order[i] == &first) a = at;
            if (c.order[i] == &second) b = at;
            at += c.order[i]->size();
        }
        Bytes in;
        for (std::size_t i = 0; i < c.order.size(); ++i) {
            if (i == c.moov_at) in = cat({in, index(a, b, c.co64)});
            in = cat({in, *c.order[i]});
        }
        const Bytes out = faststart(in);
        ASSERT_EQ(out.size(), in.size());
        ASSERT_LT(find(out, "moov"), find(out, "mdat"));
        const char* t = c.co64 ? "co64" : "stco";
        auto offsets = [&](const Bytes& file) {
            std::vector<std::uint64_t> list;
            const std::string s(file.begin(), file.end());
            for (auto pos = s.find(t); pos != std::string::npos; pos = s.find(t, pos + 4))
                for (std::size_t e = 0; e < 2; ++e) {
                    const std::size_t entry = pos + 12 + e * (c.co64 ? 8 : 4);
                    list.push_back(c.co64 ? (std::uint64_t{read32(file, entry)} << 32) | read32(file, entry + 4)
                                          : read32(file, entry));
                }
            return list;
        };
        const auto before = offsets(in), after = offsets(out);
        ASSERT_EQ(before.size(), 4u);
        ASSERT_EQ(after.size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) {
            ASSERT_LT(after[i] + 4, out.size());
            EXPECT_TRUE(std::equal(in.begin() + static_cast<std::ptrdiff_t>(before[i]),
                                   in.begin() + static_cast<std::ptrdiff_t>(before[i] + 4),
                                   out.begin() + static_cast<std::ptrdiff_t>(after[i])))
                << "chunk " << i << " at " << before[i] << " moved to " << after[i];
        }
    }
}

}  // namespace
}  // namespace mavelin::audio
