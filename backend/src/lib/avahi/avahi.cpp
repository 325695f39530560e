#include "lib/avahi/avahi.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <set>
#include <thread>

namespace mavelin::avahi {

struct Client::Impl {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    // The host's address apart from the service: a clash on either says which name moves.
    AvahiEntryGroup* host_group = nullptr;
    AvahiEntryGroup* service_group = nullptr;
    ServiceEntry requested;  // as publish was given it
    ServiceEntry entry;      // as it goes out now
    PublishEvents events;
    bool wanted = false;  // between publish and withdraw
    bool was_running = false;
    // The daemon is gone (restarted), or is establishing its host name anew: what it had of
    // ours is gone and goes out again once it runs.
    bool lost = false;
    AvahiTimeout* reconnect = nullptr;  // pending while a client in place of a lost one is due

    std::string error_text(int code) const { return avahi_strerror(code); }
    AvahiIfIndex interface() const noexcept {
        return entry.interface_index == 0 ? AVAHI_IF_UNSPEC : static_cast<AvahiIfIndex>(entry.interface_index);
    }
    void throw_client_error(const char* what) const {
        throw Error(std::string(what) + ": " + error_text(avahi_client_errno(client)));
    }

    void free_group(AvahiEntryGroup*& g) noexcept {
        if (!g) return;
        avahi_entry_group_reset(g);
        avahi_entry_group_free(g);
        g = nullptr;
    }
    void free_groups() noexcept {
        free_group(service_group);
        free_group(host_group);
    }

    void put_out();
    void on_client_state(AvahiClient* c, AvahiClientState state);
    void connect_again();
    int add_host(const AvahiAddress& address);
    int add_service();
    int add_service_renaming();
    void on_state(AvahiEntryGroup* g, AvahiEntryGroupState state);
};

namespace {

void on_group_state(AvahiEntryGroup* g, AvahiEntryGroupState state, void* data) {
    static_cast<Client::Impl*>(data)->on_state(g, state);
}

void on_client_change(AvahiClient* c, AvahiClientState state, void* data) {
    static_cast<Client::Impl*>(data)->on_client_state(c, state);
}

void on_reconnect_due(AvahiTimeout*, void* data) { static_cast<Client::Impl*>(data)->connect_again(); }

// A name clash renames at most this often in a row before the publication is given up.
constexpr int kMaxRenames = 32;

void take_next_name(std::string& instance) {
    char* next = avahi_alternative_service_name(instance.c_str());
    instance = next;
    avahi_free(next);
}

}  // namespace

int Client::Impl::add_host(const AvahiAddress& address) {
    host_group = avahi_entry_group_new(client, &on_group_state, this);
    if (!host_group) throw_client_error("entry group");
    int r = avahi_entry_group_add_address(host_group, interface(), AVAHI_PROTO_UNSPEC, AVAHI_PUBLISH_NO_REVERSE,
                                          entry.host.c_str(), &address);
    if (r >= 0) r = avahi_entry_group_commit(host_group);
    if (r < 0) free_group(host_group);
    return r;
}

int Client::Impl::add_service() {
    if (!service_group) service_group = avahi_entry_group_new(client, &on_group_state, this);
    if (!service_group) throw_client_error("entry group");
    AvahiStringList* txt = nullptr;
    for (const auto& [k, v] : entry.txt) txt = avahi_string_list_add_pair(txt, k.c_str(), v.c_str());
    int r = avahi_entry_group_add_service_strlst(service_group, interface(), AVAHI_PROTO_UNSPEC,
                                                 AvahiPublishFlags(0), entry.instance.c_str(), entry.type.c_str(),
                                                 nullptr, entry.host.empty() ? nullptr : entry.host.c_str(),
                                                 entry.port, txt);
    avahi_string_list_free(txt);
    if (r >= 0) r = avahi_entry_group_commit(service_group);
    if (r < 0) avahi_entry_group_reset(service_group);
    return r;
}

// A clash with another client of the same daemon is answered at once, one with another
// host only after probing (on_state); both move the name the same way.
int Client::Impl::add_service_renaming() {
    int r = add_service();
    for (int i = 0; r == AVAHI_ERR_COLLISION && i < kMaxRenames; ++i) {
        take_next_name(entry.instance);
        r = add_service();
    }
    return r;
}

void Client::Impl::on_state(AvahiEntryGroup* g, AvahiEntryGroupState state) {
    if (g != host_group && g != service_group) return;
    auto give_up = [&](int code) {
        free_groups();
        if (events.failed) events.failed(error_text(code));
    };
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        if (g == service_group && events.established) events.established(entry);
        break;
    case AVAHI_ENTRY_GROUP_COLLISION: {
        // Another host holds the name: the host's own address gives way to the daemon's
        // host name, which the daemon keeps unique; a service takes the next name.
        if (g == host_group) {
            free_group(host_group);
            entry.host.clear();
        } else {
            take_next_name(entry.instance);
        }
        if (service_group) avahi_entry_group_reset(service_group);
        if (int r = add_service_renaming(); r < 0) give_up(r);
        break;
    }
    case AVAHI_ENTRY_GROUP_FAILURE:
        give_up(avahi_client_errno(client));
        break;
    default:
        break;
    }
}

