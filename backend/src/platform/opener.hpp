#pragma once
// Opening URLs and files with the desktop's handler, and showing a file in its folder.
// Programs are started with an argument vector, never through a shell, and not waited for.
#include <string>

namespace mavelin::platform {

// "xdg-open <uri>". Throws mavelin::Error when it cannot be started.
void open_with_system(const std::string& uri);

// "xdg-open <target>" for a target the caller has checked (an absolute path); throws
// mavelin::Error with the spawn's own text when it cannot be started.
void start_xdg_open(const std::string& target);

// The file manager's org.freedesktop.FileManager1.ShowItems on the session bus; falls back
// to opening the containing folder. Throws mavelin::Error when neither works.
void reveal_item_in_dir(const std::string& path);

}  // namespace mavelin::platform
