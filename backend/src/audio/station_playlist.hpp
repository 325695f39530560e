#pragma once
// A station address that answers with a playlist (PLS or M3U) instead of the sound: the
// stream it names. Many stations publish only such a file, and directory entries and
// addresses typed by hand often point at one.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavelin::audio {

// Playlists are a few lines; a longer answer is no playlist a station would send.
inline constexpr std::size_t kMaxStationPlaylistBytes = 64u << 10;

// The response is a playlist: its content type names one, or it names no sound format and
// the address (after redirects) ends in ".pls", ".m3u" or ".m3u8".
bool is_station_playlist(std::string_view address, const std::optional<std::string>& content_type);

// The http and https entries of a playlist body in playing order (PLS when it opens with
// its "[playlist]" section, M3U otherwise): the servers a station lists one after another.
// With the playlist's own address `base`, an entry written relative to it counts too, read
// there; an entry naming the playlist itself is left out. None for an HLS playlist, whose
// entries are pieces of a stream, not a stream the radio can read from end to end.
std::vector<std::string> playlist_streams(std::string_view body, std::string_view base = {});
// The first of them; none when there is none.
std::optional<std::string> playlist_stream(std::string_view body, std::string_view base = {});

}  // namespace mavelin::audio
