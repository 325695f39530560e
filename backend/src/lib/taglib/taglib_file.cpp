#include "lib/taglib/taglib_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/asffile.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/itfile.h>
#include <taglib/modfile.h>
#include <taglib/mp4atom.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/mpegheader.h>
#include <taglib/mpegproperties.h>
#include <taglib/oggfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/oggpageheader.h>
#include <taglib/opusfile.h>
#include <taglib/s3mfile.h>
#include <taglib/speexfile.h>
#include <taglib/trueaudiofile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xingheader.h>
#include <taglib/xmfile.h>

#include "core/ascii.hpp"
#include "core/flac_frames.hpp"
#include "core/regular_file.hpp"
#include "core/utf8.hpp"
#include "lib/taglib/conversion.hpp"
#include "lib/taglib/read_stream.hpp"
#include "lib/taglib/write_stream.hpp"
#include "lib/taglib/search_bound.hpp"

namespace mavelin::taglib {

namespace {

using TagLib::IOStream;
constexpr TagLib::AudioProperties::ReadStyle kStyle = TagLib::AudioProperties::Average;

// An Ogg file's extension names the container rather than the codec: an ".ogg" holds Opus
// (voice messages, web downloads) or FLAC about as often as Vorbis, and an ".oga" any of
// them. TagLib has one class per codec, each refusing the others' first packet: the
// extension's own codec is tried first, then the rest, each from the stream's start. The
// last one tried comes back, invalid, when none of them takes the file.
std::unique_ptr<TagLib::File> ogg_file_for_extension(const std::string& ext, IOStream* s) {
    enum Codec { vorbis, opus, flac, speex };
    const Codec first = ext == "OPUS" ? opus : ext == "SPX" ? speex : ext == "OGA" ? flac : vorbis;
    std::unique_ptr<TagLib::File> f;
    for (const Codec c : {first, vorbis, opus, flac, speex}) {
        if (f) {
            if (c == first) continue;
            f.reset();
            s->seek(0);
            s->clear();
        }
        switch (c) {
            case vorbis: f = std::make_unique<TagLib::Ogg::Vorbis::File>(s, true, kStyle); break;
            case opus: f = std::make_unique<TagLib::Ogg::Opus::File>(s, true, kStyle); break;
            case flac: f = std::make_unique<TagLib::Ogg::FLAC::File>(s, true, kStyle); break;
            case speex: f = std::make_unique<TagLib::Ogg::Speex::File>(s, true, kStyle); break;
        }
        if (f->isValid()) break;
    }
    return f;
}

// The file class for an extension (upper case); null for one TagLib has no reader for.
std::unique_ptr<TagLib::File> file_for_extension(const std::string& ext, IOStream* s) {
    auto* frames = TagLib::ID3v2::FrameFactory::instance();
    std::unique_ptr<TagLib::File> f;
    if (ext == "MP3" || ext == "MP2" || ext == "AAC")
        f = std::make_unique<TagLib::MPEG::File>(s, frames, true, kStyle);
    else if (ext == "OGG" || ext == "OGA" || ext == "OPUS" || ext == "SPX")
        f = ogg_file_for_extension(ext, s);
    else if (ext == "FLAC")
        f = std::make_unique<TagLib::FLAC::File>(s, frames, true, kStyle);
    else if (ext == "MPC")
        f = std::make_unique<TagLib::MPC::File>(s, true, kStyle);
    else if (ext == "WV")
        f = std::make_unique<TagLib::WavPack::File>(s, true, kStyle);
    else if (ext == "TTA")
        f = std::make_unique<TagLib::TrueAudio::File>(s, true, kStyle);
    else if (ext == "M4A" || ext == "M4R" || ext == "M4B" || ext == "M4P" || ext == "MP4" || ext == "3G2" ||
             ext == "M4V")
        f = std::make_unique<TagLib::MP4::File>(s, true, kStyle);
    else if (ext == "WMA" || ext == "ASF")
        f = std::make_unique<TagLib::ASF::File>(s, true, kStyle);
    else if (ext == "AIF" || ext == "AIFF" || ext == "AFC" || ext == "AIFC")
        f = std::make_unique<TagLib::RIFF::AIFF::File>(s, true, kStyle);
    else if (ext == "WAV")
        f = std::make_unique<TagLib::RIFF::WAV::File>(s, true, kStyle);
    else if (ext == "APE")
        f = std::make_unique<TagLib::APE::File>(s, true, kStyle);
    else if (ext == "MOD" || ext == "MODULE" || ext == "NST" || ext == "WOW")
        f = std::make_unique<TagLib::Mod::File>(s, true, kStyle);
    else if (ext == "S3M")
        f = std::make_unique<TagLib::S3M::File>(s, true, kStyle);
    else if (ext == "IT")
        f = std::make_unique<TagLib::IT::File>(s, true, kStyle);
    else if (ext == "XM")
        f = std::make_unique<TagLib::XM::File>(s, true, kStyle);
    return f;
}

// A RIFF INFO list names no encoding: newer programs write UTF-8, Windows Explorer and
// older editors the Windows code page. TagLib reads UTF-8 only and makes nothing of other
// bytes, so such a title was lost; text that is not UTF-8 is read as windows-1252. Writing
// stays UTF-8.
class InfoTextHandler final : public TagLib::RIFF::Info::StringHandler {
public:
    TagLib::String parse(const TagLib::ByteVector& data) const override {
        std::string_view text(data.data(), data.size());
        // The field ends at its first NUL, as TagLib's own reading has it.
        if (const auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
        return string_of(utf8_or_windows1252(text));
    }
};

// An ID3v1 tag names no encoding either. TagLib reads ISO-8859-1, under which the quotes,
// dashes and euro sign of windows-1252 (what Windows programs wrote) are invisible control
// characters and a UTF-8 tag turns into "CafÃ©". The tag is written back in windows-1252
// too: TagLib's ISO-8859-1 writer keeps only the low byte of a character beyond it, so a
// tag write that saves the ID3v1 tag beside the primary one turned "’" into a control
// character.
class Id3v1TextHandler final : public TagLib::ID3v1::StringHandler {
public:
    TagLib::String parse(const TagLib::ByteVector& data) const override {
        std::string_view text(data.data(), data.size());
        // Fields are padded with NULs or blanks.
        if (const auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
        return string_of(utf8_or_windows1252(text)).stripWhiteSpace();
    }
    TagLib::ByteVector render(const TagLib::String& s) const override {
        TagLib::ByteVector out;
        for (const wchar_t c : s) {
            const auto byte = windows1252_byte(static_cast<char32_t>(c));
            out.append(static_cast<char>(byte.value_or('?')));
        }
        return out;
    }
};

// An ID3v2 frame that says ISO-8859-1 holds what Windows programs typed in their code page
// (or, from some taggers, UTF-8): read as ISO-8859-1, the ’ of "Don’t" and the – of lyrics
// pasted from the web were invisible control characters. TagLib writes a frame holding
// characters beyond ISO-8859-1 as UTF-16 (v2.3) or UTF-8 (v2.4), so a save keeps them.
class Id3v2Latin1Handler final : public TagLib::ID3v2::Latin1StringHandler {
public:
    TagLib::String parse(const TagLib::ByteVector& data) const override {
        std::string_view text(data.data(), data.size());
        // A field may come with its terminator; TagLib's own reading ends at the first NUL.
        if (const auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
        return string_of(utf8_or_windows1252(text));
    }
};

// TagLib's handlers are process-wide; they are set before the first file is read.
void install_text_handlers() {
    static const InfoTextHandler info;
    static const Id3v1TextHandler id3v1;
    static const Id3v2Latin1Handler id3v2;
    static const bool installed = (TagLib::RIFF::Info::Tag::setStringHandler(&info),
                                   TagLib::ID3v1::Tag::setStringHandler(&id3v1),
                                   TagLib::ID3v2::Tag::setLatin1StringHandler(&id3v2), true);
    (void)installed;
}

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

const std::uint8_t* bytes(const TagLib::ByteVector& v) { return reinterpret_cast<const std::uint8_t*>(v.data()); }

// The format by the file's first bytes, looking past a leading ID3v2 tag larger than them
// (a big picture) to what follows it.
Kind sniff(IOStream& s) {
    s.seek(0);
    const TagLib::ByteVector head = s.readBlock(4096);
    Kind kind = kind_by_content(bytes(head), head.size());
    if (head.size() >= 10 && std::memcmp(head.data(), "ID3", 3) == 0) {
        const auto* h = bytes(head);
        std::uint64_t size =
            (std::uint64_t{h[6]} << 21) | (std::uint64_t{h[7]} << 14) | (std::uint64_t{h[8]} << 7) | h[9];
        std::uint64_t after = 10 + size + ((h[5] & 0x10) ? 10 : 0);
        if (after + 4 > head.size()) {
            s.seek(static_cast<long>(after));
            const TagLib::ByteVector behind = s.readBlock(64);
            Kind k = kind_by_content(bytes(behind), behind.size());
            if (k != Kind::unknown) kind = k;
        }
    }
    s.clear();
    s.seek(0);
    return kind;
}

std::unique_ptr<TagLib::File> file_for_kind(Kind k, IOStream* s) {
    auto* frames = TagLib::ID3v2::FrameFactory::instance();
    switch (k) {
        case Kind::mpeg: return std::make_unique<TagLib::MPEG::File>(s, frames, true, kStyle);
        case Kind::flac: return std::make_unique<TagLib::FLAC::File>(s, frames, true, kStyle);
        case Kind::ogg_vorbis: return std::make_unique<TagLib::Ogg::Vorbis::File>(s, true, kStyle);
        case Kind::ogg_opus: return std::make_unique<TagLib::Ogg::Opus::File>(s, true, kStyle);
        case Kind::ogg_speex: return std::make_unique<TagLib::Ogg::Speex::File>(s, true, kStyle);
        case Kind::ogg_flac: return std::make_unique<TagLib::Ogg::FLAC::File>(s, true, kStyle);
        case Kind::wav: return std::make_unique<TagLib::RIFF::WAV::File>(s, true, kStyle);
        case Kind::aiff: return std::make_unique<TagLib::RIFF::AIFF::File>(s, true, kStyle);
        case Kind::mp4: return std::make_unique<TagLib::MP4::File>(s, true, kStyle);
        case Kind::ape: return std::make_unique<TagLib::APE::File>(s, true, kStyle);
        case Kind::wavpack: return std::make_unique<TagLib::WavPack::File>(s, true, kStyle);
        case Kind::mpc: return std::make_unique<TagLib::MPC::File>(s, true, kStyle);
        case Kind::tta: return std::make_unique<TagLib::TrueAudio::File>(s, frames, true, kStyle);
        case Kind::asf: return std::make_unique<TagLib::ASF::File>(s, true, kStyle);
        case Kind::unknown: break;
    }
    return nullptr;
}

// Whether an MPEG stream's frames differ in bit rate from its first one, whose rate and
// kind TagLib's properties give where there is no frame count: a few frames at two places
// further in. A dozen small reads of the file already open; a decoder opened to ask the
// same would cost several times the whole tag read, for every constant-rate MP3 of a scan.
bool frame_bit_rates_differ(TagLib::MPEG::File& f, std::uint64_t size) {
    const TagLib::MPEG::Properties* first = f.audioProperties();
    if (!first || first->bitrate() <= 0) return false;
    // Past the ID3v2 tag: a frame sync found in a cover picture would be no frame at all.
    const std::uint64_t start = f.hasID3v2Tag() ? f.ID3v2Tag()->header()->completeTagSize() : 0;
    if (start >= size) return false;
    // A variable rate changes from frame to frame wherever there is sound: a few frames at
    // a few places tell it, and each place costs a search of its own.
    constexpr std::uint64_t kPlaces = 2;
    constexpr int kFrames = 3;
    for (std::uint64_t place = 1; place <= kPlaces; ++place) {
        long at = f.nextFrameOffset(static_cast<long>(start + (size - start) / (kPlaces + 1) * place));
        for (int n = 0; n < kFrames && at >= 0; ++n) {
            // The search checked that a frame follows the one it found; the frames after
            // are where their predecessors end, as long as they are of the stream's kind.
            const TagLib::MPEG::Header h(&f, at, false);
            if (!h.isValid() || h.frameLength() <= 0 || h.version() != first->version() ||
                h.layer() != first->layer() || h.sampleRate() != first->sampleRate())
                break;
            if (h.bitrate() != first->bitrate()) return true;
            at += h.frameLength();
        }
    }
    return false;
}

// A FLAC stream whose last frames end well before the sample count of its stream info: a
// download or a copy cut short. Judged by the frame headers in the file's last 64 KiB (two
// frames of any common stream); no verdict where they hold no two.
bool flac_cut_short(TagLib::FLAC::File& f, std::uint64_t size) {
    const TagLib::FLAC::Properties* p = f.audioProperties();
    if (!p || p->sampleFrames() == 0 || p->sampleRate() <= 0) return false;
    const std::uint64_t n = std::min<std::uint64_t>(size, 64 * 1024);
    f.seek(static_cast<long>(size - n), TagLib::File::Beginning);
    const TagLib::ByteVector tail = f.readBlock(static_cast<unsigned long>(n));
    const auto through = flac::samples_through_last_frame(
        std::span(reinterpret_cast<const std::uint8_t*>(tail.data()), tail.size()));
    // A second's slack: what a cut that short leaves off no listener misses.
    return through && *through + static_cast<std::uint64_t>(p->sampleRate()) < p->sampleFrames();
}

// One item atom of an MP4 tag as TagLib names it (a free-form atom by its mean and name:
// "----:com.apple.iTunes:ARTISTS") and the texts or the pictures of its data atoms; none
// where one of them holds anything else.
struct Mp4ItemAtom {
    TagLib::String key;
    TagLib::StringList texts;
    TagLib::MP4::CoverArtList pictures;
};

// What a text item may take; and a picture item, read whole, as the library reads a
// cover file at most.
constexpr long kMostTextRead = 1L << 20;
constexpr long kMostPictureRead = 32L << 20;

bool mp4_picture_item(const TagLib::String& name) { return name == "covr"; }

Mp4ItemAtom mp4_item_atom(TagLib::MP4::File& f, const TagLib::MP4::Atom& atom) {
    Mp4ItemAtom out{TagLib::String(atom.name, TagLib::String::Latin1), {}, {}};
    const bool pictures = mp4_picture_item(atom.name);
    if (atom.length <= 8 || atom.length > (pictures ? kMostPictureRead : kMostTextRead)) return out;
    f.seek(atom.offset);
    const TagLib::ByteVector bytes = f.readBlock(static_cast<unsigned long>(atom.length));
    if (bytes.size() != static_cast<unsigned>(atom.length) || bytes.toUInt(0U, true) != static_cast<unsigned>(atom.length))
        return out;
    const bool free_form = atom.name == "----";
    TagLib::String mean, name;
    TagLib::StringList texts;
    TagLib::MP4::CoverArtList covers;
    for (unsigned at = 8; at + 12 <= bytes.size();) {
        const unsigned size = bytes.toUInt(at, true);
        if (size < 12 || size > bytes.size() - at) return out;
        const TagLib::ByteVector kind = bytes.mid(at + 4, 4);
        if (free_form && (kind == "mean" || kind == "name")) {
            (kind == "mean" ? mean : name) = TagLib::String(bytes.mid(at + 12, size - 12), TagLib::String::UTF8);
        } else {
            if (kind != "data" || size < 16) return out;
            const unsigned type = bytes.toUInt(at + 8, true) & 0xFFFFFF;
            const TagLib::ByteVector value = bytes.mid(at + 16, size - 16);
            if (pictures) {
                // The picture types TagLib itself reads, each kept as it is.
                if (type != TagLib::MP4::TypeJPEG && type != TagLib::MP4::TypePNG && type != TagLib::MP4::TypeBMP &&
                    type != TagLib::MP4::TypeGIF && type != TagLib::MP4::TypeImplicit)
                    return out;
                covers.append(TagLib::MP4::CoverArt(static_cast<TagLib::MP4::CoverArt::Format>(type), value));
            } else if (type == TagLib::MP4::TypeUTF8) {
                texts.append(TagLib::String(value, TagLib::String::UTF8));
            } else if (type == TagLib::MP4::TypeUTF16) {
                texts.append(TagLib::String(value, TagLib::String::UTF16BE));
            } else {
                return out;
            }
        }
        at += size;
    }
    if (free_form) {
        if (mean.isEmpty() || name.isEmpty()) return out;
        out.key = "----:" + mean + ":" + name;
    }
    out.texts = texts;
    out.pictures = covers;
    return out;
}

// Some taggers write one atom per value (an "©ART" atom for each artist, a "covr" atom
// for each picture) where the format has one atom with a data atom per value. TagLib keeps
// the first such atom and drops the rest, so that a save would lose every artist or
// picture but the first: their values are joined into the one item in file order, as a
// reader that keeps them all shows them, the first one still first.
void join_repeated_mp4_atoms(TagLib::MP4::File& f) {
    if (!f.hasMP4Tag()) return;
    TagLib::MP4::Atoms atoms(&f);
    TagLib::MP4::Atom* ilst = atoms.find("moov", "udta", "meta", "ilst");
    if (!ilst) return;
    // Only atoms whose name comes again are read; free-form ones share theirs. Pictures
    // are read up to a bound in all: past it the file is left as TagLib reads it.
    constexpr long kMostPicturesRead = 64L << 20;
    long pictures_read = 0;
    std::vector<Mp4ItemAtom> read;
    for (const TagLib::MP4::Atom* item : ilst->children) {
        const auto same = std::count_if(ilst->children.begin(), ilst->children.end(),
                                        [&](const TagLib::MP4::Atom* other) { return other->name == item->name; });
        if (same < 2) continue;
        if (mp4_picture_item(item->name)) {
            if (item->length < 0 || item->length > kMostPicturesRead - pictures_read) {
                read.push_back({TagLib::String(item->name, TagLib::String::Latin1), {}, {}});
                pictures_read = kMostPicturesRead;
                continue;
            }
            pictures_read += item->length;
        }
        read.push_back(mp4_item_atom(f, *item));
    }
    TagLib::MP4::Tag* tag = f.tag();
    std::vector<TagLib::String> joined;
    for (const Mp4ItemAtom& first : read) {
        if (std::find(joined.begin(), joined.end(), first.key) != joined.end()) continue;
        joined.push_back(first.key);
        // Only a text or a picture item: TagLib's item of a number or a flag has neither.
        const TagLib::MP4::Item kept = tag->item(first.key);
        const bool pictures = mp4_picture_item(first.key);
        const unsigned kept_count = pictures ? kept.toCoverArtList().size() : kept.toStringList().size();
        if (kept_count == 0) continue;
        TagLib::StringList texts;
        TagLib::MP4::CoverArtList covers;
        bool all_read = true;
        for (const Mp4ItemAtom& one : read) {
            if (one.key != first.key) continue;
            if (pictures ? one.pictures.isEmpty() : one.texts.isEmpty()) all_read = false;
            texts.append(one.texts);
            covers.append(one.pictures);
        }
        if (!all_read) continue;
        if (pictures && covers.size() > kept_count) tag->setItem(first.key, TagLib::MP4::Item(covers));
        else if (!pictures && texts.size() > kept_count) tag->setItem(first.key, TagLib::MP4::Item(texts));
    }
}

}  // namespace

OpenFile::OpenFile(const std::string& path, Detection detection, Access access) {
    install_text_handlers();
    // Only a regular file: a device or a FIFO behind the name would be read without end or
    // wait for a writer.
    std::optional<RegularFile> regular;
    try {
        regular.emplace(path, access == Access::read ? FileAccess::read : FileAccess::read_write_if_allowed);
    } catch (const FileOpenError& e) {
        throw Error(Error::Kind::cannot_open, e.system_errno() != 0 ? std::strerror(e.system_errno()) : e.what(),
                    e.system_errno(), e.at_name());
    }
    size_ = regular->size();
    const int fd = regular->release();
    // The stream owns the descriptor from here.
    std::unique_ptr<TagLib::IOStream> stream;
    const int flags = ::fcntl(fd, F_GETFL);
    if (access == Access::read || flags < 0 || (flags & O_ACCMODE) != O_RDWR) {
        // Read-only, also where writing was asked for and the file does not allow it:
        // TagLib then refuses to save.
        stream = std::make_unique<ReadStream>(fd, path, size_);
    } else {
        auto writer = std::make_unique<WriteStream>(fd, path, size_);
        writer_ = writer.get();
        stream = std::move(writer);
    }
    // Either way TagLib's searches for tags and frames are bounded to the head and the tail.
    stream_ = std::make_unique<SearchBoundStream>(std::move(stream));
    // TagLib takes an empty file of some types (WAV among them) as valid and without audio.
    if (size_ == 0) throw Error(Error::Kind::empty, "the file is empty");

    const std::string ext = ascii_upper(file_extension_lower(path));
    if (detection == Detection::content_then_extension) {
        file_ = file_for_kind(sniff(*stream_), stream_.get());
        by_signature_ = file_ != nullptr;
    }
    if (!file_) file_ = file_for_extension(ext, stream_.get());
    if (!file_) throw Error(Error::Kind::unknown_format, "no reader for this file type");
    if (!file_->isValid()) {
        // Without a signature the extension was only a guess.
        if (detection == Detection::content_then_extension && !by_signature_)
            throw Error(Error::Kind::unknown_format, "no reader for this file type");
        throw Error(Error::Kind::unreadable, "the file does not parse as its type");
    }
    if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file_.get())) join_repeated_mp4_atoms(*mp4);
}

OpenFile::~OpenFile() = default;

int OpenFile::write_error() const noexcept { return writer_ ? writer_->error() : 0; }

PropertyMap OpenFile::properties() const { return properties_of(file_->properties()); }

std::optional<AudioProperties> OpenFile::audio_properties() const {
    const TagLib::AudioProperties* ap = file_->audioProperties();
    if (!ap) return std::nullopt;
    AudioProperties out = audio_of(*ap);
    if (dynamic_cast<TagLib::RIFF::WAV::File*>(file_.get()) && size_ > 0xFFFFFFFFull) {
        out.length_basis = AudioProperties::LengthBasis::past_32_bit_sizes;
        return out;
    }
    if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file_.get())) {
        if (flac_cut_short(*flac, size_)) out.length_basis = AudioProperties::LengthBasis::cut_short;
        return out;
    }
    if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file_.get())) {
        const TagLib::MP4::Properties* props = mp4->audioProperties();
        out.format_from_template = props && props->codec() == TagLib::MP4::Properties::AAC;
        return out;
    }
    if (auto* ogg = dynamic_cast<TagLib::Ogg::File*>(file_.get())) {
        // Each joined stream has a serial number of its own; one stream ends where it began.
        const TagLib::Ogg::PageHeader* first = ogg->firstPageHeader();
        const TagLib::Ogg::PageHeader* last = ogg->lastPageHeader();
        if (first && last && first->streamSerialNumber() != last->streamSerialNumber())
            out.length_basis = AudioProperties::LengthBasis::chained;
        return out;
    }
    auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file_.get());
    if (!mpeg) return out;
    const TagLib::MPEG::XingHeader* xing = mpeg->audioProperties()->xingHeader();
    if (!xing) {
        if (frame_bit_rates_differ(*mpeg, size_)) out.length_basis = AudioProperties::LengthBasis::first_frame;
        return out;
    }
    // A Xing header counts the stream's bytes: a file holding fewer (beyond a few frames'
    // slack) was cut short, and the frame count beside them is that of the whole stream;
    // frames far past the bytes counted belong to another file joined on.
    const long first = mpeg->firstFrameOffset();
    constexpr std::uint64_t kSlack = 4096;
    if (first >= 0 && static_cast<std::uint64_t>(first) <= size_ &&
        xing->totalSize() > size_ - static_cast<std::uint64_t>(first) + kSlack)
        out.length_basis = AudioProperties::LengthBasis::cut_short;
    else if (const long last = mpeg->lastFrameOffset();
             first >= 0 && last > first && xing->totalSize() > 0 &&
             static_cast<std::uint64_t>(last - first) > std::uint64_t{xing->totalSize()} + kSlack)
        out.length_basis = AudioProperties::LengthBasis::joined;
    return out;
}

}  // namespace mavelin::taglib
