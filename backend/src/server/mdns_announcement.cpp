/*
 * Announces the LAN service over mDNS and keeps the announcement current when the machine's
 * address changes. announce_lan_service registers the service and returns an object owning the
 * responder, whose watcher thread checks the address every 10 s and registers again on a change.
 * announce_lan_service_once_addressed polls for a first address and then makes such an object
 * itself. Destroying the returned object joins its thread, then withdraws the service, so the
 * caller must hold the pointer for as long as the service should be visible.
 */
#include "server/mdns_announcement.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/host_name.hpp"
#include "platform/mdns.hpp"
#include "server/lan_address.hpp"

namespace mavelin::server {

// Keeps ASCII letters and digits and puts "-" for the rest: "Büro PC" becomes "B-ro-PC", as the
// two bytes of "ü" give one hyphen. Neighbouring hyphens are not merged, and empty text stays
// empty.
std::string sanitize_mdns_host_label(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        out.push_back('-');
        // One "-" for a whole UTF-8 sequence.
        if (c >= 0xC0)
            while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) ++i;
    }
    return out;
}

std::string mdns_host_label() {
    if (auto host = platform::host_name()) return sanitize_mdns_host_label(*host);
    return "mavelin";
}

// The id "0123456789ab" gives "Mavelin-01234567"; a shorter id is used whole.
std::string lan_instance_name(std::string_view device_id) {
    return "Mavelin-" + std::string(device_id.substr(0, 8));
}

std::map<std::string, std::string> lan_txt_record(const LanServiceRecord& r) {
    // The name is cut at 40 characters, not bytes.
    const std::string name(utf8_prefix(r.device_name, 40));
    return {{"api", "/api/v1"},        {"version", MAVELIN_VERSION},      {"needs_token", "1"},
            {"subsonic", "/rest"},     {"tls", "1"},              {"tls_fp", r.fingerprint},
            {"ws_port", std::to_string(r.wss_port)}, {"api2", "/api/v2"}, {"id", r.device_id},
            {"name", name},            {"platform", r.platform}};
}

namespace {

// The line goes out once the responder has the name on the network (again after each
// clash that moved it), never while it is still only asked for.
// `failure` names the step in the error line: "register" or "re-register".
platform::MdnsPublishEvents published(std::function<void(const platform::MdnsService&)> log_line,
                                      const char* failure = "register") {
    platform::MdnsPublishEvents events;
    events.established = std::move(log_line);
    // The event may fire after this function has returned, so `failure` must point to lasting
    // text, such as a string literal.
    events.failed = [failure](const std::string& why) { log::error("[mdns] {} failed: {}", failure, why); };
    return events;
}

// The "mdns-ip-watch" thread: one pass every 10 s until stopped, or until a pass answers
// false. Stopping wakes the wait and joins a pass under way.
class AddressWatch {
public:
    ~AddressWatch() { stop(); }

    // Call once per object: assigning to a thread that is still joinable ends the program. If no
    // thread can be created, stop still works and has nothing to join. The first pass comes 10 s
    // after the start.
    void start(std::function<bool()> pass) {
        try {
            thread_ = std::thread([this, pass = std::move(pass)] { run(pass); });
        } catch (const std::exception& e) {
            log::error("[mdns] IP watcher not started: {}", e.what());
        }
    }

