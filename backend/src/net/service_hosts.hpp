#pragma once
// The base addresses of the outside web services, one table for the whole program. Each
// entry is the scheme, host and (optionally) port of a service; callers append the paths
// their protocol fixes. An environment variable replaces an entry (tests point a client at
// a fake on 127.0.0.1, a user at a compatible server); a trailing "/" is dropped.
#include <string>
#include <string_view>

namespace mavelin::net {

enum class Service {
    LastfmApi,        // the Last.fm web service's API root
    LastfmAuth,       // the Last.fm page where the user allows access
    ListenBrainzApi,  // the ListenBrainz API
    RadioBrowser,     // the one Radio Browser directory server the radio commands ask
    MusicBrainzApi,   // the MusicBrainz web service
    DiscogsApi,       // the Discogs API
    ProductHome,      // the product's web address, named in the user agent of some requests
    Lrclib,           // the online lyrics service
    AnthropicApi,     // the hosted language model's Messages API
    PlexAccount,      // the Plex account service (sign-in); reached over HTTPS only
};

struct ServiceHost {
    Service service;
    std::string_view env;          // the variable that replaces the address
    std::string_view default_url;  // scheme://host[:port], no trailing "/"
    bool https_only = false;       // a replacement that is not "https://…" is ignored
};

// The table, in the order of the enumeration.
const ServiceHost& service_host(Service s) noexcept;

// The address in force: the variable's value when it is set and not empty (and, for an
// HTTPS-only service, begins with "https://" in any letter case), else the default;
// without a trailing "/". Read afresh on every call.
std::string service_base(Service s);

// "Mavelin/<version> (<product address>)": the agent the catalogue services ask for.
std::string catalogue_user_agent();

}  // namespace mavelin::net
