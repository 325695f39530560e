#pragma once
// Whether a kind of network player plays a file's format natively, by a fixed table per
// kind; nothing is probed on the network. A file the table lets through to a network
// player has its headers read for what the extension cannot tell: the codec inside (an
// .m4a, .ogg or WAV file holds one of several; a misnamed file another than its name
// says), its channels and its sample rate.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace mavelin::server {

struct SinkFormatSupport {
    bool supported = false;
    std::string file_extension;
    std::vector<std::string> supported_codecs;
    std::string reason;
};
MAVELIN_RECORD(SinkFormatSupport, supported, file_extension, supported_codecs, reason)

// Kinds: "local", "sonos", "chromecast", "dlna", "airplay" (exact, lower case). Blocking
// file work on the caller's thread for the files that are read.
SinkFormatSupport sink_format_support(std::string_view kind, std::string_view path);

}  // namespace mavelin::server
