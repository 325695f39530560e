// The library browsing commands: each hands the store's answer on and puts its own prefix
// before a store error.
#include <fmt/format.h>

#include "ipc/command_registry.hpp"
#include "library/library_database.hpp"

namespace mavelin {

namespace {
template <class F>
auto with_prefix(const char* prefix, F&& f) -> Result<decltype(f())> {
    try {
        return f();
    } catch (const Error& e) {
        return fail(fmt::format("{}{}", prefix, e.what()));
    }
}
}  // namespace

/// Every artist of the library with its counts, in the store's order.
[[mavelin::command]]
auto library_get_artists(library::LibraryDatabase& libraryDb) -> Result<std::vector<library::Artist>> {
    return with_prefix("Failed to get artists: ", [&] { return libraryDb.get_artists(); });
}
MAVELIN_REGISTER_COMMAND(library_get_artists, "libraryDb");

/// Every album of the library, in the store's order.
[[mavelin::command]]
auto library_get_albums(library::LibraryDatabase& libraryDb) -> Result<std::vector<library::Album>> {
    return with_prefix("Failed to get albums: ", [&] { return libraryDb.get_albums(); });
}
MAVELIN_REGISTER_COMMAND(library_get_albums, "libraryDb");

/// The five library totals: tracks, artists, albums, duration and size.
[[mavelin::command]]
auto library_get_stats(library::LibraryDatabase& libraryDb) -> Result<library::LibraryStats> {
    return with_prefix("Failed to get stats: ", [&] { return libraryDb.get_stats(); });
}
MAVELIN_REGISTER_COMMAND(library_get_stats, "libraryDb");

/// The artist's tracks; the empty text selects the tracks without an artist.
[[mavelin::command]]
auto library_get_tracks_by_artist(std::string artist, library::LibraryDatabase& libraryDb)
    -> Result<std::vector<library::LibraryTrack>> {
    return with_prefix("Failed to get tracks: ", [&] { return libraryDb.get_tracks_by_artist(artist); });
}
MAVELIN_REGISTER_COMMAND(library_get_tracks_by_artist, "artist", "libraryDb");

/// The album's tracks by disc and track number, of one artist when one is given.
[[mavelin::command]]
auto library_get_tracks_by_album(std::string album, std::optional<std::string> artist,
                                 library::LibraryDatabase& libraryDb) -> Result<std::vector<library::LibraryTrack>> {
    return with_prefix("Failed to get tracks: ", [&] { return libraryDb.get_tracks_by_album(album, artist); });
}
MAVELIN_REGISTER_COMMAND(library_get_tracks_by_album, "album", "artist", "libraryDb");

/// The registered library folders, in the store's order.
[[mavelin::command]]
auto library_get_folders(library::LibraryDatabase& libraryDb) -> Result<std::vector<std::string>> {
    return with_prefix("Failed to get folders: ", [&] { return libraryDb.get_folders(); });
}
MAVELIN_REGISTER_COMMAND(library_get_folders, "libraryDb");

/// Every track of the library, by artist, album and track number.
[[mavelin::command]]
auto library_get_all_tracks(library::LibraryDatabase& libraryDb) -> Result<std::vector<library::LibraryTrack>> {
    return with_prefix("Failed to get tracks: ", [&] { return libraryDb.get_all_tracks(); });
}
MAVELIN_REGISTER_COMMAND(library_get_all_tracks, "libraryDb");

}  // namespace mavelin
