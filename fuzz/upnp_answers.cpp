// SSDP answers, device and service descriptions and SOAP answers come from any host of the LAN: any
// bytes must give a value or none, and a control URL never leaves the device's host.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/url/parse.hpp>

#include "core/ascii.hpp"
#include "sinks/dlna.hpp"
#include "sinks/sonos.hpp"
#include "sinks/ssdp.hpp"
#include "sinks/upnp_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mavelin::sinks;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)parse_ssdp_response(text, "LOCATION");
    (void)extract_xml_tag(text, "CurrentTransportState");
    for (auto word : {"AVTransport", "RenderingControl"}) {
        for (auto tag : {"controlURL", "SCPDURL"}) {
            auto url = parse_upnp_services(text, word, "http://10.0.0.5:80", tag);
            if (!url) continue;
            auto parsed = boost::urls::parse_uri(*url);
            if (!parsed || mavelin::ascii_lower(parsed->encoded_host()) != "10.0.0.5") __builtin_trap();
        }
    }
    if (auto steps = volume_maximum(text); steps && *steps == 0) __builtin_trap();
    // Split the input in three to feed the status read's three answers.
    const auto third = size / 3;
    auto status = read_upnp_status(text.substr(0, third), text.substr(third, third), text.substr(2 * third),
                                   UpnpFamily::Dlna);
    (void)status;
    (void)dlna_device_from_description("http://10.0.0.5/d.xml", text);
    (void)sonos_device_from_description("http://10.0.0.5/d.xml", text);
    return 0;
}
