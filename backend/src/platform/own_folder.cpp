/*
 * Resolves the kernel's link to the running binary; a reported error and an exception both give an
 * empty path.
 */
#include "platform/own_folder.hpp"

namespace mavelin::platform {

std::filesystem::path own_folder() noexcept {
    try {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec || exe.empty()) return {};
        return exe.parent_path();
    } catch (...) {
        return {};
    }
}

}  // namespace mavelin::platform
