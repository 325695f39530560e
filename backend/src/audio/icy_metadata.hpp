#pragma once
// The in-band metadata of an ICY (Shoutcast/Icecast) radio stream: blocks of
// "key='value';" pairs between the audio bytes.
#include <optional>
#include <string>
#include <string_view>

namespace mavelin::audio {

// The stream title of one metadata block ("StreamTitle='...';", the key in any letter
// case, single or double quotes or none), trimmed; none when absent or blank. A quoted
// value ends at its quote followed by ";", else at its last quote. Takes any bytes (the
// block comes from the radio server).
std::optional<std::string> parse_icy_metadata(std::string_view block);

// A block's bytes as text. The protocol names no encoding: servers pass on what the
// source sent, UTF-8 or, from the Windows encoders that feed many stations, windows-1252
// (ISO-8859-1 with its curly quotes and dashes). Bytes that are not well-formed UTF-8 are
// read as windows-1252, so a title never shows replacement marks or control characters.
std::string icy_block_text(std::string_view raw);

}  // namespace mavelin::audio
