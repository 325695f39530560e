#pragma once
// A map keyed by text that is looked up with a std::string_view as it stands (a column
// read in place, a part of a path), without building a std::string for every lookup.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

namespace mavelin {

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

// Texts kept one after another in blocks that never move, so the view `add` gives stays
// valid as more are added and as the store is moved. A table of a hundred thousand paths
// keyed by views into one growing buffer held up to three times their bytes while the
// buffer doubled and was trimmed; here they cost their bytes and a partly filled last
// block. Not thread-safe for adding; views may be read from any thread.
class TextBlocks {
public:
    static constexpr std::size_t kBlockBytes = 64 * 1024;

    TextBlocks() = default;
    // The moved-from store is left empty.
    TextBlocks(TextBlocks&& other) noexcept;
    TextBlocks& operator=(TextBlocks&& other) noexcept;

    // A copy of `text`; one longer than a block gets a block of its own. Throws
    // std::bad_alloc.
    std::string_view add(std::string_view text);
    // Frees every block: every view given before dangles.
    void clear() noexcept;

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* free_ = nullptr;  // in the last ordinary block
    std::size_t left_ = 0;
};

// Distinct texts numbered 0, 1, 2... in the order they were first added, and found again
// by a std::string_view: a pass that looks up a text for each of a million rows (the
// sessions' paths among the tracks') spends most of its time there, and a flat table
// finds one in about two cache misses where a node map takes four. Not thread-safe for
// writing; any number of threads may look up in one that no one changes.
class TextNumbers {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    TextNumbers() = default;
    // The table's keys view the texts where they stand.
    TextNumbers(const TextNumbers&) = delete;
    TextNumbers& operator=(const TextNumbers&) = delete;
    TextNumbers(TextNumbers&&) = default;
    TextNumbers& operator=(TextNumbers&&) = default;

    void reserve(std::size_t texts) { numbers_.reserve(texts); }
    // The number of `text`, given the next one when it is new.
    std::size_t add(std::string_view text);
    // The number of `text`, or npos.
    std::size_t find(std::string_view text) const noexcept;
    std::size_t size() const noexcept { return texts_.size(); }
    std::string_view text(std::size_t number) const noexcept { return texts_[number]; }

private:
    std::deque<std::string> texts_;  // a deque moves no element as it grows
    boost::unordered_flat_map<std::string_view, std::uint32_t, std::hash<std::string_view>> numbers_;
};

}  // namespace mavelin
