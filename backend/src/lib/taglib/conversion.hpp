/*
 * Copies TagLib's strings, lists, bytes, property maps and audio figures into standard-library and
 * project types, with text as UTF-8 both ways; the list and map converters build on the string
 * ones.
 */
#pragma once
// Between TagLib's types and ours; for the files of this folder only, so that TagLib's
// headers stay here.
#include <cstdint>
#include <string>
#include <vector>

#include <taglib/audioproperties.h>
#include <taglib/tbytevector.h>
#include <taglib/tpropertymap.h>
#include <taglib/tstring.h>

#include "lib/taglib/tag_types.hpp"

namespace mavelin::taglib {

// The true asks for UTF-8; to8Bit defaults to Latin-1, which cannot hold characters above U+00FF.
inline std::string utf8_of(const TagLib::String& s) { return s.to8Bit(true); }
inline TagLib::String string_of(const std::string& s) { return TagLib::String(s, TagLib::String::UTF8); }

inline std::vector<std::uint8_t> bytes_of(const TagLib::ByteVector& v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(v.data());
    // The bytes are copied, so the result outlives v; an empty v gives an empty vector.
    return std::vector<std::uint8_t>(p, p + v.size());
}

inline std::vector<std::string> texts_of(const TagLib::StringList& list) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto& s : list) out.push_back(utf8_of(s));
    return out;
}

inline TagLib::StringList string_list_of(const std::vector<std::string>& texts) {
    TagLib::StringList out;
    for (const auto& t : texts) out.append(string_of(t));
    return out;
}

inline PropertyMap properties_of(const TagLib::PropertyMap& props) {
    PropertyMap out;
    for (const auto& [key, values] : props) out.emplace(utf8_of(key), texts_of(values));
    return out;
}

inline AudioProperties audio_of(const TagLib::AudioProperties& ap) {
    // Filled by position, so this order must follow AudioProperties' members; the length is in
    // milliseconds.
    return AudioProperties{ap.lengthInMilliseconds(), ap.bitrate(), ap.sampleRate(), ap.channels()};
}

}  // namespace mavelin::taglib
