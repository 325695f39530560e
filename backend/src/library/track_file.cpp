#include "library/track_file.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_source.hpp"
#include "audio/metadata.hpp"
#include "audio/quillet_bridge.hpp"
#include "audio/text_util.hpp"
#include "core/ascii.hpp"
#include "core/os_error.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "lib/taglib/tag_file.hpp"
#include "lib/taglib/taglib_file.hpp"

namespace mavelin::library {

namespace {

// ------------------------------------------------------------------ tag items

// The items of the keys a row takes, found in one pass over the map (its keys are upper
// case already); null for a key the tag does not have.
using Texts = std::vector<std::string>;

struct TagItems {
    const Texts* title = nullptr;
    const Texts* artist = nullptr;
    const Texts* album = nullptr;
    const Texts* album_artist = nullptr;
    const Texts* genre = nullptr;
    const Texts* date = nullptr;
    const Texts* year = nullptr;
    const Texts* track_number = nullptr;
    const Texts* disc_number = nullptr;

    explicit TagItems(const taglib::PropertyMap& props) {
        for (const auto& [key, values] : props) {
            if (key == "TITLE") title = &values;
            else if (key == "ARTIST") artist = &values;
            else if (key == "ALBUM") album = &values;
            else if (key == "ALBUMARTIST") album_artist = &values;
            else if (key == "GENRE") genre = &values;
            else if (key == "DATE") date = &values;
            else if (key == "YEAR") year = &values;
            else if (key == "TRACKNUMBER") track_number = &values;
            else if (key == "DISCNUMBER") disc_number = &values;
        }
    }
};

// The first item as text. TagLib hands every item of the map as text; one that does not
// come out as well-formed UTF-8 (a damaged frame, a lone surrogate in a UTF-16 frame)
// counts as not text.
std::optional<std::string> first_text(const Texts* items) {
    if (!items || items->empty()) return std::nullopt;
    std::string text = items->front();
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

// Several formats (ID3v2 TRCK/TPOS, MP4 trkn/disk) keep the total in the same item as
// "7/12"; the generic number item is the part before the slash.
std::optional<std::string> number_item(const Texts* items) {
    auto text = first_text(items);
    if (!text) return text;
    auto slash = text->find('/');
    if (slash != std::string::npos) text->resize(slash);
    return text;
}

std::string unreadable_text(const std::string& path) {
    std::string ext = ascii_upper(file_extension_lower(path));
    return "Failed to read file: not a readable " + (ext.empty() ? std::string("audio") : ext) + " file";
}

// Types of the accepted list that TagLib has no reader for (Matroska, WebM, DSD, ALAC under
// a name of its own) or finds no audio in (ADTS AAC, whose frame sync TagLib takes for
// MPEG's): the decoding library that plays them reads their tags and properties. A file of
// any other type stays judged by its extension alone.
bool read_by_decoder(std::string_view path) {
    static constexpr std::string_view kTypes[] = {"aac", "alac", "dsf", "mka", "webm"};
    const std::string ext = file_extension_lower(path);
    return std::find(std::begin(kTypes), std::end(kTypes), ext) != std::end(kTypes);
}

// The row of such a file from the decoding library; throws TrackReadError with `refusal`
// (TagLib's reason) for any other file, or when that library cannot read it either or finds
// no audio in it. Called once TagLib has let go of the file.
LibraryTrack row_by_decoder(const std::string& path, LibraryTrack row, const std::string& refusal) {
    if (!read_by_decoder(path)) throw TrackReadError(refusal);
    auto read = audio::read_tags_quillet(path);
    if (!read || read.value().channels == 0) throw TrackReadError(refusal);
    const audio::QuilletTags& t = read.value();
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(std::filesystem::path(path), ec);
    if (ec) throw TrackReadError("Failed to read file: " + os_error_text(ec.value()));
    row.file_size = static_cast<std::int64_t>(size);
    row.title = t.title ? t.title : title_from_file_name(path);
    row.artist = t.artist;
    row.album = t.album;
    row.album_artist = t.album_artist;
    row.genre = t.genre;
    // Kept bit for bit in the signed members, as the numbers read through TagLib; a year of
    // 0 is none, as it is in a date TagLib reads.
    if (t.year && *t.year != 0) row.year = static_cast<std::int32_t>(*t.year);
    if (t.track_number) row.track_number = static_cast<std::int32_t>(*t.track_number);
    if (t.disc_number) row.disc_number = static_cast<std::int32_t>(*t.disc_number);
    row.duration = t.duration ? std::chrono::duration<double>(*t.duration).count() : 0.0;
    if (auto seconds = audio::counted_length_if_guessed(path)) row.duration = *seconds;
    row.bitrate = t.bitrate;
    if (t.sample_rate > 0) row.sample_rate = t.sample_rate;
    if (t.channels <= 255) row.channels = static_cast<std::uint8_t>(t.channels);
    return row;
}

}  // namespace

std::optional<std::int32_t> year_of_date(std::string_view text) noexcept {
    // The player's rule, so that a track's year is the same in the player and the library.
    if (const auto year = audio::year_from_date(text)) return static_cast<std::int32_t>(*year);
    return std::nullopt;
}

std::optional<std::int32_t> parse_tag_number(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

std::string title_from_file_name(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string(name);
    return std::string(name.substr(0, dot));
}

LibraryTrack read_track_file(const std::string& path) {
    LibraryTrack row = read_track_file_untimed(path);
    row.date_added = now_rfc3339();
    row.date_modified = row.date_added;
    return row;
}

LibraryTrack read_track_file_untimed(const std::string& path, bool* uncounted) {
    LibraryTrack row;
    row.path = path;

    // By the extension alone: the scan takes a file in by its name (the accepted
    // extensions), and the row reads it as that type. The player's metadata goes by
    // content instead (audio/tag_file), so that it plays and shows a misnamed file.
    std::optional<taglib::TagFile> opened;
    try {
        opened.emplace(path, taglib::Detection::extension, taglib::Access::read);
    } catch (const taglib::Error& e) {
        using K = taglib::Error::Kind;
        // The opener looks at the name first (the file's metadata); what fails there is
        // a failure to read the file, not to open it.
        if (e.kind() == K::cannot_open && e.at_name()) {
            const int err = e.system_errno();
            throw TrackReadError("Failed to read file: " +
                                 (err == 0 || err == EISDIR ? std::string("not a regular file") : os_error_text(err)));
        }
        switch (e.kind()) {
            case K::cannot_open:
                throw TrackReadError(std::string("Failed to open file: ") +
                                     (e.system_errno() != 0 ? os_error_text(e.system_errno()) : e.what()));
            case K::empty: throw TrackReadError("Failed to read file: the file is empty");
            case K::unknown_format:
                return row_by_decoder(path, std::move(row), "Failed to read file: unsupported file type");
            case K::unreadable: return row_by_decoder(path, std::move(row), unreadable_text(path));
        }
        throw TrackReadError(std::string("Failed to read file: ") + e.what());
    }
    row.file_size = static_cast<std::int64_t>(opened->size());
    // The readers of some formats take any bytes (a text, noise) as a file without audio
    // frames; what holds no channel of audio is no track.
    const std::optional<taglib::AudioProperties> audio = opened->audio_properties();
    if (!audio || audio->channels <= 0) {
        opened.reset();
        return row_by_decoder(path, std::move(row), unreadable_text(path));
    }

    // The map of the file's primary tag, or of the first tag it has, passing over one that
    // names nothing; empty without a tag.
    const std::optional<taglib::Tag> tag = opened->tag_for_fields();
    const taglib::PropertyMap props = tag ? tag->properties() : taglib::PropertyMap{};
    const TagItems items(props);
    row.title = first_text(items.title);
    row.artist = first_text(items.artist);
    row.album = first_text(items.album);
    row.album_artist = first_text(items.album_artist);
    // As the player reads it, so that a play is counted under the album the library lists.
    if (!row.album_artist || audio::trim_view(*row.album_artist).empty())
        if (auto implied = audio::implied_album_artist(props)) row.album_artist = std::move(implied);
    row.genre = first_text(items.genre);
    if (!row.title) row.title = title_from_file_name(path);

    // A recording date that does not parse is not replaced by the year item.
    if (auto date = first_text(items.date))
        row.year = year_of_date(*date);
    else if (auto year = first_text(items.year))
        row.year = year_of_date(*year);

    if (auto n = number_item(items.track_number)) row.track_number = parse_tag_number(*n);
    if (auto n = number_item(items.disc_number)) row.disc_number = parse_tag_number(*n);

    row.duration = static_cast<double>(audio->length_ms) / 1000.0;
    if (audio->bitrate_kbps > 0) row.bitrate = static_cast<std::uint32_t>(audio->bitrate_kbps);
    if (audio->sample_rate > 0) row.sample_rate = static_cast<std::uint32_t>(audio->sample_rate);
    if (audio->channels <= 255) row.channels = static_cast<std::uint8_t>(audio->channels);
    // Where the headers state no length or only a guess that does not fit (a FLAC written
    // through a pipe, a VBR MP3 without a Xing header), it is counted from the stream, once
    // the tag reader has let go of the file.
    opened.reset();
    if (auto seconds = audio::counted_length_seconds(path, *audio))
        row.duration = *seconds;
    else if (uncounted && audio::length_wants_count(*audio) && audio::decoding_unavailable())
        *uncounted = true;
    return row;
}

}  // namespace mavelin::library
