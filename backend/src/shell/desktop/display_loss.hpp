#pragma once
// The end of the program when its X server goes away under it, as it does when the desktop
// session ends: the toolkit's own answer ends the process on the spot, without the
// program's exit path (no "stop" row, the open play left for the next start to close).
#include <functional>

namespace mavelin::desktop {

// Takes over the loss of the default display's X connection (after the toolkit opened it;
// nothing on other display kinds). Main thread.
void watch_display_loss();

// What runs on the loss, on the main thread; it should not return. Without it, or should
// it return, the process ends with code 1.
void on_display_lost(std::function<void()> end);

}  // namespace mavelin::desktop
