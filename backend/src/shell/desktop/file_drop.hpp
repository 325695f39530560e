#pragma once
// Files dragged onto a window from another program reach the front end as the shell's
// drag-and-drop events with their paths, not as page drag events:
//   "enter" {paths, position}, "over" {position}, "drop" {paths, position}, "leave" {}
// with the position in physical pixels of the window's content. Drags that start in the
// page itself (playlist rows) stay the page's own.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

#include "core/json.hpp"

namespace mavelin::desktop {

// The local paths of a text/uri-list, in order; addresses that are not local files (another
// scheme, or a file of another machine than this one or "localhost") are left out. Pure
// text work.
std::vector<std::string> dropped_paths(std::string_view uri_list);

// Takes over external file drags on `widget` (a web view). `emit` gets the event
// "window:drag-enter", "window:drag-over", "window:drag-drop" or "window:drag-leave" with
// its payload; it runs on the main thread.
void take_file_drops(GtkWidget* widget, std::function<void(std::string_view event, const json& payload)> emit);

}  // namespace mavelin::desktop
