#pragma once
// Playlist files: the PLS the front end saves (with the pairs of tracks kept together as a
// signal for the statistics), and the M3U, M3U8 and PLS files it reads back.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audio/track_metadata.hpp"
#include "core/error.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::playlists {

// The positions of a playlist that are paired: the first 100 give at most 4950 pairs.
inline constexpr std::size_t kPairedPositions = 100;

// Whole seconds of a duration, cut toward zero; NaN gives 0, values beyond the signed
// 64-bit range its limits.
std::int64_t whole_seconds(double seconds) noexcept;

// The lines of the PLS file for `tracks` ("[playlist]" … "Version=2"), each ending "\n".
// A title's CR and LF become blanks.
std::vector<std::string> pls_lines(const std::vector<audio::TrackMetadata>& tracks);

// Writes the PLS file, replacing one at `path` whole or not at all. Fails with "Failed to create playlist
// file: ", "Failed to write header: ", … and the system's text; a path holding a line
// break fails with "Failed to write file entry: line break in path: " before anything is
// created.
Result<void> write_pls_file(const std::string& path, const std::vector<audio::TrackMetadata>& tracks);

// The playlist's name for the co-occurrence rows: the file name without its last
// extension; "default" without a file name or when it is not valid UTF-8.
std::string playlist_name(std::string_view playlist_path);

// Every pair of the first kPairedPositions paths as a row of playlist_co_occurrence (count
// raised on a repeat), in one announced write (StatsDatabase::write). Failures are dropped.
void record_playlist_co_occurrence(stats::StatsDatabase& db, std::string_view playlist_path,
                                   const std::vector<std::string>& paths) noexcept;

// The entries of a playlist file's bytes, in playing order, resolved against the folder of
// `playlist_path`: UTF-16 read behind its byte-order mark, a UTF-8 mark dropped (also one
// before a later line, where playlists were joined into one), a line
// that is not UTF-8 read as windows-1252, lines ended by LF, CR LF or CR, PLS rules for a
// first line "[playlist]" and M3U rules for a first line "#EXTM3U" (any case, blank lines
// skipped), else PLS rules for the extension "pls" (any case) and M3U rules otherwise.
std::vector<std::string> parse_playlist_text(std::string_view playlist_path, std::string_view bytes);

// A local "file:" URI as its path (escapes decoded, an empty or "localhost" host); a
// Windows path of the playlist's drive ("E:\Music\x.mp3", "\Music\x.mp3", as a URI
// "file:///E:/Music/x.mp3") and a path on a network share ("\\nas\music\x.mp3",
// "file://nas/music/x.mp3", and with slashes "//nas/music/x.mp3", "file:////nas/…" where
// no local file has that path) without the share as the same path below the playlist's folder
// or the nearest one above it where it names a file (a drive's path also without its first
// folders, when what is left holds a folder: a collection moved from another machine); a
// local absolute path (also a URI's) without its redundant "/", "." and ".." steps when so
// it names a file, and no other than as written, and one that names nothing here as a
// drive's path is read (a player's card, a collection moved from a Mac); an entry as it
// stands when otherwise absolute ("\\…", a drive letter and ":", or holding "://");
// otherwise joined to `folder` and its "." and ".." steps resolved (unchanged when `folder`
// is empty), its backslashes read as separators, its "%XX" escapes decoded (a relative URL)
// and its ".." out of a linked folder taken beside the link's target, each only when only
// then it names a file. A relative or drive entry that names nothing as written names the
// file whose names match it ignoring letter case, as on Windows, and the form of composed
// letters, as written on a Mac, when exactly one does. Lists the folders of such an entry;
// never throws.
std::string resolve_playlist_entry(std::string_view folder, std::string_view entry);

}  // namespace mavelin::playlists
