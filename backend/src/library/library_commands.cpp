// The library browsing commands and the removal of a folder: each hands the store's answer
// on and puts its own prefix before a store error; and the cover picture of a track.
#include <exception>
#include <future>
#include <memory>
#include <mutex>

#include "audio/cover_art.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/runtime.hpp"
#include "library/folder_scan.hpp"
#include "library/library_database.hpp"

namespace mavelin {

/// Every artist of the library with its counts, in the store's order.
[[mavelin::command]]
auto library_get_artists(library::LibraryDatabase& libraryDb) -> Result<std::vector<library::Artist>> {
    return worded("Failed to get artists: ", [&] { return libraryDb.get_artists(); });
}
MAVELIN_REGISTER_COMMAND(library_get_artists, "libraryDb");

/// Every album of the library, in the store's order.
[[mavelin::command]]
auto library_get_albums(library::LibraryDatabase& libraryDb) -> Result<std::vector<library::Album>> {
    return worded("Failed to get albums: ", [&] { return libraryDb.get_albums(); });
}
MAVELIN_REGISTER_COMMAND(library_get_albums, "libraryDb");

/// The five library totals: tracks, artists, albums, duration and size.
[[mavelin::command]]
auto library_get_stats(library::LibraryDatabase& libraryDb) -> Result<library::LibraryStats> {
    return worded("Failed to get stats: ", [&] { return libraryDb.get_stats(); });
}
MAVELIN_REGISTER_COMMAND(library_get_stats, "libraryDb");

/// The artist's tracks; the empty text selects the tracks without an artist.
[[mavelin::command]]
auto library_get_tracks_by_artist(std::string artist, library::LibraryDatabase& libraryDb)
    -> Result<std::vector<library::LibraryTrack>> {
    return worded("Failed to get tracks: ", [&] { return libraryDb.get_tracks_by_artist(artist); });
}
MAVELIN_REGISTER_COMMAND(library_get_tracks_by_artist, "artist", "libraryDb");

/// The album's tracks by disc and track number, of one artist when one is given.
[[mavelin::command]]
auto library_get_tracks_by_album(std::string album, std::optional<std::string> artist,
                                 library::LibraryDatabase& libraryDb) -> Result<std::vector<library::LibraryTrack>> {
    return worded("Failed to get tracks: ", [&] { return libraryDb.get_tracks_by_album(album, artist); });
}
MAVELIN_REGISTER_COMMAND(library_get_tracks_by_album, "album", "artist", "libraryDb");

/// The registered library folders, in the store's order.
[[mavelin::command]]
auto library_get_folders(library::LibraryDatabase& libraryDb) -> Result<std::vector<std::string>> {
    return worded("Failed to get folders: ", [&] { return libraryDb.get_folders(); });
}
MAVELIN_REGISTER_COMMAND(library_get_folders, "libraryDb");

/// Removes the folder's row (exactly this path) and every track below the folder that no
/// other listed folder holds. Waits for a running folder scan to end first.
[[mavelin::command]]
auto library_remove_folder(PathArgument path, library::LibraryDatabase& libraryDb) -> Result<void> {
    // A scan's last write records its folder again with the rows it read: a removal in
    // the middle of a rescan would be undone by the scan it overtook.
    std::lock_guard scan(library::folder_scan_lock());
    return worded("Failed to remove folder: ", [&] { libraryDb.remove_folder(path); });
}
MAVELIN_REGISTER_COMMAND(library_remove_folder, "path", "libraryDb");

/// Every track of the library, by artist, album and track number; with `offset` and `limit`
/// only that stretch of the same order, so a view can show its first rows before the rest
/// of a large library has been read and sent. Without them the answer is the whole list.
[[mavelin::command]]
auto library_get_all_tracks(std::optional<std::int64_t> offset, std::optional<std::int64_t> limit,
                            library::LibraryDatabase& libraryDb) -> Result<std::vector<library::LibraryTrack>> {
    if (offset.value_or(0) < 0 || limit.value_or(0) < 0)
        return fail("Failed to get tracks: negative offset or limit");
    return worded("Failed to get tracks: ", [&] { return libraryDb.get_tracks_page(offset.value_or(0), limit); });
}
MAVELIN_REGISTER_COMMAND(library_get_all_tracks, "offset", "limit", "libraryDb");

/// The track's cover picture (Base64 with its MIME type) from its tags or its folder, or
/// null. The tag reading runs on the blocking pool. Fails with the tag reader's text.
[[mavelin::command]]
auto get_album_art(PathArgument path) -> Result<std::optional<audio::AlbumArt>> {
    auto done = std::make_shared<std::promise<Result<std::optional<audio::AlbumArt>>>>();
    auto answer = done->get_future();
    Runtime::instance().spawn_blocking([done, path = std::move(path)] {
        try {
            done->set_value(audio::find_cover_art(path));
        } catch (const std::exception& e) {
            done->set_value(fail(e.what()));
        } catch (...) {
            done->set_value(fail("the cover art task failed"));
        }
    });
    return answer.get();
}
MAVELIN_REGISTER_COMMAND(get_album_art, "path");

}  // namespace mavelin
