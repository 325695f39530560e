/*
 * Splits an absolute URL into host and port, failing with the parser's message, the caller's text
 * for a missing host, or a port error.
 */
#include "sinks/location_url.hpp"

#include <charconv>

#include <boost/url/parse.hpp>

#include "core/ascii.hpp"

namespace mavelin::sinks {

Result<LocationHost> read_location(std::string_view location, std::uint16_t fallback_port,
                                   std::string_view no_host_text) {
    auto parsed = boost::urls::parse_uri(location);
    if (!parsed) return fail(parsed.error().message());
    const auto& u = *parsed;
    if (!u.has_authority() || u.encoded_host().empty()) return fail(std::string(no_host_text));
    LocationHost out;
    out.host = std::string(u.encoded_host());
    out.port = fallback_port;
    const auto scheme = ascii_lower(u.scheme());
    if (u.has_port() && !u.port().empty()) {
        // port_number() also gives 0 for a number above 65535, so ":70000" is refused below just
        // like ":0"; a bare ":" never gets here and keeps the fallback.
        const auto p = u.port_number();
        const bool is_default = (scheme == "http" && p == 80) || (scheme == "https" && p == 443);
        if (p == 0) return fail("invalid port number");
        if (!is_default) out.port = p;
    }
    return out;
}

}  // namespace mavelin::sinks
