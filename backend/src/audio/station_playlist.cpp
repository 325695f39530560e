#include "audio/station_playlist.hpp"

#include <algorithm>

#include "audio/icy_stream.hpp"
#include "core/ascii.hpp"
#include "playlists/playlist_files.hpp"
#include "radio/station_url.hpp"

namespace mavelin::audio {

bool is_station_playlist(std::string_view address, const std::optional<std::string>& content_type) {
    if (content_type && radio::is_playlist_content_type(*content_type)) return true;
    // "audio/mpeg" behind a ".pls" address is the sound already.
    if (content_type && radio_format_hint(*content_type)) return false;
    const auto url = radio::parse_station_url(address);
    return url && radio::looks_like_playlist_url(*url, std::nullopt);
}

std::vector<std::string> playlist_streams(std::string_view body, std::string_view base) {
    std::vector<std::string> streams;
    const std::string lower = ascii_lower(body);
    if (lower.find("#ext-x-") != std::string::npos) return streams;
    // A PLS file opens with its section; an M3U title may name one too.
    std::string_view head = lower;
    if (head.starts_with("\xef\xbb\xbf")) head.remove_prefix(3);
    head.remove_prefix(std::min(head.size(), head.find_first_not_of(" \t\r\n")));
    const bool pls = head.starts_with("[playlist]");
    const auto at = radio::parse_station_url(base);
    for (const auto& entry : playlists::parse_playlist_text(pls ? "station.pls" : "station.m3u", body)) {
        auto url = at ? radio::parse_station_url_at(entry, *at) : radio::parse_station_url(entry);
        // A list that names itself (often as its first entry, ahead of the real servers)
        // would only be read again instead of its stream being played.
        if (url && !(at && url->text == at->text)) streams.push_back(std::move(url->text));
    }
    return streams;
}

std::optional<std::string> playlist_stream(std::string_view body, std::string_view base) {
    auto streams = playlist_streams(body, base);
    if (streams.empty()) return std::nullopt;
    return std::move(streams.front());
}

}  // namespace mavelin::audio
