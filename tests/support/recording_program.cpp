#include "support/recording_program.hpp"

#include <chrono>
#include <thread>

namespace mavelin::test {

namespace fs = std::filesystem;

RecordingProgram::RecordingProgram(const std::string& name)
    : program_(dir_ / name), record_(dir_ / (name + ".record")) {
    const std::string part = record_.string() + ".part";
    // Absolute /bin/mv: PATH holds only this folder while the program runs.
    write_file(program_, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + part + "'\n/bin/mv '" + part + "' '" +
                             record_.string() + "'\n");
    fs::permissions(program_, fs::perms::owner_all);
}

std::string RecordingProgram::recorded() const {
    for (int i = 0; i < 6000 && !fs::exists(record_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(record_) ? read_file(record_) : std::string();
}

bool RecordingProgram::has_run() const { return fs::exists(record_); }

void RecordingProgram::remove() const { fs::remove(program_); }

}  // namespace mavelin::test
