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

// FFmpeg's message for an error code.
std::string error_text(int code);

// Returns `rc` when it is not negative; throws Error otherwise.
int check(int rc, std::string_view context = {});

}  // namespace mavelin::ffmpeg
