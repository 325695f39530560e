#pragma once
// A bound on how much of a file TagLib may search. Tags and the audio headers sit at the
// head or the tail of a file; TagLib looks for them (a frame sync, an ID3v2 header after
// junk, "fLaC", the last Ogg page) by walking the file one buffer of 1 KiB at a time and
// comparing byte by byte, with no limit of its own. Over a sparse file of gigabytes such
// a walk takes minutes. This stream passes everything to the stream it wraps, but the
// small reads a search is made of deliver only a fixed budget of bytes outside the head
// and the tail; past it they read as the end of the file, and the search gives up. Reads
// larger than a search step (a whole tag, a picture) are never cut. Not thread-safe, as
// the stream it wraps.
#include <cstdint>
#include <memory>

#include <taglib/tiostream.h>

namespace mavelin::taglib {

// TagLib's search step (its File::bufferSize(), 1024 bytes in every version): reads of at
// most this many bytes are taken as a search's.
inline constexpr unsigned long kSearchStep = 1024;

struct SearchLimits {
    // The first and the last bytes of the file, read without charge.
    std::uint64_t head = 1u << 20;
    std::uint64_t tail = 1u << 20;
    // What search reads may deliver in between, over the whole life of the stream.
    std::uint64_t middle = 4u << 20;
};

class SearchBoundStream final : public TagLib::IOStream {
public:
    explicit SearchBoundStream(std::unique_ptr<TagLib::IOStream> inner, SearchLimits limits = {}) noexcept;

    TagLib::FileName name() const override { return inner_->name(); }
    TagLib::ByteVector readBlock(unsigned long length) override;
    void writeBlock(const TagLib::ByteVector& data) override { inner_->writeBlock(data); }
    void insert(const TagLib::ByteVector& data, unsigned long start, unsigned long replace) override {
        inner_->insert(data, start, replace);
    }
    void removeBlock(unsigned long start, unsigned long length) override { inner_->removeBlock(start, length); }
    bool readOnly() const override { return inner_->readOnly(); }
    bool isOpen() const override { return inner_->isOpen(); }
    void seek(long offset, Position p = Beginning) override { inner_->seek(offset, p); }
    void clear() override { inner_->clear(); }
    long tell() const override { return inner_->tell(); }
    long length() override { return inner_->length(); }
    void truncate(long length) override { inner_->truncate(length); }

    // Bytes the middle may still deliver to search reads.
    std::uint64_t middle_left() const noexcept { return middle_left_; }

private:
    std::unique_ptr<TagLib::IOStream> inner_;
    SearchLimits limits_;
    std::uint64_t middle_left_;
};

}  // namespace mavelin::taglib
