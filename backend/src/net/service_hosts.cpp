/*
 * Turns a service into the base address that callers append their paths to. service_host looks the
 * entry up in a fixed table, service_base lets the environment override it, and
 * catalogue_user_agent builds on service_base, so overriding the product address also changes that
 * agent.
 */
#include "net/service_hosts.hpp"

#include "net/http_client.hpp"

#include "core/ascii.hpp"

#include <array>
#include <cstdlib>

namespace mavelin::net {

namespace {

// service_host indexes this array by the enumerator's value and never compares the service field,
// so a new entry must stand at the same position as its enumerator.
constexpr std::array<ServiceHost, 10> kHosts{{
    {Service::LastfmApi, "MAVELIN_LASTFM_API_URL", "https://ws.audioscrobbler.com"},
    {Service::LastfmAuth, "MAVELIN_LASTFM_AUTH_URL", "https://www.last.fm"},
    {Service::ListenBrainzApi, "MAVELIN_LISTENBRAINZ_URL", "https://api.listenbrainz.org"},
    {Service::RadioBrowser, "MAVELIN_RADIO_BROWSER_URL", "https://de1.api.radio-browser.info"},
    {Service::MusicBrainzApi, "MAVELIN_MUSICBRAINZ_URL", "https://musicbrainz.org"},
    {Service::DiscogsApi, "MAVELIN_DISCOGS_URL", "https://api.discogs.com"},
    {Service::ProductHome, "MAVELIN_PRODUCT_URL", "https://mavelin.app"},
    {Service::Lrclib, "MAVELIN_LRCLIB_URL", "https://lrclib.net"},
    {Service::AnthropicApi, "MAVELIN_ANTHROPIC_URL", "https://api.anthropic.com"},
    {Service::PlexAccount, "MAVELIN_PLEX_ACCOUNT_URL", "https://plex.tv", true},
}};

}  // namespace

const ServiceHost& service_host(Service s) noexcept { return kHosts[static_cast<std::size_t>(s)]; }

std::string service_base(Service s) {
    const auto& h = service_host(s);
    const char* v = std::getenv(std::string(h.env).c_str());
    // A variable that is set but empty counts as unset.
    std::string url = (v && *v) ? std::string(v) : std::string(h.default_url);
    // The account token travels in these requests: never in the clear.
    if (h.https_only && !(url.size() > 8 && equal_ignoring_ascii_case(std::string_view(url).substr(0, 8), "https://")))
        url = std::string(h.default_url);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string catalogue_user_agent() { return default_user_agent() + " (" + service_base(Service::ProductHome) + ")"; }

}  // namespace mavelin::net
