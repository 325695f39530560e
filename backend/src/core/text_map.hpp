#pragma once
// A map keyed by text that is looked up with a std::string_view as it stands (a column
// read in place, a part of a path), without building a std::string for every lookup.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mavelin {

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

// Distinct texts numbered 0, 1, 2... in the order they were first added, and found again
// by a std::string_view. One arena for the texts and one open-addressed table of slots,
// where TextMap keeps a node and a string per key: a lookup is about two cache misses
// instead of four, which is what a pass that looks up a text for each of a million rows
// (the sessions' paths among the tracks') spends most of its time on. Not thread-safe for
// writing; any number of threads may look up in one that no one changes.
class TextNumbers {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    void reserve(std::size_t texts);
    // The number of `text`, given the next one when it is new.
    std::size_t add(std::string_view text);
    // The number of `text`, or npos.
    std::size_t find(std::string_view text) const noexcept;
    std::size_t size() const noexcept { return entries_.size(); }
    std::string_view text(std::size_t number) const noexcept {
        return std::string_view(arena_.data() + entries_[number].at, entries_[number].len);
    }

private:
    struct Entry {
        std::size_t at = 0;
        std::size_t len = 0;
    };
    struct Slot {
        std::uint32_t entry = 0;  // number + 1; 0 is empty
        std::uint32_t hash = 0;   // low bits of the text's hash, compared before the text
    };
    std::size_t slot_of(std::string_view text, std::size_t hash) const noexcept;
    void rehash(std::size_t slots);

    std::string arena_;
    std::vector<Entry> entries_;
    std::vector<Slot> slots_;
};

}  // namespace mavelin
