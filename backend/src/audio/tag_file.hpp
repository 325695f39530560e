#pragma once
// A file opened with TagLib: its format found by content first (a misnamed file is read
// as what it is, so the player shows what it plays), then by extension; opened for writing
// where the file allows it; its tags in file order, the primary one named.
//
// Primary tag by format:
//   MP3            ID3v2      (others: APE, ID3v1)
//   WAV            ID3v2      (others: RIFF INFO)
//   AIFF           ID3v2
//   FLAC           Xiph comment (others: ID3v2, ID3v1)
//   Ogg Vorbis, Opus, Speex, Ogg FLAC   Xiph comment
//   MP4 / M4A      MP4 atoms
//   APE, WavPack, Musepack   APE (others: ID3v1)
//   TrueAudio      ID3v2      (others: ID3v1)
//   ASF / WMA      ASF attributes
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <taglib/tbytevector.h>

namespace mavelin::taglib {
class OpenFile;
}

namespace TagLib {
class File;
class Tag;
class PropertyMap;
}  // namespace TagLib

namespace mavelin::audio {

struct TagPicture {
    int type = 0;  // ID3v2 picture type; 3 is the front cover; 0 when the format has none
    std::string mime_type;
    TagLib::ByteVector data;
};

// The tag's generic items ("ALBUMARTIST", "REPLAYGAIN_TRACK_GAIN", ...) as its own
// format maps them; TagLib's base class would give only the basic fields.
TagLib::PropertyMap tag_properties(TagLib::Tag* tag);
// Replaces the tag's items with `props` through its own format's mapping.
void set_tag_properties(TagLib::Tag* tag, const TagLib::PropertyMap& props);

class TagFile {
public:
    // Throws mavelin::Error: "Failed to open file: ..." when the file cannot be opened or
    // its format is unknown, "Failed to read file: ..." when it opens but does not parse.
    explicit TagFile(const std::string& path);
    ~TagFile();
    TagFile(const TagFile&) = delete;
    TagFile& operator=(const TagFile&) = delete;

    TagLib::File& file() noexcept;
    // The primary tag when present, else the first tag found; null with no tag at all.
    TagLib::Tag* chosen_tag() const noexcept;
    // The primary tag first (when present), then every tag in file order.
    std::vector<TagLib::Tag*> tags_for_pictures() const;
    // The pictures a tag holds, in the tag's order.
    std::vector<TagPicture> pictures(TagLib::Tag* tag) const;

    // The tag of the format's primary kind, added empty when the file has none; null when
    // the format cannot carry one.
    TagLib::Tag* primary_tag_for_writing();
    // The tags other readers may show instead of the primary one, which a write keeps
    // saying the same: an MP3's ID3v1 tag, a WAV file's INFO list, when the file has one.
    std::vector<TagLib::Tag*> mirror_tags();
    // Saves the primary tag and the mirror tags (other tags stay as they are); an ID3v2 tag
    // keeps its version where it can be written. False when TagLib could not write the file.
    bool save_primary_tag();

private:
    std::unique_ptr<taglib::OpenFile> opened_;
    TagLib::Tag* primary_ = nullptr;    // present tag of the format's primary kind
    std::vector<TagLib::Tag*> present_;  // present tags in file order
};

}  // namespace mavelin::audio
