#pragma once
// The in-band metadata of an ICY (Shoutcast/Icecast) radio stream: blocks of
// "key='value';" pairs between the audio bytes.
#include <optional>
#include <string>
#include <string_view>

namespace mavelin::audio {

// The stream title of one metadata block ("StreamTitle='...';", the key in any letter
// case, single or double quotes or none), trimmed; none when absent or blank. Takes any
// bytes (the block comes from the radio server).
std::optional<std::string> parse_icy_metadata(std::string_view block);

}  // namespace mavelin::audio
