#pragma once
// The folder of the running executable, where the modules built beside it live.
#include <filesystem>

namespace mavelin::platform {

// Read from /proc/self/exe; empty when the link cannot be read. Never throws.
std::filesystem::path own_folder() noexcept;

}  // namespace mavelin::platform
