#include "core/text_map.hpp"

#include <algorithm>

namespace mavelin {

namespace {

std::size_t hash_of(std::string_view text) noexcept { return std::hash<std::string_view>{}(text); }

}  // namespace

void TextNumbers::reserve(std::size_t texts) {
    entries_.reserve(texts);
    std::size_t want = 16;
    while (want < texts * 2) want *= 2;
    if (want > slots_.size()) rehash(want);
}

void TextNumbers::rehash(std::size_t slots) {
    slots_.assign(slots, Slot{});
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const auto h = hash_of(text(i));
        slots_[slot_of(text(i), h)] = Slot{static_cast<std::uint32_t>(i + 1), static_cast<std::uint32_t>(h)};
    }
}

// The slot holding `t`, or the empty slot where it would go (linear probing; the table is
// never more than half full).
std::size_t TextNumbers::slot_of(std::string_view t, std::size_t hash) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    const auto h32 = static_cast<std::uint32_t>(hash);
    for (std::size_t s = (hash ^ (hash >> 32)) & mask;; s = (s + 1) & mask) {
        const Slot& slot = slots_[s];
        if (slot.entry == 0 || (slot.hash == h32 && text(slot.entry - 1) == t)) return s;
    }
}

std::size_t TextNumbers::add(std::string_view t) {
    if ((entries_.size() + 1) * 2 > slots_.size()) rehash(std::max<std::size_t>(16, slots_.size() * 2));
    const auto h = hash_of(t);
    const auto s = slot_of(t, h);
    if (slots_[s].entry != 0) return slots_[s].entry - 1;
    entries_.push_back(Entry{arena_.size(), t.size()});
    arena_.append(t);
    slots_[s] = Slot{static_cast<std::uint32_t>(entries_.size()), static_cast<std::uint32_t>(h)};
    return entries_.size() - 1;
}

std::size_t TextNumbers::find(std::string_view t) const noexcept {
    if (slots_.empty()) return npos;
    const auto s = slot_of(t, hash_of(t));
    return slots_[s].entry == 0 ? npos : slots_[s].entry - 1;
}

}  // namespace mavelin
