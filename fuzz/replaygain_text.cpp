// Gain and peak texts come from tags that any tagger, or damage, wrote: a text either gives
// no value or a finite one, and whatever the values, the sink volume they make stays a
// number between silence and the ×10 the player allows.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "audio/controller.hpp"
#include "audio/metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mavelin::audio;
    if (size < 2) return 0;
    const std::uint8_t choice = data[0], volume = data[1];
    std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    // The gain's text, then after the first NUL the peak's.
    const std::size_t cut = text.find('\0');
    const auto gain = parse_gain_db(text.substr(0, cut));
    const auto peak = cut == std::string_view::npos ? std::nullopt : parse_gain_db(text.substr(cut + 1));
    if ((gain && !std::isfinite(*gain)) || (peak && !std::isfinite(*peak))) std::abort();
    ReplayGainInfo rg;
    rg.from_tags = true;
    if (choice & 1) rg.track_gain = gain, rg.track_peak = peak;
    else rg.album_gain = gain, rg.album_peak = peak;
    const ReplayGainSettings settings{static_cast<ReplayGainMode>((choice >> 1) % 3), ((choice >> 3) % 25) - 12.0,
                                      -double((choice >> 3) % 13)};
    const float v = effective_gain(volume / 127.5f, rg, settings);
    if (!(v >= 0.0f && v <= 10.0f)) std::abort();
    return 0;
}
