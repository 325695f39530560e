#include "lib/zlib/gzip_inflater.hpp"

#include <string>

#include <zlib.h>

namespace mavelin::zlib {

namespace {
constexpr std::size_t kOutSize = 1 << 16;
}

struct GzipInflater::Stream {
    z_stream z{};
};

GzipInflater::GzipInflater() : stream_(std::make_unique<Stream>()), out_(new unsigned char[kOutSize]) {
    // 16 + MAX_WBITS: a gzip header and trailer, not a raw zlib stream.
    if (inflateInit2(&stream_->z, 16 + MAX_WBITS) != Z_OK) throw Error("could not start the decoder");
}

GzipInflater::~GzipInflater() { inflateEnd(&stream_->z); }

bool GzipInflater::feed(std::span<const unsigned char> in, const Sink& sink) {
    z_stream& zs = stream_->z;
    zs.next_in = const_cast<unsigned char*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    for (;;) {
        if (member_done_) {
            if (zs.avail_in == 0) return true;
            // Another member follows a complete one.
            if (inflateReset(&zs) != Z_OK) throw Error("could not restart the decoder");
            member_done_ = false;
        }
        zs.next_out = out_.get();
        zs.avail_out = static_cast<uInt>(kOutSize);
        const int rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw Error(zs.msg ? zs.msg : "invalid gzip data");
        const std::size_t produced = kOutSize - zs.avail_out;
        if (produced > 0 && !sink({out_.get(), produced})) return false;
        if (rc == Z_STREAM_END) {
            member_done_ = true;
            continue;
        }
        // Output room left over means the input is used up; a full buffer may hide more.
        if (rc == Z_BUF_ERROR || zs.avail_out != 0) return true;
    }
}

}  // namespace mavelin::zlib
