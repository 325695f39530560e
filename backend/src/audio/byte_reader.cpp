/*
 * Implements reading from memory and from a pull function, with pos_ counting the bytes handed
 * out.
 */
#include "audio/byte_reader.hpp"

#include <algorithm>
#include <cstring>

namespace mavelin::audio {

std::size_t MemoryReader::read(std::span<std::uint8_t> out) {
    if (pos_ >= bytes_.size()) return 0;
    std::size_t n = std::min<std::uint64_t>(out.size(), bytes_.size() - pos_);
    std::memcpy(out.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
}

bool MemoryReader::seek(std::uint64_t offset) {
    // An offset equal to the size is allowed; the next read then returns 0.
    if (offset > bytes_.size()) return false;
    pos_ = offset;
    return true;
}

std::size_t StreamReader::read(std::span<std::uint8_t> out) {
    std::size_t n = pull_(out);
    pos_ += n;
    return n;
}

}  // namespace mavelin::audio
