// The desktop program. Everything happens in the shell's `run`; the window layer is a
// module it opens only when there is a display.
#include "shell/desktop_module.hpp"
#include "shell/run.hpp"
#include "shell/stop_signals.hpp"

namespace {

// The entries of .preinit_array run before the initialisers of every shared library and
// every static object, so no thread exists yet: all threads inherit the blocked stop
// signals, and only the shell's signal thread ever takes them.
void block_before_any_thread() noexcept { mavelin::shell::block_stop_signals(); }
[[gnu::used, gnu::section(".preinit_array")]] void (*const kBlockStopSignals)() = block_before_any_thread;

}  // namespace

int main() {
    // Where a loader ignores .preinit_array, this still comes before anything of ours.
    mavelin::shell::block_stop_signals();
    mavelin::shell::run([](const mavelin::shell::AppContext& context) {
        return mavelin::shell::load_desktop_module(context);
    });
}
