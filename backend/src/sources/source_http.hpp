#pragma once
// What the server sources share about talking HTTP: their client (15 s per request, body
// included), the refusal of header values that could end a header line, and the decoding
// of an answer body.
#include <chrono>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "net/http_client.hpp"

namespace mavelin::sources {

inline constexpr std::chrono::seconds kSourceRequestTimeout{15};

// A client with a total time-out per request; when that cannot be built, one with the
// defaults. Never throws.
net::HttpClient source_client(std::chrono::milliseconds timeout = kSourceRequestTimeout);
// A client with a total time-out per request. Throws mavelin::Error with the client's
// description when it cannot be built (the sign-in commands have no fallback).
net::HttpClient strict_client(std::chrono::milliseconds timeout);

// True when the text may stand as a header value: no CR, LF or NUL (each would end the
// line and let the rest become headers of its own).
bool is_header_safe(std::string_view value) noexcept;

// Sends the request after checking every header value; a value that is not header-safe
// fails with "<Header name>: invalid value" and nothing is sent. Errors of the transport
// (net::HttpError) pass through.
net::Response send_checked(const net::HttpClient& client, const net::Request& request);

// What a transport failure of a request to `server` becomes, a text for the user that the
// views show inside their own: an untrusted certificate and a failed TLS set-up say so, a
// server that took the connection and kept silent past the time-out is "<server> antwortet
// nicht rechtzeitig", any other server that was never reached (no route or name, refused)
// is "<server> ist nicht erreichbar"; any other failure is `context` followed by the HTTP
// client's description.
Error transport_error(const net::HttpError& e, std::string_view server, std::string_view context);

// Whether an HTTP status refuses the stored sign-in (401, 403), for the sources' requests
// and their streams alike.
constexpr bool refuses_sign_in(long status) noexcept { return status == 401 || status == 403; }

// An answer refusing the stored sign-in (refuses_sign_in): the operations say so as with any
// other status; a play of the server's track names the sign-in to renew instead.
class SignInRefused : public Error {
public:
    using Error::Error;
};

// "<what> HTTP <status> <reason>" for an answer outside 200..299, thrown as SignInRefused
// for 401 and 403, else as mavelin::Error.
[[noreturn]] void throw_http_status(const std::string& what, long status);

// The body decoded as JSON (any value). Throws mavelin::Error with the reader's message.
json decode_body(const std::string& body);

}  // namespace mavelin::sources
