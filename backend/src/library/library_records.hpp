#pragma once
// The three records through which the library leaves its store. Members are serialised in
// declaration order; absent optionals are null, a non-finite duration is null.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace mavelin::library {

// One library_tracks row.
struct LibraryTrack {
    std::int64_t id = 0;
    std::string path;
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    std::optional<std::string> album_artist;
    std::optional<std::string> genre;
    std::optional<std::int32_t> year;
    std::optional<std::int32_t> track_number;
    std::optional<std::int32_t> disc_number;
    std::optional<double> duration;  // seconds
    std::optional<std::uint32_t> bitrate;  // kbit/s
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint8_t> channels;
    std::int64_t file_size = 0;
    std::string date_added;
    std::string date_modified;

    bool operator==(const LibraryTrack&) const = default;
};
MAVELIN_RECORD(LibraryTrack, id, path, title, artist, album, album_artist, genre, year, track_number, disc_number,
               duration, bitrate, sample_rate, channels, file_size, date_added, date_modified)

// One entry of the artist list.
struct Artist {
    std::string name;
    std::int32_t track_count = 0;
    std::int32_t album_count = 0;

    bool operator==(const Artist&) const = default;
};
MAVELIN_RECORD(Artist, name, track_count, album_count)

// One entry of the album list: an album title together with one artist.
struct Album {
    std::string name;
    std::optional<std::string> artist;
    std::optional<std::int32_t> year;
    std::int32_t track_count = 0;

    bool operator==(const Album&) const = default;
};
MAVELIN_RECORD(Album, name, artist, year, track_count)

}  // namespace mavelin::library
