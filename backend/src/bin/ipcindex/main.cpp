// ipcindex: writes the generated index of the back end's commands, emitted events
// and tables into docs/generated. Takes no arguments and reads no environment.
#include <exception>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "ipcindex/run.hpp"

int main() {
    std::error_code ec;
    const std::filesystem::path working_folder = std::filesystem::current_path(ec);
    if (ec) {
        std::cerr << "ipcindex: cwd: " << ec.message() << "\n";
        return ipcindex::kExitFatal;
    }
    try {
        const int status = ipcindex::run(working_folder, std::cout, std::cerr);
        std::cout.flush();
        return status;
    } catch (const std::exception& e) {
        std::cerr << "ipcindex: " << e.what() << "\n";
        return ipcindex::kExitFatal;
    }
}
