#pragma once
// What a track's file name tells about it: artist, title, a leading track number, guest
// artists, the junk the name carries (web addresses, bracketed tags) and whether it is a
// numbered copy of another file. Text work only: no file is touched and nothing fails.
// Every pattern is compiled once per process, on first use, and shared by all threads.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace mavelin::integrations {

struct FilenameAnalysis {
    std::optional<std::string> artist;
    std::optional<std::string> title;
    std::optional<std::uint32_t> track_number;
    // Guest names in order of appearance.
    std::vector<std::string> featured;
    // The junk texts exactly as they stand in the name, pattern by pattern.
    std::vector<std::string> junk;
    // The file name this one seems to be a numbered copy of ("Song.mp3" for "Song (2).mp3").
    std::optional<std::string> is_copy;
    float confidence = 0.4f;  // 0.85 with artist and title, else 0.4
};
MAVELIN_RECORD(FilenameAnalysis, artist, title, track_number, featured, junk, is_copy, confidence)

// The last component of `path` without its extension; a leading dot alone is no
// extension; "." and ".." and a path ending in "/" have none (empty).
std::string_view file_stem(std::string_view path) noexcept;

FilenameAnalysis analyze_filename(std::string_view path);

// Every match of each junk pattern, pattern by pattern, left to right; repeats kept.
std::vector<std::string> find_title_junk(std::string_view text);

// For a name like "Song (2).ext": "Song.ext" ("Song" without an extension). The number
// has one to three digits: "(1986)" is a year.
std::optional<std::string> copy_original_name(std::string_view path);

// Whether a run of guest names taken together, with the separators between them, is the
// name of one artist ("Simon & Garfunkel").
using WholeName = std::function<bool(std::string_view)>;

// The names after the first "feat", "ft", "featuring", "f/" or "w/" starting a word, up
// to a bracket, a " - " (or the same with an en or em dash) or a web address, split at ",",
// "&", ";" and " x ", except that neighbouring pieces that `whole` accepts together, and
// not each on its own, stay one name (the longest run from each piece).
std::vector<std::string> extract_featured_artists(std::string_view text, const WholeName& whole = {});

// Where the guest credit that extract_featured_artists reads begins in `text`: the offset of
// its marker ("Nova feat. Orbit" gives 5); none without one.
std::optional<std::size_t> guest_credit_at(std::string_view text);

// extract_featured_artists over the file stem of `path` (nothing when it is not UTF-8), an
// audio extension the stem still ends in ("Song.m4a.mp3") left out and its underscores read
// as blanks when it holds no white space: the guests that analyze_filename reports.
std::vector<std::string> featured_in_path(std::string_view path, const WholeName& whole = {});

// `text` without one trailing copy number (one to three digits in parentheses) and the
// white space around it.
std::string strip_copy_suffix(std::string_view text);

// A file name (without folder and extension) without its junk, copy number and empty
// brackets, white space collapsed.
std::string clean_file_name(std::string_view text);

// `text` with every junk match replaced by a blank, white space collapsed (a tag text).
std::string clean_metadata_text(std::string_view text);

}  // namespace mavelin::integrations
