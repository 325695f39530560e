#pragma once
// The colour a window shows before its page has painted: the background of the theme the
// user chose, so a dark theme does not open on a white flash.
#include <string_view>

#include "ipc/app_handle.hpp"

namespace mavelin::shell {

// "#rrggbb" of the theme's page background; the default theme's for an unknown name.
std::string_view theme_background(std::string_view theme) noexcept;

// The stored theme's background ("appearance.v8.theme"); the default theme's while the
// settings are not open yet or hold no theme.
std::string_view window_background(App& app) noexcept;

}  // namespace mavelin::shell
