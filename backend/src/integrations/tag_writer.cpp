#include "integrations/tag_writer.hpp"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "audio/metadata.hpp"
#include "audio/quillet_bridge.hpp"
#include "audio/tag_file.hpp"
#include "audio/tag_write_copy.hpp"
#include "audio/waveform.hpp"
#include "core/atomic_file.hpp"
#include "core/file_succession.hpp"
#include "core/os_error.hpp"
#include "core/regular_file.hpp"
#include "core/text.hpp"
#include "lib/taglib/tag_file.hpp"
#include "library/library_handle.hpp"
#include "platform/path_policy.hpp"

namespace mavelin::integrations {

namespace fs = std::filesystem;

namespace {

// One mutex per path while anyone writes it; the entry goes with its last user.
class PathLocks {
public:
    std::shared_ptr<std::mutex> acquire(const std::string& path) {
        std::lock_guard lock(mutex_);
        auto& weak = locks_[path];
        auto m = weak.lock();
        if (!m) {
            m = std::shared_ptr<std::mutex>(new std::mutex, [this, path](std::mutex* p) {
                std::lock_guard l(mutex_);
                if (auto it = locks_.find(path); it != locks_.end() && it->second.expired()) locks_.erase(it);
                delete p;
            });
            weak = m;
        }
        return m;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

PathLocks& path_locks() {
    static PathLocks* locks = new PathLocks;  // never destroyed: deleters may run at exit
    return *locks;
}

// Fills the (empty) copy with the bytes of `src`; throws Error with the system's text,
// having removed the copy. The copy gets the original's permission bits, and its owner and
// group as far as it may. Answers the status of the file copied, as it was before its first
// byte was read.
struct stat fill_copy(const audio::TagWriteCopy& copy, const fs::path& src, mode_t mode) {
    const int out = copy.fd();
    int in = -1;
    try {
        in = RegularFile(src.string()).release();
    } catch (const FileOpenError& e) {
        errno = e.system_errno() != 0 ? e.system_errno() : EINVAL;
    }
    auto fail = [&](int err) {
        if (in >= 0) ::close(in);
        ::unlink(copy.path().c_str());
        throw Error(os_error_text(err));
    };
    if (in < 0) fail(errno);
    struct stat copied {};
    if (::fstat(in, &copied) != 0) fail(errno);
    std::vector<char> buf(1 << 20);
    while (true) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        if (n == 0) break;
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(out, buf.data() + off, static_cast<std::size_t>(n - off));
            if (w < 0) {
                if (errno == EINTR) continue;
                fail(errno);
            }
            off += w;
        }
    }
    ::close(in);
    in = -1;
    // The copy is ours, the track perhaps another user's in a folder several share.
    keep_owner_of_replaced(out, copied);
    if (::fchmod(out, mode & 07777) != 0) fail(errno);  // umask must not narrow it
    return copied;
}

// Whether the file at `path` is still the one copied, unchanged: another program may
// have written it, put a new file in its place or deleted it meanwhile, and the copy
// would then undo that. Throws Error with the text of the failure.
void check_still_copied(const std::string& path, const struct stat& copied) {
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0) throw Error(os_error_text(errno));
    if (now.st_dev != copied.st_dev || now.st_ino != copied.st_ino || now.st_size != copied.st_size ||
        now.st_mtim.tv_sec != copied.st_mtim.tv_sec || now.st_mtim.tv_nsec != copied.st_mtim.tv_nsec)
        throw Error("the file was changed by another program while its tags were written");
}

void flush_file(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error(os_error_text(errno));
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) throw Error(os_error_text(err));
}

// The item's values from `items` when they show `shown` (the field's value), else none.
const std::vector<std::string>* item_showing(const TagItems& items, const char* key, std::string_view shown) {
    const auto it = items.find(key);
    return it != items.end() && !it->second.empty() && it->second.front() == shown ? &it->second : nullptr;
}

