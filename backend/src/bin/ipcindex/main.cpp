// ipcindex: writes the generated index of the back end's commands, emitted events
// and tables into docs/generated. Takes no arguments and reads no environment.
#include <cerrno>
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
        errno = 0;
        const int status = ipcindex::run(working_folder, std::cout, std::cerr);
        std::cout.flush();
        // A closing line that never reached its file (a full disk) must not read as a
        // success to the script that collects it.
        if (status == ipcindex::kExitOk && !std::cout) {
            const int err = errno != 0 ? errno : EIO;
            std::cerr << "ipcindex: write standard output: " << std::generic_category().message(err) << "\n";
            return ipcindex::kExitFatal;
        }
        return status;
    } catch (const std::exception& e) {
        std::cerr << "ipcindex: " << e.what() << "\n";
        return ipcindex::kExitFatal;
    }
}
