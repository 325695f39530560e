/*
 * Hands the process arguments to cli_main and returns its exit status.
 */
#include "cli_main.hpp"

int main(int argc, char** argv) { return mavelin::cli::cli_main(argc, argv); }
