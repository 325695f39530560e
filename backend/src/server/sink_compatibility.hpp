#pragma once
// Whether a kind of network player plays a file's format natively, by a fixed table per
// kind; nothing is probed and the file is not opened.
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

// Kinds: "local", "sonos", "chromecast", "dlna", "airplay" (exact, lower case).
SinkFormatSupport sink_format_support(std::string_view kind, std::string_view path);

}  // namespace mavelin::server
