#pragma once
// An RAII gzip decoder over zlib that reads member after member (as `cat a.gz b.gz`
// makes them) and hands its output on in pieces, so a large file never sits in memory.
// Not thread-safe; knows nothing of files or databases.
#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include "core/error.hpp"

namespace mavelin::zlib {

// The decoder's failure with zlib's own message ("invalid gzip data" when it has none).
class Error : public mavelin::Error {
public:
    using mavelin::Error::Error;
};

class GzipInflater {
public:
    // Receives each piece of output; false stops the decoding (feed then returns false).
    using Sink = std::function<bool(std::span<const unsigned char>)>;

    // Throws Error("could not start the decoder").
    GzipInflater();
    ~GzipInflater();
    GzipInflater(const GzipInflater&) = delete;
    GzipInflater& operator=(const GzipInflater&) = delete;

    // Decodes `in`; throws Error on damaged data. False when the sink stopped it.
    bool feed(std::span<const unsigned char> in, const Sink& sink);
    // True when the last member fed so far ended properly (a cut file does not).
    bool complete() const noexcept { return member_done_; }

private:
    struct Stream;
    std::unique_ptr<Stream> stream_;
    std::unique_ptr<unsigned char[]> out_;
    bool member_done_ = false;
};

}  // namespace mavelin::zlib
