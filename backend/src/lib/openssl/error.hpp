#pragma once
// The error of the OpenSSL wrappers in this folder: the failing step and OpenSSL's own
// message from its error queue.
#include <string_view>

#include "core/error.hpp"

namespace mavelin::openssl {

class Error : public mavelin::Error {
public:
    using mavelin::Error::Error;
};

// Throws Error with "<what>: <OpenSSL's message>" (the calling thread's error queue is
// read and cleared; "unknown error" when it is empty).
[[noreturn]] void throw_last_error(std::string_view what);

}  // namespace mavelin::openssl
