#pragma once
// Lyrics for the lyrics panel: the answer record, the LRC reader and the two local
// sources (a side file beside the track, the track's own tags). Every source answers a
// result or nothing, never an error text: the commands word "nothing" themselves. Plain
// functions without shared state; the file reads happen on the caller's thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace mavelin::lyrics {

struct LyricLine {
    double time = 0;  // seconds from the start of the track
    std::string text;  // may be empty: a timed blank line
};
MAVELIN_RECORD(LyricLine, time, text)

// Either synced (lines with at least one entry, plain absent) or plain (lines absent).
struct LyricsResult {
    bool synced = false;
    std::optional<std::vector<LyricLine>> lines;
    std::optional<std::string> plain;

    static LyricsResult timed(std::vector<LyricLine> lines) { return {true, std::move(lines), std::nullopt}; }
    static LyricsResult text(std::string plain) { return {false, std::nullopt, std::move(plain)}; }
};
MAVELIN_RECORD(LyricsResult, synced, lines, plain)

// The timed lines of an LRC text, sorted by time (equal times keep their order), or
// nothing when no line carries a time tag. Header lines ([ti:], [ar:], [al:], [by:],
// [offset:]) are no lines; an offset of milliseconds moves every time (a positive one
// earlier, never before 0). The tags in a row at a line's first
// tag each give the line at their time; a tag further on in the text stays part of it.
// The times of single words ("<00:12.80>") are taken out of the text.
std::optional<std::vector<LyricLine>> parse_lrc(std::string_view text);

// The lyrics item of the file's chosen tag (the first item whose key names lyrics and
// holds more than white space): synced when it reads as LRC, else its text with every line break a line
// feed (lf_line_breaks). Nothing when the tags cannot be read or hold no lyrics.
std::optional<LyricsResult> lyrics_from_tags(const std::string& path);

// The largest side file read; anything bigger is no lyrics file.
inline constexpr std::uintmax_t kMaxSidecarBytes = 1024 * 1024;

// An LRC side file as text_file_to_utf8 reads it (UTF-8, UTF-16 behind its mark, or
// windows-1252), its line breaks line feeds: synced when it parses, else its text as plain
// lyrics. Only a regular file whose name ends in ".lrc" (any case) of at most
// kMaxSidecarBytes is read, so a caller cannot hand any other file's text to the page; a
// file of white space alone or one that cannot be read gives nothing. The file read is
// the one lrc_sidecar_file finds.
std::optional<LyricsResult> read_lrc_sidecar(const std::filesystem::path& path);

// The side file `asked` names: itself where anything has that name, else a regular file of
// its folder whose name differs from it only in ASCII letter case ("Song.LRC" for
// "Song.lrc"); nothing when there is neither.
std::optional<std::filesystem::path> lrc_sidecar_file(const std::filesystem::path& asked);

// One lyrics record of the online service: its "syncedLyrics" when they parse as LRC,
// else a "plainLyrics" of more than white space, else nothing. Any JSON value is accepted.
std::optional<LyricsResult> lyrics_from_lrclib_json(const json& record);

}  // namespace mavelin::lyrics
