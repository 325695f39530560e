#pragma once
// The user's own library as a source: every operation reads library.db anew; a track's
// stream address is the LAN server's, under a token registered for that library file.
#include <memory>
#include <string>

#include "sources/music_source.hpp"

namespace mavelin::library {
class LibraryDatabase;
struct LibraryTrack;
}  // namespace mavelin::library
namespace mavelin::server {
class LanServer;
}

namespace mavelin::sources {

// A library row as a track; `album_id`/`artist_id` are set only by the album listing.
SourceTrack local_track_from_library_track(const library::LibraryTrack& track,
                                           const std::optional<std::string>& album_id,
                                           const std::optional<std::string>& artist_id);

// Store failures leave as the store's mavelin::Error ("Database lock poisoned", …). The
// LAN server must outlive the source.
class LocalSource : public MusicSource {
public:
    LocalSource(server::LanServer& lan, std::shared_ptr<library::LibraryDatabase> library);

    SourceKind kind() const noexcept override { return SourceKind::Local; }
    std::string display_name() const override { return "Local Music"; }
    SourceTestResult test_connection() override;
    std::vector<SourceArtist> list_artists(std::uint64_t limit) override;
    // Album ids are "<artist id>::<album name>".
    std::vector<SourceAlbum> artist_albums(std::string_view artist_id) override;
    std::vector<SourceTrack> album_tracks(std::string_view album_id) override;
    std::vector<SourceTrack> search(std::string_view query, std::uint64_t limit) override;
    // Only a track of the library: "not in the library: <id>" for another path, else the
    // LAN server's refusal ("file not found: …", its start error).
    std::string stream_url(std::string_view track_id) override;

private:
    server::LanServer& lan_;
    std::shared_ptr<library::LibraryDatabase> library_;
};

}  // namespace mavelin::sources
