/*
 * Embeds a PNG in the program and decodes it from memory with stb_image, compiled privately into
 * this unit.
 */
#include "shell/tray_image.hpp"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include <memory>

#include "core/error.hpp"

namespace mavelin::shell {

namespace {
constexpr std::uint8_t kTrayPng[] = {
#include "shell/tray_icon_png.inc"
};
}  // namespace

std::span<const std::uint8_t> tray_icon_png() noexcept { return kTrayPng; }

TrayImage load_tray_icon() {
    int w = 0, h = 0, channels = 0;
    // The last argument forces four channels whatever the PNG holds; channels receives the file's
    // own count. The unique_ptr frees the pixels even if the copy below throws.
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
        stbi_load_from_memory(kTrayPng, static_cast<int>(sizeof kTrayPng), &w, &h, &channels, 4), stbi_image_free);
    if (!pixels) throw Error("Failed to load tray icon");
    TrayImage img;
    img.width = w;
    img.height = h;
    // Four bytes per pixel: 32 by 32 pixels give 4096.
    img.rgba.assign(pixels.get(), pixels.get() + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    return img;
}

}  // namespace mavelin::shell
