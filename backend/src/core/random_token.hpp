#pragma once
#include <string>

namespace mavelin {

// 32 bytes from the system's CSPRNG as 64 lower-case hex digits: a secret for one start
// (a bridge token, a session key). Throws mavelin::Error when the system has no entropy
// to give.
std::string random_token();

}  // namespace mavelin
