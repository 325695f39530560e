#pragma once
// The player's way into a file's tags: the TagLib layer's TagFile, its failures worded as
// the player reports them.
#include <string>

#include "lib/taglib/tag_file.hpp"

namespace mavelin::audio {

// Throws mavelin::Error: "Failed to open file: ..." when the file cannot be opened or its
// format is unknown, "Failed to read file: ..." when it opens but does not parse.
taglib::TagFile open_tag_file(const std::string& path);

}  // namespace mavelin::audio
