#pragma once
#include <chrono>
#include <filesystem>
#include <string>

#include "support/wait_until.hpp"

namespace mavelin::test {

// Standard output (fd 1) or error (fd 2) into a file that can be read while the program goes
// on writing, from other threads too; the stream is restored when this goes. Unlike gtest's
// capture it can be read before it ends, so a test can wait for a line a thread logs later.
class OutputFile {
public:
    OutputFile(int fd, std::filesystem::path path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // What has been written so far.
    std::string text() const;
    // What has been written once `part` is in it, or when `limit` has passed.
    std::string wait_for(const std::string& part, std::chrono::milliseconds limit = kPatience) const;

private:
    int fd_;
    std::filesystem::path path_;
    int saved_ = -1;
};

}  // namespace mavelin::test
