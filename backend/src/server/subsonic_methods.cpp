// The Subsonic methods: the library in its ID3 form (artists, albums, songs), search,
// covers and the files. Read-only; every failure is a JSON envelope with HTTP 200.
#include <algorithm>
#include <chrono>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "audio/cover_art.hpp"
#include "core/ascii.hpp"
#include "core/base64.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "lib/openssl/digest.hpp"
#include "library/library_database.hpp"
#include "server/file_serving.hpp"
#include "server/subsonic_api.hpp"

namespace mavelin::server {

namespace {

SubsonicDocument refusal(std::uint16_t code, std::string_view message) { return {subsonic_error_response(code, message)}; }

template <class T>
sorted_json opt(const std::optional<T>& v) {
    return v ? sorted_json(*v) : sorted_json(nullptr);
}

// The id of the wanted kind, or the refusal to answer with.
std::variant<std::string, SubsonicDocument> read_id(const SubsonicQuery& query, std::string_view kind,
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

// When a track came in, as clients read it: to the millisecond, as the protocol writes its
// times. The library keeps it to the nanosecond, and nine digits of a fraction are read as
// that many milliseconds by a fixed pattern (days off) and refused by other date readers.
// A time added that is no date (a row another program wrote) is left out: clients read
// "created" as a date and refused the whole answer over it.
sorted_json created_json(const std::string& date_added) {
    const auto t = parse_rfc3339(date_added);
    if (!t) return nullptr;
    return rfc3339_utc(std::chrono::floor<std::chrono::milliseconds>(*t));
}

// A song's path as the protocol gives it: below the music folder that holds it, with "/"
// between the names. Clients lay out their offline copies and show the folder by it, and
// the full path showed every client the computer's user name and folders. Of nested music
// folders the outermost holds it: a client is shown one music folder, in which no two songs
// of the inner one and the outer may then share a path.
std::string client_path(std::string_view path, const std::vector<std::string>& music_folders) {
    std::optional<library::PathBelowFolder> below;
    for (const auto& folder : music_folders)
        if (auto in = library::path_below_folder(folder, path); in && (!below || in->rest.size() > below->rest.size()))
            below = in;
    std::vector<std::string_view> names;
    const auto split = [&](std::string_view text, char separator) {
        for (std::size_t at = 0; at <= text.size();) {
            const auto end = std::min(text.find(separator, at), text.size());
            if (end > at) names.push_back(text.substr(at, end - at));
            at = end + 1;
        }
    };
    if (below) {
        split(below->rest, below->separator);
    } else {
        // A song outside every music folder (a file moved elsewhere since) keeps no more of
        // its path than a music folder's songs show: its file name under at most two of its
        // folders, and none of the two next to the root, where the user's name lies
        // (/home/anna, C:\Users\anna, a share's server and name).
        const bool backslash = path.find('/') == std::string_view::npos && path.find('\\') != std::string_view::npos;
        split(path, backslash ? '\\' : '/');
        if (!names.empty() && names.front().ends_with(':')) names.erase(names.begin());  // a drive
        const std::size_t folders = names.empty() ? 0 : names.size() - 1;
        names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(folders, 2)));
        if (names.size() > 3) names.erase(names.begin(), names.end() - 3);
    }
    std::string out;
    for (const auto name : names) {
        if (!out.empty()) out += '/';
        out += name;
    }
    return out;
}

// What an album entry must carry beside its name: the length of its songs together (whole
// seconds, as the songs give theirs), when it came into the library (its first song), and
// its year. The earliest among the tracks, as the player's album list dates an album: a
// reissue's bonus track must not date the album by whichever track comes last.
struct AlbumTotals {
    std::int64_t duration = 0;
    std::string created;
    std::optional<Timestamp> first_added;  // what `created` says, compared as times: a text that is no date dates nothing
    std::optional<std::int32_t> year;
    void add(const library::LibraryTrack& t) {
        duration += std::max<std::int32_t>(0, whole_seconds(t.duration).value_or(0));
        if (const auto added = parse_rfc3339(t.date_added); added && (!first_added || *added < *first_added)) {
            first_added = added;
            created = t.date_added;
        }
        library::take_album_year(year, t);
    }
    sorted_json year_json() const { return year ? sorted_json(*year) : sorted_json(nullptr); }
    // Clients read an album's time as a member it always has; songs without a time they
    // came in give it none, and the epoch stands for it on every page that lists the album.
    sorted_json created_json() const {
        return server::created_json(created.empty() ? std::string("1970-01-01T00:00:00+00:00") : created);
    }
};

// Whether getCoverArt would find a picture for the track: a cover id is handed out only
// then, since a client fetches every one it is given and keeps what comes back.
bool has_cover_art(const std::string& path) {
    const auto art = audio::find_cover_art(path);
    return art.ok() && art.value().has_value();
}

std::string album_id(std::string_view artist, std::string_view album) {
    return make_subsonic_id("album", fmt::format("{}::{}", artist, album));
}

constexpr std::string_view kUnknownAlbum = "Unknown Album";

std::string_view sql_trim(std::string_view s) noexcept {
    const auto first = s.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// The index files every row of the library by these, into one buffer: ASCII, most names, is
// composed already and is appended as it stands.
void append_composed(std::string& out, std::string_view name) {
    if (is_ascii(name))
        out += name;
    else
        out += to_nfc(name);
}

// Whom an album belongs to, as the library files it: the album artist where one is tagged
// (a compilation's tracks each have an artist of their own), else the track's artist, the
// empty name for neither, trimmed of blanks as the artist list gives names. Album ids are
// built from this, so the id an artist's page or a song hands out is the one getAlbum finds
// the songs under, and its artist id the index's entry.
// Names go in their composed form, as the artist list gives them: a file tagged on a Mac
// spells "é" decomposed, and its album is the one its composed neighbours are on.
void append_album_owner(std::string& out, std::optional<std::string_view> artist,
                        std::optional<std::string_view> album_artist) {
    if (album_artist && !sql_trim(*album_artist).empty()) return append_composed(out, sql_trim(*album_artist));
    if (artist) append_composed(out, sql_trim(*artist));
}
std::string album_owner(const library::LibraryTrack& t) {
    std::string owner;
    append_album_owner(owner, t.artist, t.album_artist);
    return owner;
}

// The album a track is filed under; the empty name stands for none (shown as "Unknown
// Album", which a real album may be called too).
void append_album_name(std::string& out, std::optional<std::string_view> album) {
    if (album && !sql_trim(*album).empty()) append_composed(out, *album);
}
std::string album_name(const library::LibraryTrack& t) {
    std::string name;
    append_album_name(name, t.album);
    return name;
}

std::string album_id_of(const library::LibraryTrack& t) { return album_id(album_owner(t), album_name(t)); }

std::string shown_album_name(std::string_view name) { return std::string(name.empty() ? kUnknownAlbum : name); }

// An artist's page lists one entry per album its songs are filed under (owner and name),
// in the order of this key: by shown name, then id. The index counts an artist's albums by
// the same filing, so a client is shown as many as it then finds: songs of no album are one
// entry, and one name under two album artists two.
std::string album_entry_key(const std::string& owner, const std::string& name) {
    return shown_album_name(name) + '\0' + album_id(owner, name);
}
void album_filing(std::optional<std::string_view> artist, std::optional<std::string_view> album_artist,
                  std::optional<std::string_view> album, std::string& filing) {
    filing.clear();
    append_album_owner(filing, artist, album_artist);
    filing += '\0';
    append_album_name(filing, album);
}

// The songs an album id names, in the album's order.
std::vector<library::LibraryTrack> album_tracks(library::LibraryDatabase& library, const std::string& owner,
                                                const std::string& name) {
    auto tracks = library.get_tracks_by_artist(owner);
    std::erase_if(tracks, [&](const library::LibraryTrack& t) { return album_owner(t) != owner || album_name(t) != name; });
    library::sort_album_order(tracks);
    return tracks;
}

struct AlbumRef {
    std::string owner, name;
    std::vector<library::LibraryTrack> tracks;
};

// The album an id's value names: its owner, "::", its name, cut where the library's album
// ids are (album_id_separator); an album without songs when no place names any, none without
// any "::". The later places are looked up by the album's name, which the library finds by
// its index: an id of many colons costs no more than as many lookups. Throws what the
// library throws.
std::optional<AlbumRef> find_album(library::LibraryDatabase& library, std::string_view value) {
    const auto split = [&](std::size_t sep) {
        // Owners are trimmed; an id from before they were still opens.
        return AlbumRef{to_nfc(sql_trim(value.substr(0, sep))), to_nfc(value.substr(sep + 2)), {}};
    };
    const auto first_sep = value.find("::");
    std::optional<AlbumRef> found;
    const auto sep = library::album_id_separator(value, [&](std::size_t at) {
        AlbumRef ref = split(at);
        if (at == first_sep || ref.name.empty()) {
            ref.tracks = album_tracks(library, ref.owner, ref.name);
        } else {
            ref.tracks = library.get_tracks_by_album(ref.name, std::nullopt);
            std::erase_if(ref.tracks, [&](const library::LibraryTrack& t) {
                return album_owner(t) != ref.owner || album_name(t) != ref.name;
            });
            library::sort_album_order(ref.tracks);
        }
        if (ref.tracks.empty()) return false;
        found = std::move(ref);
        return true;
    });
    if (!sep) return std::nullopt;
    if (found) return found;
    return split(*sep);
}

std::string index_letter(std::string_view name) {
    if (name.empty()) return "#";
    const char c = name.front();
    if (c >= 'A' && c <= 'Z') return std::string(1, c);
    if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c - 'a' + 'A'));
    return "#";
}

