#pragma once
// A failed FFmpeg call, carrying FFmpeg's own message for the code.
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace mavelin::ffmpeg {

class Error : public mavelin::Error {
public:
    // what() is FFmpeg's message for `code`, after "context: " when a context is given.
    Error(int code, std::string_view context = {});
    // A condition found by the wrapper itself (no FFmpeg code), such as a missing stream.
    explicit Error(const std::string& message) : mavelin::Error(message) {}

    int code() const noexcept { return code_; }

private:
    int code_ = 0;
};

// An open that failed because the input failed a read (a disk or share that stopped
// answering) rather than for what the bytes hold: what() is the input's own text.
class ReadFailure : public Error {
public:
    explicit ReadFailure(const std::string& message) : Error(message) {}
};

// FFmpeg's message for an error code.
std::string error_text(int code);

// Returns `rc` when it is not negative; throws Error otherwise.
int check(int rc, std::string_view context = {});

}  // namespace mavelin::ffmpeg
