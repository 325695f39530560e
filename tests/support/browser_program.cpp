#include "support/browser_program.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace mavelin::test {

std::string browser_program_path() { return std::string(MAVELIN_BINARY_DIR) + "/bin/mavelin_v9"; }

BrowserProgram start_browser_program(const TempDir& dir, std::uint16_t lan_port, const std::vector<std::string>& launcher,
                                     const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> all{{"HOME", dir.path().string()},
                                           {"MAVELIN_SHELL", "browser"},
                                           {"MAVELIN_DATA_DIR", (dir / "db").string()},
                                           {"MAVELIN_HTTP_PORT", std::to_string(lan_port)},
                                           {"XDG_CONFIG_HOME", (dir / "config").string()},
                                           {"XDG_DATA_HOME", (dir / "data").string()},
                                           {"XDG_CACHE_HOME", (dir / "cache").string()},
                                           {"XDG_RUNTIME_DIR", dir.runtime_dir()},
                                           {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
                                           {"ASAN_OPTIONS", "detect_leaks=0"}};
    for (const auto& [k, v] : env) all[k] = v;
    BrowserProgram p;
    p.process = std::make_unique<ChildProcess>(launcher, all);
    static const std::regex address(R"(^\[Mavelin v9\] Front end at http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})$)");
    while (auto line = p.process->read_line(60000)) {
        std::smatch m;
        if (!std::regex_match(*line, m, address)) continue;
        p.bridge = static_cast<std::uint16_t>(std::stoi(m[1]));
        p.token = m[2];
        return p;
    }
    ADD_FAILURE() << "no address line; stderr: " << p.process->err();
    return p;
}

}  // namespace mavelin::test
