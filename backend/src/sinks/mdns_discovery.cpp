#include "sinks/mdns_discovery.hpp"

#include <chrono>

#include "core/ascii.hpp"
#include "core/hex.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace mavelin::sinks {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

Result<Clock::time_point> deadline_after(std::uint64_t seconds) {
    const auto now = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
    if (seconds >= static_cast<std::uint64_t>(room)) return fail("listening time too long");
    return now + std::chrono::seconds(seconds);
}

// The instance name as announced, not the full service name cut at its first dot: that
// dot may be the name's own ("Mr. Smith's Apple TV" came out as "Mr", and two receivers
// in "St. Anna" rooms both as "St"). Leading underscores and backslashes go.
std::string receiver_name(std::string_view instance) {
    std::string name(instance);
    name.erase(0, name.find_first_not_of('_') == std::string::npos ? name.size() : name.find_first_not_of('_'));
    std::erase(name, '\\');
    return name;
}

// A RAOP instance is named after the receiver's hardware address: "5855CA1A2B3C@Küche".
// The address in the form its AirPlay announcement gives as "deviceid"
// ("58:55:CA:1A:2B:3C"), and the name after the at sign; none for another form.
struct RaopName {
    std::string device_id;
    std::string_view name;
};
std::optional<RaopName> raop_name(std::string_view instance) {
    constexpr std::size_t kHexDigits = 12;
    if (instance.size() <= kHexDigits || instance[kHexDigits] != '@') return std::nullopt;
    RaopName out;
    for (std::size_t at = 0; at < kHexDigits; ++at) {
        if (hex_digit_value(instance[at]) < 0) return std::nullopt;
        if (at > 0 && at % 2 == 0) out.device_id += ':';
        out.device_id += ascii_upper(instance[at]);
    }
    out.name = instance.substr(kHexDigits + 1);
    return out;
}

// A hardware address written as six pairs of hex digits with colons ("b8:27:eb:0a:1b:2c"),
// in capitals, the form the RAOP name gives; any other text unchanged.
std::string hardware_address_in_capitals(std::string id) {
    constexpr std::size_t kLength = 17;
    if (id.size() != kLength) return id;
    for (std::size_t at = 0; at < kLength; ++at)
        if (at % 3 == 2 ? id[at] != ':' : hex_digit_value(id[at]) < 0) return id;
    for (char& c : id) c = ascii_upper(c);
    return id;
}

}  // namespace

namespace {

// The first TXT entry of `key` (letter case ignored): its value, none for a key alone; null
// when the record has no such key.
const std::optional<std::string>* txt_entry(const platform::MdnsInstance& i, std::string_view key) {
    for (const auto& [k, v] : i.txt)
        if (equal_ignoring_ascii_case(k, key)) return &v;
    return nullptr;
}

// The raw TXT value of `key`, when the key has one.
std::optional<std::string_view> raw_txt(const platform::MdnsInstance& i, std::string_view key) {
    const auto* v = txt_entry(i, key);
    if (!v || !*v) return std::nullopt;
    return std::string_view(**v);
}

}  // namespace

std::optional<std::string> txt_value(const platform::MdnsInstance& i, std::string_view key) {
    const auto* v = txt_entry(i, key);
    if (!v) return std::nullopt;
    if (!*v || !is_valid_utf8(**v)) return std::string();
    return **v;
}

