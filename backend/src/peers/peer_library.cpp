#include "peers/peer_library.hpp"

#include "core/hex.hpp"
#include "core/json_decode.hpp"

namespace mavelin::peers {

PeerTrack read_peer_track(const json& v) {
    RecordReader r(v, "PeerTrack");
    PeerTrack t;
    r.required("id", t.id);
    r.required("path", t.path);
    r.defaulted("title", t.title);
    r.defaulted("artist", t.artist);
    r.defaulted("album", t.album);
    r.defaulted("album_artist", t.album_artist);
    r.defaulted("genre", t.genre);
    r.defaulted("year", t.year);
    r.defaulted("track_number", t.track_number);
    r.defaulted("disc_number", t.disc_number);
    r.defaulted("duration", t.duration);
    r.defaulted("bitrate", t.bitrate);
    r.defaulted("sample_rate", t.sample_rate);
    r.defaulted("channels", t.channels);
    r.required("file_size", t.file_size);
    r.required("date_added", t.date_added);
    r.required("date_modified", t.date_modified);
    r.required("rating", t.rating);
    r.defaulted("audio_hash", t.audio_hash);
    r.defaulted("fp_id", t.fp_id);
    return t;
}

std::vector<PeerTrack> read_peer_tracks(std::string_view text) {
    const auto v = parse_strict(text);
    if (!v.is_array()) throw Error(fmt::format("invalid type: {}, expected a sequence", describe_json(v)));
    std::vector<PeerTrack> out;
    out.reserve(v.size());
    for (const auto& item : v) out.push_back(read_peer_track(item));
    return out;
}

RemoteTrackRef read_remote_track_ref(const json& v) {
    RecordReader r(v, "RemoteTrackRef");
    RemoteTrackRef t;
    r.required("path", t.path);
    r.defaulted("audio_hash", t.audio_hash);
    r.defaulted("fp_id", t.fp_id);
    return t;
}

std::string peer_track_uri(std::string_view device_id, std::string_view path) {
    return "peer://" + std::string(device_id) + "/" + percent_encode(path);
}

std::string tracks_resource(const std::optional<std::string>& query, const std::optional<std::string>& artist,
                            const std::optional<std::string>& album, const std::optional<std::string>& album_artist) {
    std::string out = "tracks";
    char sep = '?';
    for (const auto& [key, value] : {std::pair{"q", &query}, {"artist", &artist}, {"album", &album},
                                     {"album_artist", &album_artist}}) {
        if (!*value) continue;
        out += sep;
        out += key;
        out += '=';
        out += percent_encode(**value);
        sep = '&';
    }
    return out;
}

}  // namespace mavelin::peers
