#pragma once
// A file opened through TagLib for its tags: by default its format found by content first,
// then by extension (taglib::OpenFile), opened for writing where the file allows it; its tags in
// file order, the primary one named. Same locking as OpenFile: one TagFile, and the Tags
// taken from it, belong to one thread at a time; a Tag is valid while its TagFile lives.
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
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/taglib/tag_types.hpp"
#include "lib/taglib/taglib_file.hpp"

namespace TagLib {
class File;
class Tag;
}  // namespace TagLib

namespace mavelin::taglib {

// One tag of an open file.
class Tag {
public:
    BasicFields basic() const;
    // Whether the tag keeps a field in a fixed form of its own (an ID3v1 tag: a number for
    // the year, one text of 30 bytes for the artist), not as an item's text.
    bool fixed_fields() const noexcept;
    // The tag's generic items as its own format maps them; TagLib's base class would give
    // only the basic fields. An album artist written as "ALBUM ARTIST" is under
    // "ALBUMARTIST" too, where the tag has no item of that name.
    PropertyMap properties() const;
    // An MP4 tag's atoms by their own names ("----:com.apple.iTunes:replaygain_track_gain"),
    // each as text (empty for atoms that hold no text); empty for a tag of another kind.
    PropertyMap mp4_atoms() const;
    // An ASF (WMA) tag's attributes by their own names ("replaygain_track_gain"), each as
    // text; empty for a tag of another kind. Its properties leave out every name TagLib
    // has no generic key for.
    PropertyMap asf_attributes() const;
    // The pictures the tag holds, in the tag's order (a FLAC file's picture blocks first
    // for its Xiph comment); an ID3 frame that only links to a picture is none.
    std::vector<Picture> pictures() const;

    // An empty text or a 0 clears the field. Changes reach the file with its save.
    void set_title(const std::string& text);
    void set_artist(const std::string& text);
    void set_album(const std::string& text);
    void set_genre(const std::string& text);
    void set_year(unsigned year);
    void set_track(unsigned track);
    // Sets the generic item `key` to `values` through the format's mapping, the other items
    // kept as they are (in an ID3v2 tag every other frame untouched).
    void replace_property(const std::string& key, const std::vector<std::string>& values);

private:
    friend class TagFile;
    Tag(TagLib::Tag* tag, TagLib::File* file) noexcept : tag_(tag), file_(file) {}
    TagLib::Tag* tag_;
    TagLib::File* file_;
};

class TagFile {
public:
    // Throws taglib::Error as OpenFile does (content first, read-write where allowed).
    explicit TagFile(const std::string& path);
    // The same with the opener's own choices (taglib::OpenFile).
    TagFile(const std::string& path, Detection detection, Access access);
    ~TagFile();
    TagFile(const TagFile&) = delete;
    TagFile& operator=(const TagFile&) = delete;

    // Empty when the reader measured nothing.
    std::optional<AudioProperties> audio_properties() const;
    // The primary tag when present, else the first tag found; empty with no tag at all.
    std::optional<Tag> chosen_tag() const noexcept;
    // The tag that names the track: the chosen tag, unless it holds no title, artist, album,
    // genre, year or track (only a program's own frames: an encoder's name, a picture, gain
    // values) while a later tag does; then the first such tag in file order.
    std::optional<Tag> tag_for_fields() const noexcept;
    // The file's length in bytes when it was opened.
    std::uint64_t size() const noexcept;
    // Whether the format came from the content's signature rather than from the extension.
    bool format_by_signature() const noexcept;
    // Whether the file is an Ogg Opus stream (whose comment spells its gains R128_*).
    bool is_opus() const noexcept;
    // Every tag the file has, in file order (the primary one among them).
    std::vector<Tag> tags() const;
    // The primary tag first (when present), then every tag in file order; for a FLAC file
    // without a comment block, its picture blocks last, as a tag of their own.
    std::vector<Tag> tags_for_pictures() const;

    // The tag of the format's primary kind, added empty when the file has none; empty when
    // the format cannot carry one.
    std::optional<Tag> primary_tag_for_writing();
    // The tags other readers may show instead of the primary one, which a write keeps
    // saying the same: an MP3's ID3v1 tag, a WAV file's INFO list, when the file has one.
    std::vector<Tag> mirror_tags();
    // Saves the primary tag and the mirror tags (other tags stay as they are); an ID3v2 tag
    // keeps its version where it can be written. False when TagLib could not write the file
    // or a write of it failed (then write_error() says why, and the file may be cut).
    bool save_primary_tag();
    // The errno of the first write to the file that failed; 0 while none has.
    int write_error() const noexcept;

private:
    Tag wrap(TagLib::Tag* tag) const noexcept;

    std::unique_ptr<OpenFile> opened_;
    TagLib::Tag* primary_ = nullptr;    // present tag of the format's primary kind
    std::vector<TagLib::Tag*> present_;  // present tags in file order
};

}  // namespace mavelin::taglib
