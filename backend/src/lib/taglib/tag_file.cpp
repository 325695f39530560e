#include "lib/taglib/tag_file.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/asffile.h>
#include <taglib/asfpicture.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2frame.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/trueaudiofile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include "core/ascii.hpp"
#include "lib/taglib/conversion.hpp"
#include "lib/taglib/taglib_file.hpp"

namespace mavelin::taglib {

namespace {

using TagLib::File;

std::string mime_by_magic(const TagLib::ByteVector& d) {
    if (d.size() >= 8 && std::memcmp(d.data(), "\x89PNG", 4) == 0) return "image/png";
    if (d.size() >= 3 && std::memcmp(d.data(), "\xFF\xD8\xFF", 3) == 0) return "image/jpeg";
    if (d.size() >= 4 && std::memcmp(d.data(), "GIF8", 4) == 0) return "image/gif";
    if (d.size() >= 12 && std::memcmp(d.data(), "RIFF", 4) == 0 && std::memcmp(d.data() + 8, "WEBP", 4) == 0)
        return "image/webp";
    if (d.size() >= 2 && std::memcmp(d.data(), "BM", 2) == 0) return "image/bmp";
    return "";
}

// "image/" and a subtype of the characters a media type's name may hold (RFC 6838).
bool is_image_media_type(std::string_view mime) noexcept {
    constexpr std::string_view kImage = "image/";
    if (mime.size() <= kImage.size() || !equal_ignoring_ascii_case(mime.substr(0, kImage.size()), kImage))
        return false;
    for (char c : mime.substr(kImage.size())) {
        const bool name = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          std::string_view("!#$&-^_.+").find(c) != std::string_view::npos;
        if (!name) return false;
    }
    return true;
}

// The tag's type text goes out as a Content-Type, a data address and a file extension: one
// that is no image type ("PNG", "jpg", text with line breaks) gives way to what the bytes
// show. An empty one stays empty, for the caller's default.
Picture picture(int type, std::string mime_type, const TagLib::ByteVector& data) {
    if (!mime_type.empty() && !is_image_media_type(mime_type)) mime_type = mime_by_magic(data);
    return Picture{type, std::move(mime_type), bytes_of(data)};
}

// A picture whose tag names its type as "-->" holds a picture's address instead of a
// picture (ID3v2.3 and 2.4, FLAC picture blocks and the Vorbis comments that carry them):
// no picture of the tag.
void add_held_picture(std::vector<Picture>& out, int type, const TagLib::String& mime_type,
                      const TagLib::ByteVector& data) {
    if (mime_type == "-->") return;
    out.push_back(picture(type, utf8_of(mime_type), data));
}

// An INFO list's items by their chunk names, as its basic fields read and write them. This
// TagLib gives the list only the basic fields as properties: a date "1999-05-12" read as the
// year 1999, a track "3/12" as 3, and an item set through them cut to that.
constexpr std::pair<const char*, const char*> kInfoItems[] = {
    {"TITLE", "INAM"}, {"ARTIST", "IART"},      {"ALBUM", "IPRD"},  {"DATE", "ICRD"},
    {"TRACKNUMBER", "IPRT"}, {"GENRE", "IGNR"}, {"COMMENT", "ICMT"},
};

TagLib::PropertyMap info_properties(TagLib::RIFF::Info::Tag* tag) {
    TagLib::PropertyMap props = tag->properties();
    for (const auto& [key, id] : kInfoItems)
        if (const TagLib::String text = tag->fieldText(id); !text.isEmpty()) props.replace(key, TagLib::StringList(text));
    return props;
}

// One value per item, as the list holds it; an item the map lacks goes.
void set_info_properties(TagLib::RIFF::Info::Tag* tag, const TagLib::PropertyMap& props) {
    for (const auto& [key, id] : kInfoItems) {
        const auto it = props.find(key);
        if (it == props.end() || it->second.isEmpty())
            tag->removeField(id);
        else
            tag->setFieldText(id, it->second.front());
    }
}

TagLib::PropertyMap tag_properties(TagLib::Tag* tag) {
    if (auto* t = dynamic_cast<TagLib::ID3v2::Tag*>(tag)) return t->properties();
    if (auto* t = dynamic_cast<TagLib::Ogg::XiphComment*>(tag)) return t->properties();
    if (auto* t = dynamic_cast<TagLib::MP4::Tag*>(tag)) return t->properties();
    if (auto* t = dynamic_cast<TagLib::APE::Tag*>(tag)) return t->properties();
    if (auto* t = dynamic_cast<TagLib::ASF::Tag*>(tag)) return t->properties();
    if (auto* t = dynamic_cast<TagLib::ID3v1::Tag*>(tag)) return t->properties();
    if (auto* t = dynamic_cast<TagLib::RIFF::Info::Tag*>(tag)) return info_properties(t);
    return tag->properties();
}

void set_tag_properties(TagLib::Tag* tag, const TagLib::PropertyMap& props) {
    if (auto* t = dynamic_cast<TagLib::ID3v2::Tag*>(tag)) t->setProperties(props);
    else if (auto* t = dynamic_cast<TagLib::Ogg::XiphComment*>(tag)) t->setProperties(props);
    else if (auto* t = dynamic_cast<TagLib::MP4::Tag*>(tag)) t->setProperties(props);
    else if (auto* t = dynamic_cast<TagLib::APE::Tag*>(tag)) t->setProperties(props);
    else if (auto* t = dynamic_cast<TagLib::ASF::Tag*>(tag)) t->setProperties(props);
    else if (auto* t = dynamic_cast<TagLib::ID3v1::Tag*>(tag)) t->setProperties(props);
    else if (auto* t = dynamic_cast<TagLib::RIFF::Info::Tag*>(tag)) set_info_properties(t, props);
    else tag->setProperties(props);
}

// Whether the tag holds any of the fields that name a track. The comment is left out: an
// encoder or a player writes its own there (iTunes' normalisation values) into a tag that
// otherwise holds nothing.
bool holds_fields(const TagLib::Tag* tag) {
    return !tag->title().isEmpty() || !tag->artist().isEmpty() || !tag->album().isEmpty() ||
           !tag->genre().isEmpty() || tag->year() != 0 || tag->track() != 0;
}

// The ID3v2 version a tag is saved in: the one it was read in, where it can be written
// (2.3 stays 2.3, which older players need); 2.4 for a new tag or one read as 2.2.
TagLib::ID3v2::Version id3v2_version(TagLib::ID3v2::Tag* tag) {
    return tag && tag->header()->majorVersion() == 3 ? TagLib::ID3v2::v3 : TagLib::ID3v2::v4;
}

}  // namespace

// ------------------------------------------------------------------ Tag

bool Tag::fixed_fields() const noexcept { return dynamic_cast<TagLib::ID3v1::Tag*>(tag_) != nullptr; }

BasicFields Tag::basic() const {
    return BasicFields{utf8_of(tag_->title()), utf8_of(tag_->artist()), utf8_of(tag_->album()),
                       utf8_of(tag_->genre()), utf8_of(tag_->comment()), tag_->year(), tag_->track()};
}

PropertyMap Tag::properties() const {
    PropertyMap props = properties_of(tag_properties(tag_));
    // Vorbis comments (and the free-text frames of other formats) have no one name for the
    // album artist: several taggers write "ALBUM ARTIST" where TagLib knows "ALBUMARTIST",
    // and ffmpeg writes "ALBUM_ARTIST" into the APE tags of the files it makes. The generic
    // key holds it when the tag has no item of that name.
    if (!props.contains("ALBUMARTIST"))
        for (const char* other : {"ALBUM ARTIST", "ALBUM_ARTIST"})
            if (auto named = props.find(other); named != props.end()) {
                props.emplace("ALBUMARTIST", named->second);
                break;
            }
    return props;
}

PropertyMap Tag::mp4_atoms() const {
    PropertyMap out;
    if (auto* m = dynamic_cast<TagLib::MP4::Tag*>(tag_))
        for (const auto& [key, item] : m->itemMap()) out.emplace(utf8_of(key), texts_of(item.toStringList()));
    return out;
}

PropertyMap Tag::asf_attributes() const {
    PropertyMap out;
    if (auto* a = dynamic_cast<TagLib::ASF::Tag*>(tag_))
        for (const auto& [name, attributes] : a->attributeListMap()) {
            std::vector<std::string> texts;
            for (const auto& attribute : attributes) texts.push_back(utf8_of(attribute.toString()));
            out.emplace(utf8_of(name), std::move(texts));
        }
    return out;
}

void Tag::set_title(const std::string& text) { tag_->setTitle(string_of(text)); }
void Tag::set_artist(const std::string& text) { tag_->setArtist(string_of(text)); }
void Tag::set_album(const std::string& text) { tag_->setAlbum(string_of(text)); }
void Tag::set_genre(const std::string& text) { tag_->setGenre(string_of(text)); }
void Tag::set_year(unsigned year) { tag_->setYear(year); }
void Tag::set_track(unsigned track) { tag_->setTrack(track); }

void Tag::replace_property(const std::string& key, const std::vector<std::string>& values) {
    // An ID3v2 tag's item table names frames by kind alone: handed back whole, every frame
    // that shares its name with another (lyrics or comments in two languages) no longer
    // matches it and comes back as one TXXX frame of free text. Only the frames of `key` change.
    if (auto* id3 = dynamic_cast<TagLib::ID3v2::Tag*>(tag_)) {
        std::unique_ptr<TagLib::ID3v2::Frame> frame(
            TagLib::ID3v2::Frame::createTextualFrame(string_of(key), string_list_of(values)));
        // A text frame of its own kind; a name without one goes by the item table below.
        if (const TagLib::ByteVector id = frame->frameID(); id.startsWith("T") && id != "TXXX") {
            id3->removeFrames(id);
            if (!values.empty()) id3->addFrame(frame.release());
            return;
        }
    }
    TagLib::PropertyMap props = tag_properties(tag_);
    props.replace(string_of(key), string_list_of(values));
    set_tag_properties(tag_, props);
}

std::vector<Picture> Tag::pictures() const {
    std::vector<Picture> out;
    if (auto* id3 = dynamic_cast<TagLib::ID3v2::Tag*>(tag_)) {
        for (auto* fr : id3->frameList("APIC")) {
            if (auto* p = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(fr))
                add_held_picture(out, static_cast<int>(p->type()), p->mimeType(), p->picture());
        }
    } else if (auto* x = dynamic_cast<TagLib::Ogg::XiphComment*>(tag_)) {
        // A FLAC file keeps its pictures in their own metadata blocks beside the comment.
        if (auto* fl = dynamic_cast<TagLib::FLAC::File*>(file_); fl && fl->xiphComment() == x) {
            for (auto* p : fl->pictureList())
                add_held_picture(out, static_cast<int>(p->type()), p->mimeType(), p->data());
        }
        for (auto* p : x->pictureList())
            add_held_picture(out, static_cast<int>(p->type()), p->mimeType(), p->data());
    } else if (auto* m = dynamic_cast<TagLib::MP4::Tag*>(tag_)) {
        if (m->contains("covr")) {
            for (const auto& c : m->item("covr").toCoverArtList()) {
                std::string mime;
                switch (c.format()) {
                    case TagLib::MP4::CoverArt::JPEG: mime = "image/jpeg"; break;
                    case TagLib::MP4::CoverArt::PNG: mime = "image/png"; break;
                    case TagLib::MP4::CoverArt::GIF: mime = "image/gif"; break;
                    case TagLib::MP4::CoverArt::BMP: mime = "image/bmp"; break;
                    default: mime = mime_by_magic(c.data()); break;
                }
                out.push_back(picture(0, mime, c.data()));
            }
        }
    } else if (auto* ape = dynamic_cast<TagLib::APE::Tag*>(tag_)) {
        for (const auto& [key, item] : ape->itemListMap()) {
            std::string k = ascii_lower(utf8_of(key));
            if (k.rfind("cover art", 0) != 0 || item.type() != TagLib::APE::Item::Binary) continue;
            // The value is a file name, a NUL, then the picture.
            TagLib::ByteVector v = item.binaryData();
            int nul = v.find('\0');
            TagLib::ByteVector data = nul < 0 ? v : v.mid(static_cast<unsigned>(nul) + 1);
            int type = k == "cover art (front)" ? 3 : k == "cover art (back)" ? 4 : 0;
            out.push_back(picture(type, mime_by_magic(data), data));
        }
    } else if (auto* asf = dynamic_cast<TagLib::ASF::Tag*>(tag_)) {
        if (asf->contains("WM/Picture")) {
            for (const auto& attr : asf->attribute("WM/Picture")) {
                TagLib::ASF::Picture p = attr.toPicture();
                if (p.isValid()) out.push_back(picture(static_cast<int>(p.type()), utf8_of(p.mimeType()), p.picture()));
            }
        }
    } else if (auto* fl = dynamic_cast<TagLib::FLAC::File*>(file_); fl && tag_ == fl->tag()) {
        // The picture blocks of a FLAC file that has no comment block (see tags_for_pictures).
        for (auto* p : fl->pictureList())
            add_held_picture(out, static_cast<int>(p->type()), p->mimeType(), p->data());
    }
    return out;
}

// ------------------------------------------------------------------ TagFile

TagFile::TagFile(const std::string& path) : TagFile(path, Detection::content_then_extension, Access::read_write) {}

TagFile::TagFile(const std::string& path, Detection detection, Access access)
    : opened_(std::make_unique<OpenFile>(path, detection, access)) {
    File* f = &opened_->file();
    auto add = [&](TagLib::Tag* t, bool primary) {
        if (!t) return;
        present_.push_back(t);
        if (primary && !primary_) primary_ = t;
    };
    // The three formats that share one layout (APE primary, ID3v1 beside it) but no base class.
    auto add_ape_and_id3v1 = [&](auto* file) {
        if (file->hasID3v1Tag()) add(file->ID3v1Tag(), false);
        if (file->hasAPETag()) add(file->APETag(), true);
    };
    if (auto* m = dynamic_cast<TagLib::MPEG::File*>(f)) {
        if (m->hasID3v2Tag()) add(m->ID3v2Tag(), true);
        if (m->hasAPETag()) add(m->APETag(), false);
        if (m->hasID3v1Tag()) add(m->ID3v1Tag(), false);
    } else if (auto* fl = dynamic_cast<TagLib::FLAC::File*>(f)) {
        if (fl->hasID3v2Tag()) add(fl->ID3v2Tag(), false);
        if (fl->hasXiphComment()) add(fl->xiphComment(), true);
        if (fl->hasID3v1Tag()) add(fl->ID3v1Tag(), false);
    } else if (auto* ogg = dynamic_cast<TagLib::Ogg::File*>(f)) {
        add(ogg->tag(), true);
    } else if (auto* w = dynamic_cast<TagLib::RIFF::WAV::File*>(f)) {
        if (w->hasID3v2Tag()) add(w->ID3v2Tag(), true);
        if (w->hasInfoTag()) add(w->InfoTag(), false);
    } else if (auto* a = dynamic_cast<TagLib::RIFF::AIFF::File*>(f)) {
        if (a->hasID3v2Tag()) add(a->tag(), true);
    } else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(f)) {
        if (mp4->hasMP4Tag()) add(mp4->tag(), true);
    } else if (auto* ape = dynamic_cast<TagLib::APE::File*>(f)) {
        add_ape_and_id3v1(ape);
    } else if (auto* wv = dynamic_cast<TagLib::WavPack::File*>(f)) {
        add_ape_and_id3v1(wv);
    } else if (auto* mpc = dynamic_cast<TagLib::MPC::File*>(f)) {
        add_ape_and_id3v1(mpc);
    } else if (auto* tta = dynamic_cast<TagLib::TrueAudio::File*>(f)) {
        if (tta->hasID3v2Tag()) add(tta->ID3v2Tag(), true);
        if (tta->hasID3v1Tag()) add(tta->ID3v1Tag(), false);
    } else if (auto* asf = dynamic_cast<TagLib::ASF::File*>(f)) {
        add(asf->tag(), true);
    } else {
        add(f->tag(), true);
    }
}

