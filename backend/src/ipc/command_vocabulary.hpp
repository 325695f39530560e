#pragma once
// The fixed vocabulary of command names and their kinds. A name outside it is never a
// command; a name inside it answers "not found" until its body is registered.
#include <array>
#include <cstddef>
#include <string_view>

namespace mavelin::ipc {

enum class CommandKind { Sync, Async };

struct VocabularyEntry {
    std::string_view name;
    CommandKind kind;
};

inline constexpr std::size_t kVocabularySize = 257;
inline constexpr std::size_t kMinNameLength = 4;
inline constexpr std::size_t kMaxNameLength = 33;

extern const std::array<VocabularyEntry, kVocabularySize> kVocabulary;

// Index of `name` in kVocabulary, or -1. Exact byte match; names outside 4..33 bytes are
// rejected before any comparison.
int find_command(std::string_view name) noexcept;

}  // namespace mavelin::ipc
