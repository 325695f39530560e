/*
 * Turns a set of description URLs into device records, one URL after another on the calling
 * thread. A shared template checks the URL, fetches the page, has it read and drops repeated ids;
 * the two public functions supply the default port, the reader and the log line. An error at any
 * of these steps costs only that one location.
 */
#include "sinks/upnp_discovery.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "sinks/location_url.hpp"
#include "sinks/upnp_client.hpp"

namespace mavelin::sinks {

namespace {

// `read` returns a Result<Device> for a location and its page; `log` gets the location and the
// error text.
template <class Device, class Read, class Log>
std::vector<Device> devices_at(const std::set<std::string>& locations, const net::HttpClient& client,
                               std::uint16_t fallback_port, std::string_view no_host, Read read, Log log) {
    std::vector<Device> found;
    for (const auto& location : locations) {
        // The URL is checked before anything is fetched.
        if (auto where = read_location(location, fallback_port, no_host); !where) {
            log(location, where.error());
            continue;
        }
        auto description = fetch_description(client, location);
        if (!description) {
            log(location, description.error());
            continue;
        }
        Result<Device> device = read(location, description.value());
        if (!device) {
            log(location, device.error());
            continue;
        }
        // One device may answer with several URLs. The set is sorted, so the record kept is that
        // of the URL that sorts first, not of the first answer heard.
        const bool known = std::any_of(found.begin(), found.end(), [&](const Device& d) { return d.id == device.value().id; });
        if (!known) found.push_back(std::move(device).value());
    }
    return found;
}

}  // namespace

std::vector<SonosDevice> sonos_devices_at(const std::set<std::string>& locations, const net::HttpClient& client) {
    return devices_at<SonosDevice>(
        locations, client, 1400, "location without host", sonos_device_from_description,
        [](const std::string& location, const std::string& error) {
            log::error("[sonos] device-desc fetch failed ({}): {}", location, error);
        });
}

std::vector<DlnaDevice> dlna_devices_at(const std::set<std::string>& locations, const net::HttpClient& client) {
    // A renderer counts its volume in steps of its own: 0..100 sent to one of 0..30 is
    // refused or played at full volume, and its 15 read as 15 %.
    const auto read = [&client](std::string_view location, std::string_view description) {
        auto device = dlna_device_from_description(location, description);
        // Runs only for a page that read as a device, and before the duplicate check.
        if (device) read_volume_steps(device.value(), location, description, client);
        return device;
    };
    return devices_at<DlnaDevice>(
        locations, client, 80, "no host", read,
        [](const std::string& location, const std::string& error) {
            log::error("[dlna] desc fetch {}: {}", location, error);
        });
}

}  // namespace mavelin::sinks
