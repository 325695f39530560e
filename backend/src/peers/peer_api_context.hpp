#pragma once
// What the peer API's TLS front tells the rest of the process: this device's certificate
// fingerprint and the HTTPS port. Installed by the LAN server each time its TLS front comes
// up (a later record replaces the earlier one), never cleared. Readers copy the shared
// record under the read lock and work on the copy.
#include <cstdint>
#include <memory>
#include <string>

namespace mavelin::peers {

struct PeerApiContext {
    std::string fingerprint;  // 64 lower-case hex digits, SHA-256 of the certificate's DER
    std::uint16_t https_port = 0;
};

void install_peer_api_context(PeerApiContext context);
// Null until the TLS front first came up.
std::shared_ptr<const PeerApiContext> peer_api_context() noexcept;

}  // namespace mavelin::peers
