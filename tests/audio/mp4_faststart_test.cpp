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

}  // namespace
}  // namespace mavelin::audio
