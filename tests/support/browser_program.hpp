#pragma once
// The desktop program as tests run it: `mavelin_v9` in browser mode with a data folder, a
// LAN port and XDG folders of its own below a test folder, reached through the bridge
// address it prints.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace mavelin::test {

// The program built beside the tests.
std::string browser_program_path();

// Browser mode with XDG folders of its own below `dir` and leak checks off (a program
// stopped by a signal leaves what it held).
std::map<std::string, std::string> browser_program_env(const TempDir& dir);

struct FrontEndAddress {
    std::uint16_t port = 0;
    std::string token;
};

// The port and token of the program's address line; nothing for any other line.
std::optional<FrontEndAddress> front_end_address(const std::string& line);

struct BrowserProgram {
    std::unique_ptr<ChildProcess> process;
    std::uint16_t bridge = 0;  // 0 when no address line came
    std::string token;
};

// Starts `launcher` (an argument vector that ends by running browser_program_path(), e.g.
// a shell or a D-Bus session around it) with the data folder `dir`/db and `lan_port`, plus
// `env`, and waits up to a minute for the bridge's address line (a test failure when none
// comes).
BrowserProgram start_browser_program(const TempDir& dir, std::uint16_t lan_port, const std::vector<std::string>& launcher,
                                     const std::map<std::string, std::string>& env = {});

}  // namespace mavelin::test
