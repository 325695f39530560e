#include "sources/local_source.hpp"

#include <unordered_map>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/text.hpp"
#include "library/library_database.hpp"
#include "server/lan_server.hpp"
#include "settings/db_dir.hpp"

namespace mavelin::sources {

SourceTrack local_track_from_library_track(const library::LibraryTrack& track,
                                           const std::optional<std::string>& album_id,
                                           const std::optional<std::string>& artist_id) {
    SourceTrack t;
    t.id = track.path;
    t.title = track.title.value_or("Untitled");
    t.artist = track.artist;
    t.album = track.album;
    t.duration = track.duration;
    t.year = track.year;
    t.genre = track.genre;
    t.track_number = track.track_number;
    t.disc_number = track.disc_number;
    t.album_id = album_id;
    t.artist_id = artist_id;
    if (track.bitrate) t.bitrate = static_cast<std::int32_t>(*track.bitrate);
    if (track.sample_rate) t.sample_rate = static_cast<std::int32_t>(*track.sample_rate);
    return t;
}

namespace {

// The album an artist's page lists a track under, and so what its id names. In its composed
// form: a file tagged on a Mac spells the album's "é" decomposed, and it is the album its
// composed neighbours are on. Untagged tracks share the entry of an album so named.
std::string listed_album_name(const library::LibraryTrack& t) { return to_nfc(t.album.value_or("Unknown Album")); }

}  // namespace

LocalSource::LocalSource(server::LanServer& lan, std::shared_ptr<library::LibraryDatabase> library)
    : lan_(lan), library_(std::move(library)) {}

SourceTestResult LocalSource::test_connection() {
    const auto stats = library_->get_stats();
    auto it = stats.find("track_count");
    const std::int64_t count = it == stats.end() ? 0 : it->second;
    return {true, "Local", std::string(settings::kProgramVersion),
            count == 1 ? std::string("1 Track in der lokalen Bibliothek")
                       : std::to_string(count) + " Tracks in der lokalen Bibliothek"};
}

std::vector<SourceArtist> LocalSource::list_artists(std::uint64_t limit) {
    const auto artists = library_->get_artists();
    std::vector<SourceArtist> out;
    for (const auto& a : artists) {
        if (out.size() >= limit) break;
        out.push_back({a.name, a.name, a.album_count});
    }
    return out;
}

std::vector<SourceAlbum> LocalSource::artist_albums(std::string_view artist_id) {
    const auto tracks = library_->get_tracks_by_artist(artist_id);
    std::vector<SourceAlbum> out;
    std::unordered_map<std::string, std::size_t> at;
    for (const auto& t : tracks) {
        std::string name = listed_album_name(t);
        auto [it, added] = at.try_emplace(name, out.size());
        if (added) {
            SourceAlbum a;
            a.id = std::string(artist_id) + "::" + name;
            a.title = std::move(name);
            a.artist = std::string(artist_id);
            out.push_back(std::move(a));
        }
        // Dated by the earliest year of its tracks, as the library's album list dates it: a
        // stored 0 or one below it (rows of an older version, another program's) is none.
        library::take_album_year(out[it->second].year, t);
    }
    return out;
}

// An id is cut where the library's album ids are, so an artist whose name ends in a colon
// opens its albums; the tracks are filed as artist_albums lists them and play in the album's
// order, one disc after the other also where only the folders name the discs.
std::vector<SourceTrack> LocalSource::album_tracks(std::string_view album_id) {
    std::string artist;
    std::vector<library::LibraryTrack> tracks;
    library::album_id_separator(album_id, [&](std::size_t at) {
        artist = std::string(album_id.substr(0, at));
        const std::string album = to_nfc(album_id.substr(at + 2));
        tracks = library_->get_tracks_by_artist(artist);
        std::erase_if(tracks, [&](const library::LibraryTrack& t) { return listed_album_name(t) != album; });
        return !tracks.empty();
    });
    library::sort_album_order(tracks);
    std::vector<SourceTrack> out;
    out.reserve(tracks.size());
    for (const auto& t : tracks) out.push_back(local_track_from_library_track(t, std::string(album_id), artist));
    return out;
}

std::vector<SourceTrack> LocalSource::search(std::string_view query, std::uint64_t limit) {
    const auto rows = library_->search_tracks(query);
    std::vector<SourceTrack> out;
    for (const auto& t : rows) {
        if (out.size() >= limit) break;
        out.push_back(local_track_from_library_track(t, std::nullopt, std::nullopt));
    }
    return out;
}

// The LAN server serves a file only under a token of its stream registry: an address that
// named the path answered "unknown or expired stream token", and a local track added from
// a search never played. The registry is not asked for a file outside the library, which
// the address would hand to whoever on the network it reaches.
std::string LocalSource::stream_url(std::string_view track_id) {
    std::optional<std::string> stored;
    try {
        stored = library_->find_track_path_nocase(track_id);
    } catch (const std::exception& e) {
        throw Error(fmt::format("library not readable: {}", e.what()));
    }
    if (!stored) throw Error(fmt::format("not in the library: {}", track_id));
    auto url = server::stream_url_for(lan_, *stored);
    if (!url) throw Error(url.error());
    return std::move(url).value();
}

}  // namespace mavelin::sources
