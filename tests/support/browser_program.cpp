#include "support/browser_program.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace mavelin::test {

std::string browser_program_path() { return std::string(MAVELIN_BINARY_DIR) + "/bin/mavelin_v9"; }

std::map<std::string, std::string> browser_program_env(const TempDir& dir) {
    return {{"MAVELIN_SHELL", "browser"},
            {"XDG_CONFIG_HOME", (dir / "config").string()},
            {"XDG_DATA_HOME", (dir / "data").string()},
            {"XDG_CACHE_HOME", (dir / "cache").string()},
            {"XDG_RUNTIME_DIR", dir.runtime_dir()},
            {"ASAN_OPTIONS", "detect_leaks=0"}};
}

std::optional<FrontEndAddress> front_end_address(const std::string& line) {
    static const std::regex address(R"(^\[Mavelin v9\] Front end at http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})$)");
    std::smatch m;
    if (!std::regex_match(line, m, address)) return std::nullopt;
    return FrontEndAddress{static_cast<std::uint16_t>(std::stoi(m[1])), m[2]};
}

BrowserProgram start_browser_program(const TempDir& dir, std::uint16_t lan_port, const std::vector<std::string>& launcher,
                                     const std::map<std::string, std::string>& env) {
    auto all = browser_program_env(dir);
    all["HOME"] = dir.path().string();
    all["MAVELIN_DATA_DIR"] = (dir / "db").string();
    all["MAVELIN_HTTP_PORT"] = std::to_string(lan_port);
    all["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (dir / "no-bus").string();
    for (const auto& [k, v] : env) all[k] = v;
    BrowserProgram p;
    p.process = std::make_unique<ChildProcess>(launcher, all);
    while (auto line = p.process->read_line(60000)) {
        auto address = front_end_address(*line);
        if (!address) continue;
        p.bridge = address->port;
        p.token = address->token;
        return p;
    }
    ADD_FAILURE() << "no address line; stderr: " << p.process->err();
    return p;
}

}  // namespace mavelin::test
