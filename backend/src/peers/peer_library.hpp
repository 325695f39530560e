#pragma once
// A paired device's library as this device lists it: the tracks come back as PeerTrack
// records whose paths are rewritten to "peer://<device id>/<encoded path>".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "library/library_records.hpp"

namespace mavelin::peers {

struct PeerTrack {
    std::int64_t id = 0;
    std::string path;
    std::optional<std::string> title, artist, album, album_artist, genre;
    std::optional<std::int32_t> year, track_number, disc_number;
    std::optional<double> duration;
    std::optional<std::uint32_t> bitrate, sample_rate;
    std::optional<std::uint8_t> channels;
    std::int64_t file_size = 0;
    std::string date_added;
    std::string date_modified;
    std::uint8_t rating = 0;
    std::optional<std::string> audio_hash;
    std::optional<std::string> fp_id;
};
MAVELIN_RECORD_WRITER(PeerTrack, id, path, title, artist, album, album_artist, genre, year, track_number, disc_number,
                      duration, bitrate, sample_rate, channels, file_size, date_added, date_modified, rating,
                      audio_hash, fp_id)
PeerTrack read_peer_track(const json& v);
// The tracks answer of the peer API: a compact array, each object's 20 members in
// ascending byte order of their names, written straight from the records.
std::string peer_tracks_answer(const std::vector<PeerTrack>& tracks);
// A JSON array of tracks; one bad element fails all. Throws mavelin::Error.
std::vector<PeerTrack> read_peer_tracks(std::string_view text);

// The artists and albums answers, each entry read by the library's own reader of its
// record: one bad entry fails all. Throws.
std::vector<library::Artist> read_peer_artists(std::string_view text);
std::vector<library::Album> read_peer_albums(std::string_view text);

struct RemoteTrackRef {
    std::string path;
    std::optional<std::string> audio_hash;
    std::optional<std::string> fp_id;
};
RemoteTrackRef read_remote_track_ref(const json& v);
// The command interface decodes the argument `tracks` through this.
inline void from_json(const json& j, RemoteTrackRef& t) { t = read_remote_track_ref(j); }

// "peer://" + id + "/" + the percent-encoded path.
std::string peer_track_uri(std::string_view device_id, std::string_view path);
// "tracks", then "?q=…&artist=…&album=…&album_artist=…" for the filters given.
std::string tracks_resource(const std::optional<std::string>& query, const std::optional<std::string>& artist,
                            const std::optional<std::string>& album, const std::optional<std::string>& album_artist);

}  // namespace mavelin::peers