// An unsigned decimal number with an optional "+"; `fallback` for anything else, and for
// digits too many to hold either `fallback` or, when `saturate`, the largest number.
std::size_t unsigned_param(const std::string* text, std::size_t fallback, bool saturate = false) {
    if (!text) return fallback;
    std::string_view v = *text;
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return fallback;
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (end != v.data() + v.size()) return fallback;
    if (ec == std::errc::result_out_of_range) return saturate ? std::numeric_limits<std::size_t>::max() : fallback;
    return ec == std::errc() ? n : fallback;
}

// When the artist index last changed, for getIndexes: clients keep the index with this time
// and ask with it whether anything changed since. The library keeps no time of its own that
// covers a track removed or retagged, so each call's index is compared with the last one:
// the time moves on (never back, never twice the same) only when the index differs. The
// first call after a start cannot know what a client was shown before, and so names its own
// time: a client then fetches the index once more.
class IndexChangeClock {
public:
    std::int64_t changed_at(std::string digest) {
        std::lock_guard lock(mutex_);
        if (digest != digest_) {
            const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            at_ = std::max<std::int64_t>(now, at_ + 1);
            digest_ = std::move(digest);
        }
        return at_;
    }

private:
    std::mutex mutex_;
    std::string digest_;
    std::int64_t at_ = 0;
};

