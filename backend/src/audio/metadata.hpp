#pragma once
// What a file says about itself: tags and audio properties through TagLib, with the
// quillet library as the fallback for files TagLib cannot read; "peer://" tracks are
// answered by the paired-device client. Runs on the calling thread (file I/O).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "audio/track_metadata.hpp"
#include "core/error.hpp"
#include "lib/taglib/tag_types.hpp"

namespace mavelin::taglib {
class Tag;
class TagFile;
struct AudioProperties;
}  // namespace mavelin::taglib

namespace mavelin::audio {

// The error is "Failed to open file: ..." or "Failed to read file: ..." (TagLib's side)
// when neither reader can read the file. One read per path runs at a time: a call for a
// path that is being read waits for that read and gets its answer.
Result<TrackMetadata> get_metadata(std::string_view path);

// The six editable fields as one tag holds them and the player shows them: the first value
// of each text item (blank ones are none), the year of the date, the track number before
// a slash. What a tag write compares against, so that it can tell a field left as shown.
struct ShownTagFields {
    std::optional<std::string> title, artist, album;
    std::optional<std::uint32_t> year, track_number;
    std::optional<std::string> genre;
    std::optional<std::uint32_t> track_total;  // after the track number's slash
};
ShownTagFields shown_tag_fields(const taglib::Tag& tag);

// The album artist a tag implies where it names none (or a blank one), so that an album's
// tracks, each with only its own artist, are one album in the library, the statistics and
// the servers alike: "Various Artists", the name taggers give a sampler, for an album marked
// as a compilation ("cpil", TCMP or COMPILATION of 1, "true" or "yes"); else, for a track
// artist that credits a guest ("Nova feat. Orbit", "Nova (ft. Orbit)"), the artist before
// the credit. None for any other tag.
std::optional<std::string> implied_album_artist(const taglib::PropertyMap& props);

// The length in seconds of a local file's audio counted from its stream's packets, where
// the one `stated` by the tag reader does not hold: none stated (a FLAC written through a
// pipe has no sample count), one guessed from the first frame's bit rate in a stream whose
// rate varies (a VBR MP3 without a Xing header, easily half or twice the real length), or
// one of a file cut short (an MP3 whose Xing header counts more bytes than are there).
// A WAV of more than 4 GiB, whose 32-bit sizes cannot count it, gets the decoder's length
// instead, which it has without reading the samples. None where the stated length stands, or when the file does not open or its packets carry
// no durations. Reads the whole file when it counts, on the calling thread.
std::optional<double> counted_length_seconds(std::string_view path, const taglib::AudioProperties& stated);
// Whether counted_length_seconds decodes the file for `stated`: its headers state no
// length, or only a guess.
bool length_wants_count(const taglib::AudioProperties& stated) noexcept;
// The channels and sample rate of a local file's stream as the decoder opens it, where
// those `stated` by the tag reader are a template (AAC in MP4: a mono audiobook stated as
// stereo, a 96 kHz track at rate 0). None where the stated ones stand, or when the file
// does not open. Reads the headers only, on the calling thread.
struct StreamFormat {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
};
std::optional<StreamFormat> stream_format_if_templated(std::string_view path, const taglib::AudioProperties& stated);
// The length in seconds of a stream whose length the decoder only guesses from its bit
// rate (a raw ADTS AAC stream states none, and the guess from its first frames is easily
// many times the real one), counted from its packets. None where the decoder finds the
// length stated, or when the file does not open. Reads the whole file when it counts.
std::optional<double> counted_length_if_guessed(std::string_view path);

// The ReplayGain values of the chosen tag, or, where it has neither gain, of the first other
// tag in file order that has one (an MP3's APE tag); none when no tag has a gain. A paired
// device's or a music source's track has those of its record.
std::optional<ReplayGainInfo> read_replaygain_tags(std::string_view path);
std::optional<ReplayGainInfo> read_replaygain_tags(const taglib::TagFile& file);

// "-6.50 dB" -> -6.5, "+3.2 DB" -> 3.2, "0.988547" -> 0.988547, "-7,5 dB" -> -7.5; none when
// not a finite number.
std::optional<double> parse_gain_db(std::string_view text);

// The file name without its last extension, when it is valid UTF-8.
std::optional<std::string> title_from_file_name(std::string_view path);

}  // namespace mavelin::audio
