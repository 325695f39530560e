#pragma once
// The name this machine goes by: the environment's COMPUTERNAME or HOSTNAME when one is set
// (a user's way to override it), else the kernel's host name. Read anew on every call.
#include <optional>
#include <string>

namespace mavelin::platform {

// COMPUTERNAME, else HOSTNAME, else gethostname(); each only when it is valid UTF-8 and not
// blank. nullopt when none gives a name. Never throws.
std::optional<std::string> host_name() noexcept;

}  // namespace mavelin::platform
