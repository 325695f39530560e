// What a paired device puts into a request target or a range answer: the query values and
// numbers of the peer API, "peer://" addresses and Content-Range totals. Each reader must
// give a value or nothing, never crash, and keep its own promises.
#include <cstdint>
#include <string_view>

#include "core/utf8.hpp"
#include "peers/peer_api.hpp"
#include "peers/peer_library.hpp"
#include "peers/peer_stream.hpp"
#include "peers/peer_track_meta.hpp"

using namespace mavelin;
using namespace mavelin::peers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto* name : {"since", "limit", "wait", "path", "q"}) {
        if (auto v = peer_api_query_value(text, name)) {
            if (!is_valid_utf8(*v)) __builtin_trap();
            (void)parse_query_unsigned(*v);
            (void)parse_query_signed(*v);
        }
    }
    (void)content_range_total(text);
    if (auto parsed = parse_peer_uri(text)) {
        if (parsed->first.empty() || parsed->second.empty() || parsed->first.find('/') != std::string::npos)
            __builtin_trap();
        auto again = parse_peer_uri(peer_track_uri(parsed->first, parsed->second));
        if (!again || *again != *parsed) __builtin_trap();
    }
    (void)peer_placeholder(text);
    return 0;
}
