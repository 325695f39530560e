#include "core/text_map.hpp"

namespace mavelin {

std::size_t TextNumbers::add(std::string_view t) {
    if (const auto it = numbers_.find(t); it != numbers_.end()) return it->second;
    const auto& stored = texts_.emplace_back(t);
    numbers_.emplace(std::string_view(stored), static_cast<std::uint32_t>(texts_.size() - 1));
    return texts_.size() - 1;
}

std::size_t TextNumbers::find(std::string_view t) const noexcept {
    const auto it = numbers_.find(t);
    return it == numbers_.end() ? npos : it->second;
}

}  // namespace mavelin
