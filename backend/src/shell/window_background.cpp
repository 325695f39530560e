#include "shell/window_background.hpp"

#include <array>
#include <utility>

#include "settings/settings_database.hpp"

namespace mavelin::shell {

namespace {

// The page's own "--bg" of each theme; the first is the default theme.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kBackgrounds = {{
    {"tunecrest", "#0c0c0d"},
    {"tunecrest-ice", "#0c0c0d"},
    {"tunecrest-amber", "#0c0c0d"},
    {"tunecrest-mono", "#0c0c0d"},
    {"classic", "#0d0d0d"},
    {"amber", "#181210"},
    {"synthwave", "#0a0420"},
    {"aqua", "#cfe4f5"},
    {"matrix", "#000000"},
}};

}  // namespace

std::string_view theme_background(std::string_view theme) noexcept {
    for (const auto& [name, colour] : kBackgrounds)
        if (name == theme) return colour;
    return kBackgrounds.front().second;
}

std::string_view window_background(App& app) noexcept {
    try {
        if (auto settings = app.state().get<settings::SettingsDatabase>())
            if (auto theme = settings->get("appearance.v8.theme")) return theme_background(*theme);
    } catch (...) {
        // an unreadable setting paints the default theme's colour
    }
    return theme_background({});
}

}  // namespace mavelin::shell
