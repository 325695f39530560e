#pragma once
// A QR code symbol from libqrencode: the modules of the smallest normal (not micro)
// version that holds the text at the given error-correction level, the modes chosen by
// the library. Thread-safe (the library keeps no state between calls).
#include <optional>
#include <string_view>
#include <vector>

namespace mavelin::qrencode {

enum class Level { L, M, Q, H };

struct Symbol {
    int width = 0;             // modules per side
    std::vector<bool> dark;    // row by row, width × width
    bool at(int x, int y) const noexcept { return dark[static_cast<std::size_t>(y * width + x)]; }
};

// Nothing when the text does not fit any symbol (or holds a NUL byte).
std::optional<Symbol> encode(std::string_view text, Level level) noexcept;

}  // namespace mavelin::qrencode