TagFile::~TagFile() = default;

Tag TagFile::wrap(TagLib::Tag* tag) const noexcept { return Tag(tag, &opened_->file()); }

std::optional<AudioProperties> TagFile::audio_properties() const { return opened_->audio_properties(); }

std::optional<Tag> TagFile::chosen_tag() const noexcept {
    if (primary_) return wrap(primary_);
    if (present_.empty()) return std::nullopt;
    return wrap(present_.front());
}

std::optional<Tag> TagFile::tag_for_fields() const noexcept {
    std::optional<Tag> chosen = chosen_tag();
    if (!chosen || holds_fields(chosen->tag_)) return chosen;
    for (TagLib::Tag* t : present_)
        if (holds_fields(t)) return wrap(t);
    return chosen;
}

std::uint64_t TagFile::size() const noexcept { return opened_->size(); }

bool TagFile::format_by_signature() const noexcept { return opened_->format_by_signature(); }

bool TagFile::is_opus() const noexcept { return dynamic_cast<TagLib::Ogg::Opus::File*>(&opened_->file()) != nullptr; }

std::vector<Tag> TagFile::tags() const {
    std::vector<Tag> out;
    for (TagLib::Tag* t : present_) out.push_back(wrap(t));
    return out;
}

std::vector<Tag> TagFile::tags_for_pictures() const {
    std::vector<Tag> out;
    if (primary_) out.push_back(wrap(primary_));
    for (TagLib::Tag* t : present_) out.push_back(wrap(t));
    // Picture blocks are no tag: beside a comment block they go with it, and without one
    // they come after the tags.
    if (auto* fl = dynamic_cast<TagLib::FLAC::File*>(&opened_->file());
        fl && !fl->hasXiphComment() && !fl->pictureList().isEmpty())
        out.push_back(wrap(fl->tag()));
    return out;
}

