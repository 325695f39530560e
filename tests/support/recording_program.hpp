#pragma once
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace mavelin::test {

// A stand-in for a program the system starts without waiting for it (xdg-open and the like),
// kept in a folder of its own to put on PATH. Each start records how many arguments it had,
// then each argument on a line. The record appears whole or not at all, so a reader on a busy
// machine never sees a file the shell has opened but not yet written.
class RecordingProgram {
public:
    explicit RecordingProgram(const std::string& name);

    const std::filesystem::path& folder() const noexcept { return dir_.path(); }
    std::string folder_str() const { return dir_.str(); }
    // Waits for the first start's record (up to a minute); empty if the program never ran.
    std::string recorded() const;
    // Whether a record is there now, without waiting: for a caller that refuses before starting.
    bool has_run() const;
    // Takes the program away, so that starting it fails.
    void remove() const;

private:
    TempDir dir_;
    std::filesystem::path program_;
    std::filesystem::path record_;
};

}  // namespace mavelin::test
