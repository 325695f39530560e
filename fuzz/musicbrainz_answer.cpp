// MusicBrainz answers come from the network: reading any JSON text as a recording search
// answer never crashes, keeps at most five matches and only scores from 0.5 on; the lyrics
// correction's reading of the same answer never crashes either.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "integrations/musicbrainz.hpp"
#include "lyrics/online_lyrics.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto j = mavelin::parse_lenient(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!j) return 0;
    auto matches = mavelin::integrations::read_recording_matches(*j);
    if (matches.size() > 5) std::abort();
    for (const auto& m : matches)
        if (!(m.score >= 0.5)) std::abort();
    (void)mavelin::lyrics::first_recording_name(*j);
    return 0;
}