    // Setting the flag under the lock keeps the wake-up from falling between the waiter's check
    // and its sleep. Must not be called from within a pass, as the thread would join itself; a
    // second call does nothing more.
    void stop() noexcept {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    void run(const std::function<bool()>& pass) {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, std::chrono::seconds(10), [this] { return stop_; })) {
            // The pass runs unlocked so that stop can set the flag meanwhile; the next wait_for
            // tests the flag before sleeping, so no further pass starts.
            lock.unlock();
            const bool again = pass();
            lock.lock();
            if (!again) return;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

// Once the watcher runs, only its thread touches responder_ and service_, so they need no lock.
// The destructor joins that thread first, which also keeps a pass from registering again after the
// unregister.
class Announcement final : public LanAnnouncement {
public:
    Announcement(std::unique_ptr<platform::MdnsResponder> responder, platform::MdnsService service)
        : responder_(std::move(responder)), service_(std::move(service)) {}

    void start_watcher() {
        watcher_.start([this] {
            follow_address();
            return true;
        });
    }

    ~Announcement() override {
        watcher_.stop();
        responder_->unregister(std::chrono::milliseconds(500));
    }

private:
    void follow_address() {
        auto ip = primary_lan_ip();
        // Without an address the last registration stays, and the next pass looks again.
        if (!ip) return;
        // The same address on an adapter plugged in again has a new interface: the
        // records kept for the old one reach no one.
        const unsigned index = lan_interface_index(*ip);
        if (*ip == service_.address && index == service_.interface_index) return;
        auto next = service_;
        next.address = *ip;
        next.interface_index = index;
        try {
            responder_->register_service(
                next, published([old = service_.address, now = *ip](const platform::MdnsService&) {
                    log::info("[mdns] LAN IP changed {} -> {}, re-announced", old, now);
                }, "re-register"));
            // Reached only when register_service did not throw; otherwise service_ keeps the old
            // address, the comparison differs again and the next pass retries.
            service_ = std::move(next);
        } catch (const std::exception& e) {
            log::error("[mdns] re-register failed: {}", e.what());
        }
    }

    std::unique_ptr<platform::MdnsResponder> responder_;
    platform::MdnsService service_;
    AddressWatch watcher_;
};

// Waits for a first LAN address, then announces there once and holds the announcement.
class PendingAnnouncement final : public LanAnnouncement {
public:
    explicit PendingAnnouncement(LanServiceRecord record) : record_(std::move(record)) {}

    void start() {
        waiter_.start([this] {
            auto ip = primary_lan_ip();
            if (!ip) return true;
            record_.address = *ip;
            // The waiting ends whatever the outcome, and a failure leaves announced_ null. A
            // success brings its own watcher, which follows later address changes.
            announced_ = announce_lan_service(record_);
            return false;
        });
    }

    ~PendingAnnouncement() override {
        // The waiter thread may be assigning announced_, so it is joined before the reset that
        // withdraws the service.
        waiter_.stop();
        announced_.reset();
    }

private:
    LanServiceRecord record_;
    std::unique_ptr<LanAnnouncement> announced_;
    AddressWatch waiter_;
};

}  // namespace

std::unique_ptr<LanAnnouncement> announce_lan_service_once_addressed(const LanServiceRecord& record) {
    auto pending = std::make_unique<PendingAnnouncement>(record);
    // Started only once the object is in its final place, because the thread keeps `this`;
    // returning the unique_ptr does not move the object.
    pending->start();
    return pending;
}

// Answers null, after logging, when the responder cannot be created or the registration throws. An
// object returned means the name was asked for; the established event tells when it is on the
// network.
std::unique_ptr<LanAnnouncement> announce_lan_service(const LanServiceRecord& record) {
    std::unique_ptr<platform::MdnsResponder> responder;
    try {
        responder = std::make_unique<platform::MdnsResponder>();
    } catch (const std::exception& e) {
        log::error("[mdns] daemon init failed: {}", e.what());
        return nullptr;
    }
    platform::MdnsService service;
    service.instance = lan_instance_name(record.device_id);
    service.type = std::string(kLanServiceType);
    service.host = mdns_host_label() + ".local.";
    service.address = record.address;
    service.interface_index = lan_interface_index(record.address);
    service.port = record.https_port;
    service.txt = lan_txt_record(record);
    try {
        responder->register_service(service, published([](const platform::MdnsService& s) {
                                        // Taken from the service handed back, as a name clash can
                                        // change the instance name.
                                        log::info("[mdns] announced {} as {} at {}:{}", kLanServiceType, s.instance,
                                                  s.address, s.port);
                                    }));
    } catch (const std::exception& e) {
        log::error("[mdns] register failed: {}", e.what());
        return nullptr;
    }
    auto a = std::make_unique<Announcement>(std::move(responder), std::move(service));
    a->start_watcher();
    return a;
}

}  // namespace mavelin::server
