/*
 * Translates between the program's mDNS types and the avahi client, in both directions. Publishing
 * strips the domain from the type, hands the entry to the client and maps its report back to the
 * caller's form. Browsing runs a callback on the client's thread that bounds each resolution and
 * puts it into a queue per type, from which next takes it under the queue's lock. browse_mdns
 * drives a temporary browser until a deadline.
 */
#include "platform/mdns.hpp"

#include "lib/avahi/avahi.hpp"

namespace mavelin::platform {

namespace {
// avahi takes names without the trailing ".local." of the domain.
std::string without_domain(std::string s) {
    // "_mavelin._tcp.local." becomes "_mavelin._tcp"; a string that is nothing but the suffix is
    // returned whole.
    for (std::string_view suffix : {".local.", ".local"})
        if (s.size() > suffix.size() && s.ends_with(suffix)) return s.substr(0, s.size() - suffix.size());
    return s;
}
}  // namespace

MdnsResponder::MdnsResponder() : client_(std::make_unique<avahi::Client>()) {}
MdnsResponder::~MdnsResponder() = default;

void MdnsResponder::register_service(const MdnsService& s, MdnsPublishEvents events) {
    avahi::ServiceEntry e;
    e.instance = s.instance;
    e.type = without_domain(s.type);
    // The host keeps its domain but loses the trailing dot: "label.local." goes out as
    // "label.local".
    e.host = s.host.empty() ? std::string() : without_domain(s.host) + ".local";
    e.address = s.address;
    e.interface_index = s.interface_index;
    e.port = s.port;
    for (const auto& [k, v] : s.txt) e.txt.emplace_back(k, v);
    avahi::PublishEvents on;
    // Wrapped only when set, since the wrapper would otherwise look callable and throw when it
    // calls the empty function. It holds its own copy of the service, as the caller's may be gone
    // by then.
    if (events.established)
        on.established = [s, established = std::move(events.established)](const avahi::ServiceEntry& out) {
            MdnsService as_published = s;
            as_published.instance = out.instance;
            if (out.host.empty()) as_published.host.clear();
            established(as_published);
        };
    on.failed = std::move(events.failed);
    client_->publish(e, std::move(on));
}

MdnsBrowser::MdnsBrowser() : client_(std::make_unique<avahi::Client>()) {}

MdnsBrowser::~MdnsBrowser() {
    // The browses reach into the queues from the client's thread: they go first.
    browses_.clear();
}

std::size_t MdnsBrowser::browse(const std::string& type) {
    queues_.push_back(std::make_unique<Queue>());
    // The callback keeps this pointer; it stays valid when queues_ grows because each Queue is
    // allocated on its own.
    Queue* q = queues_.back().get();
    browses_.push_back(client_->browse(without_domain(type), [q](avahi::ResolvedService r) {
        MdnsInstance i;
        i.instance = r.instance.substr(0, 255);
        i.full_name = r.full_name.substr(0, 1024);
        i.host = r.host.substr(0, 1024);
        i.ipv4 = r.ipv4;
        i.port = r.port;
        for (auto& [k, v] : r.txt) {
            if (i.txt.size() >= kMaxTxtEntries) break;
            if (v && v->size() > 255) v->resize(255);
            i.txt.emplace_back(k.substr(0, 255), std::move(v));
        }
        std::lock_guard lock(q->mutex);
        // When the queue is full the newest resolution is dropped and those already waiting stay.
        if (q->items.size() >= 1024) return;
        q->items.push_back(std::move(i));
        q->cv.notify_all();
    }));
    return queues_.size() - 1;
}

std::optional<MdnsInstance> MdnsBrowser::next(std::size_t index, std::chrono::milliseconds wait) {
    // An index that browse did not return throws std::out_of_range.
    Queue& q = *queues_.at(index);
    std::unique_lock lock(q.mutex);
    // The predicate covers items queued before the call and spurious wake-ups.
    if (!q.cv.wait_for(lock, wait, [&] { return !q.items.empty(); })) return std::nullopt;
    auto i = std::move(q.items.front());
    q.items.pop_front();
    return i;
}

void MdnsResponder::unregister(std::chrono::milliseconds wait) noexcept { client_->withdraw(wait); }

std::vector<MdnsResolved> browse_mdns(const std::string& type, std::chrono::milliseconds duration) {
    MdnsBrowser browser;
    const auto index = browser.browse(type);
    std::vector<MdnsResolved> out;
    const auto end = std::chrono::steady_clock::now() + duration;
    for (;;) {
        // Recomputed each round so that results don't extend the search: of 3000 ms, a result at
        // 1200 leaves 1800. A remainder under 1 ms truncates to 0 and ends it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto r = browser.next(index, left);
        if (!r) continue;
        MdnsResolved m{std::move(r->instance), std::move(r->host), {}, r->port, {}};
        // emplace leaves an existing key alone, and a key without a value is stored with an empty
        // string.
        if (!r->ipv4.empty()) m.addresses.push_back(std::move(r->ipv4));
        // The first value of a key counts, as a TXT record's reader takes it.
        for (auto& [k, v] : r->txt) m.txt.emplace(std::move(k), v.value_or(std::string()));
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace mavelin::platform
