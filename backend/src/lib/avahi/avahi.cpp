#include "lib/avahi/avahi.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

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

}  // namespace mavelin::avahi
