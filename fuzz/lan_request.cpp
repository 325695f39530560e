// The LAN router reads raw request targets and Range headers from any host on the network:
// a Range either is refused or lies inside the file, and a target's query never yields a
// value that is not UTF-8. A conditional's date that reads at all reads again the same once
// written back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/utf8.hpp"
#include "http/server.hpp"
#include "server/file_serving.hpp"
#include "server/lan_router.hpp"
#include "server/ws_backend.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (std::uint64_t file : {0ull, 1ull, 1000ull, ~0ull}) {
        // A list of ranges gives none: the whole file.
        auto r = mavelin::server::parse_range_header(text, file);
        if (r.ok() && r.value() && (r.value()->start > r.value()->end || r.value()->end >= file)) std::abort();
    }
    for (std::string_view name : {"token", "path", ""})
        if (auto v = mavelin::server::query_param(text, name); v && !mavelin::is_valid_utf8(*v)) std::abort();
    (void)mavelin::server::ws_handshake_check(text, "tok");
    if (const auto when = mavelin::http::parse_http_date(text)) {
        if (mavelin::http::parse_http_date(mavelin::http::imf_fixdate(*when)) != when) std::abort();
    }
    return 0;
}
