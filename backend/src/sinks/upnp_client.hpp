#pragma once
// The HTTP side of UPnP devices: the per-command client and one SOAP exchange. Every call
// blocks its thread for at most the client's 5 s (connecting included); run it on a worker
// or the blocking pool. Nothing survives a call.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "net/http_client.hpp"

namespace mavelin::sinks {

inline constexpr std::chrono::milliseconds kDeviceTimeout{5'000};
// A description or SOAP answer beyond this is refused like a broken transfer.
inline constexpr std::size_t kMaxDeviceAnswer = 1024 * 1024;

// 5 s for the whole exchange and for connecting, no redirects (a device's 3xx is its
// answer: a LAN host must not steer us elsewhere), answers capped at kMaxDeviceAnswer.
net::HttpClient device_http_client();

// The body as text: in the charset the Content-Type names (ISO-8859-1 and US-ASCII are
// widened, windows-1252 read as its own), otherwise UTF-8 with undecodable bytes replaced;
// without a charset there, a body that is not UTF-8 and whose XML declaration names
// ISO-8859-1, US-ASCII or windows-1252 is read as windows-1252.
std::string answer_text(const net::Response& response);

// One SOAP action: POST `url` with the envelope and the two headers. Fails with
// "{action}: {host:port} ist nicht erreichbar" (or "... Verbindung zu {host:port}
// abgebrochen") or "{action} -> HTTP {code reason}: {answer}", where a SOAP fault's answer
// is worded as "UPnP-Fehler {errorCode} ({errorDescription})" and logged whole; succeeds
// with the answer text of any 2xx status (a fault is never looked for there).
Result<std::string> soap_post(const net::HttpClient& client, std::string_view url, std::string_view service_type,
                              std::string_view action, std::string_view arguments);

// The UPnP error code ("701") a failure of soap_post names; none for any other failure.
std::optional<std::string> upnp_error_code(std::string_view failure);

// GET a device description; any status's body counts. Fails with the client's text.
Result<std::string> fetch_description(const net::HttpClient& client, std::string_view url);

// "404 Not Found", or "599 <unknown status code>".
std::string status_with_reason(long status);

}  // namespace mavelin::sinks
