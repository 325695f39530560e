// The Remote API decodes JSON bodies from companion clients: each decoder either throws
// mavelin::Error or yields a record within its declared ranges.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/utf8.hpp"
#include "server/firewall.hpp"
#include "server/remote_api.hpp"
#include "server/remote_api_sync.hpp"
#include "tags/user_tags.hpp"

namespace {
template <class F>
void guarded(F&& f) {
    try {
        f();
    } catch (const mavelin::Error&) {
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mavelin::server;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    guarded([&] { (void)decode_put_rating(text); });
    guarded([&] { (void)decode_put_thumb(text); });
    guarded([&] { (void)decode_put_tag(text); });
    guarded([&] {
        auto body = parse_push_body(text);
        for (const auto& s : body.track_stats)
            if (s.rating && *s.rating > 255) std::abort();
    });
    guarded([&] { (void)evaluate_firewall_probe(parse_firewall_probe(text)); });
    // A stored tag is well-formed, 1 to 64 characters, and stays itself when sent back.
    if (auto tag = mavelin::tags::stored_user_tag(text);
        tag && (!mavelin::is_valid_utf8(*tag) || mavelin::utf8_length(*tag) == 0 || mavelin::utf8_length(*tag) > 64 ||
                mavelin::tags::stored_user_tag(*tag) != tag))
        std::abort();
    return 0;
}