// Under the loop's lock, with `requested` set. Throws Error.
void Client::Impl::put_out() {
    free_groups();
    if (!client) throw Error(avahi_strerror(AVAHI_ERR_NO_DAEMON));
    entry = requested;
    if (!entry.host.empty() && !entry.address.empty()) {
        AvahiAddress addr;
        if (!avahi_address_parse(entry.address.c_str(), AVAHI_PROTO_UNSPEC, &addr))
            throw Error("invalid address: " + entry.address);
        if (add_host(addr) < 0) entry.host.clear();
    }
    int r = add_service_renaming();
    if (r < 0 && !entry.host.empty()) {
        free_groups();
        entry.host.clear();
        r = add_service_renaming();
    }
    if (r < 0) {
        free_groups();
        throw Error(avahi_strerror(r));
    }
}

// On the loop's thread (or in avahi_client_new), under its lock.
void Client::Impl::on_client_state(AvahiClient* c, AvahiClientState state) {
    client = c;  // also while avahi_client_new has not returned it yet
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        was_running = true;
        if (!lost) break;
        lost = false;
        if (!wanted) break;
        try {
            put_out();
        } catch (const Error& e) {
            if (events.failed) events.failed(e.what());
        }
        break;
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_COLLISION:
        // Before the daemon first runs, what is published waits for it by itself; later it
        // withdraws every record while it establishes its host name anew.
        if (!was_running) break;
        if (service_group) avahi_entry_group_reset(service_group);
        if (host_group) avahi_entry_group_reset(host_group);
        lost = true;
        break;
    case AVAHI_CLIENT_CONNECTING:
        lost = true;
        break;
    case AVAHI_CLIENT_FAILURE:
        lost = true;
        // A client that lost the daemon stays lost: one in its place waits for the daemon
        // to come back (AVAHI_CLIENT_NO_FAIL). Made from the loop, outside this call.
        if (wanted && !reconnect && avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
            const AvahiPoll* api = avahi_threaded_poll_get(poll);
            timeval now{};
            reconnect = api->timeout_new(api, avahi_elapse_time(&now, 0, 0), &on_reconnect_due, this);
        }
        break;
    }
}

void Client::Impl::connect_again() {
    const AvahiPoll* api = avahi_threaded_poll_get(poll);
    api->timeout_free(reconnect);
    reconnect = nullptr;
    // The groups go with their client.
    host_group = nullptr;
    service_group = nullptr;
    AvahiClient* old = client;
    client = nullptr;
    avahi_client_free(old);
    int err = 0;
    AvahiClient* fresh = avahi_client_new(api, AVAHI_CLIENT_NO_FAIL, &on_client_change, this, &err);
    client = fresh;
    if (!fresh && events.failed) events.failed(error_text(err));
}

Client::Client() : impl_(std::make_unique<Impl>()) {
    impl_->poll = avahi_threaded_poll_new();
    if (!impl_->poll) throw Error("avahi_threaded_poll_new failed");
    int err = 0;
    // Without giving up when the daemon goes, so a restart of it does not end what we
    // publish for good; a daemon that is not there now is still a failure to connect.
    impl_->client = avahi_client_new(avahi_threaded_poll_get(impl_->poll), AVAHI_CLIENT_NO_FAIL, &on_client_change,
                                     impl_.get(), &err);
    if (impl_->client && avahi_client_get_state(impl_->client) == AVAHI_CLIENT_CONNECTING) {
        avahi_client_free(impl_->client);
        impl_->client = nullptr;
        err = AVAHI_ERR_NO_DAEMON;
    }
    if (!impl_->client) {
        avahi_threaded_poll_free(impl_->poll);
        throw Error(avahi_strerror(err));
    }
    if (avahi_threaded_poll_start(impl_->poll) < 0) {
        avahi_client_free(impl_->client);
        avahi_threaded_poll_free(impl_->poll);
        throw Error("avahi event loop did not start");
    }
}

Client::~Client() {
    avahi_threaded_poll_stop(impl_->poll);
    if (impl_->reconnect) avahi_threaded_poll_get(impl_->poll)->timeout_free(impl_->reconnect);
    if (impl_->service_group) avahi_entry_group_free(impl_->service_group);
    if (impl_->host_group) avahi_entry_group_free(impl_->host_group);
    if (impl_->client) avahi_client_free(impl_->client);
    avahi_threaded_poll_free(impl_->poll);
}

