#pragma once
// An outgoing TCP connection bounded by a deadline: the address text and port are
// resolved and every address is tried in turn. Blocking.
#include <chrono>
#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace mavelin::net {

// A connected socket (blocking mode), owned by the caller; or the last connection error's
// text, "could not resolve to any address" when the pair resolves to nothing, "timed out"
// at the deadline.
Result<int> tcp_connect(const std::string& host, std::uint16_t port, std::chrono::steady_clock::time_point deadline);

// True when `text` is an IPv4 or IPv6 address literal.
bool is_ip_address(const std::string& text) noexcept;

}  // namespace mavelin::net
