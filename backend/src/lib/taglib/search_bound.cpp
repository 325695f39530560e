/*
 * Charges small reads for the bytes they request between head and tail, working from the wrapped
 * stream's position and length, and returns an empty block once the budget cannot cover one.
 */
#include "lib/taglib/search_bound.hpp"

#include <algorithm>

namespace mavelin::taglib {

SearchBoundStream::SearchBoundStream(std::unique_ptr<TagLib::IOStream> inner, SearchLimits limits) noexcept
    : inner_(std::move(inner)), limits_(limits), middle_left_(limits.middle) {}

TagLib::ByteVector SearchBoundStream::readBlock(unsigned long length) {
    if (length > kSearchStep) return inner_->readBlock(length);
    const long at = inner_->tell();
    const long size = inner_->length();
    if (at < 0 || size < 0) return inner_->readBlock(length);
    const auto from = static_cast<std::uint64_t>(at);
    const auto end = static_cast<std::uint64_t>(size);
    const std::uint64_t to = from + length;
    const std::uint64_t tail_start = end > limits_.tail ? end - limits_.tail : 0;
    if (to <= limits_.head || from >= tail_start) return inner_->readBlock(length);
    // The part of the read that lies in the middle is what it costs.
    const std::uint64_t cost = std::min(to, tail_start) - std::max(from, limits_.head);
    // With the default limits, 1024 bytes from 1048064 in a large file cost 512.
    if (cost > middle_left_) {
        // Dropping the remainder makes later, smaller reads there fail too; the wrapped stream's
        // position stays put.
        middle_left_ = 0;
        return {};
    }
    middle_left_ -= cost;
    return inner_->readBlock(length);
}

}  // namespace mavelin::taglib
