// MusicBrainz answers come from the network: reading any JSON text as a recording search
// answer never crashes, keeps at most five matches and only scores from 0.5 on.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "integrations/musicbrainz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto j = mavelin::parse_lenient(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!j) return 0;
    auto matches = mavelin::integrations::read_recording_matches(*j);
    if (matches.size() > 5) std::abort();
    for (const auto& m : matches)
        if (!(m.score >= 0.5)) std::abort();
    return 0;
}
