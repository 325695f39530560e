#pragma once
// One interface over every library the program can test, search and stream from: the
// user's own library and the media servers. The source commands build a fresh source per
// call (source_factory.hpp), use one operation and drop it; nothing is cached.
//
// Operations block the calling thread while they ask their server (each request at most
// 15 seconds); run them on a command worker, never on the main thread. They throw
// mavelin::Error whose text is the exact error the caller sees; a source holds no lock and
// is used by one thread at a time.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace mavelin::sources {

enum class SourceKind { Local = 0, Plex = 1, Jellyfin = 2, Emby = 3, Subsonic = 4, Lms = 5 };

// "local", "plex", "jellyfin", "emby", "subsonic", "lms": the kind keys of the commands
// and of the stored connections.
std::string_view kind_text(SourceKind kind) noexcept;

// One track; the element of a search's answer. Every key is always written.
struct SourceTrack {
    std::string id;
    std::string title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    std::optional<double> duration;  // seconds; a value that is not finite is written as null
    std::optional<std::int32_t> year;
    std::optional<std::string> genre;
    std::optional<std::int32_t> track_number;
    std::optional<std::int32_t> disc_number;
    std::optional<std::string> album_id;
    std::optional<std::string> artist_id;
    std::optional<std::string> cover_art_url;
    std::optional<std::int32_t> bitrate;
    std::optional<std::int32_t> sample_rate;
    std::optional<std::string> file_format;

    bool operator==(const SourceTrack&) const = default;
};
MAVELIN_RECORD(SourceTrack, id, title, artist, album, duration, year, genre, track_number, disc_number, album_id,
               artist_id, cover_art_url, bitrate, sample_rate, file_format)

struct SourceArtist {
    std::string id;
    std::string name;
    std::optional<std::int32_t> album_count;

    bool operator==(const SourceArtist&) const = default;
};

struct SourceAlbum {
    std::string id;
    std::string title;
    std::optional<std::string> artist;
    std::optional<std::string> cover_art_url;
    std::optional<std::int32_t> year;
    std::optional<std::int32_t> track_count;

    bool operator==(const SourceAlbum&) const = default;
};

// A passed test (or a configure command's answer); a failed test is an error instead.
struct SourceTestResult {
    bool ok = true;
    std::optional<std::string> server_name;
    std::optional<std::string> server_version;
    std::string message;

    bool operator==(const SourceTestResult&) const = default;
};
MAVELIN_RECORD(SourceTestResult, ok, server_name, server_version, message)

// "Verbindung OK": the message of every passed server test.
inline constexpr std::string_view kConnectionOk = "Verbindung OK";

// The eight operations in their fixed order. Identifiers are opaque texts of the source
// that produced them, only ever handed back to the same kind.
class MusicSource {
public:
    virtual ~MusicSource() = default;
    virtual SourceKind kind() const noexcept = 0;
    virtual std::string display_name() const = 0;
    virtual SourceTestResult test_connection() = 0;
    virtual std::vector<SourceArtist> list_artists(std::uint64_t limit) = 0;
    virtual std::vector<SourceAlbum> artist_albums(std::string_view artist_id) = 0;
    virtual std::vector<SourceTrack> album_tracks(std::string_view album_id) = 0;
    virtual std::vector<SourceTrack> search(std::string_view query, std::uint64_t limit) = 0;
    // An address the player can open. The server kinds' addresses carry the credentials
    // their servers ask for: hand them to the caller only, never to a log or an error.
    virtual std::string stream_url(std::string_view track_id) = 0;
};

}  // namespace mavelin::sources
