#pragma once
// The console program's entry: one command per start, results as lines on standard
// output, every failure as one "Fehler: " line on standard error and exit status 1.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace mavelin::cli {

// The argument list after the program's name; the command word first.
using Args = std::vector<std::string>;

// Runs the command named by argv[1] and returns the exit status (0 or 1).
int cli_main(int argc, char** argv);

// The database folder the desktop program uses too. Writes the resolver's one notice
// line to standard output, so a command calls it once and before its own output.
std::filesystem::path cli_data_dir();

// One result line on standard output.
void out_line(std::string_view line);

}  // namespace mavelin::cli
