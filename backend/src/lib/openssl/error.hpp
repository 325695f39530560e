#pragma once
#include <string>

#include "core/error.hpp"

namespace mavelin::openssl {

// A failure of OpenSSL, carrying the library's own error text.
class Error : public mavelin::Error {
public:
    using mavelin::Error::Error;
};

// Takes OpenSSL's error queue of this thread (emptying it) as one text, or `fallback`
// when the queue is empty.
std::string take_error_text(const char* fallback);

}  // namespace mavelin::openssl
