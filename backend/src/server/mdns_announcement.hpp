#pragma once
// The LAN server's mDNS announcement: one DNS-SD service "_mavelin._tcp.local." while the
// TLS front runs, with the HTTPS port, the certificate's fingerprint and the WSS port in its
// TXT record. A watcher re-announces when the machine's LAN address changes (checked every
// 10 s). Destroying the announcement withdraws it.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace mavelin::server {

struct LanServiceRecord {
    std::uint16_t https_port = 0;
    std::uint16_t wss_port = 0;
    std::string address;
    std::string fingerprint;
    std::string device_id;
    std::string device_name;
    std::string platform;
};

inline constexpr std::string_view kLanServiceType = "_mavelin._tcp.local.";

// Every character but an ASCII letter or digit becomes one "-" (a multi-byte character
// one "-" in all).
std::string sanitize_mdns_host_label(std::string_view text);
// The machine's name (platform::host_name) sanitised; "mavelin" when it has none.
std::string mdns_host_label();
// "Mavelin-" and the first 8 characters of the device id.
std::string lan_instance_name(std::string_view device_id);
// The eleven TXT pairs.
std::map<std::string, std::string> lan_txt_record(const LanServiceRecord& record);

class LanAnnouncement {
public:
    virtual ~LanAnnouncement() = default;
};

// Announces and starts the watcher; null when the responder cannot be reached or refuses
// (the reason is logged: "[mdns] daemon init failed: …", "[mdns] register failed: …").
// "[mdns] announced … as <instance> at …" is logged from the responder's thread once the
// service is established, under the name it took ("Mavelin-0123abcd #2" after a clash).
std::unique_ptr<LanAnnouncement> announce_lan_service(const LanServiceRecord& record);
// For a machine without a LAN address yet (started before its network is up): checks every
// 10 s and announces `record` at the first primary LAN address it finds, once; destroying
// it ends the wait or withdraws what it announced.
std::unique_ptr<LanAnnouncement> announce_lan_service_once_addressed(const LanServiceRecord& record);

}  // namespace mavelin::server
