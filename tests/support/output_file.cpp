/*
 * Redirects a descriptor into a file with dup2() and later puts the saved duplicate back. Flushing
 * stdio before each switch and each read keeps buffered text on the right side of the switch and
 * visible to the reader.
 */
#include "support/output_file.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include "support/wait_until.hpp"

namespace mavelin::test {

OutputFile::OutputFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ::dup2(file, fd_);
    ::close(file);
}

OutputFile::~OutputFile() {
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
}

std::string OutputFile::text() const {
    std::fflush(nullptr);
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string OutputFile::wait_for(const std::string& part, std::chrono::milliseconds limit) const {
    std::string got;
    wait_until([&] {
        got = text();
        return got.find(part) != std::string::npos;
    }, limit, std::chrono::milliseconds(50));
    // After a timeout this is the last text read, without the part.
    return got;
}

}  // namespace mavelin::test
