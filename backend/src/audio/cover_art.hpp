#pragma once
// A track's cover: the first picture of the first tag that has one (a front cover
// preferred), else a cover file in the track's folder; a picture or a file of no bytes
// counts as none. Runs on the calling thread.
#include <optional>
#include <string>
#include <string_view>

#include "audio/track_metadata.hpp"
#include "core/error.hpp"

namespace mavelin::audio {

// Fails with "Failed to open file: ..." / "Failed to read file: ..." when TagLib cannot
// read the track and the folder of a regular file holds no cover file either; "peer://"
// covers come from the paired-device client unchanged.
Result<std::optional<AlbumArt>> find_cover_art(std::string_view path);

// Exactly three characters that are "png" in any letter case.
bool is_png_extension(std::string_view ext) noexcept;

}  // namespace mavelin::audio
