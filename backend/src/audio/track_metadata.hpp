#pragma once
// The three track records passed around the whole system. Plain values: copies are deep,
// nothing is checked about the contents.
//
// JSON: the text form lists every member in declaration order (absent as null); the value
// form (sorted_json) lists them by key. Decoding accepts an object (unknown keys skipped,
// a repeated key refused) or an array of exactly the members in order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace mavelin::audio {

struct ReplayGainInfo {
    std::optional<double> track_gain;  // dB
    std::optional<double> track_peak;  // linear, 1.0 = full scale
    std::optional<double> album_gain;
    std::optional<double> album_peak;
    bool from_tags = false;

    bool operator==(const ReplayGainInfo&) const = default;
};

struct TrackMetadata {
    std::string path;
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    std::optional<double> duration;  // seconds
    std::optional<std::uint32_t> bitrate;  // kbit/s
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint8_t> channels;
    std::optional<ReplayGainInfo> replaygain;
    std::optional<std::uint32_t> year;
    std::optional<std::string> genre;
    std::optional<std::uint32_t> track_number;
    std::optional<std::uint32_t> track_total;
    std::optional<std::uint32_t> disc_number;
    std::optional<std::uint32_t> disc_total;
    std::optional<std::string> album_artist;
    std::optional<std::string> composer;
    std::optional<std::string> comment;
    std::optional<std::uint64_t> file_size;

    bool operator==(const TrackMetadata&) const = default;
};

struct AlbumArt {
    std::string data;  // standard Base64 with padding
    std::string mime_type;

    bool operator==(const AlbumArt&) const = default;
};

// Both JSON forms: an ordered `json` keeps declaration order, a `sorted_json` sorts by key.
void to_json(json& j, const ReplayGainInfo& v);
void to_json(json& j, const TrackMetadata& v);
void to_json(json& j, const AlbumArt& v);
void to_json(sorted_json& j, const ReplayGainInfo& v);
void to_json(sorted_json& j, const TrackMetadata& v);
void to_json(sorted_json& j, const AlbumArt& v);

// Throw mavelin::Error with the decoding message (for the command arguments' decoder).
void from_json(const json& j, ReplayGainInfo& v);
void from_json(const json& j, TrackMetadata& v);
void from_json(const json& j, AlbumArt& v);

// Compact text appended to `out`; never fails.
void append_json(std::string& out, const TrackMetadata& v);
void append_json(std::string& out, const AlbumArt& v);
void append_json(std::string& out, const std::vector<TrackMetadata>& list);

template <class T>
std::string to_json_text(const T& v) {
    std::string out;
    append_json(out, v);
    return out;
}

// Decoding with the reader's message as the error text; never a partly filled record.
Result<TrackMetadata> decode_track_metadata(const json& value);
Result<AlbumArt> decode_album_art(const json& value);
Result<std::vector<TrackMetadata>> decode_track_list(const json& value);
// From exactly one JSON value (white space around it allowed).
Result<TrackMetadata> decode_track_metadata_text(std::string_view text);
Result<AlbumArt> decode_album_art_text(std::string_view text);

}  // namespace mavelin::audio
