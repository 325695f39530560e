// The entry point the program looks up after opening this layer as a module.
#include <type_traits>

#include "shell/desktop/gtk_window_system.hpp"
#include "shell/desktop_module.hpp"

extern "C" [[gnu::visibility("default")]] mavelin::shell::WindowSystem* mavelin_make_window_system(
    const mavelin::shell::AppContext& context) {
    static_assert(std::is_same_v<decltype(&mavelin_make_window_system), mavelin::shell::MakeWindowSystemFn>);
    return mavelin::desktop::make_gtk_window_system(context).release();
}
