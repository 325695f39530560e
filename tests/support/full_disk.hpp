#pragma once
// A small file system filled to its last byte, as a home partition that ran full: the file
// `filler` takes every block left, and then every byte a block could still give.
#include <filesystem>

namespace mavelin::test {

// Writes `filler` until the file system refuses another byte; false when it cannot be made.
bool fill_disk(const std::filesystem::path& filler);

}  // namespace mavelin::test