IndexChangeClock& index_change_clock() {
    static IndexChangeClock clock;
    return clock;
}

// getIndexes answers the same list under "indexes", with the time it changed last; asked
// with "ifModifiedSince" (that time in milliseconds) it leaves the list out when nothing
// changed after it, as the protocol's servers do.
SubsonicReply get_artists(const SubsonicQuery& query, library::LibraryDatabase& library, bool as_indexes) {
    std::vector<library::Artist> artists;
    try {
        artists = library.get_artists(album_filing);
    } catch (const std::exception& e) {
        return refusal(0, std::string("DB error: ") + e.what());
    }
    std::map<std::string, sorted_json> letters;
    for (const auto& a : artists) {
        auto& list = letters[index_letter(a.name)];
        if (list.is_null()) list = sorted_json::array();
        const auto id = make_subsonic_id("artist", a.name);
        // No cover id here: knowing whether one exists would mean reading every file of the library.
        list.push_back({{"albumCount", a.album_count}, {"id", id}, {"name", a.name}});
    }
    sorted_json index = sorted_json::array();
    for (auto& [letter, list] : letters) index.push_back({{"artist", std::move(list)}, {"name", letter}});
    sorted_json body = {{"ignoredArticles", "The El La Los Las Le Les Der Die Das"}, {"index", std::move(index)}};
    if (!as_indexes) return subsonic_json_answer({{"artists", std::move(body)}});
    const auto last_modified = index_change_clock().changed_at(openssl::sha256_hex(dump_sorted(body)));
    body["lastModified"] = last_modified;
    const auto since = unsigned_param(query.first("ifModifiedSince"), 0, true);
    if (std::cmp_less_equal(last_modified, since)) body.erase("index");
    return subsonic_json_answer({{"indexes", std::move(body)}});
}

