/*
 * Checks a gzip decoder that takes its input in pieces and hands the decompressed bytes to a
 * callback. The input is compressed in memory with zlib, so the expected text is known exactly. A
 * helper cuts it into pieces and joins the output, and the tests also look at completeness, the
 * exception for bad data and an early stop.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zlib.h>

#include "lib/zlib/gzip_inflater.hpp"

namespace mavelin::zlib {
namespace {

// One gzip member holding `text`, made with zlib's own encoder.
std::vector<unsigned char> gzip_member(const std::string& text) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // compressBound reckons with zlib's shorter wrapper; the 64 spare bytes leave room for the
    // gzip header and trailer, so that one Z_FINISH call reaches the end.
    std::vector<unsigned char> out(compressBound(text.size()) + 64);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::string inflate_all(GzipInflater& gz, const std::vector<unsigned char>& data, std::size_t piece) {
    std::string out;
    for (std::size_t i = 0; i < data.size(); i += piece) {
        std::span<const unsigned char> in(data.data() + i, std::min(piece, data.size() - i));
        gz.feed(in, [&](std::span<const unsigned char> p) {
            out.append(reinterpret_cast<const char*>(p.data()), p.size());
            return true;
        });
    }
    return out;
}

TEST(GzipInflater, ReadsMemberAfterMemberInAnyPieceSize) {
    auto data = gzip_member("first ");
    const std::string big(200000, 'x');
    auto second = gzip_member(big);
    data.insert(data.end(), second.begin(), second.end());
    // Single bytes split the headers and trailers; 1u << 20 exceeds the whole data, so one feed
    // crosses from the first member into the second.
    for (std::size_t piece : {1u, 7u, 4096u, 1u << 20}) {
        GzipInflater gz;
        EXPECT_EQ(inflate_all(gz, data, piece), "first " + big) << piece;
        EXPECT_TRUE(gz.complete());
    }
}

TEST(GzipInflater, ACutFileIsIncompleteAndGarbageThrows) {
    auto data = gzip_member(std::string(5000, 'y'));
    data.resize(data.size() / 2);
    GzipInflater cut;
    inflate_all(cut, data, 4096);
    EXPECT_FALSE(cut.complete());

    GzipInflater bad;
    // A gzip stream starts with 0x1f 0x8b, so the first byte is already wrong.
    const std::vector<unsigned char> garbage(64, 0x5a);
    EXPECT_THROW(inflate_all(bad, garbage, 64), Error);
}

TEST(GzipInflater, ASinkThatStopsEndsTheFeed) {
    const auto data = gzip_member(std::string(300000, 'z'));
    GzipInflater gz;
    std::size_t pieces = 0;
    // The sink answers true once, then false: a third piece would raise the count to 3.
    EXPECT_FALSE(gz.feed(data, [&](std::span<const unsigned char>) { return ++pieces < 2; }));
    EXPECT_EQ(pieces, 2u);
}

}  // namespace
}  // namespace mavelin::zlib
