// The mark beside a store and the log's header are read from the data folder, where anyone
// who can write there may have put any bytes: whatever they hold, the judgement is one of
// its verdicts, a foreign one with its reason, and nothing is thrown.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "lib/sqlite/log_tie.hpp"

namespace fs = std::filesystem;
using mavelin::sqlite::LogVerdict;

namespace {

const fs::path& folder() {
    static const fs::path dir = [] {
        auto d = fs::temp_directory_path() / ("mavelin-fuzz-logtie-" + std::to_string(::getpid()));
        fs::create_directories(d);
        std::ofstream(d / "stats.db", std::ios::binary) << std::string(4096, '\0');
        return d;
    }();
    return dir;
}

void write(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// The input is the mark's text, a NUL, then the log's bytes (all mark when there is no NUL).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto cut = input.find('\0');
    const auto& dir = folder();
    write(dir / "stats.db.logtie", input.substr(0, cut));
    write(dir / "stats.db-wal", cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1));
    const auto judged = mavelin::sqlite::judge_log(dir / "stats.db");
    switch (judged.verdict) {
        case LogVerdict::foreign:
            if (judged.reason.empty()) std::abort();
            break;
        case LogVerdict::no_log:
        case LogVerdict::unmarked:
        case LogVerdict::in_use:
        case LogVerdict::own:
            if (!judged.reason.empty()) std::abort();
            break;
    }
    return 0;
}