SubsonicReply get_artist(const SubsonicQuery& query, library::LibraryDatabase& library) {
    auto id = read_id(query, "artist", "id is not an artist");
    if (auto* r = std::get_if<SubsonicDocument>(&id)) return *r;
    const auto& name = std::get<std::string>(id);
    std::vector<library::LibraryTrack> tracks;
    try {
        tracks = library.get_tracks_by_artist(name);
    } catch (const std::exception& e) {
        return refusal(0, e.what());
    }
    // The index lists only artists with tracks: an id naming none is one from before a rescan.
    if (tracks.empty()) return refusal(70, "artist not found");
    // One entry per album the artist's tracks are filed under; on a compilation that is the
    // compilation itself, with its own artist, and its count is what opening it gives.
    struct Group {
        std::string owner, name;
        int count = 0;
        AlbumTotals totals;
        bool cover = false;
        // Whether one of the artist's own songs on it has a picture: getCoverArt finds the
        // artist's picture among those alone, where a compilation's may lie with another's.
        bool own_cover = false;
    };
    std::map<std::string, Group> albums;  // by shown name, then id: the order entries go out in
    for (const auto& t : tracks) {
        auto& g = albums[album_entry_key(album_owner(t), album_name(t))];
        g.owner = album_owner(t);
        g.name = album_name(t);
        ++g.count;
        g.totals.add(t);
        if (!g.cover) g.cover = g.own_cover = has_cover_art(t.path);
    }
    sorted_json list = sorted_json::array();
    bool any_cover = false;
    // The albums of each other album artist, its tracks read once however many of them the
    // artist is on: read per album, an artist on a few dozen compilations read all of
    // "Various Artists" as often. Filed as album_tracks files them.
    std::map<std::string, std::map<std::string, std::vector<library::LibraryTrack>>> owners;
    for (auto& [key, g] : albums) {
        if (g.owner != name) {
            auto owned = owners.find(g.owner);
            if (owned == owners.end()) {
                std::vector<library::LibraryTrack> tracks;
                try {
                    tracks = library.get_tracks_by_artist(g.owner);
                } catch (const std::exception& e) {
                    return refusal(0, e.what());
                }
                owned = owners.try_emplace(g.owner).first;
                for (auto& t : tracks)
                    if (album_owner(t) == g.owner) owned->second[album_name(t)].push_back(std::move(t));
            }
            const auto& whole = owned->second[g.name];
            g.count = static_cast<int>(whole.size());
            g.totals = {};
            for (const auto& t : whole) {
                g.totals.add(t);
                if (!g.cover) g.cover = has_cover_art(t.path);
            }
        }
        const auto id = album_id(g.owner, g.name);
        any_cover = any_cover || g.own_cover;
        list.push_back({{"artist", g.owner},
                        {"artistId", make_subsonic_id("artist", g.owner)},
                        {"coverArt", g.cover ? sorted_json(id) : sorted_json(nullptr)},
                        {"created", g.totals.created_json()},
                        {"duration", g.totals.duration},
                        {"id", id},
                        {"name", shown_album_name(g.name)},
                        {"songCount", g.count},
                        {"year", g.totals.year_json()}});
    }
    const auto count = list.size();
    const auto artist_id = make_subsonic_id("artist", name);
    return subsonic_json_answer({{"artist",
                                  {{"album", std::move(list)},
                                   {"albumCount", count},
                                   {"coverArt", any_cover ? sorted_json(artist_id) : sorted_json(nullptr)},
                                   {"id", artist_id},
                                   {"name", name}}}});
}