std::optional<std::uint32_t> date_names_year(const std::string& date) {
    const auto year = audio::year_from_date(trim_unicode(date));
    return year && *year > 0 ? year : std::nullopt;
}

void apply(taglib::Tag& tag, const TagFields& f, const TagRemovals& r, bool primary) {
    // The tag dialog sends every field as the player shows it. A field sent as this tag
    // shows it is left as the tag holds it: setting it again would cut what the item holds
    // beyond what is shown (the day of the date, the number of tracks, the second artist).
    const audio::ShownTagFields shown = audio::shown_tag_fields(tag);
    // An undo puts an item back whole where the field goes back to what the item showed; an
    // ID3v1 mirror holds one value per field and takes the field. A WAV file's INFO list
    // keeps the text, and other readers take it before the ID3 chunk: it gets the whole date back.
    const TagItems none;
    const TagItems& items = primary || !tag.fixed_fields() ? f.items : none;
    auto set_text = [&](const char* key, const std::string& value, void (taglib::Tag::*set)(const std::string&)) {
        if (const auto* whole = item_showing(items, key, value))
            tag.replace_property(key, *whole);
        else
            (tag.*set)(value);
    };
    if (r.title) tag.set_title({});
    if (r.artist) tag.set_artist({});
    if (r.album) tag.set_album({});
    if (r.year) tag.set_year(0);
    if (r.track) tag.set_track(0);
    if (r.genre) tag.set_genre({});
    if (f.title && f.title != shown.title) set_text("TITLE", *f.title, &taglib::Tag::set_title);
    if (f.artist && f.artist != shown.artist) set_text("ARTIST", *f.artist, &taglib::Tag::set_artist);
    if (f.album && f.album != shown.album) set_text("ALBUM", *f.album, &taglib::Tag::set_album);
    if (f.year && f.year != shown.year) {
        // The year is read from the item as it was shown, a blank before it passed over:
        // " 2003-05-17" showed 2003 and goes back whole.
        const auto date = items.find("DATE");
        if (date != items.end() && !date->second.empty() &&
            audio::year_from_date(trim_unicode(date->second.front())) == f.year)
            tag.replace_property("DATE", date->second);
        else if (*f.year >= 1 && *f.year < 1000)
            // With its four digits, "0850": as "850" no reader takes it for the year of a date.
            tag.replace_property("DATE", {fmt::format("{:04}", *f.year)});
        else
            tag.set_year(*f.year);
    }
    const auto track_item = items.find("TRACKNUMBER");
    if (f.track && f.track != shown.track_number && track_item != items.end() && !track_item->second.empty() &&
        audio::split_track_number(track_item->second.front()).first == f.track) {
        tag.replace_property("TRACKNUMBER", track_item->second);
    } else if (f.track && f.track != shown.track_number) {
        // A new number of the same album keeps its number of tracks.
        if (*f.track != 0 && shown.track_total && !r.track)
            tag.replace_property("TRACKNUMBER", {std::to_string(*f.track) + "/" + std::to_string(*shown.track_total)});
        else
            tag.set_track(*f.track);
    }
    if (f.genre && f.genre != shown.genre) set_text("GENRE", *f.genre, &taglib::Tag::set_genre);
    // A date is written as given, blanks and all, once it names a year: one that does not
    // ("unknown", a date in words from a language model) would take the place of the year
    // just set or the file's own, and every reader would then find no year in it.
    if (f.date && date_names_year(*f.date)) tag.replace_property("DATE", {*f.date});
}

// A linked track is written where its link leads: renaming the copy over the link would
// put a second file in the link's place and leave the linked one as it was. A name that
// cannot be resolved stays as it is (its write fails with the tag library's text).
// The tags a save writes, the primary one first (made where the file has none yet), then
// those kept beside it so that every reader sees one value; empty when the file takes no tag.
std::vector<taglib::Tag> saved_tags(taglib::TagFile& file) {
    const std::optional<taglib::Tag> primary = file.primary_tag_for_writing();
    if (!primary) return {};
    std::vector<taglib::Tag> out{*primary};
    for (const taglib::Tag& mirror : file.mirror_tags()) out.push_back(mirror);
    return out;
}

