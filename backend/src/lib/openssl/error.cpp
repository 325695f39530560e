/*
 * Drains the calling thread's OpenSSL error queue, oldest entry first, into one text joined by ";
 * ", which throw_last_error appends to the name of the failing step.
 */
#include "lib/openssl/error.hpp"

#include <openssl/err.h>

namespace mavelin::openssl {

std::string take_error_text(const char* fallback) {
    std::string out;
    while (unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out.empty() ? std::string(fallback) : out;
}

void throw_last_error(std::string_view what) {
    std::string message(what);
    message += ": ";
    message += take_error_text("unknown error");
    throw Error(message);
}

}  // namespace mavelin::openssl
