/*
 * Sends one multicast search and collects the LOCATION URLs that come back until a deadline
 * passes. The two thin searches at the end choose a search target and a filter; the shared one
 * opens a socket, sends the request and takes an answer through a fixed chain: size check, lossy
 * UTF-8, header lookup, the "sonos" filter and last the loopback check. An answer that fails a
 * step is skipped silently, while failing to bind or send ends the whole search. No URL is fetched
 * here.
 */
#include "sinks/ssdp.hpp"

#include <array>
#include <chrono>

#include <arpa/inet.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/url/parse.hpp>

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "server/lan_address.hpp"

namespace mavelin::sinks {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::size_t kReceiveBuffer = 2048;
constexpr std::chrono::milliseconds kReceiveWait{500};
// Far beyond any sensible listening time, and well inside the steady clock's range.
constexpr std::uint64_t kMaxTimeoutSecs = 100ull * 365 * 24 * 3600;

// `host` percent-decoded, as the resolver gets it.
bool host_is_loopback(std::string host) {
    // A name with its root dot is the same name.
    if (!host.empty() && host.back() == '.') host.pop_back();
    // The leading dot keeps "mylocalhost" from matching, while "a.localhost" does.
    if (equal_ignoring_ascii_case(host, "localhost") || ends_with_ignoring_ascii_case(host, ".localhost")) return true;
    std::string& h = host;
    // A URL writes an IPv6 host in brackets, which make_address does not take: "[::1]" is read as
    // "::1".
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    boost::system::error_code ec;
    auto address = asio::ip::make_address(h, ec);
    if (ec) {
        // The resolver also takes the short, octal, hexadecimal and single-number IPv4
        // forms ("127.1", "0x7f000001", "2130706433", "0"), so they are read the same way.
        in_addr v4{};
        // inet_aton fills in network byte order and make_address_v4 takes a number in host order,
        // hence the ntohl: "127.1" ends as 127.0.0.1. Text it refuses is an ordinary name and
        // counts as not loopback; nothing is resolved here.
        if (inet_aton(h.c_str(), &v4) == 0) return false;
        const auto a = asio::ip::make_address_v4(ntohl(v4.s_addr));
        return a.is_loopback() || a.is_unspecified();
    }
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
    return address.is_loopback() || address.is_unspecified();
}

bool sender_is_loopback(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
    return a.is_loopback();
}

}  // namespace

std::optional<std::string> parse_ssdp_response(std::string_view answer, std::string_view header) {
    // With the colon in the key, "LOCATION" does not match a line that begins "LOCATION2:". A
    // header without a value gives an empty string, not nullopt.
    const std::string key = ascii_upper(header) + ":";
    while (!answer.empty()) {
        auto lf = answer.find('\n');
        std::string_view line = answer.substr(0, lf);
        answer = lf == std::string_view::npos ? std::string_view() : answer.substr(lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() >= key.size() && equal_ignoring_ascii_case(line.substr(0, key.size()), key))
            return std::string(trim_unicode(line.substr(key.size())));
    }
    return std::nullopt;
}

std::string m_search_text(std::string_view search_target) {
    std::string text =
        "M-SEARCH * HTTP/1.1\r\n"
        "HOST: 239.255.255.250:1900\r\n"
        "MAN: \"ssdp:discover\"\r\n"
        "MX: 2\r\n"
        "ST: ";
    text += search_target;
    text += "\r\n\r\n";
    return text;
}

bool location_acceptable(std::string_view location, const asio::ip::address& sender) {
    auto parsed = boost::urls::parse_uri(location);
    if (!parsed || !parsed->has_authority()) return true;
    if (!host_is_loopback(parsed->host())) return true;
    return sender_is_loopback(sender);
}

Result<std::set<std::string>> ssdp_search(std::string_view search_target, SonosAnswers which,
                                          std::uint64_t timeout_secs) {
    if (timeout_secs > kMaxTimeoutSecs) return fail("timeoutSecs too large");
    asio::io_context io;
    udp::socket socket(io);
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    // Port 0 lets the system pick a free port; the answers come back to it.
    if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) return fail("bind udp: " + ec.message());
    // The group's address goes wherever the route that covers it goes: a VPN's routes
    // carry it into the tunnel, where no player hears it. The players are on the LAN, at
    // the adapter whose address the stream links we hand them name.
    if (auto lan = server::primary_lan_ip()) {
        boost::system::error_code unusable;
        const auto address = asio::ip::make_address_v4(*lan, unusable);
        // A failure here is ignored: the request then leaves by whatever route the system chooses.
        if (!unusable) socket.set_option(asio::ip::multicast::outbound_interface(address), unusable);
    }

    const std::string request = m_search_text(search_target);
    socket.send_to(asio::buffer(request), udp::endpoint(asio::ip::make_address_v4("239.255.255.250"), 1900), 0, ec);
    if (ec) return fail("udp send: " + ec.message());

    // The clock starts after the send. With a time-out of 0 the loop below never runs and the
    // result is an empty set.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_secs);
    std::set<std::string> found;
    // One byte more than the buffer tells a datagram that did not fit, which is dropped.
    std::array<char, kReceiveBuffer + 1> buffer{};
    while (std::chrono::steady_clock::now() < deadline) {
        udp::endpoint sender;
        std::size_t received = 0;
        bool done = false;
        boost::system::error_code receive_error;
        socket.async_receive_from(asio::buffer(buffer), sender, [&](const boost::system::error_code& e, std::size_t n) {
            receive_error = e;
            received = n;
            done = true;
        });
        // An io_context that has run out of work stays stopped until restarted. run_for returns
        // early once the one pending receive completes.
        io.restart();
        io.run_for(kReceiveWait);
        if (!done) {
            // Cancelling only queues the handler, which writes to this iteration's locals by
            // reference. It has to run before they go out of scope, so the context is run once
            // more until it is empty.
            socket.cancel(ec);
            io.restart();
            io.run();
            continue;
        }
        if (receive_error || received > kReceiveBuffer) continue;
        const std::string text = utf8_lossy(std::string_view(buffer.data(), received));
        auto location = parse_ssdp_response(text, "LOCATION");
        if (!location) continue;
        const bool mentions_sonos = ascii_lower(text).find("sonos") != std::string::npos;
        // Keep skips an answer without the word, Drop one with it.
        if (mentions_sonos != (which == SonosAnswers::Keep)) continue;
        if (!location_acceptable(*location, sender.address())) continue;
        found.insert(std::move(*location));
    }
    socket.close(ec);
    return found;
}

Result<std::set<std::string>> ssdp_search_sonos(std::uint64_t timeout_secs) {
    return ssdp_search(kSonosSearchTarget, SonosAnswers::Keep, timeout_secs);
}

// A Sonos player offers AVTransport too, so its answers are dropped here rather than listed a
// second time as DLNA.
Result<std::set<std::string>> ssdp_search_dlna(std::uint64_t timeout_secs) {
    return ssdp_search(kDlnaSearchTarget, SonosAnswers::Drop, timeout_secs);
}

}  // namespace mavelin::sinks
