// A radio server's response body and headers are outside input: whatever the bytes and
// however the network cuts them into pieces, the splitter hands out the same audio and
// the same metadata blocks as a plain reading of the interleaved layout.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "audio/icy_metadata.hpp"
#include "audio/icy_stream.hpp"
#include "net/http_client.hpp"

namespace {

struct Split {
    std::string audio;
    std::vector<std::string> blocks;
    bool operator==(const Split&) const = default;
};

// The layout read byte by byte: `metaint` audio bytes, a length byte L, 16 × L bytes.
Split reference(std::string_view body, std::uint64_t metaint) {
    Split out;
    if (metaint == 0) {
        out.audio = body;
        return out;
    }
    std::size_t at = 0;
    while (at < body.size()) {
        const auto n = std::min<std::uint64_t>(metaint, body.size() - at);
        out.audio.append(body.substr(at, n));
        at += n;
        if (n < metaint || at == body.size()) break;
        const std::size_t length = 16u * static_cast<unsigned char>(body[at++]);
        if (body.size() - at < length) break;
        if (length) out.blocks.emplace_back(body.substr(at, length));
        at += length;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    // The first bytes choose the interval and the piece sizes; the rest is the body.
    const std::uint64_t metaint = data[0] == 0xff ? 0 : data[0] % 64 + 1;
    const std::size_t step = data[1] % 32 + 1;
    const std::size_t stride = data[2] % 7;
    const std::string_view body(reinterpret_cast<const char*>(data) + 3, size - 3);

    mavelin::audio::IcySplitter splitter(metaint == 0 ? std::nullopt : std::optional<std::uint64_t>(metaint));
    Split got;
    for (std::size_t at = 0, i = 0; at < body.size(); ++i) {
        const std::size_t n = std::min(body.size() - at, step + (i * stride) % 17);
        const bool ok = splitter.feed(
            body.substr(at, n),
            [&](std::string_view a) {
                got.audio.append(a);
                return true;
            },
            [&](std::string_view b) {
                if (b.empty()) std::abort();  // empty blocks are skipped
                got.blocks.emplace_back(b);
                if (auto title = mavelin::audio::parse_icy_metadata(b); title && title->empty()) std::abort();
                return true;
            });
        if (!ok) std::abort();
        at += n;
    }
    if (!(got == reference(body, metaint))) std::abort();

    // The same bytes as header values.
    mavelin::net::Response head;
    head.status = 200;
    const std::string value(body.substr(0, std::min<std::size_t>(body.size(), 64)));
    head.headers = {{"icy-metaint", value}, {"icy-name", value}, {"icy-genre", value}};
    const auto icy = mavelin::audio::read_icy_headers(head);
    if (icy.metaint && *icy.metaint == 0) std::abort();
    (void)mavelin::audio::radio_format_hint(value);
    return 0;
}
