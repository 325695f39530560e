// Cast frames and their JSON texts come from any receiver on the LAN, mDNS TXT records from
// any host: any bytes must give a value or none. A decoded payload is UTF-8 and lies inside
// the message; what a record is made of is UTF-8 too (it goes out as JSON).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "sinks/cast_channel.hpp"
#include "sinks/cast_payload.hpp"
#include "sinks/mdns_discovery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mavelin::sinks;
    const std::span<const std::uint8_t> bytes(data, size);
    if (auto payload = decode_cast_payload(bytes)) {
        if (payload->size() > size || !mavelin::is_valid_utf8(*payload)) __builtin_trap();
    }
    std::size_t pos = 0;
    while (read_varint(bytes, pos)) {
    }
    if (pos > size) __builtin_trap();

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)parse_receiver_status(text, "CC1AD845");
    (void)parse_player_state(text);
    if (auto t = running_transport(text); t && t->size() > size) __builtin_trap();
    (void)cast_json_number(text, "level");
    if (auto s = cast_json_string(text, "transportId"); s && s->size() > size) __builtin_trap();
    if (auto r = cast_message_field(text, "reason"); r && r->size() > size) __builtin_trap();
    if (!mavelin::json::accept("\"" + cast_json_escape(mavelin::utf8_lossy(text)) + "\"")) __builtin_trap();

    // The input as TXT entries: "key=value" pieces split at NUL bytes.
    mavelin::platform::MdnsInstance i;
    // The first piece is also the instance name: a RAOP name ("5855CA1A2B3C@Küche") and
    // the name shown are read from it.
    i.instance = std::string(text.substr(0, text.find('\0')));
    i.full_name = i.instance + "._airplay._tcp.local.";
    i.ipv4 = "10.0.0.1";
    for (std::size_t at = 0; at < size;) {
        auto end = text.find('\0', at);
        auto piece = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        auto eq = piece.find('=');
        i.txt.emplace_back(std::string(piece.substr(0, eq)),
                           eq == std::string_view::npos ? std::nullopt : std::optional<std::string>(piece.substr(eq + 1)));
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    for (auto flavor : {mavelin::sinks::AirPlayFlavor::Modern, mavelin::sinks::AirPlayFlavor::Legacy}) {
        auto d = airplay_device_from(i, flavor);
        if (d) (void)mavelin::json(*d).dump();
    }
    if (auto c = cast_device_from(i)) (void)mavelin::json(*c).dump();
    return 0;
}
