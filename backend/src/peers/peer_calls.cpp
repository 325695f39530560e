/*
 * Turns a device id into an answered request: the stored record and token are looked up first, the
 * host comes from an in-memory cache or else from a search, and the request then runs against that
 * target. The cache is shared by all callers under one mutex, which is never held during network
 * work, so two calls for the same device may both search. An entry is written once a request
 * succeeds or a target is resolved, and dropped when a call fails.
 */
#include "peers/peer_calls.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include "core/ascii.hpp"
#include "core/channel.hpp"
#include "peers/discovery.hpp"

namespace mavelin::peers {

namespace {

constexpr std::size_t kMaxProbes = 16;
constexpr auto kProbeWait = std::chrono::seconds(8);
constexpr auto kDiscoveryTime = std::chrono::seconds(3);
// A listing is one answer with no paging: a whole library of 100,000 tracks is some 55 MB of
// track records. The bound still ends an answer that goes on without end.
constexpr std::size_t kLibraryListingLimit = 512u * 1024 * 1024;

std::mutex g_cache_mutex;
// The transparent comparator lets find() take a string_view without building a string.
std::map<std::string, std::string, std::less<>> g_cache;

void remember(std::string_view id, const std::string& host) {
    std::lock_guard lock(g_cache_mutex);
    g_cache.insert_or_assign(std::string(id), host);
}

struct Found {
    std::string host;
    Hello hello;
};
using ProbeMessage = std::variant<Found, std::string>;

// Steps 1-3: record, port and pin, token; nothing touches the network or the cache.
Result<std::pair<PeerRecord, std::string>> record_and_token(const settings::SettingsDatabase& db,
                                                            std::string_view device_id) {
    for (auto& r : load_peers(db)) {
        if (r.device_id != device_id) continue;
        // Without a port there is nowhere to call, and without a fingerprint nothing to pin the
        // connection to; this is reported ahead of a missing token.
        if (r.https_port == 0 || r.fingerprint.empty()) return fail(r.name + std::string(kNoConnectionsSuffix));
        auto token = peer_token(db, device_id);
        if (!token) return fail(std::string(kNoTokenText));
        return std::pair{std::move(r), std::move(*token)};
    }
    return fail(std::string(kNotPairedText));
}

Result<PeerTarget> target_for(const settings::SettingsDatabase& db, std::string_view device_id) {
    auto found = record_and_token(db, device_id);
    if (!found) return fail(found.error());
    auto& [record, token] = found.value();
    // A cached host is used unprobed, with the port of the record just loaded; whether it still
    // answers shows only when the request is made.
    if (auto host = cached_peer_host(device_id)) return PeerTarget{*host, record.https_port, record.fingerprint, token};
    auto reached = find_reachable_peer_host(db, record);
    if (!reached) return fail(reached.error());
    return PeerTarget{reached.value().host, reached.value().https_port, record.fingerprint, token};
}

}  // namespace

std::optional<std::string> cached_peer_host(std::string_view device_id) {
    std::lock_guard lock(g_cache_mutex);
    auto it = g_cache.find(device_id);
    if (it == g_cache.end()) return std::nullopt;
    return it->second;
}

void forget_peer_host(std::string_view device_id) {
    std::lock_guard lock(g_cache_mutex);
    if (auto it = g_cache.find(device_id); it != g_cache.end()) g_cache.erase(it);
}

Result<ReachableHost> find_reachable_peer_host(const settings::SettingsDatabase& db, const PeerRecord& record) {
    // Shared because the probe threads are detached and may outlive this call; for the same reason
    // each copies its host, port and pin rather than referring to the record.
    auto channel = std::make_shared<Channel<ProbeMessage>>();
    std::size_t probes = 0;
    for (const auto& host : record.hosts) {
        if (probes == kMaxProbes) break;
        try {
            std::thread([channel, host, port = record.https_port, pin = record.fingerprint] {
                auto hello = peer_get_hello(host, port, pin);
                if (hello) channel->send(Found{host, std::move(hello).value()});
                else channel->send(hello.error());
            }).detach();
            // Counted only once the thread has started: the loop below expects one message per
            // probe and would otherwise wait for one that never comes.
            ++probes;
        } catch (const std::system_error&) {
        }
    }
    // The limit holds for each wait, so 16 probes bound the loop at 16 × 8 = 128 s, while a single
    // silent wait of 8 s ends it and leaves the rest to discovery.
    for (std::size_t answered = 0; answered < probes; ++answered) {
        auto message = channel->receive_for(kProbeWait);
        if (!message) break;
        auto* found = std::get_if<Found>(&*message);
        // A failed probe or another device's hello uses up one answer but does not end the search.
        if (!found || found->hello.device_id != record.device_id) continue;
        channel->close();  // late answers are dropped
        (void)merge_peer_hosts(db, record.device_id, found->host, found->hello.hosts, found->hello.name);
        return ReachableHost{found->host, found->hello.feed_id, record.https_port};
    }
    channel->close();
    for (const auto& d : discover_peers(kDiscoveryTime)) {
        if (d.device_id != record.device_id || ascii_lower(d.fingerprint) != ascii_lower(record.fingerprint)) continue;
        // The announcement only suggests where to look: hello goes to the announced port but with
        // the stored pin.
        auto hello = peer_get_hello(d.host, d.port, record.fingerprint);
        if (!hello) continue;
        (void)update_peer_host(db, record.device_id, d.host, d.port, hello.value().name);
        return ReachableHost{d.host, hello.value().feed_id, d.port};
    }
    return fail(record.name + std::string(kUnreachableSuffix));
}

Result<std::string> call_paired_device(const settings::SettingsDatabase& db, std::string_view device_id,
                                       const std::function<Result<std::string>(const PeerTarget&)>& request) {
    // Read before the target is resolved, to tell a host taken from the cache from one just found
    // by searching; only the former earns a second try.
    const auto remembered = cached_peer_host(device_id);
    auto target = target_for(db, device_id);
    if (!target) return fail(target.error());
    auto result = request(target.value());
    // The address the device was last reached at may be one it has left (a new lease,
    // another network), or the device now listens there on another port (started again
    // while its own was taken): the call reached no one, so it is made again where the
    // device answers now. A device that answered, or that is still found where it was, is
    // not asked twice.
    if (!result && remembered && *remembered == target.value().host &&
        is_unsent_request_error(result.error())) {
        // Must come before the second lookup, which would otherwise return the same cached host
        // without searching.
        forget_peer_host(device_id);
        auto found = target_for(db, device_id);
        // If the search fails or finds the same host and port, the first error stands; the same
        // host on port 5001 instead of 5000 counts as moved.
        if (found && (found.value().host != target.value().host ||
                      found.value().https_port != target.value().https_port)) {
            target = std::move(found);
            result = request(target.value());
        }
    }
    if (result) remember(device_id, target.value().host);
    else forget_peer_host(device_id);
    return result;
}

Result<std::string> call_peer_library(const settings::SettingsDatabase& db, std::string_view device_id,
                                      std::string_view rest) {
    return call_paired_device(db, device_id, [&](const PeerTarget& t) {
        return peer_request(t.host, t.https_port, t.fingerprint,
                            {.path = "/api/v2/library/" + std::string(rest),
                             .token = t.token,
                             .timeout = std::chrono::seconds(120),
                             .max_body = kLibraryListingLimit});
    });
}

Result<PeerTarget> resolve_peer_target(const settings::SettingsDatabase& db, std::string_view device_id) {
    auto target = target_for(db, device_id);
    // No request has been made yet, so a host that came from the cache is stored again without
    // proof that it still answers.
    if (target) remember(device_id, target.value().host);
    return target;
}

}  // namespace mavelin::peers