std::optional<Tag> TagFile::primary_tag_for_writing() {
    if (primary_) return wrap(primary_);
    File* f = &opened_->file();
    TagLib::Tag* t = nullptr;
    if (auto* m = dynamic_cast<TagLib::MPEG::File*>(f)) t = m->ID3v2Tag(true);
    else if (auto* fl = dynamic_cast<TagLib::FLAC::File*>(f)) t = fl->xiphComment(true);
    else if (auto* w = dynamic_cast<TagLib::RIFF::WAV::File*>(f)) t = w->ID3v2Tag();
    else if (auto* a = dynamic_cast<TagLib::RIFF::AIFF::File*>(f)) t = a->tag();
    else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(f)) t = mp4->tag();
    else if (auto* ape = dynamic_cast<TagLib::APE::File*>(f)) t = ape->APETag(true);
    else if (auto* wv = dynamic_cast<TagLib::WavPack::File*>(f)) t = wv->APETag(true);
    else if (auto* mpc = dynamic_cast<TagLib::MPC::File*>(f)) t = mpc->APETag(true);
    else if (auto* tta = dynamic_cast<TagLib::TrueAudio::File*>(f)) t = tta->ID3v2Tag(true);
    else t = f->tag();
    primary_ = t;
    if (!t) return std::nullopt;
    if (std::find(present_.begin(), present_.end(), t) == present_.end()) present_.insert(present_.begin(), t);
    return wrap(t);
}

