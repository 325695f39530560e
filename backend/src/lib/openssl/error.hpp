#pragma once
// The error of the OpenSSL wrappers in this folder: the failing step and OpenSSL's own
// message from its error queue.
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace mavelin::openssl {

class Error : public mavelin::Error {
public:
    using mavelin::Error::Error;
};

// Takes this thread's OpenSSL error queue (emptying it) as one text, or `fallback` when
// the queue is empty.
std::string take_error_text(const char* fallback);

// Throws Error with "<what>: <OpenSSL's message>" ("unknown error" when the queue is
// empty); the queue is emptied.
[[noreturn]] void throw_last_error(std::string_view what);

}  // namespace mavelin::openssl