void Client::publish(const ServiceEntry& e, PublishEvents events) {
    avahi_threaded_poll_lock(impl_->poll);
    struct Unlock {
        AvahiThreadedPoll* p;
        ~Unlock() { avahi_threaded_poll_unlock(p); }
    } unlock{impl_->poll};

    impl_->requested = e;
    impl_->events = std::move(events);
    impl_->wanted = false;
    impl_->put_out();
    impl_->wanted = true;
}

void Client::withdraw(std::chrono::milliseconds wait) noexcept {
    avahi_threaded_poll_lock(impl_->poll);
    impl_->free_groups();
    impl_->events = {};
    impl_->wanted = false;
    avahi_threaded_poll_unlock(impl_->poll);
    // The daemon sends its goodbye packets by itself; a short pause lets the request reach it.
    std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(50)));
}

struct ServiceBrowser::Impl {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiServiceBrowser* browser = nullptr;
    std::set<AvahiServiceResolver*> resolvers;  // in flight, under the poll's lock
    std::function<void(ResolvedService)> on_resolved;
};

namespace {

ResolvedService resolved_from(const char* name, const char* type, const char* domain, const char* host,
                              const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt) {
    ResolvedService r;
    r.instance = name ? name : "";
    r.type = type ? type : "";
    r.domain = domain ? domain : "";
    // Only "." and "\\" are escaped in the instance part: other bytes stand as announced
    // (avahi's own join writes "@" and the like as decimal escapes).
    for (char c : r.instance) {
        if (c == '.' || c == '\\') r.full_name += '\\';
        r.full_name += c;
    }
    r.full_name += "." + r.type + "." + r.domain;
    if (!r.full_name.ends_with('.')) r.full_name += '.';
    r.host = host ? host : "";
    if (address && address->proto == AVAHI_PROTO_INET) {
        char text[AVAHI_ADDRESS_STR_MAX];
        if (avahi_address_snprint(text, sizeof text, address)) r.ipv4 = text;
    }
    r.port = port;
    for (AvahiStringList* l = txt; l; l = avahi_string_list_get_next(l)) {
        char* key = nullptr;
        char* value = nullptr;
        std::size_t size = 0;
        if (avahi_string_list_get_pair(l, &key, &value, &size) != 0) continue;
        std::optional<std::string> v;
        if (value) v = std::string(value, size);
        r.txt.emplace_back(key ? key : "", std::move(v));
        avahi_free(key);
        avahi_free(value);
    }
    return r;
}

void on_resolve(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char* name,
                const char* type, const char* domain, const char* host, const AvahiAddress* address, uint16_t port,
                AvahiStringList* txt, AvahiLookupResultFlags, void* data) {
    auto* impl = static_cast<ServiceBrowser::Impl*>(data);
    if (event == AVAHI_RESOLVER_FOUND) impl->on_resolved(resolved_from(name, type, domain, host, address, port, txt));
    impl->resolvers.erase(resolver);
    avahi_service_resolver_free(resolver);
}

void on_browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
               const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* data) {
    auto* impl = static_cast<ServiceBrowser::Impl*>(data);
    if (event != AVAHI_BROWSER_NEW) return;
    // Bounds what a flood of announcements can make us hold at once.
    if (impl->resolvers.size() >= 256) return;
    if (auto* r = avahi_service_resolver_new(impl->client, interface, protocol, name, type, domain, AVAHI_PROTO_INET,
                                             AvahiLookupFlags(0), &on_resolve, impl))
        impl->resolvers.insert(r);
}

}  // namespace

std::unique_ptr<ServiceBrowser> Client::browse(const std::string& type, std::function<void(ResolvedService)> on_resolved) {
    auto impl = std::make_unique<ServiceBrowser::Impl>();
    impl->poll = impl_->poll;
    impl->client = impl_->client;
    impl->on_resolved = std::move(on_resolved);
    avahi_threaded_poll_lock(impl_->poll);
    impl->browser = avahi_service_browser_new(impl_->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(), nullptr,
                                              AvahiLookupFlags(0), &on_browse, impl.get());
    const int err = avahi_client_errno(impl_->client);
    avahi_threaded_poll_unlock(impl_->poll);
    if (!impl->browser) throw Error(std::string("browse ") + type + ": " + avahi_strerror(err));
    return std::make_unique<ServiceBrowser>(std::move(impl));
}

ServiceBrowser::ServiceBrowser(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

ServiceBrowser::~ServiceBrowser() {
    avahi_threaded_poll_lock(impl_->poll);
    for (auto* r : impl_->resolvers) avahi_service_resolver_free(r);
    impl_->resolvers.clear();
    avahi_service_browser_free(impl_->browser);
    avahi_threaded_poll_unlock(impl_->poll);
}

}  // namespace mavelin::avahi
