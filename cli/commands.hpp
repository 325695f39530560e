#pragma once
// The commands of the console program. Each takes the whole argument list (the command
// word at position 0), prints its own lines and returns its one error text on failure;
// store errors that arrive as exceptions are turned into that text by the entry.
#include "cli_main.hpp"

namespace mavelin::cli {

Result<void> run_stats_command(const Args& args);
Result<void> run_top_command(const Args& args);
Result<void> run_recent_command(const Args& args);
Result<void> run_list_command(const Args& args);
Result<void> run_search_command(const Args& args);
// Blocks until the file has played.
Result<void> run_play_command(const Args& args);
Result<void> run_report_command(const Args& args);
Result<void> run_eval_command(const Args& args);

}  // namespace mavelin::cli
