// The lyrics panel's three sources, tried by the front end in this order: the side file,
// the track's tags, the online service. Each answers a LyricsResult or its one text.
#include <cstdint>
#include <optional>
#include <string>

#include "ipc/command_registry.hpp"
#include "lyrics/lyrics.hpp"
#include "lyrics/online_lyrics.hpp"
#include "settings/settings_database.hpp"

namespace mavelin {

/// The lyrics item of the file's tags: timed lines when it reads as LRC, else its text.
/// Fails with "No lyrics found in tags" (also when the tags cannot be read).
[[mavelin::command]]
auto get_lyrics(PathArgument path) -> Result<lyrics::LyricsResult> {
    if (auto r = lyrics::lyrics_from_tags(path)) return std::move(*r);
    return fail("No lyrics found in tags");
}
MAVELIN_REGISTER_COMMAND(get_lyrics, "path");

/// The ".lrc" file at `path` (the front end names the one beside the track): timed lines,
/// else its text as plain lyrics. Only a name ending in ".lrc" of at most 1 MiB is read.
/// Fails with "No .lrc file found" (also for a file of white space alone).
[[mavelin::command]]
auto get_lyrics_from_lrc(PathArgument path) -> Result<lyrics::LyricsResult> {
    if (auto r = lyrics::read_lrc_sidecar(path)) return std::move(*r);
    return fail("No .lrc file found");
}
MAVELIN_REGISTER_COMMAND(get_lyrics_from_lrc, "path");

/// Lyrics from the online service, retried with MusicBrainz's spelling of artist and
/// title; at most five requests of 6 s each. Unless `explicit` is true the setting
/// "lyrics.online" must be "true". Fails with "Online-Songtextsuche ist ausgeschaltet."
/// or "No lyrics found online".
[[mavelin::command]]
auto fetch_lyrics_online(std::string artist, std::string title, std::optional<std::string> album,
                         std::optional<std::uint32_t> duration, std::optional<bool> explicit_,
                         settings::SettingsDatabase& settingsDb) -> Result<lyrics::LyricsResult> {
    return lyrics::fetch_lyrics_online(
        settingsDb, {std::move(artist), std::move(title), std::move(album), duration, explicit_.value_or(false)});
}
MAVELIN_REGISTER_COMMAND(fetch_lyrics_online, "artist", "title", "album", "duration", "explicit", "settingsDb");

}  // namespace mavelin