std::vector<Tag> TagFile::mirror_tags() {
    if (auto* m = dynamic_cast<TagLib::MPEG::File*>(&opened_->file()); m && m->hasID3v1Tag())
        return {wrap(m->ID3v1Tag())};
    // Many readers of WAV files take the INFO list before (or instead of) the ID3 chunk.
    if (auto* w = dynamic_cast<TagLib::RIFF::WAV::File*>(&opened_->file()); w && w->hasInfoTag())
        return {wrap(w->InfoTag())};
    return {};
}

bool TagFile::save_primary_tag() {
    File* f = &opened_->file();
    bool saved = false;
    if (auto* m = dynamic_cast<TagLib::MPEG::File*>(f)) {
        const int tags = TagLib::MPEG::File::ID3v2 | (m->hasID3v1Tag() ? TagLib::MPEG::File::ID3v1 : 0);
        saved = m->save(tags, File::StripNone, id3v2_version(m->ID3v2Tag()), File::DoNotDuplicate);
    } else if (auto* w = dynamic_cast<TagLib::RIFF::WAV::File*>(f)) {
        const int tags = TagLib::RIFF::WAV::File::ID3v2 | (w->hasInfoTag() ? TagLib::RIFF::WAV::File::Info : 0);
        saved = w->save(static_cast<TagLib::RIFF::WAV::File::TagTypes>(tags), File::StripNone,
                        id3v2_version(w->ID3v2Tag()));
    } else {
        saved = f->save();
    }
    return saved && opened_->write_error() == 0;
}

int TagFile::write_error() const noexcept { return opened_->write_error(); }

}  // namespace mavelin::taglib