// Sets the fields on every tag a save writes. False when the file takes no tag.
bool apply_as_saved(taglib::TagFile& file, const TagFields& fields, const TagRemovals& removals) {
    // The names may be in a tag beside an empty primary one (an ID3v1 or APE tag beside an
    // ID3v2 tag with only the encoder's frame). Once the edited field is in the primary tag,
    // that tag names the track: it takes the names it is shown by first, or an edit of the
    // title alone would take the artist and album from every reader that goes by it.
    const std::optional<taglib::Tag> named = file.tag_for_fields();
    const taglib::PropertyMap names = named ? named->properties() : taglib::PropertyMap{};
    std::vector<taglib::Tag> tags = saved_tags(file);
    if (!tags.empty()) {
        const audio::ShownTagFields primary = audio::shown_tag_fields(tags.front());
        const bool holds_none = !primary.title && !primary.artist && !primary.album && !primary.year &&
                                !primary.track_number && !primary.genre;
        if (holds_none)
            for (const char* key : {"TITLE", "ARTIST", "ALBUM", "DATE", "TRACKNUMBER", "GENRE"})
                if (const auto it = names.find(key); it != names.end() && !it->second.empty())
                    tags.front().replace_property(key, it->second);
    }
    for (std::size_t i = 0; i < tags.size(); ++i) apply(tags[i], fields, removals, i == 0);
    return !tags.empty();
}

std::string written_file(const std::string& path) {
    std::error_code ec;
    const fs::path resolved = fs::canonical(path, ec);
    return ec ? path : resolved.string();
}

}  // namespace

TagWriteHold::TagWriteHold(const std::string& path)
    : mutex_(path_locks().acquire(written_file(path))), lock_(*mutex_) {}

