#pragma once
// The built-in tray image, and its decoding into the pixels the platform's tray takes.
#include <cstdint>
#include <span>
#include <vector>

namespace mavelin::shell {

// The PNG bytes of the built-in tray image.
std::span<const std::uint8_t> tray_icon_png() noexcept;

struct TrayImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};
// Decodes the built-in tray image. Throws mavelin::Error "Failed to load tray icon".
TrayImage load_tray_icon();

}  // namespace mavelin::shell
