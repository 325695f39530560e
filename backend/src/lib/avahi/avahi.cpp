#include "lib/avahi/avahi.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <mutex>
#include <thread>

namespace mavelin::avahi {

struct Client::Impl {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;

    std::string error_text(int code) const { return avahi_strerror(code); }
    void throw_client_error(const char* what) const {
        throw Error(std::string(what) + ": " + error_text(avahi_client_errno(client)));
    }
};

Client::Client() : impl_(std::make_unique<Impl>()) {
    impl_->poll = avahi_threaded_poll_new();
    if (!impl_->poll) throw Error("avahi_threaded_poll_new failed");
    int err = 0;
    impl_->client = avahi_client_new(avahi_threaded_poll_get(impl_->poll), AvahiClientFlags(0),
                                     nullptr, nullptr, &err);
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
    if (impl_->group) avahi_entry_group_free(impl_->group);
    avahi_client_free(impl_->client);
    avahi_threaded_poll_free(impl_->poll);
}

void Client::publish(const ServiceEntry& e) {
    avahi_threaded_poll_lock(impl_->poll);
    struct Unlock {
        AvahiThreadedPoll* p;
        ~Unlock() { avahi_threaded_poll_unlock(p); }
    } unlock{impl_->poll};

    if (impl_->group) {
        avahi_entry_group_free(impl_->group);
        impl_->group = nullptr;
    }
    AvahiStringList* txt = nullptr;
    for (const auto& [k, v] : e.txt) txt = avahi_string_list_add_pair(txt, k.c_str(), v.c_str());
    struct FreeTxt {
        AvahiStringList* l;
        ~FreeTxt() { avahi_string_list_free(l); }
    } free_txt{txt};

    auto add = [&](const char* host, bool with_address) -> int {
        impl_->group = avahi_entry_group_new(impl_->client, nullptr, nullptr);
        if (!impl_->group) impl_->throw_client_error("entry group");
        int r = 0;
        if (with_address) {
            AvahiAddress addr;
            if (!avahi_address_parse(e.address.c_str(), AVAHI_PROTO_UNSPEC, &addr))
                throw Error("invalid address: " + e.address);
            r = avahi_entry_group_add_address(impl_->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                              AVAHI_PUBLISH_NO_REVERSE, host, &addr);
        }
        if (r >= 0)
            r = avahi_entry_group_add_service_strlst(impl_->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                     AvahiPublishFlags(0), e.instance.c_str(), e.type.c_str(),
                                                     nullptr, host, e.port, txt);
        if (r >= 0) r = avahi_entry_group_commit(impl_->group);
        if (r < 0) {
            avahi_entry_group_free(impl_->group);
            impl_->group = nullptr;
        }
        return r;
    };
    int r = e.host.empty() ? add(nullptr, false) : add(e.host.c_str(), !e.address.empty());
    if (r < 0 && !e.host.empty()) r = add(nullptr, false);
    if (r < 0) throw Error(avahi_strerror(r));
}

void Client::withdraw(std::chrono::milliseconds wait) noexcept {
    avahi_threaded_poll_lock(impl_->poll);
    if (impl_->group) {
        avahi_entry_group_reset(impl_->group);
        avahi_entry_group_free(impl_->group);
        impl_->group = nullptr;
    }
    avahi_threaded_poll_unlock(impl_->poll);
    // The daemon sends its goodbye packets by itself; a short pause lets the request reach it.
    std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(50)));
}

namespace {

struct BrowseState {
    AvahiClient* client = nullptr;
    std::mutex mutex;  // guards `found`; callbacks run on the loop's thread
    std::vector<ResolvedService> found;
};

void on_resolved(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char* name,
                 const char*, const char*, const char* host, const AvahiAddress* address, uint16_t port,
                 AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
    auto* state = static_cast<BrowseState*>(userdata);
    if (event == AVAHI_RESOLVER_FOUND && address) {
        ResolvedService s;
        s.instance = name ? name : "";
        s.host = host ? host : "";
        char text[AVAHI_ADDRESS_STR_MAX];
        avahi_address_snprint(text, sizeof text, address);
        s.addresses.emplace_back(text);
        s.port = port;
        for (auto* l = txt; l; l = avahi_string_list_get_next(l)) {
            std::string entry(reinterpret_cast<const char*>(avahi_string_list_get_text(l)),
                              avahi_string_list_get_size(l));
            auto eq = entry.find('=');
            if (eq == std::string::npos) s.txt.emplace_back(entry, "");
            else s.txt.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
        }
        std::lock_guard lock(state->mutex);
        state->found.push_back(std::move(s));
    }
    avahi_service_resolver_free(r);
}

void on_browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
               const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* userdata) {
    auto* state = static_cast<BrowseState*>(userdata);
    if (event != AVAHI_BROWSER_NEW) return;
    // A failed resolver start only loses this one service.
    (void)avahi_service_resolver_new(state->client, interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                                     AvahiLookupFlags(0), &on_resolved, state);
}

}  // namespace

std::vector<ResolvedService> browse(const std::string& type, std::chrono::milliseconds duration) {
    BrowseState state;
    AvahiThreadedPoll* poll = avahi_threaded_poll_new();
    if (!poll) throw Error("avahi_threaded_poll_new failed");
    int err = 0;
    state.client = avahi_client_new(avahi_threaded_poll_get(poll), AvahiClientFlags(0), nullptr, nullptr, &err);
    if (!state.client) {
        avahi_threaded_poll_free(poll);
        throw Error(avahi_strerror(err));
    }
    AvahiServiceBrowser* browser = avahi_service_browser_new(state.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                             type.c_str(), nullptr, AvahiLookupFlags(0), &on_browse,
                                                             &state);
    if (!browser) {
        std::string text = avahi_strerror(avahi_client_errno(state.client));
        avahi_client_free(state.client);
        avahi_threaded_poll_free(poll);
        throw Error("browse: " + text);
    }
    if (avahi_threaded_poll_start(poll) < 0) {
        avahi_service_browser_free(browser);
        avahi_client_free(state.client);
        avahi_threaded_poll_free(poll);
        throw Error("avahi event loop did not start");
    }
    std::this_thread::sleep_for(duration);
    avahi_threaded_poll_stop(poll);
    avahi_service_browser_free(browser);
    // Freeing the client frees the resolvers still running.
    avahi_client_free(state.client);
    avahi_threaded_poll_free(poll);
    return std::move(state.found);
}

}  // namespace mavelin::avahi
