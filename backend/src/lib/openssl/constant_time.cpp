/*
 * Compares two texts with CRYPTO_memcmp, reached only when their sizes are equal.
 */
#include "lib/openssl/constant_time.hpp"

#include <openssl/crypto.h>

namespace mavelin::openssl {

bool equal_constant_time(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace mavelin::openssl
