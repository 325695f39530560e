/*
 * Writes a shell script that puts its argument count and arguments into a .part file and then
 * renames that to the record, so waiting for the record to exist is enough.
 */
#include "support/recording_program.hpp"

#include "support/wait_until.hpp"

namespace mavelin::test {

namespace fs = std::filesystem;

RecordingProgram::RecordingProgram(const std::string& name)
    : program_(dir_ / name), record_(dir_ / (name + ".record")) {
    const std::string part = record_.string() + ".part";
    // Absolute /bin/mv: PATH holds only this folder while the program runs.
    write_file(program_, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + part + "'\n/bin/mv '" + part + "' '" +
                             record_.string() + "'\n");
    // write_file leaves the script without the execute permission a start needs.
    fs::permissions(program_, fs::perms::owner_all);
}

std::string RecordingProgram::recorded() const {
    return wait_until([&] { return fs::exists(record_); }, kProgramPatience) ? read_file(record_) : std::string();
}

bool RecordingProgram::has_run() const { return fs::exists(record_); }

void RecordingProgram::remove() const { fs::remove(program_); }

}  // namespace mavelin::test
