#pragma once
// The desktop program as tests run it: `mavelin_v9` in browser mode with a data folder, a
// LAN port and XDG folders of its own below a test folder, reached through the bridge
// address it prints.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace mavelin::test {

// The program built beside the tests.
std::string browser_program_path();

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