namespace {

// A receiver's id as the registry key: an empty one, or one that is not UTF-8, would put
// every such receiver under the one key and list only the first of them.
std::optional<std::string> cast_id(const platform::MdnsInstance& i) {
    auto v = raw_txt(i, "id");
    if (!v || trim_unicode(*v).empty() || !is_valid_utf8(*v)) return std::nullopt;
    return std::string(*v);
}

// A name or model to show: receivers of other makers send their own code page, and an
// empty "fn=" would be a blank entry in the picker, so that counts as none.
std::optional<std::string> cast_label(const platform::MdnsInstance& i, std::string_view key) {
    auto v = raw_txt(i, key);
    if (!v) return std::nullopt;
    auto text = utf8_or_windows1252(*v);
    auto trimmed = trim_unicode(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

std::optional<CastDevice> cast_device_from(const platform::MdnsInstance& i) {
    if (i.ipv4.empty()) return std::nullopt;
    CastDevice d;
    d.id = cast_id(i).value_or(utf8_lossy(i.full_name));
    d.name = cast_label(i, "fn").value_or(utf8_lossy(i.host));
    d.model = cast_label(i, "md").value_or("Chromecast");
    d.ip = i.ipv4;
    d.port = i.port;
    return d;
}

std::optional<AirPlayDevice> airplay_device_from(const platform::MdnsInstance& i, AirPlayFlavor flavor) {
    if (i.ipv4.empty()) return std::nullopt;
    AirPlayDevice d;
    // A receiver announces the AirPlay service and the RAOP one side by side, the RAOP one
    // without a "deviceid" but under its hardware address: keyed by that, the two merge
    // into the one receiver it is. Keyed by its model name ("am"), every AirPlay 2
    // speaker came out twice, once as an unusable RAOP-only entry, and all of one model
    // shared that one entry.
    const auto raop = flavor == AirPlayFlavor::Legacy ? raop_name(i.instance) : std::nullopt;
    // Some receivers write the address in small letters here and in capitals in the RAOP
    // name; as announced, the two did not merge and the receiver was listed a second time,
    // as a RAOP-only ghost.
    auto id = txt_value(i, "deviceid");
    if (id) id = hardware_address_in_capitals(std::move(*id));
    if (!id) id = txt_value(i, "uuid");
    if (!id && raop) id = raop->device_id;
    if (!id) id = txt_value(i, "am");
    d.id = id.value_or(utf8_lossy(i.full_name));
    d.name = utf8_lossy(receiver_name(raop ? raop->name : std::string_view(i.instance)));
    auto model = txt_value(i, "model");
    if (!model) model = txt_value(i, "am");
    d.model = model.value_or("AirPlay");
    d.ip = i.ipv4;
    d.port = i.port;
    d.flavor = flavor;
    return d;
}

void merge_airplay_device(std::map<std::string, AirPlayDevice>& found, AirPlayDevice d) {
    auto it = found.find(d.id);
    if (it == found.end()) {
        auto id = d.id;
        found.emplace(std::move(id), std::move(d));
    } else if (d.flavor == AirPlayFlavor::Modern && it->second.flavor == AirPlayFlavor::Legacy) {
        it->second.flavor = AirPlayFlavor::Modern;
        it->second.port = d.port;
    }
}

Result<std::vector<CastDevice>> mdns_browse_chromecast(std::uint64_t seconds) {
    auto deadline = deadline_after(seconds);
    if (!deadline) return fail(deadline.error());
    std::map<std::string, CastDevice> found;
    try {
        platform::MdnsBrowser browser;
        const auto cast = browser.browse("_googlecast._tcp.local.");
        for (auto now = Clock::now(); now < deadline.value(); now = Clock::now()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.value() - now);
            auto instance = browser.next(cast, std::max(left, 1ms));
            if (!instance) break;
            if (auto d = cast_device_from(*instance)) found.emplace(d->id, *d);
        }
    } catch (const Error& e) {
        return fail(e.what());
    }
    std::vector<CastDevice> out;
    for (auto& [id, d] : found) out.push_back(std::move(d));
    return out;
}

Result<std::vector<AirPlayDevice>> mdns_browse_airplay(std::uint64_t seconds) {
    auto deadline = deadline_after(seconds);
    if (!deadline) return fail(deadline.error());
    std::map<std::string, AirPlayDevice> found;
    try {
        platform::MdnsBrowser browser;
        const auto airplay = browser.browse("_airplay._tcp.local.");
        const auto raop = browser.browse("_raop._tcp.local.");
        while (Clock::now() < deadline.value()) {
            if (auto i = browser.next(airplay, 50ms))
                if (auto d = airplay_device_from(*i, AirPlayFlavor::Modern)) merge_airplay_device(found, std::move(*d));
            if (auto i = browser.next(raop, 50ms))
                if (auto d = airplay_device_from(*i, AirPlayFlavor::Legacy)) merge_airplay_device(found, std::move(*d));
        }
    } catch (const Error& e) {
        return fail(e.what());
    }
    std::vector<AirPlayDevice> out;
    for (auto& [id, d] : found) out.push_back(std::move(d));
    return out;
}

}  // namespace mavelin::sinks
