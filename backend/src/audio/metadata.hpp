#pragma once
// What a file says about itself: tags and audio properties through TagLib, with the
// quillet library as the fallback for files TagLib cannot read; "peer://" tracks are
// answered by the paired-device client. Runs on the calling thread (file I/O).
#include <optional>
#include <string_view>

#include "audio/track_metadata.hpp"
#include "core/error.hpp"

namespace mavelin::taglib {
class TagFile;
}

namespace mavelin::audio {

// The error is "Failed to open file: ..." or "Failed to read file: ..." (TagLib's side)
// when neither reader can read the file. One read per path runs at a time: a call for a
// path that is being read waits for that read and gets its answer.
Result<TrackMetadata> get_metadata(std::string_view path);

// The ReplayGain values of the chosen tag; none when neither gain is there.
std::optional<ReplayGainInfo> read_replaygain_tags(std::string_view path);
std::optional<ReplayGainInfo> read_replaygain_tags(const taglib::TagFile& file);

// "-6.50 dB" -> -6.5, "+3.2 DB" -> 3.2, "0.988547" -> 0.988547, "-7,5 dB" -> -7.5; none when
// not a finite number.
std::optional<double> parse_gain_db(std::string_view text);

// The file name without its last extension, when it is valid UTF-8.
std::optional<std::string> title_from_file_name(std::string_view path);

}  // namespace mavelin::audio
