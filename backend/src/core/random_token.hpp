#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace mavelin {

// 32 bytes from the system's CSPRNG as 64 lower-case hex digits: a secret for one start
// (a bridge token, a session key). Throws mavelin::Error when the system has no entropy
// to give.
std::string random_token();

// `length` characters drawn uniformly from the URL-safe Base64 alphabet
// "A-Za-z0-9-_" (6 bits each): a bearer token that needs no escaping in a header or query.
// Throws mavelin::Error as random_token does.
std::string random_token(std::size_t length);

// `length` characters drawn uniformly from the 62 ASCII letters and digits (a salt that a
// protocol restricts to them). Throws mavelin::Error as random_token does.
std::string random_alnum(std::size_t length);

// A number drawn uniformly from 0 to bound - 1 (bound > 0) from the system's CSPRNG, by
// rejection, so no value is favoured. Throws mavelin::Error as random_token does.
std::uint32_t random_below(std::uint32_t bound);

// A random (version 4) UUID in the hyphenated lower-case form, from libuuid.
std::string random_uuid();

}  // namespace mavelin
