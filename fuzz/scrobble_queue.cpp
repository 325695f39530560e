// The scrobble queue files and the stored Last.fm configuration are read back at every
// start and may have been damaged or edited: any bytes are refused with an error or read
// as entries whose written form reads back the same.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string_view>

#include "core/error.hpp"
#include "integrations/lastfm_client.hpp"
#include "integrations/scrobble_queue.hpp"

using namespace mavelin;
using namespace mavelin::integrations;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        auto entries = read_queue_text(text);
        std::deque<ScrobbleEntry> q(entries.begin(), entries.end());
        const auto written = write_queue_text(q);
        auto again = read_queue_text(written);
        if (again.size() != entries.size() || write_queue_text({again.begin(), again.end()}) != written) std::abort();
    } catch (const Error&) {
    }
    try {
        auto config = read_lastfm_config(text);
        auto back = read_lastfm_config(dump(json(config)));
        if (back.api_key != config.api_key || back.api_secret != config.api_secret ||
            back.session_key != config.session_key || back.username != config.username || back.enabled != config.enabled)
            std::abort();
    } catch (const Error&) {
    }
    return 0;
}