SubsonicReply get_album(const SubsonicQuery& query, library::LibraryDatabase& library) {
    auto id = read_id(query, "album", "id is not an album");
    if (auto* r = std::get_if<SubsonicDocument>(&id)) return *r;
    std::optional<AlbumRef> found;
    try {
        found = find_album(library, std::get<std::string>(id));
    } catch (const std::exception& e) {
        return refusal(0, e.what());
    }
    if (!found) return refusal(10, "malformed album id");
    // An id kept from before a rescan (the album renamed or gone) is not an album without
    // songs: a client told so keeps an empty page in its cache instead of dropping the entry.
    if (found->tracks.empty()) return refusal(70, "album not found");
    std::vector<std::string> folders;
    try {
        folders = library.get_folders();
    } catch (const std::exception& e) {
        return refusal(0, e.what());
    }
    const auto& [artist, album, tracks] = *found;
    sorted_json songs = sorted_json::array();
    AlbumTotals totals;
    bool any_cover = false;
    for (const auto& t : tracks) {
        const bool cover = has_cover_art(t.path);
        any_cover = any_cover || cover;
        songs.push_back(subsonic_song_json(t, cover, folders));
        totals.add(t);
    }
    const auto count = songs.size();
    const auto own_id = album_id(artist, album);
    return subsonic_json_answer({{"album",
                                  {{"artist", artist},
                                   {"artistId", make_subsonic_id("artist", artist)},
                                   {"coverArt", any_cover ? sorted_json(own_id) : sorted_json(nullptr)},
                                   {"created", totals.created_json()},
                                   {"duration", totals.duration},
                                   {"id", own_id},
                                   {"name", shown_album_name(album)},
                                   {"song", std::move(songs)},
                                   {"songCount", count},
                                   {"year", totals.year_json()}}}});
}

// Clients that browse by folder open the entries of getIndexes here: an artist's folder
// holds its albums and an album's folder its songs, the same as getArtist and getAlbum give
// with the same ids, so whichever way a client browses, what it keeps opens the other way.
SubsonicReply get_music_directory(const SubsonicQuery& query, library::LibraryDatabase& library) {
    const std::string* id = query.first("id");
    if (!id) return refusal(10, "missing or bad id");
    const auto parsed = parse_subsonic_id(*id);
    if (!parsed) return refusal(70, "missing or bad id");
    const bool of_artist = parsed->first == "artist";
    if (!of_artist && parsed->first != "album") return refusal(70, "id is not a directory");
    auto reply = of_artist ? get_artist(query, library) : get_album(query, library);
    auto* document = std::get_if<SubsonicDocument>(&reply);
    if (!document) return reply;
    auto& answer = document->envelope["subsonic-response"];
    if (answer["status"] != "ok") return reply;
    sorted_json directory;
    if (of_artist) {
        auto& artist = answer["artist"];
        sorted_json children = sorted_json::array();
        for (auto& album : artist["album"])
            children.push_back({{"album", album["name"]},
                                {"artist", album["artist"]},
                                {"coverArt", album["coverArt"]},
                                {"created", album["created"]},
                                {"duration", album["duration"]},
                                {"id", album["id"]},
                                {"isDir", true},
                                {"parent", artist["id"]},
                                {"title", album["name"]},
                                {"year", album["year"]}});
        directory = {{"child", std::move(children)}, {"id", artist["id"]}, {"name", artist["name"]}};
    } else {
        auto& album = answer["album"];
        directory = {{"child", std::move(album["song"])},
                     {"id", album["id"]},
                     {"name", album["name"]},
                     {"parent", album["artistId"]}};
    }
    return subsonic_json_answer({{"directory", std::move(directory)}});
}

SubsonicReply get_song(const SubsonicQuery& query, library::LibraryDatabase& library) {
    auto id = read_id(query, "track", "id is not a track");
    if (auto* r = std::get_if<SubsonicDocument>(&id)) return *r;
    std::optional<library::LibraryTrack> track;
    std::vector<std::string> folders;
    try {
        // Read by its path, not searched for: a search would miss it among 100 rows of other
        // matches. The path is resolved as stream resolves it, so that a client is given the
        // song it can play (under its stored path's id) and no other.
        if (const auto stored = library.find_track_path_nocase(std::get<std::string>(id)))
            track = library.get_track(*stored);
        if (track) folders = library.get_folders();
    } catch (const std::exception& e) {
        // Not "not found": a client told so drops the song from what it keeps.
        return refusal(0, std::string("DB error: ") + e.what());
    }
    if (!track) return refusal(70, "track not in library");
    return subsonic_json_answer({{"song", subsonic_song_json(*track, has_cover_art(track->path), folders)}});
}

