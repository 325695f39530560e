#include "audio/tag_file.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/asffile.h>
#include <taglib/asfpicture.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/tfilestream.h>
#include <taglib/trueaudiofile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/infotag.h>
#include <taglib/tpropertymap.h>
#include <taglib/xiphcomment.h>

#include "audio/byte_reader.hpp"
#include "core/ascii.hpp"
#include "core/error.hpp"

namespace mavelin::audio {

namespace {

using TagLib::File;

enum class Kind { unknown, mpeg, flac, ogg_vorbis, ogg_opus, ogg_speex, ogg_flac, wav, aiff, mp4, ape, wavpack, mpc, tta, asf };

Kind kind_by_content(const std::uint8_t* h, std::size_t n) {
    auto at = [&](std::size_t off, const char* magic) {
        std::size_t len = std::strlen(magic);
        return n >= off + len && std::memcmp(h + off, magic, len) == 0;
    };
    static constexpr std::uint8_t asf[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                             0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
    if (n >= 16 && std::memcmp(h, asf, 16) == 0) return Kind::asf;
    if (at(0, "fLaC")) return Kind::flac;
    if (at(0, "OggS")) {
        // The first packet of the first page names the codec.
        if (n >= 27) {
            std::size_t segs = h[26];
            std::size_t body = 27 + segs;
            auto in_body = [&](const char* magic, std::size_t skip) { return at(body + skip, magic); };
            if (in_body("OpusHead", 0)) return Kind::ogg_opus;
            if (in_body("vorbis", 1)) return Kind::ogg_vorbis;
            if (in_body("Speex   ", 0)) return Kind::ogg_speex;
            if (in_body("FLAC", 1)) return Kind::ogg_flac;
        }
        return Kind::unknown;
    }
    if (at(0, "RIFF") && at(8, "WAVE")) return Kind::wav;
    if (at(0, "FORM") && (at(8, "AIFF") || at(8, "AIFC"))) return Kind::aiff;
    if (at(4, "ftyp")) return Kind::mp4;
    if (at(0, "MAC ")) return Kind::ape;
    if (at(0, "wvpk")) return Kind::wavpack;
    if (at(0, "MPCK") || at(0, "MP+")) return Kind::mpc;
    if (at(0, "TTA1")) return Kind::tta;
    if (at(0, "ID3")) {
        // An ID3v2 tag may sit in front of MPEG, FLAC, APE or TrueAudio audio: look past it.
        if (n >= 10) {
            std::size_t size = (std::size_t{h[6]} << 21) | (std::size_t{h[7]} << 14) | (std::size_t{h[8]} << 7) | h[9];
            std::size_t after = 10 + size + ((h[5] & 0x10) ? 10 : 0);
            if (after + 4 <= n) {
                Kind k = kind_by_content(h + after, n - after);
                if (k != Kind::unknown) return k;
            }
        }
        return Kind::mpeg;
    }
    if (n >= 2 && h[0] == 0xFF && (h[1] & 0xE0) == 0xE0) return Kind::mpeg;
    return Kind::unknown;
}

std::unique_ptr<File> make_file(Kind k, const char* path) {
    switch (k) {
        case Kind::mpeg: return std::make_unique<TagLib::MPEG::File>(path);
        case Kind::flac: return std::make_unique<TagLib::FLAC::File>(path);
        case Kind::ogg_vorbis: return std::make_unique<TagLib::Ogg::Vorbis::File>(path);
        case Kind::ogg_opus: return std::make_unique<TagLib::Ogg::Opus::File>(path);
        case Kind::ogg_speex: return std::make_unique<TagLib::Ogg::Speex::File>(path);
        case Kind::ogg_flac: return std::make_unique<TagLib::Ogg::FLAC::File>(path);
        case Kind::wav: return std::make_unique<TagLib::RIFF::WAV::File>(path);
        case Kind::aiff: return std::make_unique<TagLib::RIFF::AIFF::File>(path);
        case Kind::mp4: return std::make_unique<TagLib::MP4::File>(path);
        case Kind::ape: return std::make_unique<TagLib::APE::File>(path);
        case Kind::wavpack: return std::make_unique<TagLib::WavPack::File>(path);
        case Kind::mpc: return std::make_unique<TagLib::MPC::File>(path);
        case Kind::tta: return std::make_unique<TagLib::TrueAudio::File>(path);
        case Kind::asf: return std::make_unique<TagLib::ASF::File>(path);
        case Kind::unknown: break;
    }
    return nullptr;
}

std::string mime_by_magic(const TagLib::ByteVector& d) {
    if (d.size() >= 8 && std::memcmp(d.data(), "\x89PNG", 4) == 0) return "image/png";
    if (d.size() >= 3 && std::memcmp(d.data(), "\xFF\xD8\xFF", 3) == 0) return "image/jpeg";
    if (d.size() >= 4 && std::memcmp(d.data(), "GIF8", 4) == 0) return "image/gif";
    if (d.size() >= 2 && std::memcmp(d.data(), "BM", 2) == 0) return "image/bmp";
    return "";
}

}  // namespace

TagLib::PropertyMap tag_properties(TagLib::Tag* tag) {
    if (auto* t = dynamic_cast<TagLib::ID3v2::Tag*>(tag)) return t->properties();
    if (auto* t = dynamic_cast<TagLib::Ogg::XiphComment*>(tag)) return t->properties();
    if (auto* t = dynamic_cast<TagLib::MP4::Tag*>(tag)) return t->properties();
    if (auto* t = dynamic_cast<TagLib::APE::Tag*>(tag)) return t->properties();
    if (auto* t = dynamic_cast<TagLib::ASF::Tag*>(tag)) return t->properties();
    if (auto* t = dynamic_cast<TagLib::ID3v1::Tag*>(tag)) return t->properties();
    if (auto* t = dynamic_cast<TagLib::RIFF::Info::Tag*>(tag)) return t->properties();
    return tag->properties();
}

void set_tag_properties(TagLib::Tag* tag, const TagLib::PropertyMap& props) {
    if (auto* t = dynamic_cast<TagLib::ID3v2::Tag*>(tag)) t->setProperties(props);
    else if (auto* t = dynamic_cast<TagLib::Ogg::XiphComment*>(tag)) t->setProperties(props);
    else if (auto* t = dynamic_cast<TagLib::MP4::Tag*>(tag)) t->setProperties(props);
    else if (auto* t = dynamic_cast<TagLib::APE::Tag*>(tag)) t->setProperties(props);
    else if (auto* t = dynamic_cast<TagLib::ASF::Tag*>(tag)) t->setProperties(props);
    else if (auto* t = dynamic_cast<TagLib::ID3v1::Tag*>(tag)) t->setProperties(props);
    else if (auto* t = dynamic_cast<TagLib::RIFF::Info::Tag*>(tag)) t->setProperties(props);
    else tag->setProperties(props);
}

TagFile::TagFile(const std::string& path) {
    std::array<std::uint8_t, 4096> head{};
    std::size_t n = 0;
    Kind kind = Kind::unknown;
    bool opened = false;
    try {
        FileReader probe(path);
        opened = true;
        n = probe.read_at(0, head);
        if (n == 0) throw Error("the file is empty");
        kind = kind_by_content(head.data(), n);
        // An ID3v2 tag larger than the first read (a big picture) hides what follows it.
        if (n >= 10 && std::memcmp(head.data(), "ID3", 3) == 0) {
            std::uint64_t size = (std::uint64_t{head[6]} << 21) | (std::uint64_t{head[7]} << 14) |
                                 (std::uint64_t{head[8]} << 7) | head[9];
            std::uint64_t after = 10 + size + ((head[5] & 0x10) ? 10 : 0);
            if (after + 4 > n) {
                std::array<std::uint8_t, 64> behind{};
                std::size_t m = probe.read_at(after, behind);
                Kind k = kind_by_content(behind.data(), m);
                if (k != Kind::unknown) kind = k;
            }
        }
    } catch (const Error& e) {
        throw Error(std::string(opened ? "Failed to read file: " : "Failed to open file: ") + e.what());
    }
    if (kind != Kind::unknown) {
        file_ = make_file(kind, path.c_str());
    } else {
        // Formats without a reliable signature: go by the extension.
        TagLib::FileRef ref(path.c_str());
        if (!ref.isNull()) {
            // FileRef owns its file; take a fresh one of the same type by extension.
            file_.reset(TagLib::FileRef::create(path.c_str()));
        }
    }
    if (!file_) throw Error("Failed to open file: unsupported or unrecognised format");
    if (!file_->isValid()) throw Error("Failed to read file: the file's structure could not be parsed");

    File* f = file_.get();
    auto add = [&](TagLib::Tag* t, bool primary) {
        if (!t) return;
        present_.push_back(t);
        if (primary && !primary_) primary_ = t;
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
        if (ape->hasID3v1Tag()) add(ape->ID3v1Tag(), false);
        if (ape->hasAPETag()) add(ape->APETag(), true);
    } else if (auto* wv = dynamic_cast<TagLib::WavPack::File*>(f)) {
        if (wv->hasID3v1Tag()) add(wv->ID3v1Tag(), false);
        if (wv->hasAPETag()) add(wv->APETag(), true);
    } else if (auto* mpc = dynamic_cast<TagLib::MPC::File*>(f)) {
        if (mpc->hasID3v1Tag()) add(mpc->ID3v1Tag(), false);
        if (mpc->hasAPETag()) add(mpc->APETag(), true);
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

TagLib::Tag* TagFile::chosen_tag() const noexcept {
    if (primary_) return primary_;
    return present_.empty() ? nullptr : present_.front();
}

std::vector<TagLib::Tag*> TagFile::tags_for_pictures() const {
    std::vector<TagLib::Tag*> out;
    if (primary_) out.push_back(primary_);
    out.insert(out.end(), present_.begin(), present_.end());
    return out;
}

std::vector<TagPicture> TagFile::pictures(TagLib::Tag* tag) const {
    std::vector<TagPicture> out;
    if (!tag) return out;
    if (auto* id3 = dynamic_cast<TagLib::ID3v2::Tag*>(tag)) {
        for (auto* fr : id3->frameList("APIC")) {
            if (auto* p = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(fr))
                out.push_back({static_cast<int>(p->type()), p->mimeType().to8Bit(true), p->picture()});
        }
    } else if (auto* x = dynamic_cast<TagLib::Ogg::XiphComment*>(tag)) {
        // A FLAC file keeps its pictures in their own metadata blocks beside the comment.
        if (auto* fl = dynamic_cast<TagLib::FLAC::File*>(file_.get()); fl && fl->xiphComment() == x) {
            for (auto* p : fl->pictureList())
                out.push_back({static_cast<int>(p->type()), p->mimeType().to8Bit(true), p->data()});
        }
        for (auto* p : x->pictureList())
            out.push_back({static_cast<int>(p->type()), p->mimeType().to8Bit(true), p->data()});
    } else if (auto* m = dynamic_cast<TagLib::MP4::Tag*>(tag)) {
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
                out.push_back({0, mime, c.data()});
            }
        }
    } else if (auto* ape = dynamic_cast<TagLib::APE::Tag*>(tag)) {
        for (const auto& [key, item] : ape->itemListMap()) {
            std::string k = ascii_lower(key.to8Bit(true));
            if (k.rfind("cover art", 0) != 0 || item.type() != TagLib::APE::Item::Binary) continue;
            // The value is a file name, a NUL, then the picture.
            TagLib::ByteVector v = item.binaryData();
            int nul = v.find('\0');
            TagLib::ByteVector data = nul < 0 ? v : v.mid(static_cast<unsigned>(nul) + 1);
            int type = k == "cover art (front)" ? 3 : k == "cover art (back)" ? 4 : 0;
            out.push_back({type, mime_by_magic(data), data});
        }
    } else if (auto* asf = dynamic_cast<TagLib::ASF::Tag*>(tag)) {
        if (asf->contains("WM/Picture")) {
            for (const auto& attr : asf->attribute("WM/Picture")) {
                TagLib::ASF::Picture p = attr.toPicture();
                if (p.isValid())
                    out.push_back({static_cast<int>(p.type()), p.mimeType().to8Bit(true), p.picture()});
            }
        }
    }
    return out;
}

TagLib::Tag* TagFile::primary_tag_for_writing() {
    if (primary_) return primary_;
    File* f = file_.get();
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
    if (t && std::find(present_.begin(), present_.end(), t) == present_.end()) present_.insert(present_.begin(), t);
    return t;
}

bool TagFile::save_primary_tag() {
    File* f = file_.get();
    if (auto* m = dynamic_cast<TagLib::MPEG::File*>(f))
        return m->save(TagLib::MPEG::File::ID3v2, File::StripNone, TagLib::ID3v2::v4, File::DoNotDuplicate);
    if (auto* w = dynamic_cast<TagLib::RIFF::WAV::File*>(f))
        return w->save(TagLib::RIFF::WAV::File::ID3v2, File::StripNone, TagLib::ID3v2::v4);
    return f->save();
}

}  // namespace mavelin::audio
