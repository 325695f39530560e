/*
 * Works out the name and the addresses this device gives to others, and stores a newly chosen
 * name. Reading falls back step by step and swallows exceptions, while storing reports its failure
 * to the caller.
 */
#include "peers/device_identity.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/host_name.hpp"
#include "server/lan_address.hpp"
#include "settings/settings_database.hpp"

namespace mavelin::peers {

std::string device_name(const settings::SettingsDatabase& db) noexcept {
    try {
        // Trimming only decides whether the setting is blank; the stored text is returned
        // untouched.
        if (auto v = db.get_or_none(kDeviceNameSetting); v && !trim_unicode(*v).empty()) return *v;
        if (auto host = platform::host_name()) return *host;
    } catch (...) {
    }
    return "Mavelin-PC";
}

Result<void> set_device_name(const settings::SettingsDatabase& db, std::string_view name) {
    const auto trimmed = trim_unicode(name);
    // The limit applies to the trimmed text, so surrounding blanks do not count towards the 40.
    if (trimmed.empty() || utf8_length(trimmed) > 40) return fail(std::string(kNameLengthText));
    try {
        db.set(kDeviceNameSetting, trimmed);
        return {};
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

std::vector<std::string> own_host_list(const std::optional<std::string>& primary,
                                       const std::vector<platform::InterfaceAddress>& adapters) {
    // The LAN ports listen on IPv4 only: an IPv6 address handed out would lead nowhere.
    std::vector<std::string> list;
    if (primary) {
        auto p = std::string_view(*primary);
        while (!p.empty() && (p.front() == '[' || p.front() == ']')) p.remove_prefix(1);
        while (!p.empty() && (p.back() == '[' || p.back() == ']')) p.remove_suffix(1);
        if (!p.empty() && p.find(':') == std::string_view::npos) list.emplace_back(p);
    }
    // The search covers the primary address too, so the adapter that carries it does not list it
    // twice.
    for (const auto& a : adapters)
        if (!a.ipv6 && !server::is_virtual_adapter(a.interface, a.address) &&
            std::find(list.begin(), list.end(), a.address) == list.end())
            list.push_back(a.address);
    // Cutting from the end keeps the primary address, which was added first.
    if (list.size() > kMaxOwnHosts) list.resize(kMaxOwnHosts);
    return list;
}

std::vector<std::string> own_host_list() noexcept {
    try {
        return own_host_list(server::primary_lan_ip(), platform::interface_addresses());
    } catch (...) {
        return {};
    }
}

}  // namespace mavelin::peers
