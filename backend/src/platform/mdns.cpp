#include "platform/mdns.hpp"

#include "lib/avahi/avahi.hpp"

namespace mavelin::platform {

namespace {
// avahi takes names without the trailing ".local." of the domain.
std::string without_domain(std::string s) {
    for (std::string_view suffix : {".local.", ".local"})
        if (s.size() > suffix.size() && s.ends_with(suffix)) return s.substr(0, s.size() - suffix.size());
    return s;
}
}  // namespace

MdnsResponder::MdnsResponder() : client_(std::make_unique<avahi::Client>()) {}
MdnsResponder::~MdnsResponder() = default;

void MdnsResponder::register_service(const MdnsService& s) {
    avahi::ServiceEntry e;
    e.instance = s.instance;
    e.type = without_domain(s.type);
    e.host = s.host.empty() ? std::string() : without_domain(s.host) + ".local";
    e.address = s.address;
    e.port = s.port;
    for (const auto& [k, v] : s.txt) e.txt.emplace_back(k, v);
    client_->publish(e);
}

void MdnsResponder::unregister(std::chrono::milliseconds wait) noexcept { client_->withdraw(wait); }

std::vector<MdnsResolved> browse_mdns(const std::string& type, std::chrono::milliseconds duration) {
    std::vector<MdnsResolved> out;
    for (auto& r : avahi::browse(without_domain(type), duration)) {
        MdnsResolved m{std::move(r.instance), std::move(r.host), std::move(r.addresses), r.port, {}};
        for (auto& [k, v] : r.txt) m.txt.emplace(std::move(k), std::move(v));
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace mavelin::platform