Result<void> write_file_tags(const std::string& path, const TagFields& fields, const TagRemovals& removals,
                             const TagsWritten& written) {
    // A date's year has four digits: "12345" would be read back as the year 1234, or none.
    if (fields.year && *fields.year > 9999) return fail("Failed to write tags: a year has at most four digits");
    const std::string file_path = written_file(path);
    auto guard = path_locks().acquire(file_path);
    std::lock_guard lock(*guard);
    const TagSnapshot before = written ? read_tag_snapshot(file_path) : TagSnapshot{};

    // Read the original first: an unreadable or unsupported file fails before any copy.
    try {
        taglib::TagFile probe = audio::open_tag_file(file_path);
        if (!probe.primary_tag_for_writing()) return fail("Failed to get tag");
        // The tag library counts a WAV's chunks in 32 bits: saved, one of more than 4 GiB
        // comes out with bytes put in among its samples (noise from there on) under a save
        // reported done. Such a recording is refused as it stands, before any copy.
        if (const auto audio = probe.audio_properties();
            audio && audio->length_basis == taglib::AudioProperties::LengthBasis::past_32_bit_sizes)
            return fail("Failed to write tags: a WAV file of more than 4 GiB cannot take tags");
    } catch (const Error& e) {
        return fail(e.what());
    }

    struct stat st {};
    if (::stat(file_path.c_str(), &st) != 0) return fail("Failed to write tags: " + os_error_text(errno));
    // A track the user made read-only: its copy would take its mode and refuse the tag
    // library's save, which says no more than that it could not save. The reason is said
    // here, before any copy, with the rights the program runs with.
    if (::faccessat(AT_FDCWD, file_path.c_str(), W_OK, AT_EACCESS) != 0)
        return fail("Failed to write tags: " + os_error_text(errno));
    // Copies that a write killed part way left behind go before a new one is made.
    audio::remove_stale_tag_write_copies_of(file_path);
    std::optional<audio::TagWriteCopy> copy;
    struct stat copied {};
    try {
        copy.emplace(file_path, st.st_mode);
        copied = fill_copy(*copy, file_path, st.st_mode);
    } catch (const Error& e) {
        return fail(std::string("Failed to write tags: ") + e.what());
    }
    // The seek bar's outline is cached by the file's version, which the save changes; the
    // sound it outlines stays as it was in the version copied.
    const auto outline_before = audio::waveform_cache_name(path, copied);
    const fs::path tmp = copy->path();
    auto discard = [&] {
        std::error_code ec;
        fs::remove(tmp, ec);
    };
    try {
        {
            taglib::TagFile file = audio::open_tag_file(tmp.string());
            if (!apply_as_saved(file, fields, removals)) {
                discard();
                return fail("Failed to get tag");
            }
            if (!file.save_primary_tag()) {
                discard();
                if (const int err = file.write_error(); err != 0) return fail("Failed to write tags: " + os_error_text(err));
                return fail("Failed to write tags: the tag library could not save the file");
            }
        }
        flush_file(tmp);
        struct stat rewritten {};
        if (::lstat(tmp.c_str(), &rewritten) != 0) throw Error(os_error_text(errno));
        check_still_copied(file_path, copied);
        platform::rename_replace(tmp, file_path);
        // Logged as soon as the file holds the new tags: a program killed after this point
        // would otherwise leave a change on the disk that the log knows nothing of and no
        // undo can take back.
        if (written) written(before);
        announce_file_succession({file_path, identity_of(copied), file_path, identity_of(rewritten)});
    } catch (const Error& e) {
        discard();
        return fail(std::string("Failed to write tags: ") + e.what());
    } catch (const fs::filesystem_error& e) {
        discard();
        return fail("Failed to write tags: " + os_error_text(e.code().value()));
    }
    if (outline_before)
        if (auto cache = audio::waveform_cache_dir()) audio::keep_waveform_for_new_version(*cache, *outline_before, path);
    library::library_refresh_hook(path);
    return {};
}

std::optional<std::uint32_t> year_once_written(const TagFields& fields) {
    if (fields.date)
        if (auto year = date_names_year(*fields.date)) return year;
    return fields.year;
}

TagSnapshot read_tag_snapshot(const std::string& path) noexcept {
    try {
        const taglib::TagFile file = audio::open_tag_file(path);
        // The tag the player shows the names of (an MP3's ID3v1 tag where its ID3v2 tag holds
        // only an encoder's frame), as it shows them, which is what a write compares
        // against: an undo that sends back a field the write left alone leaves it alone too.
        const std::optional<taglib::Tag> t = file.tag_for_fields();
        if (!t) return {};
        audio::ShownTagFields f = audio::shown_tag_fields(*t);
        // An item is kept whole only where its field does not say all of it.
        TagItems items;
        const taglib::PropertyMap props = t->properties();
        auto keep = [&](const char* key, const std::optional<std::string>& said) {
            const auto it = props.find(key);
            if (it == props.end() || it->second.empty() || !said) return;
            if (it->second.size() > 1 || it->second.front() != *said) items[key] = it->second;
        };
        auto number = [](const std::optional<std::uint32_t>& n) {
            return n ? std::optional<std::string>(std::to_string(*n)) : std::nullopt;
        };
        keep("TITLE", f.title);
        keep("ARTIST", f.artist);
        keep("ALBUM", f.album);
        keep("DATE", number(f.year));
        keep("TRACKNUMBER", number(f.track_number));
        keep("GENRE", f.genre);
        return TagSnapshot{std::move(f.title), std::move(f.artist), std::move(f.album), f.year,
                           f.track_number,     std::move(f.genre),  std::move(items)};
    } catch (...) {
        return {};
    }
}

