// The redirect file of the data folder is read at every start and may have been damaged or
// written by another program: whatever its bytes, the start goes on in a folder that is
// there, under a name the system reads whole.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "settings/db_dir.hpp"

namespace fs = std::filesystem;

namespace {
const fs::path& folder() {
    static const fs::path dir = [] {
        auto d = fs::temp_directory_path() / ("mavelin-fuzz-redirect-" + std::to_string(::getpid()));
        fs::create_directories(d / "own");
        fs::create_directories(d / "elsewhere");
        return d;
    }();
    return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto own = folder() / "own";
    {
        std::ofstream out(own / "db_path_override.txt", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const auto r = mavelin::settings::resolve_db_dir(own, std::nullopt);
    if (r.folder.native().find('\0') != std::string::npos) std::abort();
    if (!fs::is_directory(r.folder)) std::abort();
    if (r.source != "own" && r.source != "override") std::abort();
    if (r.source == "own" && r.folder != own) std::abort();
    return 0;
}