SubsonicReply search(const SubsonicQuery& query, library::LibraryDatabase& library, bool search2) {
    const std::string* text = query.first("query");
    const std::size_t limit = unsigned_param(query.first("songCount"), 20);
    // Clients page through a search with songOffset; an offset past every row names none.
    const std::size_t offset = unsigned_param(query.first("songOffset"), 0, true);
    std::vector<library::LibraryTrack> rows;
    std::vector<std::string> folders;
    constexpr auto most = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
    const bool asks_rows = offset < most && limit > 0;
    const auto stretch = static_cast<std::int64_t>(std::min(limit, most));
    try {
        // Some clients write the empty query as two quote marks.
        if (!text || text->empty() || *text == "\"\"") {
            // The empty query is how clients sync the whole library for offline use, so it
            // pages through every track rather than the first matches of a search.
            if (asks_rows) rows = library.get_tracks_page(static_cast<std::int64_t>(offset), stretch);
        } else if (asks_rows) {
            // The client's own stretch of the matches: the first hundred alone ended every
            // search of a large library there, however far the client paged.
            rows = library.search_tracks(*text, stretch, static_cast<std::int64_t>(offset));
        }
        if (!rows.empty()) folders = library.get_folders();
    } catch (const std::exception& e) {
        // An ok page without songs is how the library ends: a client syncing it would keep
        // everything before this page as the whole library.
        return refusal(0, std::string("DB error: ") + e.what());
    }
    sorted_json songs = sorted_json::array();
    for (std::size_t i = 0; i < rows.size() && songs.size() < limit; ++i)
        songs.push_back(subsonic_song_json(rows[i], has_cover_art(rows[i].path), folders));
    return subsonic_json_answer({{search2 ? "searchResult2" : "searchResult3",
                                  {{"album", sorted_json::array()},
                                   {"artist", sorted_json::array()},
                                   {"song", std::move(songs)}}}});
}

// The stored path of the library track an id names, letter case ignored. What is opened
// is always the stored path, never the id's: on a file system that tells cases apart the
// id's spelling could name a file outside the library.
std::variant<std::string, SubsonicDocument> library_file(const SubsonicQuery& query, library::LibraryDatabase& library) {
    auto id = read_id(query, "track", "id is not a track");
    if (auto* r = std::get_if<SubsonicDocument>(&id)) return *r;
    std::optional<std::string> stored;
    try {
        stored = library.find_track_path_nocase(std::get<std::string>(id));
    } catch (const std::exception& e) {
        // Not "not found": a client told so drops the song from what it keeps.
        return refusal(0, std::string("DB error: ") + e.what());
    }
    if (!stored) return refusal(70, "not found");
    return *stored;
}

// A track's cover, or for an album or an artist the first cover found among its songs.
SubsonicReply get_cover_art(const SubsonicQuery& query, library::LibraryDatabase& library) {
    const std::string* id = query.first("id");
    const auto parsed = id ? parse_subsonic_id(*id) : std::nullopt;
    std::vector<std::string> paths;
    if (parsed && (parsed->first == "album" || parsed->first == "artist")) {
        try {
            std::vector<library::LibraryTrack> tracks;
            if (parsed->first == "artist") {
                tracks = library.get_tracks_by_artist(parsed->second);
            } else {
                auto found = find_album(library, parsed->second);
                if (!found) return refusal(10, "malformed album id");
                tracks = std::move(found->tracks);
            }
            for (auto& t : tracks) paths.push_back(std::move(t.path));
        } catch (const std::exception& e) {
            return refusal(0, e.what());
        }
        if (paths.empty()) return refusal(70, "not found");
    } else {
        auto file = library_file(query, library);
        if (auto* r = std::get_if<SubsonicDocument>(&file)) return *r;
        paths.push_back(std::move(std::get<std::string>(file)));
    }
    for (const auto& path : paths) {
        auto art = audio::find_cover_art(path);
        if (!art.ok() || !art.value()) continue;
        const auto& cover = *art.value();
        return SubsonicRaw{base64_decode(cover.data).value_or(std::string()), cover.mime_type};
    }
    return refusal(70, "no cover art");
}

