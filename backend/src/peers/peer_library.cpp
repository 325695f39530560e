#include "peers/peer_library.hpp"

#include <cmath>
#include <type_traits>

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

namespace {

void put_string(std::string& out, std::string_view s) {
    out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
template <class T>
void put_value(std::string& out, const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        put_string(out, v);
    } else if constexpr (std::is_same_v<T, double>) {
        out += std::isfinite(v) ? nlohmann::json(v).dump() : "null";
    } else {
        out += std::to_string(+v);
    }
}
template <class T>
void put_value(std::string& out, const std::optional<T>& v) {
    if (v)
        put_value(out, *v);
    else
        out += "null";
}
template <class T>
void put_member(std::string& out, std::string_view name, const T& v, bool first = false) {
    if (!first) out += ',';
    out += '"';
    out += name;
    out += "\":";
    put_value(out, v);
}

}  // namespace

std::string peer_tracks_answer(const std::vector<PeerTrack>& tracks) {
    std::string out = "[";
    out.reserve(tracks.size() * 400 + 2);
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const auto& t = tracks[i];
        if (i) out += ',';
        out += '{';
        // Names in ascending byte order, as a generic value would write them.
        put_member(out, "album", t.album, true);
        put_member(out, "album_artist", t.album_artist);
        put_member(out, "artist", t.artist);
        put_member(out, "audio_hash", t.audio_hash);
        put_member(out, "bitrate", t.bitrate);
        put_member(out, "channels", t.channels);
        put_member(out, "date_added", t.date_added);
        put_member(out, "date_modified", t.date_modified);
        put_member(out, "disc_number", t.disc_number);
        put_member(out, "duration", t.duration);
        put_member(out, "file_size", t.file_size);
        put_member(out, "fp_id", t.fp_id);
        put_member(out, "genre", t.genre);
        put_member(out, "id", t.id);
        put_member(out, "path", t.path);
        put_member(out, "rating", t.rating);
        put_member(out, "sample_rate", t.sample_rate);
        put_member(out, "title", t.title);
        put_member(out, "track_number", t.track_number);
        put_member(out, "year", t.year);
        out += '}';
    }
    out += ']';
    return out;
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
