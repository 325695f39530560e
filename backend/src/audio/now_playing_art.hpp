#pragma once
// The cover of the track now playing, as an image file the OS media overlay can open.
// The media-controls command pushes the text metadata at once, takes a generation and
// posts the track here; an art worker finds the cover, writes it into the cache's
// "now-playing" folder (which holds the current cover only) and, when no newer call has
// come in meanwhile, hands back the file's URL and path for a second push.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mavelin::audio {

// NOW_PLAYING_GENERATION: every media-controls metadata call draws the next value first
// (sequentially consistent); a worker's result counts only while it is still current.
std::uint64_t next_now_playing_generation() noexcept;
std::uint64_t now_playing_generation() noexcept;

// 64-bit FNV-1a (published offset basis and prime) over the bytes of `text`.
std::uint64_t fnv1a_64(std::string_view text) noexcept;

// "cover-" + 16 lower-case hex digits of fnv1a_64(track_path) + ".png" or ".jpg".
std::string now_playing_cover_name(std::string_view track_path, bool png);

// Writes the cover of `track_path` into `cache_root`/"now-playing" and returns its path,
// or nullopt when there is none (no cover, bad Base64, the folder or file cannot be made).
// A file already present under the track's name is reused untouched when it holds the
// same picture; otherwise the folder is emptied first (but for the file another copy of the
// program running beside this one still shows, which it holds locked, as this process
// holds the file it returned last) and the picture written. The file is written under a
// temporary name and renamed, so a name that exists always holds a whole picture. With a `generation` that is no longer the current one when the file work
// begins, nothing is touched and the result is nullopt. The file work of calls is
// serialised among themselves, the cover search is not; blocking file and tag work on the
// calling thread.
std::optional<std::filesystem::path> cache_now_playing_art(const std::filesystem::path& cache_root,
                                                           std::string_view track_path,
                                                           std::optional<std::uint64_t> generation = std::nullopt);
// The same under the application cache folder; nullopt when it cannot be resolved.
std::optional<std::filesystem::path> cache_now_playing_art(std::string_view track_path,
                                                           std::optional<std::uint64_t> generation = std::nullopt);

// "file://" + the absolute path with every byte outside A-Z a-z 0-9 - . _ ~ / as %XX.
std::string file_url(const std::filesystem::path& path);

struct NowPlayingCover {
    std::string cover_url;   // file_url of the cover file
    std::string cover_path;  // the file's path as text
};

// Queues `track_path` for the art workers (a few threads shared by all calls, started on
// demand, named "now-playing-art"); returns at once. `on_ready` runs on the worker once the file is
// ready and only when `generation` is still the current one; it is dropped otherwise, and
// on every failure, silently. Stream URLs ("http...") are the caller's to leave out.
// `cache_root` overrides the application cache folder (tests).
void post_now_playing_art(std::string track_path, std::uint64_t generation,
                          std::function<void(const NowPlayingCover&)> on_ready,
                          std::optional<std::filesystem::path> cache_root = std::nullopt);

}  // namespace mavelin::audio
