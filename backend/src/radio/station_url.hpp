#pragma once
// Station addresses as the user types them: parsing (http and https only, in the URL
// standard's serialised form), and the name guessing and ranking that the station
// resolution uses to find a station in the directory.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "radio/radio_browser.hpp"

namespace mavelin::radio {

// A parsed http or https address. `text` is its serialised form: scheme and host in
// lower case, the scheme's default port dropped, an empty path written as "/".
struct StationUrl {
    std::string text;
    std::string host;  // as held after parsing (lower case, ASCII); never empty
    std::string path;  // without query and fragment
};

// Parses an absolute http or https address with a host; nullopt otherwise (other
// schemes, relative references, a blank in the host, bytes the grammar refuses). As
// browsers do, tabs and line breaks are dropped, a blank or a byte beyond ASCII after the
// host is percent-encoded, and a host in other letters is held in its ASCII ("xn--")
// form. No scheme is guessed.
std::optional<StationUrl> parse_station_url(std::string_view text);

// The text begins with "http://" or "https://", in any letter case: a scheme is one
// whatever its case, and "HTTP://" taken for a host named "http" leads nowhere.
bool has_web_scheme(std::string_view text) noexcept;

// `ref` read as a link of the page at `base` is: an absolute address as parse_station_url
// takes it, else a reference relative to `base` ("live.mp3", "/live", "//cdn.example/live").
// nullopt for another scheme ("rtsp:") and for what is no reference at all.
std::optional<StationUrl> parse_station_url_at(std::string_view ref, const StationUrl& base);

// Trims, puts "https://" in front unless has_web_scheme, and parses. Throws mavelin::Error with "Bitte eine URL eingeben."
// or "Die URL ist ungültig.".
StationUrl normalize_station_url(std::string_view raw);

// The path ends with a stream or playlist extension, or the content type names audio, a
// playlist or Ogg.
bool looks_like_stream_url(const StationUrl& url, const std::optional<std::string>& content_type);
// Of those, the ones that are a playlist (PLS, M3U, HLS) by extension or content type: a
// list of streams, not the sound itself.
bool looks_like_playlist_url(const StationUrl& url, const std::optional<std::string>& content_type);
// The content type alone names a playlist (any case): "…mpegurl" or "…x-scpls".
bool is_playlist_content_type(std::string_view content_type);

// False for empty names, placeholders ("unspecified", "no name…") and file names.
bool is_usable_station_name(std::string_view name);

// The host without leading "www." labels (all of them).
std::string_view strip_www(std::string_view host) noexcept;

// Search terms derived from the host, sorted, unique, each at least 3 bytes.
std::vector<std::string> station_name_from_url(const StationUrl& url);

// How well a directory station matches the typed address; 64-bit, since two directory
// counts and the bonuses can exceed 32 bits.
std::int64_t score_radio_candidate(const RadioBrowserStation& station, const StationUrl& url,
                                   const std::vector<std::string>& names);

}  // namespace mavelin::radio
