// The desktop program. Everything happens in the shell's `run`.
#include "platform/desktop/gtk_window_system.hpp"
#include "shell/run.hpp"

int main() { mavelin::shell::run(mavelin::desktop::make_gtk_window_system); }
