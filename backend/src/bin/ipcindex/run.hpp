#pragma once
// One whole run of the tool: locate, walk, read, extract, write the documents,
// report. Split from main so tests can run it in-process against a fixture tree.
#include <filesystem>
#include <ostream>

namespace ipcindex {

// Exit statuses of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitNoSourceRoot = 1;
inline constexpr int kExitFatal = 101;

// Runs the tool as if started in `working_folder` (an absolute path), writing the
// progress and failure lines to `err` and the closing line to `out`. Returns the
// exit status. Reads the system clock for the README's timestamp.
int run(const std::filesystem::path& working_folder, std::ostream& out, std::ostream& err);

}  // namespace ipcindex