TagSnapshot shown_once_written(const std::string& path, const TagSnapshot& requested) noexcept {
    try {
        // Opened as a write opens it, but only read: the fields are set on the tags in memory.
        taglib::TagFile file(written_file(path), taglib::Detection::content_then_extension, taglib::Access::read);
        const TagFields fields{requested.title, requested.artist,       requested.album,
                               requested.year,  requested.track_number, requested.genre};
        if (!apply_as_saved(file, fields, {})) return {};
        const std::optional<taglib::Tag> shown = file.tag_for_fields();
        if (!shown) return {};
        audio::ShownTagFields f = audio::shown_tag_fields(*shown);
        return TagSnapshot{std::move(f.title), std::move(f.artist), std::move(f.album),
                           f.year,             f.track_number,      std::move(f.genre)};
    } catch (...) {
        return {};
    }
}

bool tags_already_hold(const std::string& path, const TagFields& fields) noexcept {
    try {
        taglib::TagFile file(written_file(path), taglib::Detection::content_then_extension, taglib::Access::read);
        auto properties = [&] {
            std::vector<taglib::PropertyMap> out;
            for (const taglib::Tag& t : saved_tags(file)) out.push_back(t.properties());
            return out;
        };
        const auto before = properties();
        return apply_as_saved(file, fields, {}) && properties() == before;
    } catch (...) {
        return false;
    }
}

std::string snapshot_text(const TagSnapshot& s) {
    json j = s;
    if (!s.items.empty()) j["items"] = s.items;
    return dump(j);
}

TagSnapshot parse_snapshot(std::string_view text) {
    const json j = parse_strict(text);
    auto text_field = [](const json& v, const char* key) -> std::optional<std::string> {
        if (v.is_null()) return std::nullopt;
        if (!v.is_string()) throw Error(std::string("invalid type for ") + key + ": expected a string");
        return v.get<std::string>();
    };
    auto number_field = [](const json& v, const char* key) -> std::optional<std::uint32_t> {
        if (v.is_null()) return std::nullopt;
        if (!v.is_number_integer() || (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0) ||
            (v.is_number_unsigned() && v.get<std::uint64_t>() > 0xFFFFFFFFull))
            throw Error(std::string("invalid value for ") + key + ": expected a whole number from 0 to 4294967295");
        return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    };
    static const json null_value;
    auto at = [&](const char* key, std::size_t index) -> const json& {
        if (j.is_array()) return j[index];
        auto it = j.find(key);
        return it == j.end() ? null_value : *it;
    };
    if (j.is_array()) {
        if (j.size() != 6) throw Error("invalid length " + std::to_string(j.size()) + ", expected an array of 6 values");
    } else if (!j.is_object()) {
        throw Error("invalid type: expected a snapshot object or array");
    }
    TagSnapshot snapshot{text_field(at("title", 0), "title"),
                         text_field(at("artist", 1), "artist"),
                         text_field(at("album", 2), "album"),
                         number_field(at("year", 3), "year"),
                         number_field(at("track_number", 4), "track_number"),
                         text_field(at("genre", 5), "genre")};
    // Only what an undo can put back as it was read: anything else leaves the fields alone.
    if (j.is_object()) {
        static const std::set<std::string> kItemNames{"TITLE", "ARTIST", "ALBUM", "DATE", "TRACKNUMBER", "GENRE"};
        const json& items = at("items", 0);
        TagItems read;
        bool whole = items.is_object();
        for (auto it = items.begin(); whole && it != items.end(); ++it) {
            whole = kItemNames.contains(it.key()) && it->is_array() && !it->empty();
            for (const json& v : *it) whole = whole && v.is_string();
            if (whole) read[it.key()] = it->get<std::vector<std::string>>();
        }
        if (whole) snapshot.items = std::move(read);
    }
    return snapshot;
}

}  // namespace mavelin::integrations
