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

std::string peer_tracks_answer(const std::vector<PeerTrack>& tracks) {
    JsonWriter w;
    w.reserve(tracks.size() * 400 + 2);
    const auto member = [&](std::string_view name, const auto& v) {
        w.key(name);
        write_value(w, v);
    };
    w.begin_array();
    for (const auto& t : tracks) {
        w.begin_object();
        // Names in ascending byte order, as a generic value would write them.
        member("album", t.album);
        member("album_artist", t.album_artist);
        member("artist", t.artist);
        member("audio_hash", t.audio_hash);
        member("bitrate", t.bitrate);
        member("channels", t.channels);
        member("date_added", t.date_added);
        member("date_modified", t.date_modified);
        member("disc_number", t.disc_number);
        member("duration", t.duration);
        member("file_size", t.file_size);
        member("fp_id", t.fp_id);
        member("genre", t.genre);
        member("id", t.id);
        member("path", t.path);
        member("rating", t.rating);
        member("sample_rate", t.sample_rate);
        member("title", t.title);
        member("track_number", t.track_number);
        member("year", t.year);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

std::vector<PeerTrack> read_peer_tracks(std::string_view text) {
    // A whole library is tens of megabytes: one track's tree at a time, never all of them.
    std::vector<PeerTrack> out;
    // A track takes 500 to 600 bytes of an answer: room for one per 512 spares an ordinary
    // answer the copies of a growing list and reserves no more than about the text's size
    // for any other.
    out.reserve(text.size() / 512);
    parse_strict_array(text, [&](json& item) { out.push_back(read_peer_track(item)); });
    return out;
}

namespace {
// An entry without its name, or with a name that is no text, reached the library view,
// which searches, sorts and keys these lists by the name, and broke it there.
template <class Record>
std::vector<Record> read_records(std::string_view text) {
    std::vector<Record> out;
    parse_strict_array(text, [&](json& item) { out.push_back(item.get<Record>()); });
    return out;
}
}  // namespace

std::vector<library::Artist> read_peer_artists(std::string_view text) { return read_records<library::Artist>(text); }
std::vector<library::Album> read_peer_albums(std::string_view text) { return read_records<library::Album>(text); }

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
