// The Subsonic methods: the library in its ID3 form (artists, albums, songs), search,
// covers and the files. Read-only; every failure is a JSON envelope with HTTP 200.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "audio/cover_art.hpp"
#include "core/base64.hpp"
#include "library/library_database.hpp"
#include "server/subsonic_api.hpp"

namespace mavelin::server {

namespace {

SubsonicJson refusal(std::uint16_t code, std::string_view message) {
    return {"application/json; charset=utf-8", subsonic_error_response(code, message), http::Status::ok};
}

template <class T>
sorted_json opt(const std::optional<T>& v) {
    return v ? sorted_json(*v) : sorted_json(nullptr);
}

// The id of the wanted kind, or the refusal to answer with.
std::variant<std::string, SubsonicJson> read_id(const SubsonicQuery& query, std::string_view kind,
                                                std::string_view wrong_kind) {
    const std::string* id = query.first("id");
    // A missing parameter is code 10; an id that names nothing of ours is data not found.
    if (!id) return refusal(10, "missing or bad id");
    auto parsed = parse_subsonic_id(*id);
    if (!parsed) return refusal(70, "missing or bad id");
    if (parsed->first != kind) return refusal(70, wrong_kind);
    return std::move(parsed->second);
}

// A track's length in whole seconds: the fraction cut off, within 32 bits, 0 for NaN.
std::optional<std::int32_t> whole_seconds(const std::optional<double>& duration) {
    if (!duration) return std::nullopt;
    if (std::isnan(*duration)) return 0;
    return static_cast<std::int32_t>(std::clamp(std::trunc(*duration),
                                                static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                                static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

// What an album entry must carry beside its name: the length of its songs together (whole
// seconds, as the songs give theirs) and when it came into the library (its first song).
struct AlbumTotals {
    std::int64_t duration = 0;
    std::string created;
    void add(const library::LibraryTrack& t) {
        duration += std::max<std::int32_t>(0, whole_seconds(t.duration).value_or(0));
        if (created.empty() || (!t.date_added.empty() && t.date_added < created)) created = t.date_added;
    }
};

std::string album_id(std::string_view artist, std::string_view album) {
    return make_subsonic_id("album", fmt::format("{}::{}", artist, album));
}

std::string index_letter(std::string_view name) {
    if (name.empty()) return "#";
    const char c = name.front();
    if (c >= 'A' && c <= 'Z') return std::string(1, c);
    if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c - 'a' + 'A'));
    return "#";
}

// An unsigned decimal number with an optional "+"; 20 for anything else.
std::size_t song_limit(const std::string* text) {
    constexpr std::size_t fallback = 20;
    if (!text) return fallback;
    std::string_view v = *text;
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return fallback;
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) return fallback;
    return n;
}

SubsonicReply get_artists(library::LibraryDatabase& library) {
    std::vector<library::Artist> artists;
    try {
        artists = library.get_artists();
    } catch (const std::exception& e) {
        return refusal(0, std::string("DB error: ") + e.what());
    }
    std::map<std::string, sorted_json> letters;
    for (const auto& a : artists) {
        auto& list = letters[index_letter(a.name)];
        if (list.is_null()) list = sorted_json::array();
        list.push_back({{"albumCount", a.album_count}, {"id", make_subsonic_id("artist", a.name)}, {"name", a.name}});
    }
    sorted_json index = sorted_json::array();
    for (auto& [letter, list] : letters) index.push_back({{"artist", std::move(list)}, {"name", letter}});
    return subsonic_json_answer(
        {{"artists", {{"ignoredArticles", "The El La Los Las Le Les Der Die Das"}, {"index", std::move(index)}}}});
}

SubsonicReply get_artist(const SubsonicQuery& query, library::LibraryDatabase& library) {
    auto id = read_id(query, "artist", "id is not an artist");
    if (auto* r = std::get_if<SubsonicJson>(&id)) return *r;
    const auto& name = std::get<std::string>(id);
    std::vector<library::LibraryTrack> tracks;
    try {
        tracks = library.get_tracks_by_artist(name);
    } catch (const std::exception& e) {
        return refusal(0, e.what());
    }
    struct Group {
        int count = 0;
        std::optional<std::int32_t> year;
        AlbumTotals totals;
    };
    std::map<std::string, Group> albums;
    for (const auto& t : tracks) {
        auto& g = albums[t.album.value_or("Unknown Album")];
        ++g.count;
        if (t.year) g.year = t.year;
        g.totals.add(t);
    }
    sorted_json list = sorted_json::array();
    for (const auto& [album, g] : albums)
        list.push_back({{"artist", name},
                        {"artistId", make_subsonic_id("artist", name)},
                        {"created", g.totals.created},
                        {"duration", g.totals.duration},
                        {"id", album_id(name, album)},
                        {"name", album},
                        {"songCount", g.count},
                        {"year", g.year && *g.year >= 1 ? sorted_json(*g.year) : sorted_json(nullptr)}});
    const auto count = list.size();
    return subsonic_json_answer({{"artist",
                                  {{"album", std::move(list)},
                                   {"albumCount", count},
                                   {"id", make_subsonic_id("artist", name)},
                                   {"name", name}}}});
}

SubsonicReply get_album(const SubsonicQuery& query, library::LibraryDatabase& library) {
    auto id = read_id(query, "album", "id is not an album");
    if (auto* r = std::get_if<SubsonicJson>(&id)) return *r;
    const auto& value = std::get<std::string>(id);
    const auto sep = value.find("::");
    if (sep == std::string::npos) return refusal(10, "malformed album id");
    const std::string artist = value.substr(0, sep), album = value.substr(sep + 2);
    std::vector<library::LibraryTrack> tracks;
    try {
        tracks = library.get_tracks_by_album(album, artist);
    } catch (const std::exception& e) {
        return refusal(0, e.what());
    }
    sorted_json songs = sorted_json::array();
    AlbumTotals totals;
    for (const auto& t : tracks) {
        songs.push_back(subsonic_song_json(t));
        totals.add(t);
    }
    const auto count = songs.size();
    // An album without songs came in at no time; the epoch stands for it.
    if (totals.created.empty()) totals.created = "1970-01-01T00:00:00+00:00";
    return subsonic_json_answer({{"album",
                                  {{"artist", artist},
                                   {"artistId", make_subsonic_id("artist", artist)},
                                   {"created", totals.created},
                                   {"duration", totals.duration},
                                   {"id", album_id(artist, album)},
                                   {"name", album},
                                   {"song", std::move(songs)},
                                   {"songCount", count}}}});
}

SubsonicReply get_song(const SubsonicQuery& query, library::LibraryDatabase& library) {
    auto id = read_id(query, "track", "id is not a track");
    if (auto* r = std::get_if<SubsonicJson>(&id)) return *r;
    std::optional<library::LibraryTrack> track;
    try {
        // Read by its exact path: a search would miss it among 100 rows of other matches.
        track = library.get_track(std::get<std::string>(id));
    } catch (const std::exception&) {
    }
    if (!track) return refusal(70, "track not in library");
    return subsonic_json_answer({{"song", subsonic_song_json(*track)}});
}

SubsonicReply search(const SubsonicQuery& query, library::LibraryDatabase& library) {
    const std::string* text = query.first("query");
    const std::size_t limit = song_limit(query.first("songCount"));
    std::vector<library::LibraryTrack> rows;
    try {
        rows = library.search_tracks(text ? *text : std::string());
    } catch (const std::exception&) {
    }
    sorted_json songs = sorted_json::array();
    for (std::size_t i = 0; i < rows.size() && i < limit; ++i) songs.push_back(subsonic_song_json(rows[i]));
    return subsonic_json_answer({{"searchResult3",
                                  {{"album", sorted_json::array()},
                                   {"artist", sorted_json::array()},
                                   {"song", std::move(songs)}}}});
}

// The stored path of the library track an id names, letter case ignored. What is opened
// is always the stored path, never the id's: on a file system that tells cases apart the
// id's spelling could name a file outside the library.
std::variant<std::string, SubsonicJson> library_file(const SubsonicQuery& query, library::LibraryDatabase& library) {
    auto id = read_id(query, "track", "id is not a track");
    if (auto* r = std::get_if<SubsonicJson>(&id)) return *r;
    auto stored = library.find_track_path_nocase(std::get<std::string>(id));
    if (!stored) return refusal(70, "not found");
    return *stored;
}

SubsonicReply get_cover_art(const SubsonicQuery& query, library::LibraryDatabase& library) {
    auto file = library_file(query, library);
    if (auto* r = std::get_if<SubsonicJson>(&file)) return *r;
    auto art = audio::find_cover_art(std::get<std::string>(file));
    if (!art.ok() || !art.value()) return refusal(70, "no cover art");
    const auto& cover = *art.value();
    return SubsonicRaw{base64_decode(cover.data).value_or(std::string()), cover.mime_type};
}

SubsonicReply stream(const SubsonicQuery& query, library::LibraryDatabase& library) {
    auto file = library_file(query, library);
    if (auto* r = std::get_if<SubsonicJson>(&file)) return *r;
    return SubsonicFile{std::get<std::string>(file)};
}

}  // namespace

sorted_json subsonic_song_json(const library::LibraryTrack& t) {
    std::string title;
    if (t.title) {
        title = *t.title;
    } else {
        const auto slash = t.path.find_last_of("/\\");
        title = slash == std::string::npos ? t.path : t.path.substr(slash + 1);
    }
    const auto id = make_subsonic_id("track", t.path);
    return sorted_json{
        {"album", opt(t.album)},
        {"artist", opt(t.artist)},
        {"bitRate", opt(t.bitrate)},
        {"coverArt", id},
        {"duration", opt(whole_seconds(t.duration))},
        {"genre", opt(t.genre)},
        {"id", id},
        {"isDir", false},
        {"parent", t.album ? sorted_json(album_id(t.artist.value_or(""), *t.album)) : sorted_json(nullptr)},
        {"path", t.path},
        {"size", t.file_size},
        {"title", title},
        {"track", opt(t.track_number)},
        {"type", "music"},
        {"year", opt(t.year)},
    };
}

SubsonicReply handle_subsonic_method(std::string_view method, const SubsonicQuery& query,
                                     library::LibraryDatabase& library) {
    if (method == "ping") return subsonic_json_answer(sorted_json::object());
    if (method == "getLicense") return subsonic_json_answer({{"license", {{"valid", true}}}});
    if (method == "getMusicFolders")
        return subsonic_json_answer(
            {{"musicFolders", {{"musicFolder", sorted_json::array({sorted_json{{"id", 1}, {"name", "Lokal"}}})}}}});
    if (method == "getArtists" || method == "getIndexes") return get_artists(library);
    if (method == "getArtist") return get_artist(query, library);
    if (method == "getAlbum") return get_album(query, library);
    if (method == "getSong") return get_song(query, library);
    if (method == "search2" || method == "search3") return search(query, library);
    if (method == "getPlaylists") return subsonic_json_answer({{"playlists", sorted_json::object()}});
    if (method == "getCoverArt") return get_cover_art(query, library);
    if (method == "stream" || method == "download") return stream(query, library);
    return refusal(70, fmt::format("Aktion '{}' nicht implementiert", method));
}

}  // namespace mavelin::server
