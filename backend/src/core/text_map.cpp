/*
 * Stores texts at fixed addresses so that views of them stay usable. TextBlocks packs copies into
 * blocks and fills the last ordinary one from `free_`, with `left_` bytes to go; TextNumbers keeps
 * each text in a deque and maps a view of it to its index.
 */
#include "core/text_map.hpp"

#include <cstring>
#include <utility>

namespace mavelin {

TextBlocks::TextBlocks(TextBlocks&& other) noexcept
    : blocks_(std::move(other.blocks_)), free_(other.free_), left_(other.left_) {
    // The copied `free_` would otherwise let `other` write into a block it no longer owns.
    other.clear();
}

TextBlocks& TextBlocks::operator=(TextBlocks&& other) noexcept {
    if (this != &other) {
        blocks_ = std::move(other.blocks_);
        free_ = other.free_;
        left_ = other.left_;
        other.clear();
    }
    return *this;
}

std::string_view TextBlocks::add(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() > kBlockBytes) {
        // A block of its own; the ordinary block being filled keeps its room.
        auto& own = blocks_.emplace_back(std::make_unique_for_overwrite<char[]>(text.size()));
        std::memcpy(own.get(), text.data(), text.size());
        return {own.get(), text.size()};
    }
    // The old block's remainder is abandoned: with 100 bytes left, a 200-byte text starts a new
    // block.
    if (text.size() > left_) {
        free_ = blocks_.emplace_back(std::make_unique_for_overwrite<char[]>(kBlockBytes)).get();
        left_ = kBlockBytes;
    }
    char* at = free_;
    std::memcpy(at, text.data(), text.size());
    free_ += text.size();
    left_ -= text.size();
    return {at, text.size()};
}

void TextBlocks::clear() noexcept {
    blocks_.clear();
    free_ = nullptr;
    left_ = 0;
}

std::size_t TextNumbers::add(std::string_view t) {
    if (const auto it = numbers_.find(t); it != numbers_.end()) return it->second;
    const auto& stored = texts_.emplace_back(t);
    // The key must view the stored copy, since the caller's `t` may not outlive this call.
    numbers_.emplace(std::string_view(stored), static_cast<std::uint32_t>(texts_.size() - 1));
    return texts_.size() - 1;
}

std::size_t TextNumbers::find(std::string_view t) const noexcept {
    const auto it = numbers_.find(t);
    return it == numbers_.end() ? npos : it->second;
}

}  // namespace mavelin
