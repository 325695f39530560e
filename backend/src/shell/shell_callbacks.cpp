/*
 * Turns changes reported from outside the shell into events on the application handle, and decodes
 * the tray image compiled into the program. The callbacks capture the handle by reference, so the
 * App must outlive every one of them. A remote rating is rewritten as a stats payload and takes
 * the same path as a direct one.
 */
#include "shell/shell_callbacks.hpp"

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

void emit_stats_changed(App& app, const StatsChangedPayload& payload) noexcept {
    try {
        app.emit("remote:stats-changed", json(payload));
    } catch (...) {
    }
}

std::function<void(StatsChangedPayload)> stats_changed_callback(App& app) {
    return [&app](StatsChangedPayload p) { emit_stats_changed(app, p); };
}

std::function<void(const std::string&)> emit_peers_changed(App& app) {
    return [&app](const std::string& what) { app.emit("peers:changed", json(what)); };
}

std::function<void(const json&)> emit_remote_command(App& app) {
    return [&app](const json& command) {
        try {
            // A command that is not an object skips this test and is forwarded as it stands. A
            // "rate" without a path or stars throws in at() and is dropped, with no event sent.
            if (command.is_object() && command.value("cmd", "") == "rate") {
                StatsChangedPayload p;
                p.ratings.push_back({command.at("path").get<std::string>(), command.at("stars").get<std::uint8_t>()});
                emit_stats_changed(app, p);
                return;
            }
            app.emit("remote:command", command);
        } catch (...) {
        }
    };
}

std::span<const std::uint8_t> tray_icon_png() noexcept { return kTrayPng; }

TrayImage load_tray_icon() {
    int w = 0, h = 0, channels = 0;
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
        stbi_load_from_memory(kTrayPng, static_cast<int>(sizeof kTrayPng), &w, &h, &channels, 4), stbi_image_free);
    if (!pixels) throw Error("Failed to load tray icon");
    TrayImage img;
    img.width = w;
    img.height = h;
    // The decoder was asked for 4 channels, so each pixel takes 4 bytes whatever the PNG holds: 32
    // by 32 pixels give 4096 bytes.
    img.rgba.assign(pixels.get(), pixels.get() + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    return img;
}

}  // namespace mavelin::shell
