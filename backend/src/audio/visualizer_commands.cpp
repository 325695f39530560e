#include "audio/visualizer.hpp"
#include "ipc/command_registry.hpp"

namespace mavelin::audio {

/// Tells the visualizer whether the front end's document is visible; while it is not,
/// the visualizer thread reads no samples and sends no "visualizer:spectrum".
[[mavelin::command]]
auto visualizer_set_visible(bool visible) -> void { set_visualizer_visible(visible); }
MAVELIN_REGISTER_COMMAND(visualizer_set_visible, "visible");

}  // namespace mavelin::audio
