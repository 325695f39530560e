#pragma once
// Reading one audio file into a library row: its size, its tags and its audio properties.
// Touches no database and takes no lock; any thread may call it. No audio is decoded.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "library/library_records.hpp"

namespace mavelin::library {

// The one failure of read_track_file: its text starts "Failed to read file: " or
// "Failed to open file: ".
class TrackReadError : public mavelin::Error {
public:
    using mavelin::Error::Error;
};

// The row for the file at `path` (id 0, both times the time of this call). The file type
// follows the extension alone, letter case ignored; the few types TagLib cannot read (aac,
// alac, dsf, mka, webm) are read by the decoding library instead. Only a regular file that
// holds audio (at least one channel) is a track. Throws TrackReadError.
LibraryTrack read_track_file(const std::string& path);
// read_track_file with both times left empty, for a writer that gives the row times of its
// own (the folder scan writes the scan's time into every row it writes). `uncounted`, when
// given, is set to whether the row's length is the headers' guess (or none) that wanted
// counting, but FFmpeg's libraries could not be opened to count it.
LibraryTrack read_track_file_untimed(const std::string& path, bool* uncounted = nullptr);

// The title of a file without one: the last path component up to its last ".", or the
// whole component when it has no "." or its only "." starts it.
std::string title_from_file_name(std::string_view path);

// A track or disc number: the whole text a decimal of at most 32 bits without sign, one
// leading "+" allowed; the value is kept bit for bit in the signed member.
std::optional<std::int32_t> parse_tag_number(std::string_view text) noexcept;

// The year of a date text: its first four characters, after leading white space, when they
// are digits and no digit follows them ("2001", "2001-05-03", "2001-00-00", "2001/2002");
// nullopt otherwise.
std::optional<std::int32_t> year_of_date(std::string_view text) noexcept;

}  // namespace mavelin::library
