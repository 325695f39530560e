// The Subsonic API reads query strings and ids from any host on the network: the pairs
// are UTF-8, the credential fields are the last pairs of their keys, and an id that
// decodes names a kind and a value whose own id decodes to the same pair (unused low
// bits of the last character are not checked, so several ids may name one object). A JSONP
// callback handed back is always a plain name, and any text the library holds gives XML a
// strict reader takes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <pugixml.hpp>

#include "core/utf8.hpp"
#include "server/subsonic_api.hpp"
#include "server/subsonic_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mavelin::server;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto q = parse_query_pairs(text);
    for (const auto& [k, v] : q.pairs)
        if (!mavelin::is_valid_utf8(v)) std::abort();
    const SubsonicServerConfig config{true, "anna", "sesam", true, true};
    (void)authenticate_subsonic_request(config, q, boost::asio::ip::make_address("192.168.0.2"));
    if (auto id = parse_subsonic_id(text); id && parse_subsonic_id(make_subsonic_id(id->first, id->second)) != id)
        std::abort();
    (void)subsonic_method_name(text);
    if (const auto form = subsonic_format(q);
        form.format.kind == SubsonicFormat::Kind::Jsonp && !is_js_callback_name(form.format.callback))
        std::abort();
    mavelin::sorted_json inner;
    inner["song"]["title"] = std::string(text);
    const auto xml = write_subsonic_document({{"subsonic-response", inner}}, {}).body;
    pugi::xml_document doc;
    if (!doc.load_string(xml.c_str()) || !mavelin::is_valid_utf8(doc.child("subsonic-response").child("song").attribute("title").value()))
        std::abort();
    return 0;
}
