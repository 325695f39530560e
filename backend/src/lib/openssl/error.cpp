#include "lib/openssl/error.hpp"

#include <string>

#include <openssl/err.h>

namespace mavelin::openssl {

void throw_last_error(std::string_view what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    std::string message(what);
    message += ": ";
    if (code == 0) {
        message += "unknown error";
    } else {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        message += text;
    }
    throw Error(message);
}

}  // namespace mavelin::openssl
