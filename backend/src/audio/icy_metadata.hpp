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

// A block's bytes as text. The protocol names no encoding: servers pass on what the
// source sent, UTF-8 or, from many MP3 encoders, ISO-8859-1. Bytes that are not
// well-formed UTF-8 are read as ISO-8859-1, so a title never shows replacement marks.
std::string icy_block_text(std::string_view raw);

}  // namespace mavelin::audio