SubsonicReply stream(const SubsonicQuery& query, library::LibraryDatabase& library, bool download) {
    auto file = library_file(query, library);
    if (auto* r = std::get_if<SubsonicDocument>(&file)) return *r;
    return SubsonicFile{std::get<std::string>(file), download};
}

}  // namespace

sorted_json subsonic_song_json(const library::LibraryTrack& t, bool has_cover,
                              const std::vector<std::string>& music_folders) {
    std::string title;
    // A title that shows nothing (blanks, control characters, zero-width marks) names
    // nothing, as the player takes it: the file's name stands in.
    if (t.title && shows_text(*t.title)) {
        title = *t.title;
    } else {
        const auto slash = t.path.find_last_of("/\\");
        title = slash == std::string::npos ? t.path : t.path.substr(slash + 1);
    }
    const auto id = make_subsonic_id("track", t.path);
    const std::filesystem::path file(t.path);
    std::string suffix = file.extension().string();
    if (!suffix.empty()) suffix = ascii_lower(std::string_view(suffix).substr(1));
    const auto type = content_type_for_path(file);
    const std::string artist_name = t.artist ? to_nfc(sql_trim(*t.artist)) : std::string();
    // Absent values stay null here; the writer leaves them out of every form.
    return sorted_json{
        {"album", opt(t.album)},
        {"albumId", album_id_of(t)},
        {"artist", opt(t.artist)},
        {"artistId", artist_name.empty() ? sorted_json(nullptr) : sorted_json(make_subsonic_id("artist", artist_name))},
        {"bitRate", opt(t.bitrate)},
        {"contentType", type == "application/octet-stream" ? sorted_json(nullptr) : sorted_json(std::string(type))},
        {"coverArt", has_cover ? sorted_json(id) : sorted_json(nullptr)},
        {"created", created_json(t.date_added)},
        // Clients order an album's songs by disc and track number themselves: a set ripped
        // into one folder per disc without disc tags has its folder's disc, as the player
        // orders it, or the client plays both discs' first tracks, then their second.
        {"discNumber", opt(library::album_disc(t))},
        {"duration", opt(whole_seconds(t.duration))},
        {"genre", opt(t.genre)},
        {"id", id},
        {"isDir", false},
        {"parent", album_id_of(t)},
        {"path", client_path(t.path, music_folders)},
        {"size", t.file_size},
        {"suffix", suffix.empty() ? sorted_json(nullptr) : sorted_json(suffix)},
        {"title", title},
        {"track", opt(t.track_number)},
        {"type", "music"},
        // A stored 0 is no year (rows read before a date of "0000" was taken for none), as
        // the album entries beside the song read it.
        {"year", t.year && *t.year >= 1 ? sorted_json(*t.year) : sorted_json(nullptr)},
    };
}

SubsonicReply handle_subsonic_method(std::string_view method, const SubsonicQuery& query,
                                     library::LibraryDatabase& library) {
    if (method == "ping") return subsonic_json_answer(sorted_json::object());
    if (method == kSubsonicExtensionsMethod)
        return subsonic_json_answer(
            {{"openSubsonicExtensions", sorted_json::array({sorted_json{{"name", "formPost"}, {"versions", {1}}}})}});
    if (method == "getLicense") return subsonic_json_answer({{"license", {{"valid", true}}}});
    if (method == "getMusicFolders")
        return subsonic_json_answer(
            {{"musicFolders", {{"musicFolder", sorted_json::array({sorted_json{{"id", 1}, {"name", "Lokal"}}})}}}});
    if (method == "getArtists" || method == "getIndexes") return get_artists(query, library, method == "getIndexes");
    if (method == "getArtist") return get_artist(query, library);
    if (method == "getAlbum") return get_album(query, library);
    if (method == "getMusicDirectory") return get_music_directory(query, library);
    if (method == "getSong") return get_song(query, library);
    if (method == "search2" || method == "search3") return search(query, library, method == "search2");
    if (method == "getPlaylists") return subsonic_json_answer({{"playlists", sorted_json::object()}});
    if (method == "getCoverArt") return get_cover_art(query, library);
    if (method == "stream" || method == "download") return stream(query, library, method == "download");
    return refusal(70, fmt::format("Aktion '{}' nicht implementiert", method));
}

}  // namespace mavelin::server
